// Turning a stopped workflow recording into one stored skill document: the
// snapshots and clicks of the recording become one chronological
// transcript, the model proposes one skill, and the tidied proposal is
// stored as an accepted row of `workflows`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <utility>  // boost/asio/awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/llm/provider.h"
#include "daemon/db/snapshot.h"
#include "daemon/workflow/workflow_reply.h"

namespace tarnwick {
class BlockingPool;
}
namespace tarnwick::db {
class Connection;
class Db;
}  // namespace tarnwick::db

namespace tarnwick::workflow {

// One click of a recording, as the capture wrote it.
struct RecordingEvent {
    std::int64_t event_id = 0;
    std::int64_t session_started_at = 0;
    std::int64_t ts_ms = 0;
    std::string kind;
    std::optional<std::string> button;
    std::optional<std::string> element_name;
    std::optional<std::string> element_role;
    std::optional<std::string> element_path;  // JSON array of ancestor labels
    std::optional<std::string> app;
    std::optional<std::string> window_title;
};

struct Recording {
    std::vector<db::Snapshot> snapshots;
    std::vector<RecordingEvent> events;
};

// The stored workflow: one row of `workflows`.
struct WorkflowRow {
    std::string workflow_id;
    std::string name;
    std::string excerpt;
    std::string apps;  // compact JSON array
    std::string frequency_label;
    std::string body_json;  // compact JSON array of four sections
    std::string status;
    std::string source;
    double confidence = 0;
    std::string detected_at_level;
    std::int64_t first_detected_at = 0;
    std::int64_t last_detected_at = 0;
    std::int64_t generated_at = 0;
    std::string source_from;
    std::string source_to;
};

// The model and provider a finalisation calls.
struct ModelClient {
    std::string model;
    llm::LlmProvider provider;
};

// Snapshots with started_at <= captured_at < ended_at and the recording's
// clicks, both oldest first.
Result<Recording> load_recording(db::Db& db, std::int64_t started_at, std::int64_t ended_at);
// The "[MM:SS] SCREEN ..." / "[MM:SS] CLICK ..." lines of the recording.
std::string render_transcript(const Recording& rec);
std::string build_prompt(std::string_view transcript);
// The model's reply, fenced or wrapped in prose, as one proposal; fails with
// "Recorder LLM returned unparsable output".
Result<Proposal> parse_recorder_reply(std::string_view reply);
// Trimmed texts, blank apps dropped, confidence held in [0.9, 1.0], and the
// body rebuilt as the four canonical sections.
Proposal tidy_proposal(Proposal p);
WorkflowRow build_row(const Proposal& p, std::int64_t started_at, std::int64_t ended_at, std::int64_t now,
                      std::string workflow_id);
Result<void> insert_workflow(db::Connection& c, const WorkflowRow& row);

// Calls the model (blocking) and returns the tidied proposal.
Result<Proposal> generate_proposal(const ModelClient& client, const Recording& rec);

// The whole run: gather, transcript, model call, parse, tidy, store. Nothing
// stored (and no model call) when the recording captured nothing.
boost::asio::awaitable<Result<std::optional<WorkflowRow>>> finalize_recording(
    std::shared_ptr<db::Db> db, std::shared_ptr<const ModelClient> client, BlockingPool& pool,
    std::int64_t started_at, std::int64_t ended_at);

}  // namespace tarnwick::workflow
