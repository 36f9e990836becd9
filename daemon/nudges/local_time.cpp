#include "daemon/nudges/local_time.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarnwick::nudges {

namespace {

// Instants beyond what the C library's calendar handles comfortably.
constexpr std::int64_t kMaxCalendar = 253402300799;  // 9999-12-31T23:59:59Z
constexpr std::int64_t kMinCalendar = -62135596800;  // 0001-01-01T00:00:00Z

std::optional<std::tm> to_local_tm(std::int64_t t) {
    if (t > kMaxCalendar || t < kMinCalendar) return std::nullopt;
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm out{};
    if (!::localtime_r(&tt, &out)) return std::nullopt;
    return out;
}

bool shows(std::int64_t t, const LocalDate& d, int hour, int minute) {
    auto tm = to_local_tm(t);
    return tm && tm->tm_year + 1900 == d.year && tm->tm_mon + 1 == d.month && tm->tm_mday == d.day &&
           tm->tm_hour == hour && tm->tm_min == minute && tm->tm_sec == 0;
}

}  // namespace

std::optional<LocalDate> local_date(std::int64_t t) {
    auto tm = to_local_tm(t);
    if (!tm) return std::nullopt;
    return LocalDate{tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday};
}

std::string date_text(const LocalDate& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string local_date_text(std::int64_t t) {
    auto d = local_date(t);
    return d ? date_text(*d) : std::string("unknown");
}

LocalDate add_days(const LocalDate& d, int days) {
    using namespace std::chrono;
    sys_days sd = sys_days(year{d.year} / month{static_cast<unsigned>(d.month)} / day{static_cast<unsigned>(d.day)});
    year_month_day ymd(sd + std::chrono::days{days});
    return LocalDate{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                     static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

int iso_weekday(const LocalDate& d) {
    using namespace std::chrono;
    weekday wd{sys_days(year{d.year} / month{static_cast<unsigned>(d.month)} / day{static_cast<unsigned>(d.day)})};
    return static_cast<int>(wd.iso_encoding());
}

int local_hour(std::int64_t t) {
    auto tm = to_local_tm(t);
    return tm ? tm->tm_hour : 12;
}

std::optional<std::int64_t> local_seconds_of_day(std::int64_t t) {
    auto tm = to_local_tm(t);
    if (!tm) return std::nullopt;
    return std::int64_t{tm->tm_hour} * 3600 + tm->tm_min * 60 + tm->tm_sec;
}

namespace {
std::vector<std::int64_t> local_instants(const LocalDate& d, int hour, int minute) {
    std::vector<std::int64_t> out;
    // Both readings of the wall-clock time (standard and daylight saving);
    // only those the clock really shows count, and the earlier one wins.
    for (int isdst : {0, 1, -1}) {
        std::tm tm{};
        tm.tm_year = d.year - 1900;
        tm.tm_mon = d.month - 1;
        tm.tm_mday = d.day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = 0;
        tm.tm_isdst = isdst;
        std::time_t t = ::mktime(&tm);
        if (t == static_cast<std::time_t>(-1)) continue;
        if (!shows(t, d, hour, minute)) continue;
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
}
}  // namespace

std::optional<std::int64_t> local_instant(const LocalDate& d, int hour, int minute) {
    auto all = local_instants(d, hour, minute);
    if (all.empty()) return std::nullopt;
    return *std::min_element(all.begin(), all.end());
}

std::optional<std::int64_t> local_instant_unique(const LocalDate& d, int hour, int minute) {
    auto all = local_instants(d, hour, minute);
    if (all.size() != 1) return std::nullopt;
    return all.front();
}

std::int64_t local_timestamp(const LocalDate& d, int hour, int minute) {
    return local_instant(d, hour, minute).value_or(0);
}

std::optional<std::int64_t> local_hour_timestamp(const LocalDate& d, int hour) {
    for (int h = hour; h <= 23; ++h)
        if (auto t = local_instant(d, h, 0)) return t;
    return std::nullopt;
}

std::int64_t end_of_local_day(std::int64_t t) {
    auto d = local_date(t);
    if (!d) return t;
    auto next = local_hour_timestamp(add_days(*d, 1), 0);
    if (!next) return t;
    return *next - 1;
}

bool in_delivery_window(std::string_view kind, std::int64_t scheduled_for, const nlohmann::json& meta,
                        std::int64_t now) {
    if (meta.is_object()) {
        auto it = meta.find("test");
        if (it != meta.end() && it->is_boolean() && it->get<bool>()) return true;
    }
    if (now < scheduled_for) return false;
    std::int64_t deadline;
    if (kind == "evening_wrap") {
        deadline = end_of_local_day(scheduled_for);
    } else if (kind == "morning_brief") {
        std::int64_t noon = scheduled_for;
        if (auto d = local_date(scheduled_for))
            if (auto n = local_hour_timestamp(*d, 12)) noon = *n;
        deadline = std::min(end_of_local_day(scheduled_for), std::max(noon, scheduled_for + 10800));
    } else {
        deadline = scheduled_for > std::numeric_limits<std::int64_t>::max() - 43200
                       ? std::numeric_limits<std::int64_t>::max()
                       : scheduled_for + 43200;
    }
    return now <= deadline;
}

namespace {
std::string offset_text(const std::tm& tm) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}
}  // namespace

std::string local_rfc3339(std::int64_t t) {
    auto tm = to_local_tm(t);
    if (!tm) return {};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                       tm->tm_hour, tm->tm_min, tm->tm_sec, offset_text(*tm));
}

std::string local_firing_time(std::int64_t t) {
    static constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
    auto tm = to_local_tm(t);
    if (!tm) return "\xE2\x80\x94";
    return fmt::format("{:04}-{:02}-{:02} {} {:02}:{:02} {}", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                       kDays[tm->tm_wday], tm->tm_hour, tm->tm_min, offset_text(*tm));
}

}  // namespace tarnwick::nudges
