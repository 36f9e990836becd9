#include "core/text/body.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <exception>

#include "base/regex.h"
#include "base/unicode.h"
#include "core/text/char_props.h"
#include "core/text/recipient.h"

namespace tarnwick::body {
namespace {

constexpr std::size_t kMaxKeyChars = 200;
constexpr std::size_t kMinContexts = 8;

// The patterns below are fixed; one that does not compile is a fault of this
// file, caught by its tests, so it stops the process with the reason.
Regex compile_fixed(std::string_view pattern) {
    auto r = Regex::compile(pattern);
    if (!r) {
        std::fprintf(stderr, "body: fixed pattern does not compile: %s\n",
                     r.error().to_string().c_str());
        std::terminate();
    }
    return std::move(*r);
}

bool has_ascii_digit(std::string_view s) {
    for (char c : s)
        if (c >= '0' && c <= '9') return true;
    return false;
}

}  // namespace

const Regex& slack_header_pattern() {
    static const Regex re = compile_fixed(
        R"((?P<name>[A-ZÅÄÖ][^\n]{0,60}?)[\x{20}\x{A0}\x{202F}]{1,3}(?P<h>\d{1,2}):(?P<m>\d{2})[\x{20}\x{A0}\x{202F}]?(?P<ap>[AP]M)\b)");
    return re;
}

const Regex& imessage_header_pattern() {
    static const Regex re = compile_fixed(
        R"(^(?P<name>Your iMessage|[A-ZÅÄÖ][^,]{0,40}), (?P<body>.*), (?P<time>\d{1,2}:\d{2})$)");
    return re;
}

const Regex& discord_header_pattern() {
    static const Regex re = compile_fixed(
        R"(^(?P<name>\S[^\n]{0,39}?)(?P<date>\d{2}/\d{2}/\d{4}), (?P<time>\d{2}:\d{2})(?P<rest>.*)$)");
    return re;
}

const Regex& slack_continuation_pattern() {
    static const Regex re = compile_fixed(R"((?P<time>\d{1,2}:\d{2})(?P<glue>[A-Za-zÅÄÖåäöÉé"'(\[@#-]))");
    return re;
}

const Regex& discord_verbose_date_pattern() {
    static const Regex re = compile_fixed(
        R"(^\d{1,2} (?:January|February|March|April|May|June|July|August|September|October|November|December|(?i:januari|februari|mars|april|maj|juni|juli|augusti|september|oktober|november|december)) \d{4}(?: at)? \d{1,2}:\d{2}$)");
    return re;
}

const Regex& date_pattern() {
    static const Regex re = compile_fixed(
        R"(\b(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun|Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday|Today|Yesterday|Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\b|(?i:\b(?:måndag|tisdag|onsdag|torsdag|fredag|lördag|söndag|idag|igår|imorgon|januari|februari|mars|april|maj|juni|juli|augusti|september|oktober|november|december)\b))");
    return re;
}

const Regex& time_pattern() {
    static const Regex re = compile_fixed(R"((?:^|[^0-9])\d{1,2}:\d{2})");
    return re;
}

std::vector<std::string> split_lines_owned(std::string_view input) {
    std::vector<std::string> lines;
    std::string cur;
    auto flush = [&] {
        const auto t = text::trim_ws(cur);
        if (!t.empty()) lines.emplace_back(t);
        cur.clear();
    };
    for (std::size_t i = 0; i < input.size();) {
        const auto d = text::decode_at(input, i);
        switch (d.cp) {
            case U'\n': case U'\r': case 0xFFFC: flush(); break;
            case 0x200B: case 0x200C: case 0x200D: case 0xFEFF: break;
            default: cur.append(input.substr(i, d.len));
        }
        i += d.len;
    }
    flush();
    return lines;
}

std::string normalize_line_key(std::string_view s) {
    std::string out;
    for (auto piece : text::split_ws(s)) {
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    }
    return out;
}

std::string fold_digit_runs(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool in_run = false;
    for (char c : s) {
        const bool digit = c >= '0' && c <= '9';
        if (digit && !in_run) out.push_back('0');
        else if (!digit) out.push_back(c);
        in_run = digit;
    }
    return out;
}

bool BodyDictionary::is_boilerplate_line(std::string_view line) const {
    const std::string w = normalize_line_key(line);
    if (text::char_count(w) > kMaxKeyChars) return false;
    const auto it = boiler.find(fold_digit_runs(w));
    if (it == boiler.end()) return false;
    const double df = it->second;
    if (time_pattern().is_match(line) || date_pattern().is_match(line)) return false;
    if (protect.contains(text::to_lower(w))) return false;
    if (has_ascii_digit(w) && !exact.contains(w)) return false;
    const auto spaces = static_cast<std::size_t>(std::count(w.begin(), w.end(), ' '));
    if (spaces >= 3 && df < 0.6) return false;
    return true;
}

namespace {

// The sender named by a chat header at the start of `line`, if any.
std::optional<std::string_view> header_sender(std::string_view line) {
    if (const auto m = slack_header_pattern().search(line)) {
        const auto g = *slack_header_pattern().group_index("name");
        if (m->groups[g].start != 0) return std::nullopt;
        return m->group(line, g);
    }
    for (const Regex* re : {&imessage_header_pattern(), &discord_header_pattern()}) {
        if (const auto m = re->search(line)) return m->group(line, *re->group_index("name"));
    }
    return std::nullopt;
}

}  // namespace

BodyDictionary fit_dictionary(std::span<const Sample> samples) {
    // Contexts are numbered; the count tables hold sets of context numbers.
    std::unordered_map<std::string, std::size_t> contexts;
    std::unordered_map<std::string, std::unordered_set<std::size_t>> boiler_counts;
    std::unordered_map<std::string, std::unordered_set<std::size_t>> exact_counts;
    std::unordered_set<std::string> names;
    std::unordered_set<std::string> seen_boiler;
    std::unordered_set<std::string> seen_exact;

    for (const auto& sample : samples) {
        std::string key = text::to_lower(fold_digit_runs(normalize_line_key(sample.title)));
        const auto people = recipient::recipients_from_text(sample.text);
        if (!people.empty()) {
            key.push_back('\x1F');
            key += text::to_lower(people.front());
        }
        const std::size_t ctx = contexts.try_emplace(std::move(key), contexts.size()).first->second;

        seen_boiler.clear();
        seen_exact.clear();
        for (const auto& line : split_lines_owned(sample.text)) {
            if (const auto sender = header_sender(line)) {
                std::string name = text::to_lower(normalize_line_key(*sender));
                const auto n = text::char_count(name);
                if (n >= 2 && n <= 60 && name != "your imessage") names.insert(std::move(name));
            }
            std::string exact = normalize_line_key(line);
            std::string folded = fold_digit_runs(exact);
            if (text::char_count(folded) <= kMaxKeyChars && seen_boiler.insert(folded).second)
                boiler_counts[std::move(folded)].insert(ctx);
            if (text::char_count(exact) <= kMaxKeyChars && has_ascii_digit(exact) &&
                seen_exact.insert(exact).second)
                exact_counts[std::move(exact)].insert(ctx);
        }
    }

    BodyDictionary dict;
    const std::size_t n = contexts.size();
    dict.n_contexts = n;
    dict.protect = std::move(names);
    if (n < kMinContexts) return dict;
    const std::size_t threshold = std::max<std::size_t>((n + 1) / 2, 3);
    for (auto& [k, set] : boiler_counts)
        if (set.size() >= threshold)
            dict.boiler.emplace(k, static_cast<double>(set.size()) / static_cast<double>(n));
    for (auto& [k, set] : exact_counts)
        if (set.size() >= threshold) dict.exact.insert(k);
    return dict;
}

std::optional<std::pair<std::string_view, std::string_view>> parse_rendered_row(std::string_view line) {
    const std::size_t open = line.find(" [");
    if (open == std::string_view::npos || open == 0) return std::nullopt;
    const std::size_t close = line.find("]:", open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view bracket = line.substr(open + 2, close - open - 2);
    if (text::char_count(bracket) > 20 || bracket.find(':') == std::string_view::npos) return std::nullopt;
    bool digit = false;
    for (char c : bracket) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '/' || c == ':';
        if (!ok) return std::nullopt;
        digit = digit || (c >= '0' && c <= '9');
    }
    if (!digit) return std::nullopt;
    const std::string_view sender = line.substr(0, open);
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < sender.size();) {
        const bool ws = text::is_white_space(text::next_code_point(sender, i));
        if (!ws && !in_word) ++words;
        in_word = !ws;
    }
    if (words > 5) return std::nullopt;
    return std::pair(sender, text::trim_ws_start(line.substr(close + 2)));
}

std::vector<std::string> alnum_words_lower(std::string_view t) {
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t at = i;
        const char32_t c = text::next_code_point(t, i);
        if (text::is_alphanumeric(c)) {
            cur += t.substr(at, i - at);
        } else if (!cur.empty()) {
            out.push_back(text::to_lower(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(text::to_lower(cur));
    return out;
}

bool is_owner_name(std::string_view sender, std::string_view user_name) {
    const std::string_view s = text::trim_ws(sender);
    if (text::to_lower_ascii(s) == "unknown") return false;
    const auto mine = alnum_words_lower(user_name);
    if (mine.empty() || text::char_count(mine[0]) < 3) return false;
    const auto theirs = alnum_words_lower(s);
    return !theirs.empty() && theirs[0].starts_with(mine[0]);
}

}  // namespace tarnwick::body
