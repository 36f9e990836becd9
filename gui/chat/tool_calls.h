// Carrying out the tool calls the model asks for in a chat turn: three
// tools answered inside the program (contact details for the product's
// staff, referrals of friends, the latest inline rewrite), every other one
// through the daemon's tool dispatcher. Tools that change the user's
// settings or data, or send anything off the machine, run only after the
// user confirmed them in the chat: the model reads captured screen text, so
// a page the user merely looked at must not be able to act for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "core/llm/types.h"
#include "core/settings/blacklist.h"
#include "gui/chat/cancel.h"
#include "gui/chat/stream_event.h"
#include "gui/client/mcp_client.h"
#include "gui/client/tool_dispatch.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::chat {

// Where a turn's stream events go. Shared with the threads that run its
// tools; once closed (the turn ended or gave up on them) nothing more is
// sent, so a late tool never writes after the final event.
class StreamSink {
public:
    explicit StreamSink(Channel* channel) : channel_(channel) {}
    void send(const ChatStreamEvent& event);
    // Sends the turn's final event and closes, in one step.
    void finish(const ChatStreamEvent& event);
    void close();

private:
    Mutex m_;
    Channel* channel_ GUARDED_BY(m_);
};

// ---- confirmations ----------------------------------------------------------

// The event that asks the page of the turn's window to confirm one call:
// {generationId, threadId, id, name, arguments, summary}; the page answers with
// `chat_confirm_tool` {generationId, id, approved}.
inline constexpr std::string_view kToolConfirmEvent = "tarnwick:chat-tool-confirm";
inline constexpr std::chrono::minutes kConfirmPatience{5};

// Whether a call of this tool waits for the user's confirmation.
bool needs_confirmation(std::string_view tool);
// One line saying what the call would do, for the question ("" when the
// tool's name and arguments say it best).
// For set_blacklist, `current_blacklist` is the user's list as it stands:
// the line names each rule the call would remove and each it would add;
// when the list could not be read, it says that every rule not named
// would go.
std::string confirmation_summary(const llm::ToolCall& call,
                                 const std::optional<std::vector<blacklist::BlacklistRule>>& current_blacklist = std::nullopt);
// A rule as the user reads it ("the site bank.example", "the app “Slack”").
std::string blacklist_rule_in_words(const blacklist::BlacklistRule& rule);

class ToolConfirmations {
public:
    struct Pending {
        std::shared_ptr<Wakeup> wakeup;
        std::optional<bool> approved;  // under wakeup->m
    };
    // Opens the question for one call; the answer wakes `wakeup`.
    std::shared_ptr<Pending> open(const std::string& generation_id, const std::string& call_id,
                                  std::shared_ptr<Wakeup> wakeup);
    void close(const std::string& generation_id, const std::string& call_id);
    // The user's answer; false when no call with these ids waits.
    bool answer(const std::string& generation_id, const std::string& call_id, bool approved);

private:
    Mutex m_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Pending>> pending_ GUARDED_BY(m_);
};

// `chat_confirm_tool` {generationId, id, approved}: true when a call waited
// for that answer, false when none did (it ended or was never asked).
void register_confirm_command(CommandTable& table, std::shared_ptr<ToolConfirmations> confirmations);

// ---- local tools ------------------------------------------------------------

struct ContactFields {
    std::optional<std::string> name, email, whatsapp, role, company, discovery_source;
};

struct ReferralOutcome {
    bool submitted = false;
    std::vector<std::string> accepted, duplicates, rejected;
    std::size_t referred_total = 0;  // addresses in the record afterwards
};

struct RewriteAttempt {
    std::string input, output;
    std::optional<std::string> edit_instruction;
    std::int64_t delivered_at = 0;
};
struct RewriteSeries {
    std::vector<RewriteAttempt> attempts;
    std::chrono::steady_clock::time_point at;  // closed, or last updated
};
struct RecentRewrites {
    std::vector<RewriteSeries> closed;  // in closing order
    std::optional<RewriteSeries> active;
};

struct LocalToolServices {
    // Merges the given fields into the stored profile; the stored profile.
    std::function<Result<nlohmann::json>(const ContactFields&)> save_profile;
    std::function<ReferralOutcome(const std::vector<std::string>&, const std::optional<std::string>&)>
        submit_referrals;
    // The inline rewrite's retained series; null when the program keeps none.
    std::function<RecentRewrites()> recent_rewrites;
    std::function<void(const std::string&, const nlohmann::json&)> capture;
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

bool is_local_tool(std::string_view name);
// The local tool's result text, or nothing for any other name.
std::optional<Result<std::string>> run_local_tool(std::string_view name, std::string_view arguments,
                                                  const LocalToolServices& services);

// The attempt get_recent_rewrite reports (latest delivered_at, later one on
// a tie), among series younger than 15 minutes.
std::optional<RewriteAttempt> pick_recent_rewrite(const RecentRewrites& rewrites,
                                                  std::chrono::steady_clock::time_point now);

// ---- execution ---------------------------------------------------------------

// "foreign_listener", "daemon_rejected", "daemon_unreachable" or "local".
std::string failure_kind(const client::ClientError& error);
// The text cut at 60,000 bytes on a character boundary, with the marker.
std::string bound_tool_result(std::string text, std::size_t limit = 60000);

struct ToolContext {
    client::McpClient daemon;
    std::shared_ptr<StreamSink> sink;
    std::shared_ptr<CancelHandle> cancel;
    std::optional<std::string> generation_id, thread_id;
    HostServices* host = nullptr;
    // The tools offered to the model in this turn: a call of any other
    // name is refused without running.
    std::vector<llm::ToolSpec> offered;
    std::string window_label;  // the page that asks for confirmations
    std::shared_ptr<ToolConfirmations> confirmations;
    std::shared_ptr<const LocalToolServices> local;
    client::ShortcutSettings shortcuts;
    std::chrono::milliseconds confirm_patience = kConfirmPatience;
};

// Runs one call (asking first where needed) and answers the model's tool
// message; sends ToolEnd and the analytics event. Never fails: a failure
// is the result text {"error": ...}.
llm::ChatMessage execute_tool_call(const llm::ToolCall& call, std::uint32_t round, const ToolContext& ctx);

}  // namespace tarnwick::gui::chat
