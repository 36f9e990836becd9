#include "core/text/deadline.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/regex.h"
#include "base/unicode.h"

namespace tarnwick::deadline {

namespace {

using namespace std::chrono;

const std::string MONTH_NAMES =
    R"((january|januari|jan|february|februari|feb|march|mars|mar|april|apr|may|maj|june|juni|jun|july|juli|jul|)"
    R"(august|augusti|aug|september|sept|sep|october|oktober|oct|okt|november|nov|december|dec)\.?)";
const std::string TIME_SUFFIX = R"(,?\s+(?:at\s+|kl\.?\s+)?\d{1,2}[:.]\d{2})";
const std::string DUE_WORDS =
    R"((?:by|before|due(?:\s+(?:on|by|date))?:?|deadline:?|no later than|senast(?:\s+den)?|innan|)"
    R"(förfaller(?:\s+den)?|sista dag(?:en)?:?|t\.o\.m\.?))";
const std::string ARTICLE = R"((?:(?:the|den|on|på)\s+)?)";
const std::string WEEKDAY_NAMES =
    R"((monday|måndag|tuesday|tisdag|wednesday|onsdag|thursday|torsdag|friday|fredag|saturday|lördag|)"
    R"(sunday|söndag)(?:en)?)";
const std::string END_OF_DAY =
    R"(eod|(?:the\s+)?end\s+of\s+(?:the\s+)?day|close\s+of\s+business|cob|innan\s+dagen\s+är\s+slut)";
const std::string UNTIL_WORDS = R"((?:by|before|until|till|no later than|innan|senast|före|due(?:\s+(?:at|by))?))";
const std::string CLOCK = R"((kl\.?\s*)?(\d{1,2})(?:[:.](\d{2}))?\s*(am|pm)?\b)";

enum Pattern {
    DATED_TIMESTAMP,
    DUE_ISO_DATE,
    DUE_DAY_MONTH,
    DUE_MONTH_DAY,
    DUE_WEEKDAY,
    END_OF_WEEK,
    SAME_DAY,
    END_OF_DAY_ONLY,
    TOMORROW,
    DUE_WORD_BEFORE,
    UNTIL_CLOCK,
    LEADING_CLOCK,
    DATE_WORD_GUARD,
    PATTERN_COUNT
};

using DeadlinePatterns = std::array<Regex, PATTERN_COUNT>;

Regex compile_pattern(const std::string& text) {
    auto r = Regex::compile(text, {.caseless = true});
    if (!r) {
        std::fprintf(stderr, "deadline regex\n");
        std::abort();
    }
    return *r;
}

DeadlinePatterns build_patterns() {
    const std::string texts[PATTERN_COUNT] = {
        R"(\b(?:(\d{4})-(\d{1,2})-(\d{1,2})|(\d{1,2})(?:st|nd|rd|th|:e)?\s+(?:of\s+)?)" + MONTH_NAMES +
            R"((?:,?\s+(\d{4}))?|)" + MONTH_NAMES + R"(\s+(\d{1,2})(?:st|nd|rd|th)?(?:,?\s+(\d{4}))?))" + TIME_SUFFIX,
        R"(\b)" + DUE_WORDS + R"(\s+)" + ARTICLE + R"((\d{4})-(\d{1,2})-(\d{1,2})\b)",
        R"(\b)" + DUE_WORDS + R"(\s+)" + ARTICLE + R"((\d{1,2})(?:st|nd|rd|th|:e)?\s+(?:of\s+)?)" + MONTH_NAMES +
            R"((?:,?\s+(\d{4}))?(?:\b|\z))",
        R"(\b)" + DUE_WORDS + R"(\s+)" + ARTICLE + MONTH_NAMES + R"(\s+(\d{1,2})(?:st|nd|rd|th)?\b(?:,?\s+(\d{4}))?)",
        R"(\b)" + DUE_WORDS + R"(\s+)" + ARTICLE + WEEKDAY_NAMES + R"(\b)",
        R"(\b(?:(?:the\s+)?end\s+of\s+(?:the\s+|this\s+)?week|eow|(?:i\s+)?slutet\s+av\s+veckan|innan\s+helgen|)"
        R"(before\s+the\s+weekend)\b)",
        R"(\b(?:today|tonight|this\s+(?:afternoon|evening)|)" + END_OF_DAY +
            R"(|idag|i\s+dag|ikväll|i\s+kväll|i\s+eftermiddag)\b)",
        // "\z": the very end of the text, not before a final line feed.
        R"(^(?:)" + END_OF_DAY + R"()\z)",
        R"(\b(?:tomorrow|imorgon|i\s+morgon)\b)",
        R"(\b)" + DUE_WORDS + R"(\s+(?:the\s+)?\z)",
        R"(\b)" + UNTIL_WORDS + R"(\s+(?:the\s+)?)" + CLOCK,
        R"(^\s*,?\s*(?:at\s+|@\s*)?)" + CLOCK,
        R"(\b(?:tomorrow|imorgon|next\s+week|nästa\s+vecka|monday|tuesday|wednesday|thursday|friday|saturday|)"
        R"(sunday|måndag|tisdag|onsdag|torsdag|fredag|lördag|söndag|january|february|march|april|june|july|)"
        R"(august|september|october|november|december|januari|februari|mars|maj|juni|juli|augusti|oktober)\b|)"
        R"(\bi\s+morgon\b|\b\d{4}-\d{2}-\d{2}\b)",
    };
    DeadlinePatterns p;
    for (int i = 0; i < PATTERN_COUNT; ++i) p[static_cast<std::size_t>(i)] = compile_pattern(texts[i]);
    return p;
}

const DeadlinePatterns& patterns() {
    static const DeadlinePatterns p = build_patterns();
    return p;
}

const Regex& pat(Pattern p) { return patterns()[static_cast<std::size_t>(p)]; }

// A group of ASCII digits as a number; anything else gives none.
std::optional<unsigned> read_number(std::string_view subject, const RegexMatch& m, std::size_t group) {
    if (group >= m.groups.size() || !m.groups[group].matched()) return std::nullopt;
    const std::string_view s = m.group(subject, group);
    if (s.empty() || s.size() > 9) return std::nullopt;
    unsigned n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

std::optional<std::string_view> group_text(std::string_view subject, const RegexMatch& m, std::size_t group) {
    if (group >= m.groups.size() || !m.groups[group].matched()) return std::nullopt;
    return m.group(subject, group);
}

std::optional<Date> make_date(unsigned y, unsigned m, unsigned d) {
    const Date date{year{static_cast<int>(y)}, month{m}, day{d}};
    if (!date.ok()) return std::nullopt;
    return date;
}

std::optional<unsigned> month_of(std::string_view subject, const RegexMatch& m, std::size_t group) {
    auto t = group_text(subject, m, group);
    if (!t) return std::nullopt;
    return month_from_name(*t);
}

// Monday 0 .. Sunday 6.
unsigned weekday_index(Date d) { return (weekday{sys_days{d}}.c_encoding() + 6) % 7; }

std::optional<unsigned> weekday_from_name(std::string_view name) {
    const std::string n = text::to_lower(name);
    static const std::pair<const char*, unsigned> names[] = {
        {"monday", 0},   {"måndag", 0}, {"tuesday", 1}, {"tisdag", 1}, {"wednesday", 2},
        {"onsdag", 2},   {"thursday", 3}, {"torsdag", 3}, {"friday", 4},  {"fredag", 4},
        {"saturday", 5}, {"lördag", 5}, {"sunday", 6},  {"söndag", 6},
    };
    for (const auto& [k, v] : names)
        if (n == k) return v;
    return std::nullopt;
}

Date add_days(Date d, int n) { return Date{sys_days{d} + days{n}}; }

// Groups 1..4 of a clock reading: "kl" prefix, hour, minutes, am/pm.
std::optional<minutes> clock_time(std::string_view subject, const RegexMatch& m) {
    const bool kl = m.groups.size() > 1 && m.groups[1].matched();
    const auto mins = read_number(subject, m, 3);
    const auto suffix = group_text(subject, m, 4);
    if (!kl && !mins && !suffix) return std::nullopt;  // a bare number is not a time
    auto hour = read_number(subject, m, 2);
    if (!hour) return std::nullopt;
    unsigned h = *hour;
    if (suffix) {
        if (h < 1 || h > 12) return std::nullopt;
        if (text::to_lower_ascii(*suffix) == "pm") h = h < 12 ? h + 12 : 12;
        else if (h == 12) h = 0;
    }
    const unsigned mm = mins.value_or(0);
    if (h > 23 || mm > 59) return std::nullopt;
    return hours{h} + minutes{mm};
}

struct Mention {
    std::size_t start = 0, end = 0;
    std::optional<Date> date;
    bool marked = false;
};

struct Anchor {
    std::size_t end;
    Date date;
};

struct TimeCandidate {
    std::size_t start;
    minutes time;
};

std::vector<Anchor> anchor_dates(std::string_view text, Date reference) {
    std::vector<Anchor> out;
    for (const auto& m : pat(DATED_TIMESTAMP).find_all(text)) {
        std::optional<Date> d;
        if (auto y = read_number(text, m, 1)) {
            auto mo = read_number(text, m, 2), da = read_number(text, m, 3);
            if (mo && da && *mo <= 12 && *da <= 31) d = make_date(*y, *mo, *da);
        } else if (auto da = read_number(text, m, 4)) {
            if (auto mo = month_of(text, m, 5)) d = resolve_day_month(reference, group_text(text, m, 6), *mo, *da);
        } else {
            auto mo = month_of(text, m, 7);
            auto da2 = read_number(text, m, 8);
            if (mo && da2) d = resolve_day_month(reference, group_text(text, m, 9), *mo, *da2);
        }
        if (d) out.push_back({m.end(), *d});
    }
    return out;
}

std::vector<TimeCandidate> until_times(std::string_view text) {
    std::vector<TimeCandidate> out;
    for (const auto& m : pat(UNTIL_CLOCK).find_all(text))
        if (auto t = clock_time(text, m)) out.push_back({m.start(), *t});
    return out;
}

bool is_marked(std::string_view text, const RegexMatch& m) {
    return pat(END_OF_DAY_ONLY).is_match(text.substr(m.start(), m.end() - m.start())) ||
           pat(DUE_WORD_BEFORE).is_match(text.substr(0, m.start()));
}

// (date, time) after the reference date and time.
bool after(Date d, minutes t, const LocalDateTime& ref) {
    if (d != ref.date) return d > ref.date;
    return duration_cast<microseconds>(t) > ref.time;
}

}  // namespace

std::optional<unsigned> month_from_name(std::string_view name) {
    const std::string n = text::to_lower(name);
    if (n.size() < 3) return std::nullopt;
    // The third byte must end a character.
    if (n.size() > 3 && (static_cast<unsigned char>(n[3]) & 0xC0) == 0x80) return std::nullopt;
    const std::string_view p(n.data(), 3);
    static const std::pair<const char*, unsigned> names[] = {
        {"jan", 1}, {"feb", 2}, {"mar", 3},  {"apr", 4},  {"may", 5},  {"maj", 5},  {"jun", 6},
        {"jul", 7}, {"aug", 8}, {"sep", 9},  {"oct", 10}, {"okt", 10}, {"nov", 11}, {"dec", 12},
    };
    for (const auto& [k, v] : names)
        if (p == k) return v;
    return std::nullopt;
}

std::optional<Date> resolve_day_month(Date reference, std::optional<std::string_view> year_text, unsigned m,
                                      unsigned d) {
    if (m > 12 || d > 31) return std::nullopt;
    if (year_text) {
        bool digits = !year_text->empty() && year_text->size() <= 9;
        unsigned y = 0;
        for (char c : *year_text) {
            if (c < '0' || c > '9') digits = false;
            else y = y * 10 + static_cast<unsigned>(c - '0');
        }
        if (digits) return make_date(y, m, d);
    }
    const int ref_year = static_cast<int>(reference.year());
    auto candidate = make_date(static_cast<unsigned>(ref_year), m, d);
    if (!candidate) return std::nullopt;
    if (sys_days{*candidate} < sys_days{reference} - days{60})
        return make_date(static_cast<unsigned>(ref_year + 1), m, d);
    return candidate;
}

std::optional<Deadline> parse_deadline(std::string_view text, const LocalDateTime& reference) {
    if (text.empty()) return std::nullopt;
    const Date ref = reference.date;
    const auto anchors = anchor_dates(text, ref);
    auto base_date = [&](std::size_t offset) {
        Date d = ref;
        for (const auto& a : anchors)
            if (a.end <= offset) d = a.date;
        return d;
    };

    std::vector<Mention> mentions;
    for (const auto& m : pat(DUE_ISO_DATE).find_all(text)) {
        Mention x{m.start(), m.end(), std::nullopt, true};
        auto y = read_number(text, m, 1), mo = read_number(text, m, 2), d = read_number(text, m, 3);
        if (y && mo && d && *mo <= 12 && *d <= 31) x.date = make_date(*y, *mo, *d);
        mentions.push_back(x);
    }
    for (const auto& m : pat(DUE_DAY_MONTH).find_all(text)) {
        Mention x{m.start(), m.end(), std::nullopt, true};
        auto d = read_number(text, m, 1);
        auto mo = month_of(text, m, 2);
        if (d && mo) x.date = resolve_day_month(ref, group_text(text, m, 3), *mo, *d);
        mentions.push_back(x);
    }
    for (const auto& m : pat(DUE_MONTH_DAY).find_all(text)) {
        Mention x{m.start(), m.end(), std::nullopt, true};
        auto mo = month_of(text, m, 1);
        auto d = read_number(text, m, 2);
        if (d && mo) x.date = resolve_day_month(ref, group_text(text, m, 3), *mo, *d);
        mentions.push_back(x);
    }
    for (const auto& m : pat(DUE_WEEKDAY).find_all(text)) {
        Mention x{m.start(), m.end(), std::nullopt, true};
        if (auto t = weekday_from_name(m.group(text, 1))) {
            const Date base = base_date(m.start());
            const unsigned w = weekday_index(base);
            x.date = add_days(base, static_cast<int>((*t + 7 - w) % 7));
        }
        mentions.push_back(x);
    }
    if (auto m = pat(END_OF_WEEK).search(text)) {
        const Date base = base_date(m->start());
        const unsigned w = weekday_index(base);
        const int plus = w <= 4 ? static_cast<int>(4 - w) : (w == 5 ? 1 : 0);
        mentions.push_back({m->start(), m->end(), add_days(base, plus), true});
    }
    for (const auto& m : pat(SAME_DAY).find_all(text))
        mentions.push_back({m.start(), m.end(), base_date(m.start()), is_marked(text, m)});
    for (const auto& m : pat(TOMORROW).find_all(text))
        mentions.push_back({m.start(), m.end(), add_days(base_date(m.start()), 1), is_marked(text, m)});

    std::stable_sort(mentions.begin(), mentions.end(), [](const Mention& a, const Mention& b) {
        if (a.marked != b.marked) return a.marked;
        return a.start < b.start;
    });
    const auto times = until_times(text);

    const auto chosen = std::find_if(mentions.begin(), mentions.end(), [](const Mention& m) { return m.date.has_value(); });
    if (chosen == mentions.end()) {
        if (pat(DATE_WORD_GUARD).is_match(text)) return std::nullopt;
        for (const auto& c : times) {
            const Date base = base_date(c.start);
            if (after(base, c.time, reference)) return Deadline{base, c.time};
        }
        return std::nullopt;
    }

    const Date date = *chosen->date;
    if (date < ref) return std::nullopt;
    if (auto m = pat(LEADING_CLOCK).search(text.substr(chosen->end))) {
        const std::string_view rest = text.substr(chosen->end);
        if (auto t = clock_time(rest, *m); t && after(date, *t, reference)) return Deadline{date, *t};
    }
    for (const auto& c : times) {
        const std::size_t lo = std::min(chosen->start, c.start), hi = std::max(chosen->start, c.start);
        if (text.substr(lo, hi - lo).find_first_of("\n!?") != std::string_view::npos) continue;
        if (after(date, c.time, reference)) return Deadline{date, c.time};
    }
    if (date == base_date(chosen->start))
        for (const auto& c : times)
            if (after(date, c.time, reference)) return Deadline{date, c.time};
    return Deadline{date, std::nullopt};
}

}  // namespace tarnwick::deadline
