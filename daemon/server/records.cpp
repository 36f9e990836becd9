#include "daemon/server/records.h"

#include <cmath>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

namespace tarnwick::server {

namespace {
nlohmann::json opt_text(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }

nlohmann::json promise_state_json(std::string_view text) {
    auto state = db::PromiseState::deserialize(text);
    if (!state) {
        auto raw = nlohmann::json::parse(text, nullptr, false);
        return raw.is_discarded() ? nlohmann::json::object() : raw;
    }
    auto evidence = nlohmann::json::array();
    for (const auto& e : state->evidence)
        evidence.push_back({{"kind", e.kind}, {"quote", e.quote}, {"snapshot_id", e.snapshot_id}});
    const char* owner = state->owner == db::PromiseOwner::other     ? "other"
                        : state->owner == db::PromiseOwner::unknown ? "unknown"
                                                                    : "user";
    return {
        {"attention_id", state->attention_id},
        {"attention_ids", state->attention_ids},
        {"blocked", state->blocked},
        {"checked_at", state->checked_at},
        {"closed_by_todo", state->closed_by_todo},
        {"draft", state->draft},
        {"evidence", std::move(evidence)},
        {"meeting_id", opt_text(state->meeting_id)},
        {"next_review_at", state->next_review_at},
        {"next_step", state->next_step},
        {"owner", owner},
        {"progress", state->progress},
        {"reviewed_at", state->reviewed_at},
        {"revision", state->revision},
        {"source_observed_at", state->source_observed_at},
        {"user_status_at", state->user_status_at},
    };
}

}  // namespace

std::string local_time_text(std::int64_t unix_s) {
    if (unix_s < std::numeric_limits<std::time_t>::min() || unix_s > std::numeric_limits<std::time_t>::max())
        return std::to_string(unix_s);
    const std::time_t t = static_cast<std::time_t>(unix_s);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return std::to_string(unix_s);
    char buf[64];
    const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    if (n == 0) return std::to_string(unix_s);
    return std::string(buf, n);
}

api::SnapshotRow snapshot_row(const db::Snapshot& s) {
    api::SnapshotRow r{.app = s.app,
                       .captured_at = local_time_text(s.captured_at),
                       .content = s.content,
                       .domain = s.domain,
                       .last_seen_at = local_time_text(s.last_seen_at),
                       .sighting_count = s.sighting_count,
                       .snapshot_id = s.snapshot_id,
                       .url = s.url,
                       .window_title = s.window_title,
                       .focused_name = s.focused_name,
                       .focused_path = s.focused_path,
                       .focused_role = s.focused_role};
    if (std::isfinite(s.duration_s)) r.duration_s = s.duration_s;
    return r;
}

nlohmann::json snapshot_json(const db::Snapshot& s) { return api::record_to_json(snapshot_row(s)); }

}  // namespace tarnwick::server

namespace tarnwick::server {

api::PromiseRow promise_row(const db::PromiseRecord& p) {
    return {.due_at = p.due_at,
            .due_local = p.due_local,
            .first_seen_at = p.first_seen_at,
            .loop_id = p.loop_id,
            .person = p.person,
            .state = promise_state_json(p.state_json),
            .status = p.status,
            .summary = p.summary,
            .todo_id = p.todo_id};
}

std::vector<api::PromiseRow> promise_rows(const std::vector<db::PromiseRecord>& promises) {
    std::vector<api::PromiseRow> out;
    out.reserve(promises.size());
    for (const auto& p : promises) out.push_back(promise_row(p));
    return out;
}

nlohmann::json promises_json(const std::vector<db::PromiseRecord>& promises) {
    return api::records_to_json(promise_rows(promises));
}

}  // namespace tarnwick::server
