#include "daemon/db/activity.h"

#include <algorithm>
#include <limits>

#include "base/unicode.h"
#include "daemon/db/readers.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

std::string tail_excerpt(std::string_view t) {
    const std::size_t n = text::char_count(t);
    if (n <= 3400) return std::string(t);
    const std::size_t skip = text::truncate_chars(t, n - 3400).size();
    return "\u2026" + std::string(text::trim_ws_start(t.substr(skip)));
}

std::string focused_input_text(const ActivityEventInput& in) {
    if (in.focused_role && in.focused_value) {
        const std::string role = text::to_lower_ascii(*in.focused_role);
        if (role.find("text") != std::string::npos || role.find("edit") != std::string::npos ||
            role.find("area") != std::string::npos) {
            const std::string_view v = text::trim_ws(*in.focused_value);
            if (text::char_count(v) >= 40) return tail_excerpt(v);
        }
    }
    if (in.alt_text) return tail_excerpt(*in.alt_text);
    return tail_excerpt(in.content);
}

Result<void> record_activity_event(Connection& c, const ActivityEventInput& in, std::int64_t last_seen_at,
                                   double duration_s, std::uint64_t cap) {
    const std::int64_t last = std::max(last_seen_at, in.started_at);
    const double duration = duration_s > 0 ? duration_s : 0.0;
    {
        auto st = TW_TRY(c.cached(
            "INSERT INTO activity_events (snapshot_id, app, window_title, url, domain, started_at, last_seen_at, "
            "duration_s, content_excerpt, focused_name, focused_role, focused_path) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
        TW_TRY(st.bind_all(in.snapshot_id, in.app, in.window_title, in.url, in.domain, in.started_at, last, duration,
                           focused_input_text(in), in.focused_name, in.focused_role, in.focused_path));
        TW_TRY(st.run());
    }
    return keep_newest_activity_events(c, cap);
}

Result<void> extend_activity_event(Connection& c, const ActivityEventInput& in, double duration_step,
                                   std::uint64_t cap) {
    std::int64_t changed;
    {
        auto st = TW_TRY(c.cached("UPDATE activity_events SET last_seen_at = ?2, duration_s = duration_s + ?3, "
                                   "content_excerpt = ?4, focused_name = ?5, focused_role = ?6, focused_path = ?7 "
                                   "WHERE event_id = (SELECT MAX(event_id) FROM activity_events WHERE snapshot_id = ?1)"));
        TW_TRY(st.bind_all(in.snapshot_id, in.started_at, duration_step, focused_input_text(in), in.focused_name,
                           in.focused_role, in.focused_path));
        changed = TW_TRY(st.run());
    }
    if (changed == 0) return record_activity_event(c, in, in.started_at, 0.0, cap);
    return {};
}

namespace {

Result<void> keep_newest(Connection& c, const char* count_sql, const char* delete_oldest_sql, std::uint64_t keep) {
    const auto kept = static_cast<std::int64_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(keep, 1), std::numeric_limits<std::int64_t>::max()));
    std::int64_t rows = 0;
    {
        auto st = TW_TRY(c.cached(count_sql));
        if (TW_TRY(st.step())) rows = TW_TRY(st.int64(0));
    }
    if (rows <= kept) return {};
    auto st = TW_TRY(c.cached(delete_oldest_sql));
    TW_TRY(st.bind(1, rows - kept));
    TW_TRY(st.run());
    return {};
}

}  // namespace

Result<void> keep_newest_activity_events(Connection& c, std::uint64_t keep) {
    return keep_newest(c, "SELECT COUNT(*) FROM activity_events",
                       "DELETE FROM activity_events WHERE event_id IN "
                       "(SELECT event_id FROM activity_events ORDER BY event_id ASC LIMIT ?1)",
                       keep);
}

Result<void> keep_newest_events(Connection& c, std::uint64_t keep) {
    return keep_newest(c, "SELECT COUNT(*) FROM events",
                       "DELETE FROM events WHERE event_id IN (SELECT event_id FROM events ORDER BY event_id ASC LIMIT ?1)",
                       keep);
}

Result<std::vector<ActivityEvent>> recent_activity_events(Connection& c, std::int64_t since, std::int64_t limit,
                                                          bool include_own) {
    auto st = TW_TRY(c.cached(
        "SELECT event_id, snapshot_id, app, window_title, url, domain, started_at, last_seen_at, duration_s, "
        "content_excerpt, focused_name, focused_role, focused_path FROM ( SELECT event_id, snapshot_id, app, "
        "window_title, url, domain, started_at, last_seen_at, duration_s, content_excerpt, focused_name, "
        "focused_role, focused_path FROM activity_events WHERE last_seen_at >= ?1 AND (?3 OR LOWER(app) != "
        "'tarnwick') ORDER BY last_seen_at DESC, event_id DESC LIMIT ?2 ) ORDER BY started_at ASC, event_id ASC"));
    TW_TRY(st.bind_all(since, limit, std::int64_t{include_own ? 1 : 0}));
    std::vector<ActivityEvent> out;
    while (TW_TRY(st.step())) {
        ActivityEvent e;
        e.event_id = TW_TRY(st.int64(0));
        e.snapshot_id = TW_TRY(st.text(1));
        e.app = TW_TRY(st.text(2));
        e.window_title = TW_TRY(st.text(3));
        e.url = TW_TRY(st.opt_text(4));
        e.domain = TW_TRY(st.opt_text(5));
        e.started_at = TW_TRY(st.int64(6));
        e.last_seen_at = TW_TRY(st.int64(7));
        e.duration_s = TW_TRY(st.real(8));
        e.content_excerpt = TW_TRY(st.text(9));
        e.focused_name = TW_TRY(st.opt_text(10));
        e.focused_role = TW_TRY(st.opt_text(11));
        e.focused_path = TW_TRY(st.opt_text(12));
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::vector<SeenSnapshot>> recently_seen_snapshots(Connection& c, std::int64_t limit, bool include_own) {
    auto st = TW_TRY(c.cached("SELECT snapshot_id, app, MAX(last_seen_at) AS last_seen_at FROM activity_events "
                              "WHERE (?2 OR LOWER(app) != 'tarnwick') GROUP BY snapshot_id, app "
                              "ORDER BY last_seen_at DESC, MAX(event_id) DESC LIMIT ?1"));
    TW_TRY(st.bind_all(limit, std::int64_t{include_own ? 1 : 0}));
    std::vector<SeenSnapshot> out;
    while (TW_TRY(st.step())) out.push_back({TW_TRY(st.text(0)), TW_TRY(st.int64(2))});
    return out;
}

Result<std::vector<std::string>> surface_excerpts(Connection& c, std::string_view app_key, std::string_view domain_key,
                                                  std::int64_t since) {
    auto st = TW_TRY(c.prepare(
        "SELECT content_excerpt FROM activity_events WHERE LOWER(app) = ?1 AND LOWER(COALESCE(domain, '')) = ?2 "
        "AND last_seen_at >= ?3 AND TRIM(content_excerpt) != '' ORDER BY last_seen_at DESC LIMIT 3"));
    TW_TRY(st.bind_all(app_key, domain_key, since));
    return rows_collect_text(st);
}

Result<std::vector<AppTotal>> top_apps_since(Connection& c, std::int64_t since) {
    auto st = TW_TRY(c.prepare(
        "SELECT app, SUM(duration_s) AS total_s FROM activity_events WHERE last_seen_at >= ?1 AND trim(app, ' ') != '' "
        "AND lower(app) != 'tarnwick' GROUP BY lower(app) ORDER BY total_s DESC LIMIT 12"));
    TW_TRY(st.bind(1, since));
    std::vector<AppTotal> out;
    while (TW_TRY(st.step())) out.push_back({TW_TRY(st.text(0)), TW_TRY(st.real(1))});
    return out;
}

}  // namespace tarnwick::db
