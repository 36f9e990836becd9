#include "core/writing/style_learn.h"

#include <algorithm>
#include <array>

#include "core/text/char_props.h"

namespace tarnwick::style_learn {
namespace {

constexpr std::array<std::string_view, 12> kScopeMarkers = {
    "when messaging ",      "when replying to ",    "when talking to ",
    "when writing to ",     "when following up with ", "when dming ",
    "for messages to ",     "in messages to ",      "only when messaging ",
    "när du skriver till ", "när du svarar ",       "när du meddelar "};

constexpr std::array<std::string_view, 6> kExclusions = {"except ", "unless ", "but not ",
                                                         "other than ", "utom ", "förutom "};

constexpr std::array<std::string_view, 41> kNonNameWords = {
    "a",        "an",         "the",        "any",         "anyone",     "someone",
    "somebody", "people",     "new",        "your",        "their",      "prospective",
    "potential", "cold",      "first",      "every",       "each",       "all",
    "other",    "others",     "customers",  "clients",     "investors",  "recruiters",
    "candidates", "colleagues", "friends",  "family",      "vcs",        "founders",
    "prospects", "leads",     "contacts",   "en",          "ett",        "alla",
    "nya",      "någon",      "folk",       "kunder",      "investerare"};

constexpr std::array<std::string_view, 4> kExampleMarkers = {"e.g.", "for example", "t.ex.",
                                                             "till exempel"};

constexpr std::size_t kLongExample = 140;

bool is_quote_mark(char32_t c) { return c == U'"' || c == 0x201C || c == 0x201D; }


// Byte offset of the start of the last `n` characters of `s`.
std::size_t last_chars_start(std::string_view s, std::size_t n) {
    std::size_t i = s.size();
    while (i > 0 && n > 0) {
        --i;
        while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
        --n;
    }
    return i;
}

bool excluded_before(std::string_view before) {
    // Lower-casing never shortens a character, so the last 24 characters of
    // the lower-cased text all come from the last 24 characters as written.
    const std::string tail = text::to_lower(before.substr(last_chars_start(before, 24)));
    const std::string_view last = std::string_view(tail).substr(last_chars_start(tail, 24));
    for (auto phrase : kExclusions)
        if (last.find(phrase) != std::string_view::npos) return true;
    return false;
}

std::string join_words(const std::vector<std::string_view>& words) {
    std::string out;
    for (auto w : words) {
        if (!out.empty()) out.push_back(' ');
        out.append(w);
    }
    return out;
}

// The name words after a scope marker ending at byte `at`, if they form a name.
std::optional<std::string> name_after(std::string_view text, std::size_t at) {
    std::vector<std::string_view> taken;
    std::size_t cur = at;
    for (;;) {
        if (cur >= text.size()) break;
        std::size_t spaces = 0;
        while (cur + spaces < text.size() && text[cur + spaces] == ' ') ++spaces;
        if (spaces > 1) break;
        if (spaces == 1) {
            if (taken.empty()) return std::nullopt;
            ++cur;
        }
        const auto end = text.find_first_of(":; !,.", cur);
        const auto word_end = end == std::string_view::npos ? text.size() : end;
        std::string_view word = text.substr(cur, word_end - cur);
        if (word.empty()) break;
        while (word.ends_with("'s")) word.remove_suffix(2);
        while (word.ends_with("\u2019")) word.remove_suffix(3);
        while (word.ends_with("'")) word.remove_suffix(1);
        if (word.empty()) return std::nullopt;
        if (!text::is_uppercase(text::decode_at(word, 0).cp)) break;
        if (std::ranges::find(kNonNameWords, text::to_lower(word)) != kNonNameWords.end()) break;
        taken.push_back(word);
        if (taken.size() == 1 && word_end < text.size() && text[word_end] == ',')
            return std::string(word);
        if (taken.size() == 4) return join_words(taken);
        cur = word_end;
    }
    if (taken.size() >= 2) return join_words(taken);
    return std::nullopt;
}

struct Span {
    std::size_t open = 0;   // byte offset of the opening mark
    std::size_t close = 0;  // byte offset just past the closing mark
    std::size_t chars = 0;  // characters strictly between the marks
};

std::optional<Span> longest_quoted_span(std::string_view text) {
    std::optional<Span> best;
    bool in_span = false;
    Span cur;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = text::decode_at(text, i);
        if (is_quote_mark(d.cp)) {
            if (!in_span) {
                in_span = true;
                cur = Span{i, 0, 0};
            } else {
                in_span = false;
                cur.close = i + d.len;
                if (!best || cur.chars > best->chars) best = cur;
            }
        } else if (in_span) {
            ++cur.chars;
        }
        i += d.len;
    }
    return best;
}

}  // namespace

std::optional<std::size_t> starts_with_folded(std::string_view text, std::string_view marker) {
    std::size_t t = 0;
    std::size_t m = 0;
    std::string folded;
    for (;;) {
        if (m >= marker.size()) return t;
        if (t >= text.size()) return std::nullopt;
        const auto d = text::decode_at(text, t);
        folded.clear();
        text::append_lower(folded, d.cp);
        // Compare character by character; the marker must not run out in the
        // middle of one folded character.
        if (m + folded.size() > marker.size() || marker.compare(m, folded.size(), folded) != 0)
            return std::nullopt;
        m += folded.size();
        t += d.len;
    }
}

std::optional<std::string> scope_target(std::string_view text) {
    for (auto marker : kScopeMarkers) {
        for (std::size_t pos = 0; pos < text.size();) {
            const auto len = starts_with_folded(text.substr(pos), marker);
            if (!len) {
                pos += text::decode_at(text, pos).len;
                continue;
            }
            const std::size_t end = pos + *len;
            if (!excluded_before(text.substr(0, pos))) {
                if (auto name = name_after(text, end)) return name;
            }
            pos = end;
        }
    }
    return std::nullopt;
}

bool rule_is_specific(std::string_view rule) {
    if (scope_target(rule)) return true;
    const auto span = longest_quoted_span(rule);
    return span && span->chars > kLongExample;
}

std::string normalize_text(std::string_view text) { return text::collapse_ws(text::to_lower(text)); }

std::string strip_long_example(std::string_view rule) {
    const auto span = longest_quoted_span(rule);
    if (!span || span->chars <= kLongExample) return std::string(rule);
    return cut_example(rule, span->open, span->close);
}

std::string cut_example(std::string_view text, std::size_t open, std::size_t close) {
    // Offsets from callers are clamped so that a stale span cannot read past
    // the text.
    close = std::min(close, text.size());
    open = std::min(open, close);
    std::string_view head = text.substr(0, open);

    std::optional<std::size_t> marker_at;
    for (std::size_t pos = 0; pos < head.size(); pos += text::decode_at(head, pos).len) {
        for (auto marker : kExampleMarkers) {
            if (starts_with_folded(head.substr(pos), marker)) marker_at = pos;
        }
    }
    if (marker_at && text::char_count(head.substr(*marker_at)) < 25) head = head.substr(0, *marker_at);
    for (;;) {
        if (head.ends_with("\u2014")) head.remove_suffix(3);
        else if (!head.empty() && std::string_view(" (,-:").find(head.back()) != std::string_view::npos)
            head.remove_suffix(1);
        else break;
    }
    head = text::trim_ws_end(head);

    std::string_view tail = text.substr(close);
    while (!tail.empty() && std::string_view(",. )").find(tail.front()) != std::string_view::npos)
        tail.remove_prefix(1);
    tail = text::trim_ws(tail);

    std::string out(head);
    if (!tail.empty()) {
        out.push_back(' ');
        out.append(tail);
    }
    return std::string(text::trim_ws(out));
}

}  // namespace tarnwick::style_learn
