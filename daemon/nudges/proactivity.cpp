#include "daemon/nudges/proactivity.h"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "daemon/db/pool.h"
#include "daemon/nudges/local_time.h"
#include "daemon/nudges/store.h"

namespace tarnwick::proactivity {

namespace {

const log::Logger& logger() {
    static const log::Logger l = log::get("tarnwick_d::proactivity");
    return l;
}

constexpr const char* kColumns =
    "SELECT rule_id, label, prompt, schedule_kind, days_of_week, hour, minute,\n"
    "interval_minutes, timezone, enabled, created_at, updated_at, last_fired_at, fire_at\n"
    "FROM proactive_rules\n";

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) return std::numeric_limits<std::int64_t>::max();
    if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
    return a - b;
}

std::int64_t period_seconds(const ProactiveRule& r) {
    std::int64_t minutes = r.interval_minutes < 1 ? 1 : std::min(r.interval_minutes, kMaxIntervalMinutes);
    return minutes * 60;
}

// The day numbers of a weekly rule (1 = Monday .. 7 = Sunday); empty when
// the text is not an array of unsigned integers.
std::vector<std::uint32_t> weekly_days(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    std::vector<std::uint32_t> out;
    if (j.is_discarded() || !j.is_array()) return out;
    for (const auto& v : j) {
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return {};
        auto n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<std::uint32_t>::max()) return {};
        out.push_back(static_cast<std::uint32_t>(n));
    }
    return out;
}

// Whether a clock-based rule falls on that local date at all.
bool day_matches(const ProactiveRule& r, const nudges::LocalDate& d) {
    const int wd = nudges::iso_weekday(d);
    if (r.schedule_kind == "weekly") {
        auto days = weekly_days(r.days_of_week);
        return std::find(days.begin(), days.end(), static_cast<std::uint32_t>(wd)) != days.end();
    }
    if (r.schedule_kind == "weekdays") return wd <= 5;
    return true;
}

bool clock_based(const ProactiveRule& r) { return r.schedule_kind != "once" && r.schedule_kind != "interval"; }

}  // namespace

api::ProactiveRuleRow rule_row(const ProactiveRule& r) {
    return {.created_at = r.created_at,
            .days_of_week = r.days_of_week,
            .enabled = r.enabled,
            .fire_at = r.fire_at,
            .hour = r.hour,
            .interval_minutes = r.interval_minutes,
            .label = r.label,
            .last_fired_at = r.last_fired_at,
            .minute = r.minute,
            .prompt = r.prompt,
            .rule_id = r.rule_id,
            .schedule_kind = r.schedule_kind,
            .timezone = r.timezone,
            .updated_at = r.updated_at};
}

nlohmann::json rule_json(const ProactiveRule& r) { return api::record_to_json(rule_row(r)); }

Result<ProactiveRule> row_to_proactive_rule(const db::Statement& st) {
    ProactiveRule r;
    r.rule_id = TW_TRY(st.text(0));
    r.label = TW_TRY(st.text(1));
    r.prompt = TW_TRY(st.text(2));
    r.schedule_kind = TW_TRY(st.text(3));
    r.days_of_week = TW_TRY(st.text(4));
    r.hour = TW_TRY(st.int64(5));
    r.minute = TW_TRY(st.int64(6));
    r.interval_minutes = TW_TRY(st.int64(7));
    r.timezone = TW_TRY(st.text(8));
    r.enabled = TW_TRY(st.int64(9)) != 0;
    r.created_at = TW_TRY(st.int64(10));
    r.updated_at = TW_TRY(st.int64(11));
    r.last_fired_at = TW_TRY(st.opt_int64(12));
    r.fire_at = TW_TRY(st.opt_int64(13));
    return r;
}

Result<std::vector<ProactiveRule>> list_proactive_rules(db::Connection& c, bool include_disabled) {
    std::string sql = kColumns;
    sql += include_disabled ? "ORDER BY enabled DESC, hour ASC, minute ASC, created_at DESC"
                            : "WHERE enabled = 1\nORDER BY hour ASC, minute ASC, created_at DESC";
    auto st = TW_TRY(c.cached(sql));
    std::vector<ProactiveRule> out;
    while (TW_TRY(st.step())) out.push_back(TW_TRY(row_to_proactive_rule(st)));
    return out;
}

Result<void> set_proactive_rule_enabled(db::Connection& c, std::string_view rule_id, bool enabled, std::int64_t now) {
    auto st = TW_TRY(c.cached("UPDATE proactive_rules SET enabled = ?2, updated_at = ?3 WHERE rule_id = ?1"));
    TW_TRY(st.bind_all(rule_id, std::int64_t{enabled ? 1 : 0}, now));
    TW_TRY(st.run());
    return {};
}

Result<void> add_proactive_rule(db::Connection& c, const ProactiveRule& r) {
    auto st = TW_TRY(c.cached(
        "INSERT OR IGNORE INTO proactive_rules (rule_id, label, prompt, schedule_kind, days_of_week, hour, minute, "
        "interval_minutes, timezone, enabled, created_at, updated_at, last_fired_at, fire_at) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"));
    TW_TRY(st.bind_all(r.rule_id, r.label, r.prompt, r.schedule_kind, r.days_of_week, r.hour, r.minute,
                       r.interval_minutes, r.timezone, std::int64_t{r.enabled ? 1 : 0}, r.created_at, r.updated_at,
                       r.last_fired_at, r.fire_at));
    TW_TRY(st.run());
    return {};
}

Result<bool> update_proactive_rule(db::Connection& c, const ProactiveRule& r, std::int64_t now) {
    auto st = TW_TRY(c.cached(
        "UPDATE proactive_rules SET label = ?2, prompt = ?3, schedule_kind = ?4, days_of_week = ?5, hour = ?6, "
        "minute = ?7, interval_minutes = ?8, fire_at = ?9, updated_at = ?10 WHERE rule_id = ?1"));
    TW_TRY(st.bind_all(r.rule_id, r.label, r.prompt, r.schedule_kind, r.days_of_week, r.hour, r.minute,
                       r.interval_minutes, r.fire_at, now));
    return TW_TRY(st.run()) > 0;
}

Result<void> delete_proactive_rule(db::Connection& c, std::string_view rule_id) {
    auto st = TW_TRY(c.cached("DELETE FROM proactive_rules WHERE rule_id = ?1"));
    TW_TRY(st.bind(1, rule_id));
    TW_TRY(st.run());
    return {};
}

bool is_schedule_kind(std::string_view kind) {
    static constexpr std::array<std::string_view, 5> kKinds = {"once", "daily", "weekdays", "weekly", "interval"};
    return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
}

bool rule_is_due(const ProactiveRule& r, std::int64_t now) {
    if (r.schedule_kind == "once") return !r.last_fired_at && r.fire_at && now >= *r.fire_at;
    if (r.schedule_kind == "interval") return !r.last_fired_at || sat_sub(now, *r.last_fired_at) >= period_seconds(r);
    if (r.hour < 0 || r.minute < 0 || r.hour > std::numeric_limits<std::uint32_t>::max() ||
        r.minute > std::numeric_limits<std::uint32_t>::max())
        return false;
    const std::int64_t target = std::min<std::int64_t>(r.hour, 23) * 3600 + std::min<std::int64_t>(r.minute, 59) * 60;
    auto secs = nudges::local_seconds_of_day(now);
    auto today = nudges::local_date(now);
    if (!secs || !today || *secs < target) return false;
    if (!day_matches(r, *today)) return false;
    if (!r.last_fired_at) return true;
    auto last = nudges::local_date(*r.last_fired_at);
    return !last || nudges::date_text(*last) != nudges::date_text(*today);
}

std::string rule_dedupe_key(const ProactiveRule& r, std::int64_t now) {
    if (r.schedule_kind == "once") return "rule:" + r.rule_id;
    if (r.schedule_kind == "interval")
        return fmt::format("rule:{}:interval:{}", r.rule_id, now / period_seconds(r));
    return fmt::format("rule:{}:{}", r.rule_id, nudges::local_date_text(now));
}

Result<void> mark_rule_fired(db::Connection& c, std::string_view rule_id, std::int64_t at, bool once) {
    auto st = TW_TRY(c.cached("UPDATE proactive_rules SET last_fired_at = ?2, updated_at = ?2 WHERE rule_id = ?1"));
    TW_TRY(st.bind_all(rule_id, at));
    TW_TRY(st.run());
    if (once) TW_TRY(set_proactive_rule_enabled(c, rule_id, false, at));
    return {};
}

std::int64_t missed_days(const ProactiveRule& r, std::int64_t now) {
    if (!clock_based(r) || !r.last_fired_at) return 0;
    auto last = nudges::local_date(*r.last_fired_at);
    auto today = nudges::local_date(now);
    if (!last || !today || !(*last < *today)) return 0;
    std::int64_t missed = 0;
    nudges::LocalDate d = nudges::add_days(*last, 1);
    // A year is as far back as anyone needs to be told about.
    for (int i = 0; i < 366 && d < *today; ++i, d = nudges::add_days(d, 1))
        if (day_matches(r, d)) ++missed;
    return missed;
}

Result<void> fire_due_rules(db::Db& db, std::int64_t now) {
    auto rules = TW_TRY(db.scan([](db::Connection& c) { return list_proactive_rules(c, false); }));
    for (const auto& r : rules) {
        if (!r.enabled || !rule_is_due(r, now)) continue;
        logger().info("proactivity: rule due rule_id={} kind={}", r.rule_id, r.schedule_kind);
        if (auto missed = missed_days(r, now); missed > 0)
            logger().info(
                "proactivity: rule {} was due on {} earlier day(s) while the daemon was not running; those "
                "occurrences are not made up, today's fires now",
                r.rule_id, missed);
        nudges::NewNudge n;
        n.nudge_id = nudges::new_nudge_id();
        n.kind = "scheduled_rule";
        n.dedupe_key = rule_dedupe_key(r, now);
        n.scheduled_for = now;
        n.title = r.label;
        n.body = std::string(text::trim_ws(r.prompt));
        n.deep_link = "chat";
        n.created_at = now;
        nlohmann::ordered_json meta;
        meta["label"] = r.label;
        meta["prompt"] = r.prompt;
        meta["rule_id"] = r.rule_id;
        meta["schedule_kind"] = r.schedule_kind;
        n.meta_json = meta.dump();
        bool stored = TW_TRY(db.write([&](db::Connection& c) { return nudges::enqueue(c, n); }));
        if (stored)
            logger().info("proactivity: rule nudge queued rule_id={}", r.rule_id);
        else
            logger().info("proactivity: rule nudge already queued rule_id={}", r.rule_id);
        TW_TRY(db.write([&](db::Connection& c) { return mark_rule_fired(c, r.rule_id, now, r.schedule_kind == "once"); }));
    }
    return {};
}

}  // namespace tarnwick::proactivity
