#include "daemon/chronicle/routes.h"

#include "daemon/db/timetrack.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/unicode.h"
#include "core/api/chronicle_replies.h"
#include "core/api/snapshot_replies.h"
#include "daemon/chronicle/identity_routes.h"
#include "daemon/chronicle/periods.h"
#include "daemon/chronicle/store.h"
#include "daemon/db/pool.h"
#include "daemon/db/activity.h"
#include "daemon/db/snapshot.h"
#include "daemon/db/working_memory.h"
#include "daemon/server/query.h"
#include "daemon/server/records.h"
#include "daemon/server/routes.h"

namespace tarnwick::chronicle {

using server::GetRequest;
using server::RouteError;
using server::RouteResult;
using server::local_time_text;

namespace {


ChronicleLevel level_param(const server::QueryMap& q) {
    auto l = period_level_from_name(server::query_text(q, "level").value_or("day"));
    return l.value_or(ChronicleLevel::day);
}

// An unsigned count: default when absent or malformed, 0 lifted to 1, capped.
std::uint64_t count_param(const server::QueryMap& q, std::string_view key, std::uint64_t def, std::uint64_t hi) {
    std::uint64_t v = server::query_u64(server::query_text(q, key)).value_or(def);
    return std::clamp<std::uint64_t>(v, 1, hi);
}

// Off only for "0" or "false" in any case.
bool param_enabled(const server::QueryMap& q, std::string_view key) {
    return server::query_flag_default_true(q, key);
}

bool is_own_app(std::string_view app) { return text::iequals_ascii(app, "tarnwick"); }

std::string head_chars(std::string_view s, std::size_t n) {
    std::string out(text::truncate_chars(s, n));
    if (out.size() < s.size()) out += "\u2026";
    return out;
}

std::string tail_chars(std::string_view s, std::size_t n) {
    const std::size_t total = text::char_count(s);
    if (total <= n) return std::string(s);
    std::size_t pos = 0;
    for (std::size_t i = 0; i < total - n; ++i) text::next_code_point(s, pos);
    return "\u2026" + std::string(s.substr(pos));
}

// A focused element's name, cut to 100 characters.
std::string clip_label(std::string_view s) {
    if (text::char_count(s) <= 100) return std::string(s);
    return std::string(text::truncate_chars(s, 100)) + "\u2026";
}

api::ActivityRow visit_row(const Visit& v) {
    const ActivityRow& r = v.row;
    api::ActivityRow a{.app = r.app,
                       .content_excerpt = r.content_excerpt,
                       .domain = r.domain,
                       .event_id = r.event_id,
                       .event_ids = v.event_ids,
                       .last_seen_at = local_time_text(r.last_seen_at),
                       .snapshot_id = r.snapshot_id,
                       .started_at = local_time_text(r.started_at),
                       .url = r.url,
                       .visit_count = v.visit_count,
                       .window_title = r.window_title,
                       .focused_path = r.focused_path,
                       .focused_role = r.focused_role};
    if (std::isfinite(r.duration_s)) a.duration_s = r.duration_s;
    if (r.focused_name) a.focused_name = clip_label(*r.focused_name);
    return a;
}

// A snapshot of the working memory in the activity's form: its content
// only as an excerpt.
api::ActivityRow working_memory_row(const db::Snapshot& s, std::string excerpt) {
    api::SnapshotRow row = server::snapshot_row(s);
    return {.app = std::move(row.app),
            .captured_at = std::move(row.captured_at),
            .content_excerpt = std::move(excerpt),
            .domain = std::move(row.domain),
            .duration_s = row.duration_s,
            .last_seen_at = std::move(row.last_seen_at),
            .sighting_count = row.sighting_count,
            .snapshot_id = std::move(row.snapshot_id),
            .url = std::move(row.url),
            .window_title = std::move(row.window_title),
            .focused_name = std::move(row.focused_name),
            .focused_path = std::move(row.focused_path),
            .focused_role = std::move(row.focused_role)};
}

struct IdTime {
    std::string snapshot_id;
    std::int64_t order = 0;
};

// Working-memory rows as snapshots ordered by when each was added.
std::vector<IdTime> by_added_at(const std::vector<db::WorkingMemoryRow>& rows) {
    std::vector<IdTime> out;
    for (const auto& r : rows) out.push_back({r.snapshot_id, r.added_at});
    return out;
}

std::vector<std::string> ids_of(const std::vector<IdTime>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.snapshot_id);
    return ids;
}

RouteResult db_error(const Error& e) { return std::unexpected(RouteError(e)); }

RouteResult get_chronicle(const GetRequest& r) {
    if (!r.ctx.db) return std::unexpected(RouteError("the database is not available"));
    const ChronicleLevel level = level_param(r.query);
    const std::string period(server::query_text(r.query, "period").value_or(""));
    auto stored = r.ctx.db->read([&](db::Connection& c) { return get_chronicle_entry(c, level, period); });
    if (!stored) return db_error(stored.error());
    if (*stored) return chronicle_entry_json(**stored);
    if (level != ChronicleLevel::day) return nlohmann::json();
    auto hours = r.ctx.db->read(
        [&](db::Connection& c) { return list_chronicle_range(c, ChronicleLevel::hour, period + "T00", period + "T23"); });
    if (!hours) return db_error(hours.error());
    auto derived = derive_day_chronicle(period, *hours, unix_now());
    return derived ? chronicle_entry_json(*derived) : nlohmann::json();
}

RouteResult get_recent(const GetRequest& r) {
    if (!r.ctx.db) return std::unexpected(RouteError("the database is not available"));
    const ChronicleLevel level = level_param(r.query);
    const auto limit = static_cast<std::int64_t>(count_param(r.query, "limit", 1, 5));
    auto rows = r.ctx.db->read([&](db::Connection& c) { return recent_chronicles(c, level, limit); });
    if (!rows) return db_error(rows.error());
    std::vector<api::ChronicleEntryRow> out;
    for (const auto& e : *rows) out.push_back(chronicle_entry_row(e));
    return api::records_to_json(out);
}

RouteResult get_timeline(const GetRequest& r) {
    if (!r.ctx.db) return std::unexpected(RouteError("the database is not available"));
    std::int64_t days = server::query_i64(server::query_text(r.query, "days")).value_or(7);
    days = days < 2 ? 1 : std::min<std::int64_t>(days, 31);
    const Zone zone = local_zone();
    const std::int64_t now = unix_now();
    const date::sys_days first = local_date(zone, now) - date::days{days - 1};
    const std::string from_key = day_key(first) + "T00", to_key = format_hour_key(zone, now);
    const std::int64_t from = local_midnight(zone, first).value_or(0);
    auto doc = r.ctx.db->scan([&](db::Connection& c) -> Result<nlohmann::json> {
        api::TimelineReply out;
        for (const auto& e : TW_TRY(list_chronicle_range(c, ChronicleLevel::hour, from_key, to_key))) {
            if (text::trim_ws_start(e.summary_text).starts_with("(")) continue;
            out.hours.push_back({.period_key = e.period_key, .summary = e.summary_text});
        }
        std::map<std::pair<std::int64_t, std::string>, double> seconds;
        // The current hour's seconds still staged by the capture count too.
        TW_TRY(timetrack::for_each_ledger_row(c, from, now, [&](const timetrack::LedgerRowView& row) {
            seconds[{row.hour_ts, std::string(row.app)}] += row.seconds;
        }));
        for (const auto& [k, s] : seconds) {
            api::TimelineAppHour hour{.app = k.second, .hour_ts = k.first};
            if (std::isfinite(s)) hour.seconds = s;
            out.apps.push_back(std::move(hour));
        }
        return api::record_to_json(out);
    });
    if (!doc) return db_error(doc.error());
    return std::move(*doc);
}

RouteResult get_events(const GetRequest& r) {
    if (!r.ctx.db) return std::unexpected(RouteError("the database is not available"));
    const auto limit = static_cast<std::int64_t>(count_param(r.query, "limit", 12, 50));
    auto rows = r.ctx.db->read([&](db::Connection& c) -> Result<nlohmann::json> {
        auto st = TW_TRY(c.cached("SELECT event_id, ts, kind, app, window_title, snapshot_id, added_chars, "
                                  "removed_chars, delta_head FROM events ORDER BY ts DESC, event_id DESC LIMIT ?1"));
        TW_TRY(st.bind_all(limit));
        std::vector<api::TextEventRow> out;
        while (TW_TRY(st.step()))
            out.push_back({.added_chars = TW_TRY(st.int64(6)),
                           .app = TW_TRY(st.text(3)),
                           .delta_head = TW_TRY(st.text(8)),
                           .kind = TW_TRY(st.text(2)),
                           .removed_chars = TW_TRY(st.int64(7)),
                           .snapshot_id = TW_TRY(st.opt_text(5)),
                           .ts = TW_TRY(st.int64(1)),
                           .window_title = TW_TRY(st.text(4))});
        return api::records_to_json(out);
    });
    if (!rows) return db_error(rows.error());
    return std::move(*rows);
}

RouteResult get_working_memory(const GetRequest& r) {
    if (!r.ctx.db) return std::unexpected(RouteError("the database is not available"));
    const auto limit = static_cast<std::int64_t>(
        std::min<std::uint64_t>(server::query_u64(server::query_text(r.query, "limit")).value_or(50),
                                std::uint64_t(std::numeric_limits<std::int64_t>::max())));
    const bool include_chat = param_enabled(r.query, "include_chat");
    auto out = r.ctx.db->read([&](db::Connection& c) -> Result<nlohmann::json> {
        std::vector<IdTime> rows;
        for (const auto& seen : TW_TRY(db::recently_seen_snapshots(c, limit, include_chat)))
            rows.push_back({seen.snapshot_id, seen.last_seen_at});
        if (rows.empty())
            rows = by_added_at(TW_TRY(db::list_working_memory(c, limit)));
        std::unordered_map<std::string, std::int64_t> order;
        // A snapshot listed twice (under two applications) takes the time of
        // its last listing.
        for (const auto& row : rows) order[row.snapshot_id] = row.order;
        auto snaps = TW_TRY(db::load_snapshots_by_ids(c, ids_of(rows)));
        std::stable_sort(snaps.begin(), snaps.end(), [&](const db::Snapshot& a, const db::Snapshot& b) {
            return order[a.snapshot_id] > order[b.snapshot_id];
        });
        std::vector<api::SnapshotRow> out;
        for (const auto& s : snaps) {
            auto row = server::snapshot_row(s);
            if (s.body) row.content = *s.body;
            out.push_back(std::move(row));
        }
        return api::records_to_json(out);
    });
    if (!out) return db_error(out.error());
    return std::move(*out);
}

RouteResult get_recent_activity(const GetRequest& r) {
    if (!r.ctx.db) return std::unexpected(RouteError("the database is not available"));
    std::int64_t minutes = server::query_i64(server::query_text(r.query, "minutes")).value_or(30);
    minutes = minutes < 2 ? 1 : std::min<std::int64_t>(minutes, 360);
    const std::uint64_t limit = count_param(r.query, "limit", 20, 60);
    const bool enrich = param_enabled(r.query, "enrich");
    const bool include_chat = param_enabled(r.query, "include_chat");
    const std::int64_t since = unix_now() - minutes * 60;
    auto out = r.ctx.db->read([&](db::Connection& c) -> Result<nlohmann::json> {
        const auto fetch = static_cast<std::int64_t>(std::min<std::uint64_t>(limit * 4, 240));
        auto visits = collapse_visits(TW_TRY(db::recent_activity_events(c, since, fetch, include_chat)), limit);
        std::vector<api::ActivityRow> out;
        if (!visits.empty()) {
            std::unordered_map<std::string, db::Snapshot> loaded;
            if (enrich) {
                std::vector<std::string> ids;
                for (std::size_t i = 0; i < visits.size() && i < 8; ++i)
                    ids.push_back(visits[visits.size() - 1 - i].row.snapshot_id);
                for (auto& s : TW_TRY(db::load_snapshots_by_ids(c, ids))) loaded.emplace(s.snapshot_id, std::move(s));
            }
            for (const auto& v : visits) {
                auto row = visit_row(v);
                if (auto it = loaded.find(v.row.snapshot_id); it != loaded.end())
                    row.content_excerpt = head_chars(it->second.body ? *it->second.body : it->second.content, 60000);
                out.push_back(std::move(row));
            }
            return api::records_to_json(out);
        }
        // No visit in the window: the working memory of the same window.
        auto rows = by_added_at(TW_TRY(db::list_working_memory_since(
            c, since, static_cast<std::int64_t>(std::min<std::uint64_t>(limit * 4, 120)))));
        auto snaps = TW_TRY(db::load_snapshots_by_ids(c, ids_of(rows)));
        if (!include_chat) std::erase_if(snaps, [](const db::Snapshot& s) { return is_own_app(s.app); });
        std::stable_sort(snaps.begin(), snaps.end(),
                         [](const db::Snapshot& a, const db::Snapshot& b) { return a.last_seen_at < b.last_seen_at; });
        if (snaps.size() > limit) snaps.erase(snaps.begin(), snaps.end() - static_cast<std::ptrdiff_t>(limit));
        for (const auto& s : snaps) out.push_back(working_memory_row(s, tail_chars(s.body ? *s.body : s.content, 600)));
        return api::records_to_json(out);
    });
    if (!out) return db_error(out.error());
    return std::move(*out);
}

}  // namespace

api::ChronicleEntryRow chronicle_entry_row(const ChronicleEntry& e) {
    api::ChronicleEntryRow row{.child_ids = e.child_ids,
                               .chronicle_id = e.chronicle_id,
                               .generated_at = local_time_text(e.generated_at),
                               .level = std::string(level_name(e.level)),
                               .model_used = e.model_used,
                               .period_key = e.period_key,
                               .snapshot_count = e.snapshot_ids.size(),
                               .summary_text = e.summary_text,
                               .token_count = e.token_count};
    // Only an hour is small enough for its snapshots to be worth opening.
    if (e.level == ChronicleLevel::hour)
        row.snapshot_ids_sample = std::vector<std::string>(
            e.snapshot_ids.begin(), e.snapshot_ids.begin() + std::min<std::ptrdiff_t>(12, e.snapshot_ids.size()));
    return row;
}

nlohmann::json chronicle_entry_json(const ChronicleEntry& e) { return api::record_to_json(chronicle_entry_row(e)); }

std::optional<ChronicleEntry> derive_day_chronicle(std::string_view period_key,
                                                   const std::vector<ChronicleEntry>& hours, std::int64_t now) {
    if (hours.empty()) return std::nullopt;
    ChronicleEntry d;
    d.chronicle_id = "derived-day-" + std::string(period_key);
    d.level = ChronicleLevel::day;
    d.period_key = std::string(period_key);
    for (std::size_t i = 0; i < hours.size(); ++i) {
        const ChronicleEntry& h = hours[i];
        std::string text;
        std::string_view rest = h.summary_text;
        while (true) {
            const auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            if (!text::trim_ws(line).empty()) text += (text.empty() ? "" : "\n") + std::string(line);
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        if (text.size() > 700) text = std::string(text::truncate_bytes(text, 700)) + "\u2026";
        if (i) d.summary_text += "\n\n";
        d.summary_text += "[" + h.period_key + "]\n" + text;
        d.snapshot_ids.insert(d.snapshot_ids.end(), h.snapshot_ids.begin(), h.snapshot_ids.end());
        d.child_ids.push_back(h.chronicle_id);
    }
    d.generated_at = now;
    d.model_used = "derived-from-hour-chronicles";
    return d;
}

std::vector<Visit> collapse_visits(const std::vector<ActivityRow>& rows, std::size_t limit) {
    // The latest event of another application: the last such row listed.
    const ActivityRow* newest = nullptr;
    for (auto it = rows.rbegin(); it != rows.rend() && !newest; ++it)
        if (!is_own_app(it->app)) newest = &*it;
    std::vector<Visit> visits;
    for (const auto& r : rows) {
        const bool own = is_own_app(r.app);
        // A glance (an unknown duration counts as short) is dropped unless it
        // carried enough text.
        if (!own && &r != newest && !(r.duration_s >= 1.5)) {
            const std::size_t chars = text::char_count(text::trim_ws(r.content_excerpt)) +
                                      text::char_count(text::trim_ws(r.focused_name.value_or("")));
            if (!(r.duration_s >= 0.5) || chars <= 79) continue;
        }
        auto match = std::find_if(visits.begin(), visits.end(), [&](const Visit& v) {
            if (v.row.snapshot_id == r.snapshot_id) return true;
            return own && is_own_app(v.row.app) && r.url && v.row.url && *r.url == *v.row.url;
        });
        if (match == visits.end()) {
            visits.push_back({r, {r.event_id}, 1});
            continue;
        }
        ActivityRow& m = match->row;
        m.event_id = r.event_id;
        m.snapshot_id = r.snapshot_id;
        m.content_excerpt = r.content_excerpt;
        m.focused_name = r.focused_name;
        m.focused_role = r.focused_role;
        m.focused_path = r.focused_path;
        m.last_seen_at = std::max(m.last_seen_at, r.last_seen_at);
        m.duration_s += r.duration_s;
        match->event_ids.push_back(r.event_id);
        match->visit_count += 1;
    }
    std::stable_sort(visits.begin(), visits.end(), [](const Visit& a, const Visit& b) {
        return std::pair(a.row.last_seen_at, a.row.event_id) < std::pair(b.row.last_seen_at, b.row.event_id);
    });
    if (visits.size() > limit) visits.erase(visits.begin(), visits.end() - static_cast<std::ptrdiff_t>(limit));
    return visits;
}

Result<void> register_routes(server::RouteTable& table) {
    TW_TRY(table.add_get_blocking(api::routes::get_chronicle, get_chronicle));
    TW_TRY(table.add_get_blocking(api::routes::get_chronicle_recent, get_recent));
    TW_TRY(table.add_get_blocking(api::routes::get_timeline, get_timeline));
    TW_TRY(table.add_get_blocking(api::routes::get_recent_activity, get_recent_activity));
    TW_TRY(table.add_get_blocking(api::routes::get_events_recent, get_events));
    TW_TRY(table.add_get_blocking(api::routes::get_working_memory, get_working_memory));
    TW_TRY(register_identity_routes(table));
    return {};
}

}  // namespace tarnwick::chronicle
