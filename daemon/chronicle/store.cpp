#include "daemon/chronicle/store.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "daemon/db/attention_items.h"
#include "daemon/db/working_memory.h"
#include "daemon/db/snapshot_reads.h"

namespace tarnwick::chronicle {

namespace {

constexpr const char* kColumns =
    "chronicle_id, level, period_key, summary_text, snapshot_ids, child_ids, token_count, generated_at, model_used, "
    "is_dirty";

std::string json_list(const std::vector<std::string>& v) { return nlohmann::json(v).dump(); }

Result<std::vector<ChronicleEntry>> collect(db::Statement& st) {
    std::vector<ChronicleEntry> out;
    while (TW_TRY(st.step())) out.push_back(TW_TRY(map_chronicle_row(st)));
    return out;
}

Result<void> mark_dirty(db::Connection& c, ChronicleLevel level, std::string_view key) {
    auto st = TW_TRY(c.cached("UPDATE chronicle SET is_dirty = 1 WHERE level = ?1 AND period_key = ?2"));
    TW_TRY(st.bind_all(level_name(level), key));
    TW_TRY(st.run());
    return {};
}

std::string hours_text(double seconds) { return fmt::format("{:.1f}", seconds / 3600.0); }

}  // namespace

Result<void> upsert_chronicle_entry(db::Connection& c, const ChronicleEntry& e) {
    auto st = TW_TRY(c.cached(
        "INSERT INTO chronicle (chronicle_id, level, period_key, summary_text, snapshot_ids, child_ids, token_count, "
        "generated_at, model_used, is_dirty) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0) "
        "ON CONFLICT(level, period_key) DO UPDATE SET summary_text = excluded.summary_text, "
        "snapshot_ids = excluded.snapshot_ids, child_ids = excluded.child_ids, token_count = excluded.token_count, "
        "generated_at = excluded.generated_at, model_used = excluded.model_used, is_dirty = 0"));
    TW_TRY(st.bind_all(e.chronicle_id, level_name(e.level), e.period_key, e.summary_text, json_list(e.snapshot_ids),
                       json_list(e.child_ids), e.token_count, e.generated_at, e.model_used));
    TW_TRY(st.run());
    log::get("tarnwick_d::db::chronicle").debug("Chronicle entry upserted period={} level={}", e.period_key,
                                                 level_name(e.level));
    return {};
}

Result<std::vector<ChronicleEntry>> list_chronicle_range(db::Connection& c, ChronicleLevel level,
                                                         std::string_view from, std::string_view to) {
    auto st = TW_TRY(c.cached(std::string("SELECT ") + kColumns +
                              " FROM chronicle WHERE level = ?1 AND period_key >= ?2 AND period_key <= ?3 "
                              "ORDER BY period_key ASC"));
    TW_TRY(st.bind_all(level_name(level), from, to));
    return collect(st);
}

Result<void> mark_ancestor_periods_dirty(db::Connection& c, const Period& p) {
    for (const Period& parent : parent_periods(p))
        TW_TRY(mark_dirty(c, period_level(parent), format_period_key(parent)));
    return {};
}

Result<bool> delete_chronicle_entry(db::Connection& c, const Period& p) {
    auto st = TW_TRY(c.cached("DELETE FROM chronicle WHERE level = ?1 AND period_key = ?2"));
    TW_TRY(st.bind_all(level_name(period_level(p)), format_period_key(p)));
    const bool deleted = TW_TRY(st.run()) > 0;
    if (deleted) TW_TRY(mark_ancestor_periods_dirty(c, p));
    return deleted;
}

Result<void> save_hour_entry(db::Connection& c, const ChronicleEntry& e, std::int64_t cutoff) {
    TW_TRY(upsert_chronicle_entry(c, e));
    // The row is what matters; working memory is drained again by the next
    // hour that is written.
    (void)db::drain_working_memory(c, cutoff);
    return {};
}

Result<void> mark_day_dirty(db::Connection& c, std::string_view key) {
    return mark_dirty(c, ChronicleLevel::day, key);
}

Result<void> store_rollup_entry(db::Connection& c, const ChronicleEntry& e, const Period& p) {
    TW_TRY(upsert_chronicle_entry(c, e));
    return mark_ancestor_periods_dirty(c, p);
}

std::string tracked_time_text(const TrackedTime& t) {
    std::vector<std::string> lines;
    for (const auto& e : t.entries) {
        if (lines.size() >= 8) break;
        if (e.kind == "unclassified" || !(e.seconds >= 1800)) continue;
        std::string name(text::truncate_chars(e.name, 40));
        if (text::char_count(e.name) > 40) name += "\u2026";
        lines.push_back("- " + name + (e.kind == "project" ? " (project)" : "") + ": " + hours_text(e.seconds) + " h");
    }
    if (lines.empty()) return {};
    std::string out = "Tracked foreground time: " + hours_text(t.total_seconds) + " h";
    for (const auto& l : lines) out += "\n" + l;
    return out;
}

Result<std::string> month_moments(db::Connection& c, std::string_view month_key) {
    using Flag = db::SalientFlag;
    std::vector<Flag> decisions, artifacts;
    std::set<std::string> seen;
    for (auto& f : TW_TRY(db::month_salient_flags(c, month_key))) {
        if (!seen.insert(text::to_lower(text::trim_ws(f.text))).second) continue;
        (f.kind == "ARTIFACT" ? artifacts : decisions).push_back(std::move(f));
    }
    auto thin = [](std::vector<Flag> v, std::size_t cap) {
        if (v.size() <= cap) return v;
        std::vector<Flag> out;
        for (std::size_t i = 0; i < cap; ++i) out.push_back(v[v.size() * i / cap]);
        return out;
    };
    std::vector<Flag> kept = thin(std::move(decisions), 12);
    auto more = thin(std::move(artifacts), 12 - kept.size());
    kept.insert(kept.end(), more.begin(), more.end());
    std::stable_sort(kept.begin(), kept.end(), [](const Flag& a, const Flag& b) { return a.period_key < b.period_key; });
    if (kept.empty()) return std::string();
    std::string out = "Moments:";
    for (const auto& f : kept) {
        std::string t(text::truncate_chars(f.text, 160));
        if (text::char_count(f.text) > 160) t += "\u2026";
        out += "\n- " + f.period_key.substr(0, 10) + " " + f.kind + ": " + t;
    }
    return out;
}

Result<RollupInput> build_rollup_input(db::Connection& c, const Period& p, Zone zone, const TrackedTimeFn& tracked) {
    RollupInput in;
    const std::string key = format_period_key(p);
    switch (p.kind) {
        case Period::Kind::day:
            in.children = TW_TRY(list_chronicle_range(c, ChronicleLevel::hour, key + "T00", key + "T23"));
            break;
        case Period::Kind::week:
            in.children = TW_TRY(list_chronicle_range(c, ChronicleLevel::day, day_key(p.date),
                                                      day_key(p.date + date::days{6})));
            break;
        case Period::Kind::year:
            in.children = TW_TRY(list_chronicle_range(c, ChronicleLevel::month, key + "-01", key + "-12"));
            break;
        case Period::Kind::month: {
            const std::string year = key.substr(0, 4);
            std::vector<std::pair<date::sys_days, ChronicleEntry>> rows;
            std::vector<Period> weeks;
            for (auto& w : TW_TRY(list_chronicle_range(c, ChronicleLevel::week, year + "-W01", year + "-W53"))) {
                auto wp = parse_period_key(ChronicleLevel::week, w.period_key);
                if (!wp || Period::month_of(wp->date + date::days{3}) != p) continue;
                weeks.push_back(*wp);
                rows.emplace_back(wp->date, std::move(w));
            }
            for (auto& d : TW_TRY(list_chronicle_range(c, ChronicleLevel::day, key + "-01", key + "-31"))) {
                auto dp = parse_day_key(d.period_key);
                if (!dp) continue;
                const bool covered = std::any_of(weeks.begin(), weeks.end(), [&](const Period& w) {
                    return *dp >= w.date && *dp <= w.date + date::days{6};
                });
                if (!covered) rows.emplace_back(*dp, std::move(d));
            }
            std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto& r : rows) in.children.push_back(std::move(r.second));

            std::vector<std::string> parts;
            if (tracked) {
                const auto from = local_midnight(zone, p.date);
                const auto to = local_midnight(zone, period_last_day(p) + date::days{1});
                if (from && to) {
                    auto t = TW_TRY(tracked(c, *from, *to));
                    if (t) {
                        std::string part = tracked_time_text(*t);
                        if (!part.empty()) parts.push_back(std::move(part));
                    }
                }
            }
            std::string moments = TW_TRY(month_moments(c, key));
            if (!moments.empty()) parts.push_back(std::move(moments));
            for (std::size_t i = 0; i < parts.size(); ++i) in.highlights += (i ? "\n\n" : "") + parts[i];
            break;
        }
    }
    return in;
}

Result<CatchUpScan> catch_up_scan(db::Connection& c) {
    CatchUpScan scan;
    {
        auto st = TW_TRY(c.cached("SELECT DISTINCT substr(period_key, 1, 10) FROM chronicle WHERE level = 'hour'"));
        while (TW_TRY(st.step()))
            if (auto d = parse_day_key(TW_TRY(st.text(0)))) scan.hour_days.insert(*d);
    }
    for (ChronicleLevel l : {ChronicleLevel::day, ChronicleLevel::week, ChronicleLevel::month, ChronicleLevel::year}) {
        auto st = TW_TRY(c.cached("SELECT period_key, is_dirty FROM chronicle WHERE level = ?1"));
        TW_TRY(st.bind_all(level_name(l)));
        while (TW_TRY(st.step()))
            if (auto p = parse_period_key(l, TW_TRY(st.text(0)))) scan.periods[*p] = TW_TRY(st.int64(1)) != 0;
    }
    return scan;
}

std::optional<std::int64_t> earliest_capture_time(db::Connection& c) {
    return db::earliest_snapshot_at(c).value_or(std::nullopt);
}

Result<std::set<std::string>> existing_hour_keys(db::Connection& c) {
    auto st = TW_TRY(c.cached("SELECT period_key FROM chronicle WHERE level = 'hour'"));
    std::set<std::string> out;
    for (;;) {
        auto row = st.step();
        if (!row || !*row) break;
        if (auto k = st.text(0)) out.insert(std::move(*k));
    }
    return out;
}

Result<DayStatus> day_backfill_status(db::Connection& c, std::string_view key) {
    DayStatus s;
    auto st = TW_TRY(c.cached("SELECT COUNT(*) FROM chronicle\nWHERE level = 'hour' AND period_key >= ?1 AND period_key <= ?2"));
    TW_TRY(st.bind_all(std::string(key) + "T00", std::string(key) + "T23"));
    if (TW_TRY(st.step())) s.hour_rows = TW_TRY(st.int64(0));
    if (auto row = TW_TRY(get_chronicle_entry(c, ChronicleLevel::day, key))) s.day_dirty = row->is_dirty;
    return s;
}

Result<std::vector<ChronicleEntry>> list_dirty_chronicles(db::Connection& c) {
    auto st = TW_TRY(c.cached(std::string("SELECT ") + kColumns + " FROM chronicle WHERE is_dirty = 1"));
    auto rows = TW_TRY(collect(st));
    // Shorter periods first, so that a week is rebuilt from days already
    // rebuilt; within a level in key order (byte by byte).
    std::stable_sort(rows.begin(), rows.end(), [](const ChronicleEntry& a, const ChronicleEntry& b) {
        if (a.level != b.level) return static_cast<int>(a.level) < static_cast<int>(b.level);
        return a.period_key < b.period_key;
    });
    return rows;
}

Result<std::vector<ChronicleEntry>> recent_chronicles(db::Connection& c, ChronicleLevel level, std::int64_t limit) {
    auto st = TW_TRY(c.cached(std::string("SELECT ") + kColumns +
                              " FROM chronicle WHERE level = ?1 ORDER BY period_key DESC LIMIT ?2"));
    TW_TRY(st.bind_all(level_name(level), limit));
    return collect(st);
}

}  // namespace tarnwick::chronicle
