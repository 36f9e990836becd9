// Report periods in local time and the reports built over the ledger.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "base/unicode.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/timetrack.h"

namespace tarnwick::timetrack {

namespace {

// Instants that have a calendar date of years 1 to 9999.
constexpr std::int64_t kMinDateSeconds = -62135596800;  // 0001-01-01
constexpr std::int64_t kMaxDateSeconds = 253402300799;  // 9999-12-31 23:59:59

// "%Y-%m-%d" without the stream machinery of date::format (this runs once
// per hour of a report).
std::string format_days(date::local_days d) {
    const date::year_month_day ymd{d};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

std::optional<date::sys_days> parse_date(std::string_view s) {
    // Exactly "YYYY-MM-DD" with a real calendar date.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
    if (!y || !m || !d) return std::nullopt;
    date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*m)},
                             date::day{static_cast<unsigned>(*d)}};
    if (!ymd.ok()) return std::nullopt;
    return date::sys_days(ymd);
}

std::optional<std::string_view> present(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    auto t = text::trim_ws(*v);
    if (t.empty()) return std::nullopt;
    return t;
}

// The midnight starting local day `d` (days since the epoch), if it exists.
std::optional<std::int64_t> midnight_of(std::int64_t d, const date::time_zone& zone) {
    const date::local_seconds ls{date::local_days{date::days{d}}};
    const auto info = zone.get_info(ls);
    if (info.result == date::local_info::nonexistent) return std::nullopt;
    // Unique: the only instant; ambiguous: the earlier, which has the
    // offset in force before the change.
    return (ls - info.first.offset).time_since_epoch().count();
}

std::int64_t local_days_of(std::int64_t unix_s, const date::time_zone& zone) {
    const auto local = zone.to_local(date::sys_seconds{std::chrono::seconds{unix_s}});
    return date::floor<date::days>(local).time_since_epoch().count();
}

bool total_less(double a, double b) {
    // IEEE total order for the values that occur here (NaN last).
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return a < b;
}

}  // namespace

Result<const date::time_zone*> local_zone() {
    try {
        return date::current_zone();
    } catch (const std::exception& e) {
        return fail(std::string("cannot find the local time zone: ") + e.what(), "time_zone");
    }
}

Result<std::int64_t> local_midnight(std::int64_t days_since_epoch, const date::time_zone& zone) {
    if (auto m = midnight_of(days_since_epoch, zone)) return *m;
    return fail("could not resolve local midnight for " +
                format_days(date::local_days{date::days{days_since_epoch}}));
}

std::string local_day_key(std::int64_t unix_s, const date::time_zone& zone) {
    if (unix_s < kMinDateSeconds + 86400 || unix_s > kMaxDateSeconds - 86400) return "unknown";
    return format_days(date::local_days{date::days{local_days_of(unix_s, zone)}});
}

Result<ReportSpan> resolve_report_range(std::optional<std::string_view> range, std::optional<std::string_view> from,
                                        std::optional<std::string_view> to, std::int64_t now,
                                        const date::time_zone& zone) {
    range = present(range);
    from = present(from);
    to = present(to);
    const std::int64_t today = local_days_of(now, zone);
    std::int64_t first = 0, after = 0;
    if (from || to) {
        std::int64_t f = today, t = today;
        for (auto [text, slot] : {std::pair{from, &f}, std::pair{to, &t}}) {
            if (!text) continue;
            auto d = parse_date(*text);
            if (!d) return fail(fmt::format("invalid date '{}', expected YYYY-MM-DD", *text));
            *slot = d->time_since_epoch().count();
        }
        if (t < f) return fail("'to' date is before 'from' date");
        first = f;
        after = t + 1;
    } else {
        const std::string_view name = range.value_or("today");
        const auto wd = date::weekday{date::sys_days{date::days{today}}}.c_encoding();  // 0 = Sunday
        const std::int64_t monday = today - (wd + 6) % 7;
        const std::int64_t month_first =
            date::sys_days{date::year_month_day{date::sys_days{date::days{today}}}.year() /
                           date::year_month_day{date::sys_days{date::days{today}}}.month() / 1}
                .time_since_epoch()
                .count();
        if (name == "today") first = today, after = today + 1;
        else if (name == "yesterday") first = today - 1, after = today;
        else if (name == "this_week") first = monday, after = today + 1;
        else if (name == "last_week") first = monday - 7, after = monday;
        else if (name == "this_month") first = month_first, after = today + 1;
        else if (name == "last_7_days") first = today - 6, after = today + 1;
        else if (name == "last_30_days") first = today - 29, after = today + 1;
        else return fail(fmt::format("unknown period '{}'", name));
    }
    ReportSpan span;
    span.start = TW_TRY(local_midnight(first, zone));
    span.end = TW_TRY(local_midnight(after, zone));
    return span;
}

Result<std::map<std::string, double>> project_seconds(db::Connection& c, const std::vector<TimeRule>& rules,
                                                      std::int64_t start, std::int64_t end) {
    std::map<std::string, double> out;
    TW_TRY(for_each_ledger_row(c, start, end, [&](const LedgerRowView& r) {
        if (is_ignored_app(r.app) || is_blank_browser_tab(r.app, r.domain, r.title)) return;
        if (const auto* rule = match_time_rule(rules, r.app, r.domain, r.title)) out[rule->project] += r.seconds;
    }));
    return out;
}

std::int64_t rounded_minutes(double seconds) {
    if (std::isnan(seconds)) return 0;
    const double m = std::round(seconds / 60.0);  // halves away from zero
    if (m >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (m <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(m);
}

std::vector<UsageRank> rank_usage(std::map<std::string, UsageGroup> groups, std::size_t limit) {
    std::vector<UsageRank> out;
    out.reserve(groups.size());
    for (auto& [_, g] : groups)
        out.push_back({std::move(g.label), g.seconds, rounded_minutes(g.seconds), g.hours.size(),
                       g.hours.empty() ? 0 : *g.hours.rbegin()});
    std::sort(out.begin(), out.end(), [](const UsageRank& a, const UsageRank& b) {
        if (total_less(b.seconds, a.seconds)) return true;
        if (total_less(a.seconds, b.seconds)) return false;
        return a.label < b.label;
    });
    if (out.size() > limit) out.resize(limit);
    return out;
}

namespace {

constexpr const char* kQualityUnknown =
    "current tracking is interval-based; rows recorded by older builds are retained and may be a lower-bound "
    "estimate";
constexpr const char* kQualityExact = "exact: every row in this range was recorded by live foreground interval accounting";

// A whole signed decimal number: an optional sign, then digits only.
std::optional<std::int64_t> whole_number(std::string_view s) {
    std::size_t i = 0;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[0] == '-', i = 1;
    if (i >= s.size()) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
    std::string digits = (neg ? "-" : "") + std::string(s.substr(i));
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return v;
}

std::optional<std::int64_t> interval_since(db::Connection& c) {
    auto st = c.cached("SELECT value FROM meta WHERE key = 'time_interval_since'");
    if (!st) return std::nullopt;
    auto has = st->step();
    if (!has || !*has) return std::nullopt;
    auto v = st->text(0);
    if (!v) return std::nullopt;
    return whole_number(*v);
}

struct Segment {
    std::string app, domain, title;
    double seconds = 0;
};

// A local day as days since the epoch; days outside years 1 to 9999 share
// one value, written "unknown".
constexpr std::int64_t kUnknownDay = std::numeric_limits<std::int64_t>::min();

std::int64_t day_number(std::int64_t unix_s, const date::time_zone& zone) {
    if (unix_s < kMinDateSeconds + 86400 || unix_s > kMaxDateSeconds - 86400) return kUnknownDay;
    return local_days_of(unix_s, zone);
}

std::string day_text(std::int64_t day) {
    return day == kUnknownDay ? std::string("unknown") : format_days(date::local_days{date::days{day}});
}

struct Bucket {
    std::string kind;
    double seconds = 0;
    // Day numbers while summing; written as dates once at the end.
    std::map<std::int64_t, double> by_day;
    // Keyed by app, domain and title joined with NUL bytes, which orders
    // like the three texts compared in turn.
    std::map<std::string, Segment> segments;
};

int kind_rank(const std::string& k) { return k == "project" ? 0 : k == "category" ? 1 : 2; }

// The local days of an hour and the split point between them.
struct HourDays {
    std::int64_t d1 = kUnknownDay, d2 = kUnknownDay;
    double f = 1.0;  // share of the hour that falls on d1
};

HourDays split_hour(std::int64_t hour_ts, const date::time_zone& zone) {
    HourDays h;
    h.d1 = day_number(hour_ts, zone);
    h.d2 = day_number(hour_ts + 3599, zone);
    if (h.d1 == h.d2 || h.d1 == kUnknownDay || h.d2 == kUnknownDay) {
        h.d2 = h.d1;
        return h;
    }
    const auto m = midnight_of(h.d2, zone);
    if (m && hour_ts <= *m && *m < hour_ts + 3600) h.f = static_cast<double>(*m - hour_ts) / 3600.0;
    else h.d2 = h.d1;
    return h;
}

}  // namespace

Result<TimeReport> categorise_intervals(db::Connection& c, std::int64_t from_ts, std::int64_t to_ts,
                                        const date::time_zone& zone) {
    const auto rules = TW_TRY(list_time_rules(c));
    TimeReport rep;
    rep.from_ts = from_ts;
    rep.to_ts = to_ts;
    std::map<std::string, Bucket> buckets;
    std::unordered_map<std::int64_t, HourDays> hours;
    // The filing of a row depends only on its three texts, which repeat
    // from hour to hour: each distinct key is classified once and keeps its
    // bucket and segment (map nodes stay where they are).
    struct Filing {
        bool counted = false;
        int kind = 2;  // 0 project, 1 category, 2 unclassified
        Bucket* bucket = nullptr;
        Segment* segment = nullptr;
    };
    std::unordered_map<std::string, Filing> filed;
    std::string key;
    // Rows come grouped by hour, so the last hour's days are usually the
    // ones needed.
    std::int64_t last_hour = 0;
    const HourDays* last_days = nullptr;
    TW_TRY(for_each_ledger_row(c, from_ts, to_ts, [&](const LedgerRowView& r) {
        key.clear();
        key.append(r.app).push_back('\0');
        key.append(r.domain).push_back('\0');
        key.append(r.title);
        auto f = filed.find(key);
        if (f == filed.end()) {
            Filing n;
            n.counted = !is_ignored_app(r.app) && !is_blank_browser_tab(r.app, r.domain, r.title);
            if (n.counted) {
                std::string label = "Unclassified";
                if (const auto* rule = match_time_rule(rules, r.app, r.domain, r.title)) n.kind = 0, label = rule->project;
                else if (const auto* cat = builtin_category(r.app, r.domain)) n.kind = 1, label = std::string(cat->name);
                static const char* const kKinds[] = {"project", "category", "unclassified"};
                auto [it, fresh] = buckets.try_emplace(std::move(label));
                if (fresh) it->second.kind = kKinds[n.kind];
                n.bucket = &it->second;
                n.segment = &n.bucket->segments
                                 .try_emplace(key, Segment{std::string(r.app), std::string(r.domain), std::string(r.title), 0})
                                 .first->second;
            }
            f = filed.emplace(key, std::move(n)).first;
        }
        const Filing& fl = f->second;
        if (!fl.counted) return;
        (fl.kind == 0 ? rep.project_seconds : fl.kind == 1 ? rep.category_seconds : rep.unclassified_seconds) += r.seconds;
        Bucket& b = *fl.bucket;
        b.seconds += r.seconds;
        if (!last_days || r.hour_ts != last_hour) {
            auto h = hours.find(r.hour_ts);
            if (h == hours.end()) h = hours.emplace(r.hour_ts, split_hour(r.hour_ts, zone)).first;
            last_hour = r.hour_ts;
            last_days = &h->second;
        }
        if (last_days->d1 == last_days->d2) {
            b.by_day[last_days->d1] += r.seconds;
        } else {
            b.by_day[last_days->d1] += r.seconds * last_days->f;
            b.by_day[last_days->d2] += r.seconds * (1.0 - last_days->f);
        }
        fl.segment->seconds += r.seconds;
        rep.total_seconds += r.seconds;
    }));
    for (auto& [label, b] : buckets) {
        TimeBucket out;
        out.project = label;
        out.kind = b.kind;
        out.seconds = b.seconds;
        for (const auto& [day, secs] : b.by_day) out.by_day[day_text(day)] += secs;
        std::vector<TimeSegment> segs;
        segs.reserve(b.segments.size());
        for (auto& [_, s] : b.segments) segs.push_back({std::move(s.app), std::move(s.domain), std::move(s.title), s.seconds});
        std::stable_sort(segs.begin(), segs.end(),
                         [](const TimeSegment& x, const TimeSegment& y) { return total_less(y.seconds, x.seconds); });
        double all = 0;
        for (const auto& s : segs) all += s.seconds;
        const std::size_t keep = b.kind == "unclassified" ? 12 : 6;
        if (segs.size() > keep) segs.resize(keep);
        for (const auto& s : segs) out.top_segments_seconds += s.seconds;
        out.omitted_segments_seconds = std::max(0.0, all - out.top_segments_seconds);
        out.top_segments = std::move(segs);
        rep.projects.push_back(std::move(out));
    }
    std::stable_sort(rep.projects.begin(), rep.projects.end(), [](const TimeBucket& x, const TimeBucket& y) {
        const int kx = kind_rank(x.kind), ky = kind_rank(y.kind);
        if (kx != ky) return kx < ky;
        return total_less(y.seconds, x.seconds);
    });
    rep.accounting_basis = "recorded_foreground_intervals";
    const auto since = interval_since(c);
    if (!since) rep.historical_quality = kQualityUnknown;
    else if (from_ts >= *since) rep.historical_quality = kQualityExact;
    else
        rep.historical_quality = "rows before " + local_day_key(*since, zone) +
                                 " were backfilled from snapshot history and are a lower-bound estimate; rows after "
                                 "are exact interval accounting";
    return rep;
}

Result<TimeReport> categorise_intervals(db::Connection& c, std::int64_t from_ts, std::int64_t to_ts) {
    const auto* zone = TW_TRY(local_zone());
    return categorise_intervals(c, from_ts, to_ts, *zone);
}

}  // namespace tarnwick::timetrack
