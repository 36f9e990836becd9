#include "core/text/send_text.h"

#include <algorithm>
#include <array>
#include <iterator>

#include <utf8proc.h>

#include "base/unicode.h"
#include "core/text/char_props.h"
#include "core/text/send_diff.h"

namespace tarnwick::send_text {

using namespace ::tarnwick::text;

namespace {

constexpr std::size_t kFingerprintBytes = 8000;
constexpr std::size_t kFingerprintWords = 4096;
constexpr std::size_t kShortOutputChars = 80;
constexpr std::size_t kWindowChars = 8000;
constexpr double kStopScore = 0.999;

constexpr std::array<std::string_view, 49> kChromePhrases = {
    "write a message", "message body", "reply to conversation", "attention screen reader", "maximize compose",
    "skip to main content", "skip to search", "start a new message", "type a message", "compose a new message",
    "press return to go to conversation", "linkedin verified", "sent the following message", "status is online",
    "status is reachable", "degree connection", "book an appointment", "open the options list", "seen by ",
    "select conversation with", "star conversation", "close your conversation", "minimize your conversation",
    "enter message recipients", "show suggested recipients", "remove reaction", "react with ", "open emoji keyboard",
    "open gif keyboard", "attach an image", "attach a file", "open send options", ", sent to ", ", received from ",
    ", received in ", "reply preview", "huvudnavigering", "view profile", "\u2019s profile", "skriv meddelande",
    "f\u00f6rstora skrivf\u00e4ltet", "bifoga bild till din konversation", "bifoga fil till din konver",
    "press / to write using", "using tarnwick mail", "skip to content", "undo (\u2318z)", "redo (\u2318y)",
    "sans serif"};

constexpr std::array<std::string_view, 7> kMarkup = {"<div", "</div", "<span", "</span", "<button",
                                                      "contenteditable=", "aria-label="};

bool is_invisible(char32_t c) {
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0xFEFF;
}

bool is_lowercase_char(char32_t c) { return utf8proc_islower(static_cast<utf8proc_int32_t>(c)) != 0; }

char32_t first_char(std::string_view s) {
    if (s.empty()) return 0;
    return text::decode_at(s, 0).cp;
}

char32_t last_char(std::string_view s) {
    if (s.empty()) return 0;
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return text::decode_at(s, i).cp;
}

// Tokens: maximal runs of non-white-space characters.
std::vector<std::string_view> tokens(std::string_view s) { return text::split_ws(s); }

// Lower-cased words (alphanumeric runs).
std::unordered_set<std::string> word_set_all(std::string_view s) {
    auto words = text::lower_alnum_runs(s);
    return {std::make_move_iterator(words.begin()), std::make_move_iterator(words.end())};
}

std::string lower_full(std::string_view s) { return text::to_lower(s); }

// A lower-cased copy with, for each byte of the copy, the byte offset in the
// original where its character starts (plus one entry for the end).
struct Lowered {
    std::string text;
    std::vector<std::size_t> origin;
};
Lowered lowered_with_map(std::string_view s) {
    Lowered l;
    for (std::size_t i = 0; i < s.size();) {
        auto d = text::decode_at(s, i);
        const std::size_t before = l.text.size();
        text::append_lower(l.text, d.cp);
        for (std::size_t k = before; k < l.text.size(); ++k) l.origin.push_back(i);
        i += d.len;
    }
    l.origin.push_back(s.size());
    return l;
}

std::string_view trim_end_dots(std::string_view s) {
    while (true) {
        s = trim_ws_end(s);
        if (s.ends_with(".")) {
            s.remove_suffix(1);
        } else if (s.ends_with("\u2026")) {
            s.remove_suffix(3);
        } else {
            return trim_ws_end(s);
        }
    }
}

bool is_greeting_terminator(char32_t c) { return c == ',' || c == '!' || c == ':'; }

bool is_sentence_end(char32_t c) {
    return c == '\n' || c == '!' || c == '"' || c == ')' || c == '.' || c == ':' || c == '?' || c == 0x201D;
}

}  // namespace

Fingerprint text_fingerprint(std::string_view text) {
    if (text.size() > kFingerprintBytes) text = truncate_bytes(text, kFingerprintBytes);
    Fingerprint set;
    std::string word;
    std::size_t i = 0;
    while (i < text.size() && set.size() < kFingerprintWords) {
        const auto d = text::decode_at(text, i);
        i += d.len;
        if (text::is_alphanumeric(d.cp)) {
            text::append_lower(word, d.cp);
        } else if (!word.empty()) {
            set.insert(std::move(word));
            word.clear();
        }
    }
    if (!word.empty() && set.size() < kFingerprintWords) set.insert(std::move(word));
    return set;
}

double fingerprint_containment(const Fingerprint& output, const Fingerprint& window) {
    if (output.empty()) return 0.0;
    const Fingerprint& small = output.size() <= window.size() ? output : window;
    const Fingerprint& large = output.size() <= window.size() ? window : output;
    std::size_t hit = 0;
    for (const auto& w : small)
        if (large.contains(w)) ++hit;
    return static_cast<double>(static_cast<float>(hit) / static_cast<float>(output.size()));
}

std::vector<std::string_view> char_windows(std::string_view text, std::size_t window, std::size_t overlap) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); i += text::decode_at(text, i).len) starts.push_back(i);
    const std::size_t chars = starts.size();
    starts.push_back(text.size());
    if (chars <= window) return {text};
    const std::size_t step = window > overlap ? window - overlap : 1;
    std::vector<std::string_view> out;
    for (std::size_t c = 0;; c += step) {
        const std::size_t end = std::min(c + window, chars);
        out.push_back(text.substr(starts[c], starts[end] - starts[c]));
        if (end == chars) break;
    }
    return out;
}

std::string strip_invisible_chars(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto d = text::decode_at(text, i);
        if (!is_invisible(d.cp)) out.append(text.substr(i, d.len));
        i += d.len;
    }
    return std::string(trim_ws(out));
}

std::string surface_key(std::string_view app, std::string_view domain) {
    std::string d = strip_invisible_chars(domain);
    std::string_view v = d;
    while (v.starts_with("www.")) v.remove_prefix(4);
    if (!v.empty()) return to_lower(v);
    return to_lower(strip_invisible_chars(app));
}

std::string normalize_word(std::string_view token) {
    std::size_t b = 0, e = token.size();
    while (b < e) {
        auto d = text::decode_at(token, b);
        if (text::is_alphanumeric(d.cp)) break;
        b += d.len;
    }
    while (e > b) {
        std::size_t s = e - 1;
        while (s > b && (static_cast<unsigned char>(token[s]) & 0xC0) == 0x80) --s;
        if (text::is_alphanumeric(text::decode_at(token, s).cp)) break;
        e = s;
    }
    return to_lower(token.substr(b, e - b));
}

std::unordered_set<std::string> normalized_word_set(const std::vector<std::string_view>& toks) {
    std::unordered_set<std::string> out;
    for (auto t : toks) out.insert(normalize_word(t));
    return out;
}

std::optional<std::string_view> is_truncated_preview_of(std::string_view output, std::string_view sent) {
    const std::string a = send_diff::normalize(output);
    const std::string bs = send_diff::normalize(sent);
    const std::string_view b = trim_end_dots(bs);
    if (char_count(b) < 30) return std::nullopt;
    if (a.size() < b.size() || !std::string_view(a).starts_with(b)) return std::nullopt;
    if (trim_end_dots(a) == b) return "flat";
    return "preview";
}

bool looks_like_compose_chrome(std::string_view text) {
    const std::string lower = lower_full(text);
    for (auto p : kChromePhrases)
        if (lower.find(p) != std::string::npos) return true;
    if (text.find("\uFFFC") != std::string_view::npos) return true;
    for (auto m : kMarkup)
        if (lower.find(m) != std::string::npos) return true;
    for (auto tok : tokens(text)) {
        std::size_t letters = 0, upper_after_first = 0;
        bool all_alnum = true, first = true;
        for (std::size_t i = 0; i < tok.size();) {
            auto d = text::decode_at(tok, i);
            i += d.len;
            if (!text::is_alphanumeric(d.cp)) {
                all_alnum = false;
                break;
            }
            if (text::is_alphabetic(d.cp)) ++letters;
            if (!first && text::is_uppercase(d.cp)) ++upper_after_first;
            first = false;
        }
        if (all_alnum && letters >= 28 && upper_after_first >= 4) return true;
    }
    const std::string_view head = truncate_chars(text, 160);
    std::size_t count = 0;
    for (std::size_t p = head.find(" | "); p != std::string_view::npos; p = head.find(" | ", p + 3))
        if (++count >= 2) return true;
    return false;
}

std::vector<std::string> greeted_names(std::string_view text) {
    std::string_view t = trim_ws_start(text);
    if (t.empty()) return {};
    std::string_view line = t.substr(0, t.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto toks = tokens(line);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < toks.size() && i < 4; ++i) {
        const auto tok = toks[i];
        if (i == 0) {
            if (is_greeting_terminator(last_char(tok))) return {};
            continue;
        }
        if (text::is_uppercase(first_char(tok))) {
            auto n = normalize_word(tok);
            if (!n.empty()) names.push_back(std::move(n));
        }
        if (is_greeting_terminator(last_char(tok))) return names;
    }
    return {};
}

bool is_word_cutting_fragment(std::string_view output, std::string_view sent) {
    const std::string a = send_diff::normalize(output);
    const std::string b = send_diff::normalize(sent);
    if (b.empty()) return true;
    if (a == b) return false;
    const std::size_t at = a.find(b);
    if (at == std::string::npos) return false;
    if (at > 0 && !is_white_space(last_char(std::string_view(a).substr(0, at)))) return true;
    const std::size_t end = at + b.size();
    if (end >= a.size()) return false;
    return text::is_alphanumeric(text::decode_at(a, end).cp);
}

bool ends_with_output_tail(std::string_view output, std::string_view sent) {
    const std::string a = send_diff::normalize(output);
    const auto toks = tokens(a);
    if (toks.empty()) return true;
    std::string tail;
    for (std::size_t i = toks.size() >= 3 ? toks.size() - 3 : 0; i < toks.size(); ++i) {
        if (!tail.empty()) tail += ' ';
        tail.append(toks[i]);
    }
    const std::string t = send_diff::normalize(sent);
    return t == tail || std::string_view(t).ends_with(" " + tail);
}

bool is_unrelated_send(std::string_view output, std::string_view sent) {
    const auto a = greeted_names(output);
    const auto b = greeted_names(sent);
    if (looks_like_compose_chrome(sent)) return true;
    if (is_word_cutting_fragment(output, sent)) return true;
    if (a.empty() || b.empty()) return false;
    for (const auto& n : a)
        if (std::find(b.begin(), b.end(), n) != b.end()) return false;
    return true;
}

bool is_not_send_of_output(std::string_view output, std::string_view sent) {
    if (is_unrelated_send(output, sent)) return true;
    const std::string_view o = trim_ws_start(output);
    const std::string_view s = trim_ws_start(sent);
    if (!s.empty()) {
        if (!o.empty() && text::is_uppercase(first_char(o)) && is_lowercase_char(first_char(s))) return true;
        const char32_t f = first_char(s);
        const bool leading = f == '"' || f == '\'' || f == ')' || f == ',' || f == '.' || f == ':' || f == ';' ||
                             f == ']' || f == 0x201D;
        if (leading && first_char(o) != f) return true;
    }
    if (output.find('\n') == std::string_view::npos) return false;
    if (sent.find('\n') != std::string_view::npos) return false;
    const auto hunks = send_diff::diff_hunks(output, sent);
    if (hunks.empty()) return false;
    const std::string norm = send_diff::normalize(output);
    const auto w = normalized_word_set(tokens(norm));
    for (const auto& h : hunks)
        for (auto tok : tokens(h.added)) {
            auto n = normalize_word(tok);
            if (!n.empty() && !w.contains(n)) return true;
        }
    return !ends_with_output_tail(output, sent);
}

bool shares_no_words(std::string_view output, std::string_view sent) {
    if (looks_like_compose_chrome(sent) || is_word_cutting_fragment(output, sent)) return true;
    const Fingerprint a = text_fingerprint(output);
    const Fingerprint b = text_fingerprint(sent);
    return std::none_of(b.begin(), b.end(), [&](const std::string& w) { return a.contains(w); });
}

Head split_head(std::string_view delta_head) {
    if (delta_head.starts_with("[")) {
        const std::size_t close = delta_head.find("] ", 1);
        if (close != std::string_view::npos) {
            const std::string_view label = delta_head.substr(1, close - 1);
            if (label.find(' ') == std::string_view::npos) return {std::string(label), delta_head.substr(close + 2)};
        }
    }
    return {std::nullopt, delta_head};
}

bool is_capture_truncated(std::string_view text, std::int64_t expected_chars) {
    const std::size_t n = char_count(text);
    const std::size_t body = char_count(split_head(text).text);
    return (n == 400 || n >= 4000) && expected_chars > static_cast<std::int64_t>(body);
}

bool greeting_matches(std::string_view output, std::string_view text) {
    const auto a = greeted_names(output);
    if (a.empty()) return true;
    const auto w = normalized_word_set(tokens(text));
    for (const auto& n : a)
        if (w.contains(n)) return true;
    return false;
}

Window best_output_window(std::string_view output, std::string_view page_text) {
    std::size_t size = 2 * char_count(output);
    if (size < 3) size = 2;
    const std::size_t overlap = size / 2;
    const auto fp = text_fingerprint(output);
    Window best{page_text.substr(0, 0), 0.0};
    for (auto w : char_windows(page_text, size, overlap)) {
        const double s = fingerprint_containment(fp, text_fingerprint(w));
        if (s > best.score) best = {w, s};
        if (best.score >= 0.999) break;
    }
    return best;
}

std::string_view narrow_to_output_lines(std::string_view window, std::string_view output) {
    const auto w = word_set_all(output);
    std::optional<std::size_t> first_start;
    std::size_t last_end = 0;
    std::size_t pos = 0;
    while (pos < window.size()) {
        std::size_t nl = window.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? window.size() : nl;
        const auto line_words = text::lower_alnum_runs(window.substr(pos, end - pos));
        if (line_words.size() >= 3) {
            std::size_t in = 0;
            for (const auto& x : line_words)
                if (w.contains(x)) ++in;
            if (2 * in >= line_words.size()) {
                if (!first_start) first_start = pos;
                last_end = end;
            }
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    if (!first_start) return window;
    return window.substr(*first_start, last_end - *first_start);
}

std::string_view cut_to_output_span(std::string_view text, std::string_view output, bool to_closing_words) {
    std::vector<std::string> w;
    for (auto tok : tokens(output)) {
        auto n = normalize_word(tok);
        if (!n.empty()) w.push_back(std::move(n));
    }
    if (w.empty()) return text;
    const std::size_t k = w.size() == 1 ? 1 : 2;
    struct Tok {
        std::size_t begin, end;
        std::string form;
    };
    std::vector<Tok> t;
    for (auto tok : tokens(text)) {
        const std::size_t b = static_cast<std::size_t>(tok.data() - text.data());
        t.push_back({b, b + tok.size(), normalize_word(tok)});
    }
    auto matches_at = [&](std::size_t i, std::size_t from) {
        for (std::size_t j = 0; j < k; ++j)
            if (t[i + j].form != w[from + j]) return false;
        return true;
    };
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i + k <= t.size(); ++i)
        if (matches_at(i, 0)) {
            first = i;
            break;
        }
    if (!to_closing_words) {
        if (!first) return text;
        return text.substr(t[*first].begin, t.back().end - t[*first].begin);
    }
    std::optional<std::size_t> last;
    for (std::size_t i = t.size() >= k ? t.size() - k + 1 : 0; i-- > 0;)
        if (matches_at(i, w.size() - k)) {
            last = i;
            break;
        }
    if (first && last && *first <= *last) return text.substr(t[*first].begin, t[*last + k - 1].end - t[*first].begin);
    return text;
}

std::string strip_line_chrome(std::string_view line) {
    const Lowered l = lowered_with_map(line);
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (auto p : kChromePhrases) {
        for (std::size_t at = l.text.find(p); at != std::string::npos; at = l.text.find(p, at + p.size()))
            ranges.emplace_back(l.origin[at], at + p.size() >= l.text.size() ? line.size() : l.origin[at + p.size()]);
    }
    if (ranges.empty()) return std::string(line);
    std::sort(ranges.begin(), ranges.end());
    std::size_t pos = 0;
    for (const auto& [b, e] : ranges) {
        if (b > pos + 60) break;
        pos = std::max(pos, e);
    }
    std::size_t off = line.size();
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
        if (it->second + 60 < off) break;
        off = std::min(off, it->first);
    }
    if (pos >= off) return std::string(line);
    std::string_view mid = line.substr(pos, off - pos);
    if (pos > 0) {
        for (std::size_t i = 0; i < mid.size();) {
            auto d = text::decode_at(mid, i);
            if (text::is_uppercase(d.cp) || d.cp == '"' || d.cp == 0x201C) {
                if (char_count(mid.substr(i)) >= 20) mid = mid.substr(i);
                break;
            }
            i += d.len;
        }
    }
    const std::string_view t = trim_ws(mid);
    if (char_count(t) < 20) return std::string(line);
    return std::string(t);
}

std::string strip_you_prefix_and_trailing_fragment(std::string_view text) {
    std::string t(trim_ws(text));
    if (const std::size_t you = t.find("You:"); you != std::string::npos) {
        const auto prefix_tokens = tokens(std::string_view(t).substr(0, you));
        auto header_word = [](std::string_view tok) {
            if (tok == "AM" || tok == "PM") return true;
            bool digits_colon = !tok.empty(), has_colon = false;
            for (char c : tok) {
                if (c == ':') has_colon = true;
                else if (c < '0' || c > '9') digits_colon = false;
            }
            if (digits_colon && has_colon) return true;
            if (!text::is_uppercase(first_char(tok))) return false;
            for (std::size_t i = 0; i < tok.size();) {
                auto d = text::decode_at(tok, i);
                i += d.len;
                if (!text::is_alphanumeric(d.cp) && d.cp != ',' && d.cp != '-' && d.cp != '.' && d.cp != '\'')
                    return false;
            }
            return true;
        };
        if (prefix_tokens.size() <= 8 && std::all_of(prefix_tokens.begin(), prefix_tokens.end(), header_word))
            t = std::string(trim_ws_start(std::string_view(t).substr(you + 4)));
    }
    std::optional<std::size_t> end_at;  // byte just after the last sentence end
    for (std::size_t i = 0; i < t.size();) {
        auto d = text::decode_at(t, i);
        i += d.len;
        if (is_sentence_end(d.cp)) end_at = i;
    }
    const std::string_view tail = trim_ws(end_at ? std::string_view(t).substr(*end_at) : std::string_view(t));
    if (char_count(tail) >= 8) {
        const std::string lt = to_lower(tail);
        for (auto p : kChromePhrases)
            if (p.size() > lt.size() && p.starts_with(lt)) {
                return end_at ? std::string(trim_ws_end(std::string_view(t).substr(0, *end_at))) : std::string();
            }
    }
    return t;
}

std::string clean_captured_message(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (true) {
        const std::size_t nl = text.find('\n', pos);
        lines.emplace_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    auto blank = [](const std::string& l) { return trim_ws(l).empty(); };
    std::optional<std::size_t> first, last;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!blank(lines[i])) {
            if (!first) first = i;
            last = i;
        }
    if (first) {
        lines[*first] = strip_line_chrome(lines[*first]);
        lines[*last] = strip_line_chrome(lines[*last]);
    }
    std::optional<std::size_t> j, k;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!blank(lines[i]) && !looks_like_compose_chrome(lines[i])) {
            if (!j) j = i;
            k = i;
        }
    if (!j) return {};
    std::string joined;
    for (std::size_t i = *j; i <= *k; ++i) {
        if (i > *j) joined += '\n';
        joined += lines[i];
    }
    return std::string(trim_ws(strip_you_prefix_and_trailing_fragment(joined)));
}

std::vector<std::string> sent_text_candidates(std::string_view field_text, const std::optional<std::string>& page_text,
                                              std::string_view output) {
    std::vector<std::string> out;
    if (auto f = trim_ws(field_text); !f.empty()) out.emplace_back(f);
    if (page_text) {
        const auto w = best_output_window(output, *page_text);
        const auto n = narrow_to_output_lines(w.text, output);
        const auto c = cut_to_output_span(n, output, false);
        auto m = clean_captured_message(c);
        if (!m.empty()) out.push_back(std::move(m));
    }
    return out;
}


std::string normalize_words(std::string_view text) {
    const std::string lower = to_lower(text);
    std::string out;
    for (auto piece : text::split_ws(lower)) {
        if (!out.empty()) out += ' ';
        out.append(piece);
    }
    return out;
}

std::optional<double> word_overlap_score(std::string_view output, std::span<const std::string> texts) {
    const std::string_view trimmed = trim_ws(output);
    if (texts.empty() || trimmed.empty()) return std::nullopt;
    const std::size_t n = char_count(trimmed);
    if (n < kShortOutputChars) {
        const std::string needle = normalize_words(trimmed);
        for (const auto& t : texts)
            if (normalize_words(t).find(needle) != std::string::npos) return 1.0;
        return 0.0;
    }
    const auto w = text_fingerprint(trimmed);
    const std::size_t overlap = std::clamp<std::size_t>(n + 200, 2000, 6000);
    double best = 0.0;
    for (const auto& t : texts) {
        float text_share = 0.0f;
        for (auto window : char_windows(t, kWindowChars, overlap)) {
            text_share = std::max(text_share, static_cast<float>(fingerprint_containment(
                                                  w, text_fingerprint(window))));
            if (text_share >= kStopScore) break;
        }
        best = std::max(best, static_cast<double>(text_share));
        if (best >= kStopScore) break;
    }
    return best;
}

bool contains_as_phrase(std::string_view text, std::string_view phrase) {
    const std::string p = send_diff::normalize_for_compare(phrase);
    if (p.empty()) return false;
    const std::string t = send_diff::normalize_for_compare(text);
    auto alnum_before = [&](std::size_t at) {
        if (at == 0) return false;
        std::size_t s = at - 1;
        while (s > 0 && (static_cast<unsigned char>(t[s]) & 0xC0) == 0x80) --s;
        return text::is_alphanumeric(text::decode_at(t, s).cp);
    };
    auto alnum_at = [&](std::size_t at) { return at < t.size() && text::is_alphanumeric(text::decode_at(t, at).cp); };
    std::size_t from = 0;
    while (from <= t.size()) {
        const std::size_t at = t.find(p, from);
        if (at == std::string::npos) return false;
        if (!alnum_before(at) && !alnum_at(at + p.size())) return true;
        from = at + p.size();
    }
    return false;
}

std::string chars_to_string(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < text.size(); ++k) i += text::decode_at(text, i).len;
    return std::string(text.substr(i));
}

}  // namespace tarnwick::send_text
