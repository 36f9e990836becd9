// Flappy Quib's shared leaderboard on the gateway service: the game's two
// calls, the board and a finished run's score, made by the program so that
// the page needs no network of its own and the address stays a setting.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::aquarium {

struct ScoreDeps {
    // The gateway's base address ("https://..."); empty when none is set.
    std::function<std::string()> gateway_base;
};

// Why a call of the board failed, as the game shows it after "load failed: "
// or "submit failed: ": the status, a space and the first 140 characters of
// the answer (or the status's own words, or "no body").
std::string score_failure(int status, const std::string& body);

// GET <base>/v1/flappy/leaderboard?limit=50: the service's answer.
Result<nlohmann::json> load_leaderboard(const ScoreDeps& deps);
// POST <base>/v1/flappy/score with {name, score, client_id (when not
// empty)}: the service's answer (the board, and the player's rank).
Result<nlohmann::json> submit_score(const ScoreDeps& deps, const std::string& name, long long score,
                                    const std::string& client_id);

// `flappy_leaderboard` and `flappy_score` {name, score, client_id?}.
void register_score_commands(CommandTable& t, ScoreDeps deps);

}  // namespace tarnwick::gui::aquarium
