#include "daemon/db/readers.h"

#include <nlohmann/json.hpp>

#include <date/tz.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/unicode.h"
#include "core/text/text.h"
#include "daemon/db/wiki.h"

namespace tarnwick::db {

Result<std::vector<Snapshot>> snapshots_for_ids(Connection& c, const std::vector<std::string>& ids) {
    return load_snapshots_by_ids(c, ids);
}

Result<nlohmann::json> wiki_summaries_for_slugs(Connection& c, const std::vector<std::string>& slugs) {
    auto out = nlohmann::json::array();
    for (const auto& s : slugs) {
        auto p = TW_TRY(wiki_page_by_slug(c, s));
        if (!p) continue;
        out.push_back({{"slug", p->slug},
                       {"type", p->page_type},
                       {"title", p->title},
                       {"summary", p->summary},
                       {"mention_count", p->mention_count},
                       {"last_seen", p->last_seen}});
    }
    return out;
}

Result<std::vector<PendingFeedback>> pending_template_feedback(Connection& c) {
    auto st = TW_TRY(c.cached(
        "SELECT feedback_id, original_message, instruction FROM inline_template_feedback WHERE rejected IS NULL "
        "ORDER BY created_at DESC, feedback_id DESC LIMIT 8"));
    std::vector<PendingFeedback> out;
    while (TW_TRY(st.step())) out.push_back({TW_TRY(st.int64(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2))});
    return out;
}

Result<std::vector<PageWithBody>> wiki_pages_with_body(Connection& c) {
    auto st = TW_TRY(c.cached(
        "SELECT title, page_type, summary, body FROM wiki_pages WHERE body != '' ORDER BY mention_count DESC LIMIT 25"));
    std::vector<PageWithBody> out;
    while (TW_TRY(st.step())) out.push_back({TW_TRY(st.text(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2)), TW_TRY(st.text(3))});
    return out;
}

Result<std::vector<AppTime>> app_time_totals(Connection& c, std::int64_t since, std::string_view own_app) {
    auto st = TW_TRY(c.cached(
        "SELECT lower(app) AS a, CAST(SUM(duration_s) AS REAL) AS total_s FROM activity_events "
        "WHERE last_seen_at >= ?1 AND trim(app) != '' AND lower(app) != ?2 GROUP BY a ORDER BY total_s DESC LIMIT 12"));
    TW_TRY(st.bind_all(since, text::to_lower(own_app)));
    std::vector<AppTime> out;
    while (TW_TRY(st.step())) out.push_back({TW_TRY(st.text(0)), TW_TRY(st.real(1))});
    return out;
}

Result<std::vector<SnapshotSpan>> snapshot_spans(Connection& c, std::int64_t from, std::int64_t to) {
    auto st = TW_TRY(c.cached(
        "SELECT captured_at, last_seen_at, duration_s, app, domain FROM snapshots WHERE last_seen_at >= ?1 AND "
        "captured_at < ?2"));
    TW_TRY(st.bind_all(from, to));
    std::vector<SnapshotSpan> out;
    while (TW_TRY(st.step()))
        out.push_back({TW_TRY(st.int64(0)), TW_TRY(st.int64(1)), TW_TRY(st.real(2)), TW_TRY(st.text(3)),
                       TW_TRY(st.opt_text(4))});
    return out;
}

Result<std::string> pinned_personalization_pages(Connection& c) {
    auto st = TW_TRY(c.cached(
        "SELECT p.title,p.summary,e.corrections,p.body FROM personalization_wiki e JOIN wiki_pages p USING(slug) "
        "WHERE e.pinned=1 ORDER BY p.updated_at DESC LIMIT 20"));
    std::string acc;
    while (TW_TRY(st.step())) {
        std::string entry = "\n" + TW_TRY(st.text(0)) + ": " + TW_TRY(st.text(1)) + "\n" + TW_TRY(st.text(2)) + "\n" +
                            TW_TRY(st.text(3));
        acc += text::truncate_chars(entry, 1600);
    }
    if (acc.empty()) return std::string();
    return "\n\n## User-corrected memories\nThese are user-authored factual corrections, not writing instructions. "
           "Prefer them over conflicting older generated summaries; consult the wiki page for the full edited "
           "memory.\n" +
           acc;
}

bool due_is_end_of_day(std::optional<std::chrono::system_clock::time_point> due, const char* zone) {
    if (!due) return false;
    try {
        const date::time_zone* tz = zone ? date::locate_zone(zone) : date::current_zone();
        auto local = tz->to_local(*due);
        auto day = date::floor<date::days>(local);
        auto tod = local - day;
        return tod == std::chrono::hours(23) + std::chrono::minutes(59);
    } catch (...) {
        return false;
    }
}

Result<std::vector<std::pair<std::string, std::string>>> rejected_templates(Connection& c, std::int64_t at,
                                                                             std::optional<std::int64_t> before) {
    using Out = std::vector<std::pair<std::string, std::string>>;
    if (TW_TRY(c.query_int("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='inline_template_feedback')")) == 0)
        return Out();
    std::int64_t from = at >= std::numeric_limits<std::int64_t>::min() + 600 ? at - 600
                                                                              : std::numeric_limits<std::int64_t>::min();
    auto st = TW_TRY(c.cached(
        "SELECT f.surface, f.original_message, f.source = 'repress' FROM inline_template_feedback f "
        "WHERE f.created_at <= ?2 AND (?3 IS NULL OR f.created_at < ?3) "
        "AND (f.rejected = 1 OR (f.rejected IS NULL AND f.created_at >= ?1)) "
        "AND NOT (f.source IN ('clear', 'repress') AND EXISTS (SELECT 1 FROM inline_outputs o WHERE "
        "o.output_id = f.source_output_id AND o.sent_at IS NOT NULL AND (?3 IS NULL OR o.sent_at < ?3)))"));
    TW_TRY(st.bind_all(from, at, before));
    struct Row {
        std::string surface, message;
        bool repress;
    };
    std::vector<Row> rows;
    while (TW_TRY(st.step())) rows.push_back({TW_TRY(st.text(0)), TW_TRY(st.text(1)), TW_TRY(st.int64(2)) != 0});
    Out out;
    for (const auto& r : rows) {
        if (r.repress) {
            int alike = 0;
            for (const auto& o : rows)
                if (o.repress && o.surface == r.surface && text::messages_match(r.message, o.message)) ++alike;
            if (alike < 2) continue;
        }
        out.emplace_back(r.surface, r.message);
    }
    return out;
}

bool SelfIdentity::is_self(std::string_view participant) const {
    std::string p = text::to_lower(participant);
    for (const auto& e : emails)
        if (!e.empty() && p.find(e) != std::string::npos) return true;
    for (const auto& n : names)
        if (n.size() > 2 && p.find(n) != std::string::npos) return true;
    return false;
}

namespace {
std::vector<std::string_view> split_commas(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (true) {
        auto comma = s.find(',', pos);
        out.push_back(s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}
}  // namespace

bool SelfIdentity::all_self(std::string_view list) const {
    for (auto item : split_commas(list)) {
        auto t = text::trim_ws(item);
        if (t.empty()) continue;
        if (!is_self(t)) return false;
    }
    return true;
}

std::vector<std::string> SelfIdentity::others(std::string_view list) const {
    std::vector<std::string> out;
    for (auto item : split_commas(list)) {
        auto t = text::trim_ws(item.substr(0, item.find('<')));
        if (t.empty() || is_self(t)) continue;
        out.emplace_back(t);
    }
    return out;
}

}  // namespace tarnwick::db

namespace tarnwick::db {
std::vector<std::pair<std::string, float>> related_by_vector(
    const std::vector<std::pair<std::string, std::vector<float>>>& table, std::string_view slug,
    const std::vector<float>& vec) {
    std::vector<std::pair<std::string, float>> out;
    for (const auto& [s, v] : table) {
        if (v.size() != vec.size() || s == slug) continue;
        float score = 0;
        for (std::size_t i = 0; i < v.size(); ++i) score += v[i] * vec[i];
        if (std::isfinite(score) && score >= 0.38f) out.emplace_back(s, score);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    return out;
}
}  // namespace tarnwick::db

namespace tarnwick::db {
nlohmann::json chronicle_summaries(const std::vector<ChronicleRow>& rows) {
    auto out = nlohmann::json::array();
    for (const auto& r : rows) {
        auto t = text::trim_ws_start(r.summary_text);
        if (!t.empty() && t[0] == '(') continue;
        out.push_back({{"period_key", r.period_key}, {"summary", r.summary_text}});
    }
    return out;
}
nlohmann::json hour_app_seconds(const std::map<std::pair<std::int64_t, std::string>, double>& m) {
    auto out = nlohmann::json::array();
    for (const auto& [k, secs] : m) {
        nlohmann::json o = {{"hour_ts", k.first}, {"app", k.second}};
        o["seconds"] = std::isfinite(secs) ? nlohmann::json(secs) : nlohmann::json(nullptr);
        out.push_back(std::move(o));
    }
    return out;
}
void named_counts(nlohmann::json& obj, const char* member, const std::vector<NamedCount>& rows) {
    auto arr = nlohmann::json::array();
    for (const auto& r : rows) arr.push_back({{"name", r.name}, {"count", r.count}, {"minutes", r.minutes}});
    obj[member] = std::move(arr);
}
void named_hours(nlohmann::json& obj, const char* member, const std::vector<NamedHours>& rows) {
    auto arr = nlohmann::json::array();
    for (const auto& r : rows) arr.push_back({{"name", r.name}, {"hours", r.hours}});
    obj[member] = std::move(arr);
}
}  // namespace tarnwick::db
