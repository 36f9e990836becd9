// Records the desktop program hands to the daemon after it did something
// the memory should know of: a use of the rewrite key, a delivered output,
// chat and inline turns, a voice note, and the rewrite-feedback records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/workers.h"
#include "core/api/rewrite_requests.h"
#include "gui/client/factory.h"
#include "gui/client/mcp_client.h"

namespace tarnwick::gui::client {

// A delivered output as the daemon records it.
using RewriteOutputRecord = api::RewriteOutputRequest;
// The eighteen keys, absent values as null.
nlohmann::json to_json(const RewriteOutputRecord& r);

struct RecordedOutput {
    std::int64_t output_id = 0;
    std::int64_t output_created_at = 0;
    bool operator==(const RecordedOutput&) const = default;
};
std::optional<RecordedOutput> read_recorded_output(const nlohmann::json& reply);

// On one of `workers`' threads, with the shared daemon client; the outcome
// is dropped.
void record_inline_rewrite(Workers& workers, std::shared_ptr<const DaemonClients> daemons, std::string app,
                           std::optional<std::string> domain, std::string mode);
// A finished dictation, counted by the daemon as a voice note; like the
// rewrite's record, on one of `workers`' threads, its outcome dropped.
void record_voice_note(Workers& workers, std::shared_ptr<const DaemonClients> daemons);
ClientResult<std::optional<RecordedOutput>> record_rewrite_output(const McpClient& c, const RewriteOutputRecord& r);
// One POST per message, in order; stops at the first failure.
ClientResult<void> record_inline_exchange(const McpClient& c,
                                          const std::vector<std::pair<std::string, std::string>>& messages,
                                          const std::optional<std::string>& thread_id);
ClientResult<void> record_chat_exchange(const McpClient& c, const std::string& role, const std::string& content,
                                        const std::optional<std::string>& thread_id);
// POST to the rewrite feedback route of `action` ("record", "status",
// "configure", "share") with the body unchanged, 30 s.
ClientResult<nlohmann::json> post_rewrite_feedback(const McpClient& c, const std::string& action,
                                                   const nlohmann::json& body);

}  // namespace tarnwick::gui::client
