// The companion's first conversations after onboarding: the short digest of
// what the daemon already knows about the user (who they are, the windows
// they just looked at, their apps, sites, recurring names and today's
// focus), the scripted first chat that carries it to the model, and the
// "For you" suggestions grounded in it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/llm/provider.h"
#include "core/settings/config.h"
#include "gui/client/mcp_client.h"
#include "gui/commands/channel.h"
#include "gui/commands/command.h"
#include "gui/onboarding/practice.h"

namespace tarnwick::gui::onboarding {

enum class DossierVariant { FirstChat, Suggestions };

// The five daemon replies the digest is made of; none for a failed read.
struct DossierReplies {
    std::optional<std::string> identity;
    std::optional<nlohmann::json> working_memory;
    std::optional<nlohmann::json> places;
    std::optional<nlohmann::json> entities;
    std::optional<nlohmann::json> focus;
};

// A window title trimmed and cut to 80 bytes (on a character boundary) + "…".
std::string shorten_title(std::string_view title);
// "- name (count)" lines of the first `n` elements of an array of
// {name, <count_member>}; nothing for anything but an array.
std::string format_top_list(const std::optional<nlohmann::json>& value, std::string_view count_member, std::size_t n);
// The digest from the replies; the empty text when nothing is known.
std::string dossier_from_replies(const DossierReplies& replies, DossierVariant variant);
// The five reads, run together, then the digest. Never fails: a failed read
// only leaves its section out.
std::string build_dossier(const client::McpClient& daemon, DossierVariant variant);

// The system prompt of the first chat, with the digest when it says anything.
// `keys_unseen`: the session gives the program no key state (Wayland), so
// the welcome the prompt recounts named the user's shortcut, not a key.
std::string first_chat_system_prompt(const std::string& dossier, bool keys_unseen = false);
// The prompt asking for six suggestions, ending with the digest (or the
// placeholder for an empty one).
std::string suggestions_prompt(const std::string& dossier);

struct Suggestion {
    std::string label;   // at most 30 characters
    std::string prompt;  // at most 120 characters
    bool operator==(const Suggestion&) const = default;
};
// The suggestions of a model reply: the JSON array between its first "[" and
// its last "]", cleaned and clipped; empty when there is none.
std::vector<Suggestion> parse_suggestions(std::string_view reply);
// At most `n` characters; a longer text keeps n − 1 and "…".
std::string clip_chars(std::string_view text, std::size_t n);

struct FirstChatDeps {
    // The sentence saying why no model can be asked now; none when one can.
    std::function<std::optional<std::string>()> model_blocked;
    std::function<Result<config::Config>()> settings;
    std::function<Result<llm::LlmProvider>(const config::Config&)> provider;
    std::function<Result<client::McpClient>(const config::Config&)> daemon;
    // Whether the user agreed, in onboarding, that the companion works from
    // what it has seen. Without it no digest is built, so nothing the daemon
    // knows (names of other people among it) reaches the model.
    std::function<bool()> consent_given;
    // Whether this session gives the program no key state (Wayland).
    std::function<bool()> keys_unseen;
    // Writes an event on the page's channel.
    std::function<void(Channel&, const PracticeEvent&)> send;
    // Runs a job on a thread the program joins at its end, not waited for;
    // unset: the referral extraction is not started.
    std::function<void(std::string name, std::function<void()> job)> detach;
};

// The referral extraction's system prompt.
extern const std::string_view kReferralExtractionPrompt;
// What the user typed in the first chat, one "- " line per message (the
// opening marker and blank messages left out); empty when nothing.
std::string referral_user_text(const std::vector<llm::ChatMessage>& conversation);
// Sends that text to the background model with the extraction prompt and
// reads the reply to its end without keeping it; a failure is logged.
void extract_referrals(const llm::LlmProvider& provider, const config::Config& cfg,
                       const std::vector<llm::ChatMessage>& conversation);

// The first chat's reply to `messages` ({role, content}; "assistant" is the
// companion, every other role the user), streamed on `channel`: tokens, then
// one done or one error. Fails only for settings or clients that cannot be
// had.
Result<void> run_onboarding_chat(const FirstChatDeps& deps, Channel& channel, const nlohmann::json& messages);
// Up to six suggestions as [{label, prompt}].
Result<nlohmann::ordered_json> generate_chat_suggestions(const FirstChatDeps& deps);

// `onboarding_chat_send` and `generate_chat_suggestions`.
void register_first_chat_commands(CommandTable& table, FirstChatDeps deps);

}  // namespace tarnwick::gui::onboarding
