// The practice of onboarding's tutorial: the rewrite of the practice field
// (streamed to the page), the judge that tells whether what the user typed
// is rough notes (as it should be) or a finished message, and a first name
// for the practice scenario taken from a recent conversation window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/llm/provider.h"
#include "gui/commands/channel.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::onboarding {

// The system prompt of the practice rewrite: edit mode when an instruction
// is given, else the inline key; with the user's identity when known.
std::string practice_system_prompt(bool edit_mode, std::string_view identity);
// The user message from the trimmed field, conversation and instruction.
std::string practice_user_message(std::string_view text, std::string_view context, std::string_view instruction);

struct JudgeVerdict {
    bool pass = true;
    std::string reason;
    std::string nudge;
    bool operator==(const JudgeVerdict&) const = default;
};
nlohmann::ordered_json verdict_json(const JudgeVerdict& v);
// Answered without a model: empty input fails, a handful of one-word
// answers pass; nothing for everything else.
std::optional<JudgeVerdict> quick_verdict(std::string_view text);
std::string judge_prompt(std::string_view surface, std::string_view text);
// The model's reply read as a verdict; an error when it holds no JSON.
Result<JudgeVerdict> read_verdict(std::string_view reply);

// The first name of someone from the recent conversation windows of
// messaging programs (the daemon's recent activity), or nothing.
std::optional<std::string> scenario_name(const nlohmann::json& recent_activity);

// One event of the practice rewrite's stream, as the page reads it.
struct PracticeEvent {
    enum class Kind { Token, Done, Error } kind = Kind::Token;
    std::string text;  // the token, or the error's message
    std::uint32_t output_tokens = 0;
};

struct PracticeDeps {
    // The sentence saying why no model can be asked now; none when one can.
    std::function<std::optional<std::string>()> model_blocked;
    std::function<Result<config::Config>()> settings;
    std::function<Result<llm::LlmProvider>(const config::Config&)> provider;
    // The user's identity document from the daemon ("" when none).
    std::function<std::string(const config::Config&)> identity;
    // The daemon's recent activity for the scenario name.
    std::function<Result<nlohmann::json>(const config::Config&)> recent_activity;
    // Writes an event on the page's channel.
    std::function<void(Channel&, const PracticeEvent&)> send;
    // Runs work that may outlive its caller's time limit on a thread the
    // program joins at its end; false when the program is ending.
    std::function<bool(std::string name, std::function<void()> job)> spawn;
    std::chrono::milliseconds judge_limit{3000};
    std::chrono::milliseconds scenario_limit{450};
};

// Streams a model reply as page events: each text piece a `token`, then one
// `done` with the output tokens, or one `error` with the user's text of the
// failure (logged with `what`).
// Answers the whole reply text, or none after an error.
std::optional<std::string> stream_reply_events(const std::function<void(PracticeEvent)>& send,
                                               const llm::LlmProvider& provider, llm::ChatRequest request,
                                               const config::Config& cfg, std::string_view what);

// The practice rewrite of the field: `token`s, then one `done` or `error`.
void run_practice_rewrite(const PracticeDeps& deps, Channel& channel, std::string_view text,
                          std::optional<std::string> context, std::optional<std::string> instruction);
// The judge; passes by default when no answer comes in time.
JudgeVerdict run_practice_judge(const PracticeDeps& deps, std::string_view text, std::string_view surface);
std::optional<std::string> run_practice_scenario(const PracticeDeps& deps);

// `practice_rewrite`, `practice_judge` and `practice_scenario`.
void register_practice_commands(CommandTable& table, PracticeDeps deps);

}  // namespace tarnwick::gui::onboarding
