// The recap of one day, written by the language model while the page
// watches: the day's context is read from the daemon, the answer streams to
// the page's channel as chat stream events, a passing transport failure
// before any text is retried twice, and `chat_cancel` with the run's
// generation id stops it. Nothing is stored here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "base/workers.h"
#include "gui/chat/clients.h"
#include "gui/chat/generations.h"
#include "gui/commands/channel.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::daily_summary {

struct Deps {
    std::shared_ptr<chat::GenerationRegistry> generations;
    std::shared_ptr<chat::ChatClientCache> clients;
    // Gives today's date and the time of day shown to the model.
    const Clock* clock = &system_clock();
    // The owner of the model request's reading thread.
    Workers* workers = nullptr;
};

struct Request {
    std::optional<std::string> date;  // "%Y-%m-%d"; absent or blank: today
    std::string generation_id;
};

// Runs one generation to its end and answers null; fails (before anything
// is streamed) when the settings cannot be read, the clients cannot be
// built or the date does not parse.
Result<nlohmann::json> generate(const Request& request, Channel& channel, const Deps& deps);

// A "%Y-%m-%d" day, or the reason it is not one.
Result<std::chrono::year_month_day> parse_day(std::string_view text);

// `daily_summary_generate` {date?, generationId, channel}.
void register_daily_summary_commands(CommandTable& table, Deps deps);

}  // namespace tarnwick::gui::daily_summary
