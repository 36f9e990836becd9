#include "daemon/stats/focus.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include <date/date.h>
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/api/stats_replies.h"

namespace tarnwick::focus {

namespace {

using nlohmann::json;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Local days since the epoch and seconds into that local day of `t`.
std::pair<std::int64_t, std::int64_t> local_day_and_second(std::int64_t t, const date::time_zone& zone) {
    const auto local = zone.to_local(date::sys_seconds{std::chrono::seconds{t}});
    const std::int64_t secs = local.time_since_epoch().count();
    const std::int64_t day = floor_div(secs, 86400);
    return {day, secs - day * 86400};
}

std::optional<std::int64_t> midnight(std::int64_t day, const date::time_zone& zone) {
    auto m = timetrack::local_midnight(day, zone);
    if (!m) return std::nullopt;
    return *m;
}

// Halves away from zero.
std::int64_t round_half_away(double v) {
    const double r = std::round(v);
    if (!std::isfinite(r)) return 0;
    if (r >= 9.2e18) return INT64_MAX;
    if (r <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(r);
}

struct Entry {
    std::string name;
    double seconds = 0;
    std::vector<double> hours = std::vector<double>(24, 0.0);
};

std::vector<const Entry*> ranked(const std::unordered_map<std::string, Entry>& entries) {
    std::vector<const Entry*> out;
    out.reserve(entries.size());
    for (const auto& [_, e] : entries) out.push_back(&e);
    std::sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) {
        if (a->seconds != b->seconds) return a->seconds > b->seconds;
        return a->name < b->name;
    });
    return out;
}

std::vector<std::int64_t> minutes_of(const std::vector<double>& hours) {
    std::vector<std::int64_t> out;
    out.reserve(hours.size());
    for (double s : hours) out.push_back(timetrack::rounded_minutes(s));
    return out;
}

std::vector<api::FocusItemReply> item_replies(const std::vector<FocusItem>& items) {
    std::vector<api::FocusItemReply> out;
    for (const auto& i : items) out.push_back({.count = i.count, .minutes = i.minutes, .name = i.name});
    return out;
}

std::vector<api::FocusHoursReply> hours_replies(const std::vector<FocusHours>& list) {
    std::vector<api::FocusHoursReply> out;
    for (const auto& h : list) out.push_back({.hours = h.hours, .name = h.name});
    return out;
}

}  // namespace

FocusWindow resolve_range(std::string_view label, std::int64_t now, const date::time_zone& zone) {
    const auto [today, second_of_day] = local_day_and_second(now, zone);
    const std::int64_t today_start = midnight(today, zone).value_or(now - second_of_day);
    if (label == "yesterday") {
        const std::int64_t start = midnight(today - 1, zone).value_or(today_start - 86400);
        return {start, today_start, start};
    }
    if (label == "7d") return {now - 604800, now, std::nullopt};
    if (label == "30d") return {now - 2592000, now, std::nullopt};
    return {today_start, now, today_start};
}

DayFocus build_day_focus(const std::vector<timetrack::LedgerRow>& ledger, const std::vector<FocusSnapshotRow>& snapshots,
                         const FocusWindow& w, std::string_view range, std::uint64_t limit,
                         const date::time_zone& zone) {
    DayFocus f;
    f.range = std::string(range);
    f.start_ts = w.start_ts;
    f.end_ts = w.end_ts;

    // Snapshots: counts per application and domain, and the covered span.
    std::map<std::string, std::int64_t> app_counts, domain_counts;
    for (const auto& s : snapshots) {
        if (timetrack::is_ignored_app(s.app)) continue;
        const std::int64_t lo = std::max(s.captured_at, w.start_ts);
        const std::int64_t hi = std::min(s.last_seen_at, w.end_ts);
        if (lo >= hi) continue;
        const double overlap = static_cast<double>(hi - lo);
        const double span = static_cast<double>(std::max<std::int64_t>(s.last_seen_at - s.captured_at, 1));
        const double share = std::min(overlap / span * s.duration_s, overlap);
        if (!(std::isfinite(share) && round_half_away(share) > 0)) continue;
        ++f.snapshot_count;
        f.first_snapshot_ts = f.first_snapshot_ts ? std::min(*f.first_snapshot_ts, lo) : lo;
        f.last_snapshot_ts = f.last_snapshot_ts ? std::max(*f.last_snapshot_ts, hi) : hi;
        ++app_counts[text::to_lower(s.app)];
        if (s.domain && s.domain->find('.') != std::string::npos) ++domain_counts[*s.domain];
    }

    // Ledger: the minutes, per application, domain and (for a day) hour.
    const bool single_day = w.day_start.has_value();
    std::unordered_map<std::string, Entry> apps, domains;
    double total = 0;
    std::vector<double> day_hours(24, 0.0);
    // The seconds booked to each hour bucket and the part of the clock it
    // spans. One second of foreground time is one second of the clock, so no
    // bucket can hold more than it spans; a ledger that does (the same hour
    // booked twice, by two runs of capture or a restored copy) is shown at most
    // as the time it covers rather than as an hour of 75 minutes.
    std::map<std::int64_t, std::pair<double, Interval>> buckets;
    std::vector<std::vector<Interval>> slot_spans(24);
    for (const auto& r : ledger) {
        if (!(std::isfinite(r.seconds) && r.seconds > 0) || r.app.empty() || timetrack::is_ignored_app(r.app)) continue;
        double s = r.seconds;
        if (r.hour_ts < w.start_ts) {
            const std::int64_t c = std::clamp<std::int64_t>(r.hour_ts + 3600 - w.start_ts, 0, 3600);
            s = s * static_cast<double>(c) / 3600.0;
            if (!(s > 0)) continue;
        }
        std::optional<int> slot;
        if (single_day) {
            if (r.hour_ts < *w.day_start) slot = 0;
            else slot = static_cast<int>(local_day_and_second(r.hour_ts, zone).second / 3600);
        }
        total += s;
        if (slot) day_hours[*slot] += s;
        const Interval span{std::max(r.hour_ts, w.start_ts), r.hour_ts + 3600};
        auto [bucket, first_row] = buckets.try_emplace(r.hour_ts, 0.0, span);
        bucket->second.first += s;
        if (first_row && slot) slot_spans[*slot].push_back(span);
        auto [it, fresh] = apps.try_emplace(text::to_lower(r.app));
        Entry& a = it->second;
        if (fresh || r.app < a.name) a.name = r.app;
        a.seconds += s;
        if (slot) a.hours[*slot] += s;
        if (r.domain.find('.') != std::string::npos) {
            auto [dit, dfresh] = domains.try_emplace(r.domain);
            Entry& d = dit->second;
            if (dfresh) d.name = r.domain;
            d.seconds += s;
            if (slot) d.hours[*slot] += s;
        }
    }

    double bounded = 0;
    for (const auto& [_, b] : buckets) bounded += std::min(b.first, static_cast<double>(b.second.end - b.second.start));
    total = std::min(total, bounded);
    // A local hour can hold two buckets (the hour the clocks go back) or the
    // buckets before the day began (slot 0): it holds what they cover together.
    for (int h = 0; h < 24; ++h)
        if (!slot_spans[h].empty())
            day_hours[h] = std::min(day_hours[h], static_cast<double>(covered_seconds(std::move(slot_spans[h]))));
    f.total_minutes = timetrack::rounded_minutes(total);
    f.distinct_apps = static_cast<std::int64_t>(apps.size());
    f.distinct_domains = static_cast<std::int64_t>(domains.size());
    const auto count_of = [](const std::map<std::string, std::int64_t>& m, const std::string& key) {
        auto it = m.find(key);
        return it == m.end() ? std::int64_t{0} : it->second;
    };
    const auto app_rank = ranked(apps);
    const auto domain_rank = ranked(domains);
    for (std::size_t i = 0; i < app_rank.size() && i < limit; ++i) {
        const Entry& e = *app_rank[i];
        f.top_apps.push_back({e.name, count_of(app_counts, text::to_lower(e.name)), timetrack::rounded_minutes(e.seconds)});
        if (single_day) f.app_hours.push_back({e.name, minutes_of(e.hours)});
    }
    for (std::size_t i = 0; i < domain_rank.size() && i < limit; ++i) {
        const Entry& e = *domain_rank[i];
        f.top_domains.push_back({e.name, count_of(domain_counts, e.name), timetrack::rounded_minutes(e.seconds)});
        if (single_day) f.domain_hours.push_back({e.name, minutes_of(e.hours)});
    }
    if (single_day) f.active_hours = minutes_of(day_hours);
    return f;
}

json day_focus_json(const DayFocus& f) {
    return api::record_to_json(api::DayFocusReply{.active_hours = f.active_hours,
                                                  .app_hours = hours_replies(f.app_hours),
                                                  .distinct_apps = f.distinct_apps,
                                                  .distinct_domains = f.distinct_domains,
                                                  .domain_hours = hours_replies(f.domain_hours),
                                                  .end_ts = f.end_ts,
                                                  .first_snapshot_ts = f.first_snapshot_ts,
                                                  .last_snapshot_ts = f.last_snapshot_ts,
                                                  .range = f.range,
                                                  .snapshot_count = f.snapshot_count,
                                                  .start_ts = f.start_ts,
                                                  .top_apps = item_replies(f.top_apps),
                                                  .top_domains = item_replies(f.top_domains),
                                                  .total_minutes = f.total_minutes});
}

std::int64_t covered_seconds(std::vector<Interval> intervals) {
    std::erase_if(intervals, [](const Interval& iv) { return iv.start >= iv.end; });
    if (intervals.empty()) return 0;
    auto by_start = [](const Interval& a, const Interval& b) { return a.start < b.start; };
    if (intervals.size() <= 20) {
        // A handful of spans is the common case; a plain insertion sort beats
        // the general sort's set-up there.
        for (std::size_t i = 1; i < intervals.size(); ++i) {
            Interval v = intervals[i];
            std::size_t j = i;
            for (; j > 0 && by_start(v, intervals[j - 1]); --j) intervals[j] = intervals[j - 1];
            intervals[j] = v;
        }
    } else {
        std::sort(intervals.begin(), intervals.end(), by_start);
    }
    std::int64_t total = 0;
    Interval run = intervals.front();
    for (std::size_t i = 1; i < intervals.size(); ++i) {
        const Interval& iv = intervals[i];
        if (run.end < iv.start) {
            total += run.end - run.start;
            run = iv;
        } else {
            run.end = std::max(run.end, iv.end);
        }
    }
    return total + (run.end - run.start);
}

}  // namespace tarnwick::focus
