#include "daemon/chronicle/periods.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>

#include <date/iso_week.h>
#include <date/tz.h>

namespace tarnwick::chronicle {

using namespace date;

namespace {

sys_days monday_of(sys_days d) {
    const weekday wd{d};
    return d - days{(wd.c_encoding() + 6) % 7};
}

std::string two(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02u", v);
    return b;
}

std::string four(int v) {
    char b[16];
    std::snprintf(b, sizeof b, "%04d", v);
    return b;
}

std::optional<int> parse_int(std::string_view s) {
    if (s.empty() || s.size() > 9) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

Period Period::week_of(sys_days d) { return {Kind::week, monday_of(d)}; }
Period Period::month_of(sys_days d) {
    const year_month_day ymd{d};
    return {Kind::month, sys_days{ymd.year() / ymd.month() / 1}};
}
Period Period::year_of(sys_days d) {
    const year_month_day ymd{d};
    return {Kind::year, sys_days{ymd.year() / January / 1}};
}

ChronicleLevel period_level(const Period& p) {
    switch (p.kind) {
        case Period::Kind::day: return ChronicleLevel::day;
        case Period::Kind::week: return ChronicleLevel::week;
        case Period::Kind::month: return ChronicleLevel::month;
        case Period::Kind::year: return ChronicleLevel::year;
    }
    return ChronicleLevel::day;
}

std::string day_key(sys_days d) {
    const year_month_day ymd{d};
    return four(int(ymd.year())) + "-" + two(unsigned(ymd.month())) + "-" + two(unsigned(ymd.day()));
}

std::optional<sys_days> parse_day_key(std::string_view k) {
    if (k.size() != 10 || k[4] != '-' || k[7] != '-') return std::nullopt;
    auto y = parse_int(k.substr(0, 4));
    auto m = parse_int(k.substr(5, 2));
    auto d = parse_int(k.substr(8, 2));
    if (!y || !m || !d) return std::nullopt;
    const year_month_day ymd{year{*y}, month(unsigned(*m)), day(unsigned(*d))};
    if (!ymd.ok()) return std::nullopt;
    return sys_days{ymd};
}

std::string format_period_key(const Period& p) {
    const year_month_day ymd{p.date};
    switch (p.kind) {
        case Period::Kind::day: return day_key(p.date);
        case Period::Kind::week: {
            const iso_week::year_weeknum_weekday iw{p.date};
            return four(int(iw.year())) + "-W" + two(unsigned(iw.weeknum()));
        }
        case Period::Kind::month: return four(int(ymd.year())) + "-" + two(unsigned(ymd.month()));
        case Period::Kind::year: return four(int(ymd.year()));
    }
    return {};
}

std::optional<Period> parse_period_key(ChronicleLevel level, std::string_view k) {
    switch (level) {
        case ChronicleLevel::day: {
            auto d = parse_day_key(k);
            if (!d) return std::nullopt;
            return Period::day(*d);
        }
        case ChronicleLevel::week: {
            if (k.size() != 8 || k[4] != '-' || k[5] != 'W') return std::nullopt;
            auto y = parse_int(k.substr(0, 4));
            auto w = parse_int(k.substr(6, 2));
            if (!y || !w || *w < 1) return std::nullopt;
            const iso_week::year_weeknum_weekday iw{iso_week::year{*y}, iso_week::weeknum(unsigned(*w)),
                                                    iso_week::mon};
            if (!iw.ok()) return std::nullopt;
            return Period{Period::Kind::week, sys_days{iw}};
        }
        case ChronicleLevel::month: {
            auto d = parse_day_key(std::string(k) + "-01");
            if (!d) return std::nullopt;
            return Period{Period::Kind::month, *d};
        }
        case ChronicleLevel::year: {
            auto y = parse_int(k);
            if (!y) return std::nullopt;
            return Period{Period::Kind::year, sys_days{year{*y} / January / 1}};
        }
        default: return std::nullopt;
    }
}

sys_days period_last_day(const Period& p) {
    const year_month_day ymd{p.date};
    switch (p.kind) {
        case Period::Kind::day: return p.date;
        case Period::Kind::week: return p.date + days{6};
        case Period::Kind::month: return sys_days{ymd.year() / ymd.month() / last};
        case Period::Kind::year: return sys_days{ymd.year() / December / 31};
    }
    return p.date;
}

std::vector<Period> parent_periods(const Period& p) {
    switch (p.kind) {
        case Period::Kind::day: return {Period::week_of(p.date), Period::month_of(p.date)};
        case Period::Kind::week: return {Period::month_of(p.date + days{3})};
        case Period::Kind::month: return {Period::year_of(p.date)};
        case Period::Kind::year: return {};
    }
    return {};
}

std::vector<Period> child_periods(const Period& p) {
    std::vector<Period> out;
    switch (p.kind) {
        case Period::Kind::day: break;
        case Period::Kind::week:
            for (int i = 0; i < 7; ++i) out.push_back(Period::day(p.date + days{i}));
            break;
        case Period::Kind::month: {
            const sys_days last_day = period_last_day(p);
            for (sys_days m = monday_of(p.date); m <= last_day; m += days{7})
                if (Period::month_of(m + days{3}) == p) out.push_back(Period{Period::Kind::week, m});
            for (sys_days d = p.date; d <= last_day; d += days{1}) out.push_back(Period::day(d));
            break;
        }
        case Period::Kind::year: {
            const year y = year_month_day{p.date}.year();
            for (unsigned m = 1; m <= 12; ++m) out.push_back(Period{Period::Kind::month, sys_days{y / month(m) / 1}});
            break;
        }
    }
    return out;
}

std::string chronicle_vector_key(ChronicleLevel level, std::string_view key) {
    return std::string("chronicle:") + level_name(level) + ":" + std::string(key);
}

Zone local_zone() {
    try {
        return date::current_zone();
    } catch (const std::exception&) {
        try {
            return date::locate_zone("UTC");
        } catch (const std::exception&) {
            return nullptr;
        }
    }
}

namespace {
local_seconds to_local(Zone zone, std::int64_t unix_s) {
    const sys_seconds t{std::chrono::seconds{unix_s}};
    if (!zone) return local_seconds{t.time_since_epoch()};
    return zone->to_local(t);
}
}  // namespace

std::string format_hour_key(Zone zone, std::int64_t unix_s) {
    const local_seconds l = to_local(zone, unix_s);
    const local_days ld = floor<days>(l);
    const auto h = std::chrono::duration_cast<std::chrono::hours>(l - ld).count();
    return day_key(sys_days{ld.time_since_epoch()}) + "T" + two(unsigned(h));
}

std::string local_hh_mm(Zone zone, std::int64_t unix_s) {
    const local_seconds l = to_local(zone, unix_s);
    const auto in_day = l - floor<days>(l);
    const auto h = std::chrono::duration_cast<std::chrono::hours>(in_day);
    const auto m = std::chrono::duration_cast<std::chrono::minutes>(in_day - h);
    return two(unsigned(h.count())) + ":" + two(unsigned(m.count()));
}

sys_days local_date(Zone zone, std::int64_t unix_s) {
    return sys_days{floor<days>(to_local(zone, unix_s)).time_since_epoch()};
}

namespace {
std::optional<std::int64_t> local_to_unix(Zone zone, local_seconds l) {
    if (!zone) return l.time_since_epoch().count();
    const local_info info = zone->get_info(l);
    if (info.result != local_info::unique) return std::nullopt;
    return (l - info.first.offset).time_since_epoch().count();
}
}  // namespace

Result<std::int64_t> hour_start(Zone zone, std::string_view key) {
    std::optional<sys_days> d;
    std::optional<int> h;
    if (key.size() == 13 && key[10] == 'T') {
        d = parse_day_key(key.substr(0, 10));
        h = parse_int(key.substr(11, 2));
    }
    if (!d || !h || *h > 23) return fail("input is not a valid hour key: " + std::string(key), "parse");
    const local_seconds l{d->time_since_epoch() + std::chrono::hours{*h}};
    auto u = local_to_unix(zone, l);
    if (!u) return fail("Ambiguous local hour: " + std::string(key), "ambiguous_hour");
    return *u;
}

std::optional<std::int64_t> local_midnight(Zone zone, sys_days d) {
    return local_to_unix(zone, local_seconds{d.time_since_epoch()});
}

std::vector<Period> due_periods(const CatchUpScan& scan, sys_days today) {
    std::set<Period> candidates;
    for (sys_days d : scan.hour_days) candidates.insert(Period::day(d));
    for (const auto& [p, dirty] : scan.periods)
        for (const Period& parent : parent_periods(p)) candidates.insert(parent);

    std::map<Period, bool> due_memo, pending_memo;
    std::function<bool(const Period&)> is_due, is_pending;
    is_due = [&](const Period& p) -> bool {
        if (auto it = due_memo.find(p); it != due_memo.end()) return it->second;
        bool due = period_last_day(p) < today && !scan.periods.contains(p);
        if (due) {
            if (p.kind == Period::Kind::day) {
                due = scan.hour_days.contains(p.date);
            } else {
                bool material = false;
                for (const Period& c : child_periods(p)) material = material || scan.periods.contains(c);
                due = material;
            }
        }
        if (due)
            for (const Period& c : child_periods(p))
                if (is_pending(c)) {
                    due = false;
                    break;
                }
        due_memo[p] = due;
        return due;
    };
    is_pending = [&](const Period& p) -> bool {
        if (auto it = pending_memo.find(p); it != pending_memo.end()) return it->second;
        bool pending = period_last_day(p) >= today;
        if (!pending) {
            auto row = scan.periods.find(p);
            pending = row != scan.periods.end() && row->second;
        }
        if (!pending) pending = is_due(p);
        if (!pending)
            for (const Period& c : child_periods(p))
                if (is_pending(c)) {
                    pending = true;
                    break;
                }
        pending_memo[p] = pending;
        return pending;
    };

    std::vector<Period> out;
    for (const Period& c : candidates)
        if (is_due(c)) out.push_back(c);
    std::stable_sort(out.begin(), out.end(), [](const Period& a, const Period& b) {
        const auto la = period_last_day(a), lb = period_last_day(b);
        if (la != lb) return la > lb;
        if (a.kind != b.kind) return a.kind < b.kind;
        return a.date < b.date;
    });
    return out;
}

std::int64_t backoff_delay(std::uint32_t attempts) {
    const std::uint32_t n = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 16);
    return std::min<std::int64_t>(std::int64_t{900} << n, 86'400);
}

std::optional<Period> next_due_period(PeriodBackoffMap& backoff, const std::vector<Period>& due, std::int64_t now) {
    std::erase_if(backoff, [&](const auto& kv) { return std::find(due.begin(), due.end(), kv.first) == due.end(); });
    for (const Period& p : due) {
        auto it = backoff.find(p);
        if (it == backoff.end() || it->second.attempts == 0 || it->second.next_at <= now) return p;
    }
    return std::nullopt;
}

void record_attempt(PeriodBackoffMap& backoff, const Period& p, std::int64_t now) {
    PeriodBackoff& b = backoff[p];
    b.attempts += 1;
    b.next_at = now + backoff_delay(b.attempts);
}

void record_hour_done(Zone zone, std::optional<std::int64_t>& last_done, std::set<std::string>& missed,
                      std::int64_t h) {
    if (last_done) {
        const std::string key = format_hour_key(zone, h);
        for (std::int64_t t = *last_done + 3600; t < h; t += 3600) {
            std::string k = format_hour_key(zone, t);
            if (k == key) break;
            // The hour already completed can come round again in a repeated
            // local hour; it is not missed.
            if (k != format_hour_key(zone, *last_done)) missed.insert(std::move(k));
        }
    }
    last_done = h;
}

}  // namespace tarnwick::chronicle
