// Free-text meeting dates: ISO dates, month names either side of the day,
// numeric dates, times of day; read as UTC when the text says so, else in
// the machine's local time zone.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "base/regex.h"
#include "base/unicode.h"
#include "core/text/char_props.h"
#include "daemon/import/granola.h"

namespace tarnwick::granola {

namespace {

struct Patterns {
    Regex iso, month_first, day_first, numeric, time_of_day, bare_hour;
};

const Patterns& patterns() {
    static const Patterns p{
        Regex::compile(R"((?P<y>\d{4})-(?P<mo>\d{1,2})-(?P<d>\d{1,2})(?:[t ](?P<h>\d{1,2}):(?P<mi>\d{2})(?::(?P<s>\d{2}))?(?:\.\d+)?\s*(?P<off>z|[+-]\d{2}:?\d{2})?)?)")
            .value(),
        Regex::compile(R"((?P<mon>jan|feb|mar|apr|may|jun|jul|aug|sep|sept|oct|nov|dec)[a-z]*\.?\s+(?P<d>\d{1,2})(?:st|nd|rd|th)?,?\s*(?P<y>\d{4}))")
            .value(),
        Regex::compile(R"((?P<d>\d{1,2})(?:st|nd|rd|th)?\s+(?P<mon>jan|feb|mar|apr|may|jun|jul|aug|sep|sept|oct|nov|dec)[a-z]*\.?,?\s*(?P<y>\d{4}))")
            .value(),
        Regex::compile(R"((?P<a>\d{1,4})[/.](?P<b>\d{1,2})[/.](?P<c>\d{2,4}))").value(),
        Regex::compile(R"((?P<h>\d{1,2}):(?P<mi>\d{2})(?::(?P<s>\d{2}))?\s*(?P<ap>am|pm)?)").value(),
        Regex::compile(R"(\b(?P<h>\d{1,2})\s*(?P<ap>am|pm)\b)").value(),
    };
    return p;
}

std::string_view granola_time_group(const Regex& re, const RegexMatch& m, std::string_view subject, const char* name) {
    const auto i = re.group_index(name);
    if (!i || !m.groups[*i].matched()) return {};
    return m.group(subject, *i);
}

// An ASCII decimal number; none for empty text or any other character.
std::optional<std::int64_t> number(std::string_view s) {
    if (s.empty() || s.size() > 9) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

bool valid_date(std::int64_t y, std::int64_t mo, std::int64_t d) {
    if (y < 1990 || y > 2100) return false;
    using namespace std::chrono;
    return year_month_day{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}}
        .ok() && mo >= 1 && mo <= 12 && d >= 1;
}

std::int64_t days_from_civil(int y, int mo, int d) {
    using namespace std::chrono;
    return sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}}.time_since_epoch().count();
}

int month_of(std::string_view mon) {
    static constexpr std::string_view names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
    for (int i = 0; i < 12; ++i)
        if (mon.substr(0, 3) == names[i]) return i + 1;
    return 0;
}

std::optional<std::int64_t> meeting_instant(int y, int mo, int d, std::int64_t secs, std::string_view off,
                                            std::string_view working) {
    const std::int64_t local = days_from_civil(y, mo, d) * 86400 + secs;
    if (!off.empty()) {
        if (off == "z" || off == "Z") return local;
        std::string digits;
        for (char c : off)
            if (c >= '0' && c <= '9') digits += c;
        if (digits.size() >= 4) {
            const std::int64_t sign = off.front() == '-' ? -1 : 1;
            const std::int64_t o = sign * ((digits[0] - '0') * 10 * 3600 + (digits[1] - '0') * 3600 +
                                           (digits[2] - '0') * 10 * 60 + (digits[3] - '0') * 60);
            if (o > 86399 || o < -86399) return std::nullopt;
            return local - o;
        }
    }
    if (working.find("utc") != std::string_view::npos || working.find("gmt") != std::string_view::npos) return local;
    return local_instant(y, mo, d, secs);
}

}  // namespace

std::optional<std::int64_t> local_instant(int y, int mo, int d, std::int64_t secs_of_day) {
    std::optional<std::int64_t> best;
    for (int dst : {0, 1}) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = static_cast<int>(secs_of_day / 3600);
        tm.tm_min = static_cast<int>(secs_of_day / 60 % 60);
        tm.tm_sec = static_cast<int>(secs_of_day % 60);
        tm.tm_isdst = dst;
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1)) continue;
        std::tm back{};
        if (!localtime_r(&t, &back)) continue;
        if (back.tm_year != y - 1900 || back.tm_mon != mo - 1 || back.tm_mday != d ||
            back.tm_hour != secs_of_day / 3600 || back.tm_min != secs_of_day / 60 % 60 || back.tm_sec != secs_of_day % 60)
            continue;
        if (!best || t < *best) best = t;
    }
    return best;
}

std::optional<std::int64_t> local_midnight(std::int64_t at) {
    const std::time_t t = static_cast<std::time_t>(at);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return std::nullopt;
    const int y = tm.tm_year + 1900, mo = tm.tm_mon + 1, d = tm.tm_mday;
    // Exactly one instant must carry this local midnight.
    std::vector<std::int64_t> found;
    for (int dst : {0, 1}) {
        std::tm m{};
        m.tm_year = y - 1900;
        m.tm_mon = mo - 1;
        m.tm_mday = d;
        m.tm_isdst = dst;
        const std::time_t r = std::mktime(&m);
        std::tm back{};
        if (r == static_cast<std::time_t>(-1) || !localtime_r(&r, &back)) continue;
        if (back.tm_mday != d || back.tm_hour != 0 || back.tm_min != 0 || back.tm_sec != 0) continue;
        if (std::find(found.begin(), found.end(), r) == found.end()) found.push_back(r);
    }
    if (found.size() != 1) return std::nullopt;
    return found.front();
}

std::string format_meeting_time(const MeetingTime& t) {
    static constexpr const char* days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    const std::time_t tt = static_cast<std::time_t>(t.at);
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) return std::to_string(t.at);
    if (t.has_time)
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} ({})", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                           tm.tm_min, days[tm.tm_wday]);
    return fmt::format("{:04}-{:02}-{:02} ({})", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, days[tm.tm_wday]);
}

std::optional<std::int64_t> time_from_parts(std::string_view h, std::string_view mi, std::string_view s,
                                            std::string_view ap) {
    auto hour = number(h);
    auto minute = number(mi);
    if (!hour || !minute) return std::nullopt;
    const std::int64_t second = number(s).value_or(0);
    const std::string a = text::to_lower_ascii(ap);
    if (a == "pm" && *hour <= 11)
        *hour += 12;
    else if (a == "am" && *hour == 12)
        *hour = 0;
    if (*minute >= 60 || *hour > 23 || second >= 60) return std::nullopt;
    return *hour * 3600 + *minute * 60 + second;
}

std::pair<std::int64_t, bool> find_time_of_day(std::string_view text) {
    const auto& p = patterns();
    if (auto m = p.time_of_day.search(text)) {
        if (auto t = time_from_parts(granola_time_group(p.time_of_day, *m, text, "h"), granola_time_group(p.time_of_day, *m, text, "mi"),
                                     granola_time_group(p.time_of_day, *m, text, "s"), granola_time_group(p.time_of_day, *m, text, "ap")))
            return {*t, true};
    }
    if (auto m = p.bare_hour.search(text)) {
        if (auto t = time_from_parts(granola_time_group(p.bare_hour, *m, text, "h"), "00", {}, granola_time_group(p.bare_hour, *m, text, "ap")))
            return {*t, true};
    }
    return {0, false};
}

std::optional<MeetingTime> parse_meeting_time(std::string_view input) {
    const std::string lowered = text::to_lower_ascii(strip_markup(input));
    std::string_view working = lowered;
    // Label rule: a short label without digits before the first separator.
    std::size_t sep = std::string_view::npos, sep_len = 0;
    for (std::string_view s : {std::string_view(":"), std::string_view("\u2013"), std::string_view("\u2014")}) {
        const auto at = working.find(s);
        if (at != std::string_view::npos && at < sep) sep = at, sep_len = s.size();
    }
    if (sep != std::string_view::npos) {
        const std::string_view label = working.substr(0, sep);
        bool numeric = false;
        for (std::size_t pos = 0; pos < label.size();) {
            const char32_t c = text::next_code_point(label, pos);
            if ((c >= '0' && c <= '9') || text::is_numeric(c)) numeric = true;
        }
        if (text::split_ws(label).size() <= 3 && !numeric) working = text::trim_ws(working.substr(sep + sep_len));
    }
    working = text::trim_ws(working);
    if (working.empty()) return std::nullopt;

    const auto& p = patterns();
    int y = 0, mo = 0, d = 0;
    if (auto m = p.iso.search(working)) {
        auto yy = number(granola_time_group(p.iso, *m, working, "y"));
        auto mm = number(granola_time_group(p.iso, *m, working, "mo"));
        auto dd = number(granola_time_group(p.iso, *m, working, "d"));
        if (!yy || !mm || !dd || !valid_date(*yy, *mm, *dd)) return std::nullopt;
        y = static_cast<int>(*yy), mo = static_cast<int>(*mm), d = static_cast<int>(*dd);
        std::int64_t secs = 0;
        bool has_time = false;
        const auto h = granola_time_group(p.iso, *m, working, "h");
        if (!h.empty()) {
            auto t = time_from_parts(h, granola_time_group(p.iso, *m, working, "mi"), granola_time_group(p.iso, *m, working, "s"), {});
            if (!t) return std::nullopt;
            secs = *t;
            has_time = true;
        }
        auto at = meeting_instant(y, mo, d, secs, granola_time_group(p.iso, *m, working, "off"), working);
        if (!at) return std::nullopt;
        return MeetingTime{*at, has_time};
    }
    bool found = false;
    for (const Regex* re : {&p.month_first, &p.day_first}) {
        if (auto m = re->search(working)) {
            auto yy = number(granola_time_group(*re, *m, working, "y"));
            auto dd = number(granola_time_group(*re, *m, working, "d"));
            const int mon = month_of(granola_time_group(*re, *m, working, "mon"));
            if (!yy || !dd || !valid_date(*yy, mon, *dd)) return std::nullopt;
            y = static_cast<int>(*yy), mo = mon, d = static_cast<int>(*dd);
            found = true;
            break;
        }
    }
    if (!found) {
        auto m = p.numeric.search(working);
        if (!m) return std::nullopt;
        const auto ga = granola_time_group(p.numeric, *m, working, "a");
        auto a = number(ga);
        auto b = number(granola_time_group(p.numeric, *m, working, "b"));
        auto c = number(granola_time_group(p.numeric, *m, working, "c"));
        if (!a || !b || !c) return std::nullopt;
        std::int64_t yy, mm, dd;
        if (ga.size() == 4) {
            yy = *a, mm = *b, dd = *c;
        } else {
            yy = *c <= 69 ? 2000 + *c : *c <= 99 ? 1900 + *c : *c;
            if (*a <= 12)
                mm = *a, dd = *b;
            else
                dd = *a, mm = *b;
        }
        if (!valid_date(yy, mm, dd)) return std::nullopt;
        y = static_cast<int>(yy), mo = static_cast<int>(mm), d = static_cast<int>(dd);
    }
    const auto [secs, has_time] = find_time_of_day(working);
    auto at = meeting_instant(y, mo, d, secs, {}, working);
    if (!at) return std::nullopt;
    return MeetingTime{*at, has_time};
}

}  // namespace tarnwick::granola
