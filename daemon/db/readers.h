// Row readers and small database-side helpers that other parts of the
// daemon call: list readers over snapshots, wiki pages, template feedback,
// app time and snapshot spans; the pinned-memories prompt block; related
// wiki pages by vector; a few JSON list builders; the end-of-day due flag;
// rejected templates; participant lists against the user's identity.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "daemon/db/snapshot.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

Result<std::vector<Snapshot>> snapshots_for_ids(Connection& c, const std::vector<std::string>& ids);
// Each page as {slug, type, title, summary, mention_count, last_seen}.
Result<nlohmann::json> wiki_summaries_for_slugs(Connection& c, const std::vector<std::string>& slugs);

struct PendingFeedback {
    std::int64_t feedback_id;
    std::string original_message;
    std::string instruction;
};
Result<std::vector<PendingFeedback>> pending_template_feedback(Connection& c);

struct PageWithBody {
    std::string title, page_type, summary, body;
};
Result<std::vector<PageWithBody>> wiki_pages_with_body(Connection& c);

struct AppTime {
    std::string app;
    double total_s;
};
// Per lower-cased application since `since`, largest first, at most 12;
// blank names and `own_app` left out.
Result<std::vector<AppTime>> app_time_totals(Connection& c, std::int64_t since, std::string_view own_app = "tarnwick");

struct SnapshotSpan {
    std::int64_t captured_at, last_seen_at;
    double duration_s;
    std::string app;
    std::optional<std::string> domain;
};
Result<std::vector<SnapshotSpan>> snapshot_spans(Connection& c, std::int64_t from, std::int64_t to);

// The "User-corrected memories" block for prompts, or "" with no pinned page.
Result<std::string> pinned_personalization_pages(Connection& c);

// True when the due time, in the given zone (local when none), is exactly
// 23:59:00.
bool due_is_end_of_day(std::optional<std::chrono::system_clock::time_point> due, const char* zone = nullptr);

template <class K, class V>
std::vector<std::pair<V, K>> drain_ordered_map(std::map<K, V>& m) {
    std::vector<std::pair<V, K>> out;
    out.reserve(m.size());
    for (auto& [k, v] : m) out.emplace_back(std::move(v), k);
    m.clear();
    return out;
}

// Rejected templates in effect at `at`: (surface, original message).
Result<std::vector<std::pair<std::string, std::string>>> rejected_templates(Connection& c, std::int64_t at,
                                                                             std::optional<std::int64_t> before);

}  // namespace tarnwick::db

namespace tarnwick::db {
// Pages whose vector scores at least 0.38 against `vec`, best first.
std::vector<std::pair<std::string, float>> related_by_vector(
    const std::vector<std::pair<std::string, std::vector<float>>>& table, std::string_view slug,
    const std::vector<float>& vec);
}  // namespace tarnwick::db

namespace tarnwick::db {
struct ChronicleRow {
    std::string period_key;
    std::string summary_text;
};
nlohmann::json chronicle_summaries(const std::vector<ChronicleRow>& rows);
nlohmann::json hour_app_seconds(const std::map<std::pair<std::int64_t, std::string>, double>& m);
struct NamedCount {
    std::string name;
    std::int64_t count;
    double minutes;
};
struct NamedHours {
    std::string name;
    std::vector<int> hours;
};
void named_counts(nlohmann::json& obj, const char* member, const std::vector<NamedCount>& rows);
void named_hours(nlohmann::json& obj, const char* member, const std::vector<NamedHours>& rows);
}  // namespace tarnwick::db

namespace tarnwick::db {
// The user's own names and addresses, lower case.
struct SelfIdentity {
    std::vector<std::string> names;
    std::vector<std::string> emails;
    bool is_self(std::string_view participant) const;
    bool all_self(std::string_view list) const;
    std::vector<std::string> others(std::string_view list) const;
};
}  // namespace tarnwick::db
