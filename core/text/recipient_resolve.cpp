#include "core/text/recipient_resolve.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "core/text/char_props.h"
#include "core/text/recipient.h"

namespace tarnwick::recipient {
namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string_view strip_end_chars(std::string_view s, std::string_view chars) {
    for (;;) {
        bool cut = false;
        for (std::size_t i = 0; i < chars.size();) {
            // `chars` may hold multi-byte characters: compare whole sequences.
            std::size_t len = 1;
            const auto c = static_cast<unsigned char>(chars[i]);
            if (c >= 0xF0) len = 4;
            else if (c >= 0xE0) len = 3;
            else if (c >= 0xC0) len = 2;
            const auto seq = chars.substr(i, len);
            if (s.ends_with(seq)) {
                s.remove_suffix(seq.size());
                cut = true;
                break;
            }
            i += len;
        }
        if (!cut) return s;
    }
}

std::string_view strip_start_chars(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    return s;
}


std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < s.size()) {
        const std::size_t at = pos;
        const char32_t c = text::next_code_point(s, pos);
        if (text::is_white_space(c)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

bool upper_initial(std::string_view word) {
    std::size_t pos = 0;
    const char32_t c = text::next_code_point(word, pos);
    if (c >= 'A' && c <= 'Z') return true;
    return c >= 0xC0 && utf8proc_isupper(static_cast<utf8proc_int32_t>(c));
}

// Index in `hay` of `needle` ignoring ASCII case; npos when absent.
std::size_t find_ci(std::string_view hay, std::string_view needle) {
    const std::string h = text::to_lower_ascii(hay), n = text::to_lower_ascii(needle);
    return h.find(n);
}

void add_email(RecipientHints& out, std::string_view e) {
    std::string lower = text::to_lower(text::trim_ws(e));
    for (const auto& have : out.emails)
        if (have == lower) return;
    out.emails.push_back(std::move(lower));
}

}  // namespace

std::vector<std::string> non_subject_header_values(const HeaderPairs& header) {
    static const std::array<std::string_view, 12> kSubject = {"amne", "emne",     "aihe",   "ämne",
                                                              "objet", "sujet",   "title",  "asunto",
                                                              "subject", "betreff", "oggetto", "onderwerp"};
    std::vector<std::string> out;
    for (const auto& [label, value] : header) {
        std::string_view l = text::trim_ws(label);
        while (l.ends_with(':')) l.remove_suffix(1);
        const std::string lower = text::to_lower(l);
        bool subject = false;
        for (auto s : kSubject) subject |= !lower.empty() && lower == s;
        if (!subject) out.push_back(value);
    }
    return out;
}

std::string_view text_above_marker(std::string_view local_context) {
    const auto at = local_context.find(kFocusMarker);
    return at == std::string_view::npos ? local_context : local_context.substr(0, at);
}

std::optional<std::string> conversation_with_name(std::string_view text) {
    for (auto raw : lines_of(text)) {
        const auto line = text::trim_ws(raw);
        const auto at = find_ci(line, "conversation with ");
        if (at == std::string::npos) continue;
        auto rest = text::trim_ws(line.substr(at + 18));
        rest = text::trim_ws(strip_end_chars(rest, "\".:\u201C"));
        if (!rest.empty() && text::char_count(rest) <= 120) return std::string(rest);
    }
    return std::nullopt;
}

std::optional<std::string> profile_label_name(std::string_view text) {
    static constexpr std::array<std::string_view, 4> kSuffixes = {"\u2019s profile", "'s profile", "\u2019 profile",
                                                                  "' profile"};
    for (auto raw : lines_of(text)) {
        const auto line = text::trim_ws(raw);
        if (!line.starts_with("Open ")) continue;
        for (auto suffix : kSuffixes) {
            if (!line.ends_with(suffix) || line.size() < 5 + suffix.size()) continue;
            const auto name = text::trim_ws(line.substr(5, line.size() - 5 - suffix.size()));
            if (!name.empty() && text::char_count(name) <= 80) return std::string(name);
            break;
        }
    }
    return std::nullopt;
}

bool looks_like_person_name(std::string_view text) {
    const auto w = words(text);
    if (w.size() < 2 || w.size() > 4) return false;
    for (char c : text)
        if (std::string_view("()#/:@[]|").find(c) != std::string_view::npos || (c >= '0' && c <= '9')) return false;
    if (!upper_initial(w.front()) || !upper_initial(w.back())) return false;
    static constexpr std::array<std::string_view, 9> kParticles = {"de", "af", "da", "di", "la",
                                                                   "le", "van", "der", "von"};
    for (std::size_t i = 1; i + 1 < w.size(); ++i) {
        if (upper_initial(w[i])) continue;
        bool particle = false;
        for (auto p : kParticles) particle |= w[i] == p;
        if (!particle) return false;
    }
    return true;
}

RecipientHints resolve_recipient(const HeaderPairs& header, std::string_view local_context,
                                 std::string_view window_title) {
    RecipientHints out;
    const auto values = non_subject_header_values(header);
    if (!values.empty()) {
        for (const auto& value : values) {
            std::vector<std::string> tokens;
            std::string cur;
            bool quoted = false;
            for (char c : value) {
                if (c == '"') quoted = !quoted;
                if (!quoted && (c == ',' || c == ';')) {
                    tokens.push_back(cur);
                    cur.clear();
                    continue;
                }
                cur += c;
            }
            tokens.push_back(cur);
            for (const auto& raw : tokens) {
                const auto tok = text::trim_ws(raw);
                if (tok.empty()) continue;
                char opener = 0, closer = 0;
                if (tok.find('<') != std::string_view::npos) opener = '<', closer = '>';
                else if (tok.find('(') != std::string_view::npos) opener = '(', closer = ')';
                if (opener) {
                    const auto at = tok.find(opener);
                    const auto name = strip_end_chars(strip_start_chars(text::trim_ws(tok.substr(0, at)), "'\""), "'\"");
                    auto addr = tok.substr(at + 1);
                    while (addr.ends_with(closer)) addr.remove_suffix(1);
                    addr = text::trim_ws(addr);
                    if (looks_like_email(addr)) {
                        add_email(out, addr);
                        push_name(out.names, name);
                        continue;
                    }
                }
                if (looks_like_email(tok)) add_email(out, tok);
                else push_name(out.names, strip_end_chars(strip_start_chars(tok, "'\""), "'\""));
            }
        }
    } else {
        const auto above = text_above_marker(local_context);
        if (auto name = conversation_with_name(above)) {
            std::vector<std::string> segments;
            std::string cur;
            for (char c : *name) {
                if (c == ',' || c == '&') {
                    segments.push_back(cur);
                    cur.clear();
                } else {
                    cur += c;
                }
            }
            segments.push_back(cur);
            static constexpr std::array<std::string_view, 5> kJoins = {" and ", " och ", " og ", " und ", " et "};
            for (std::string_view seg : segments) {
                for (;;) {
                    std::size_t best = std::string_view::npos, len = 0;
                    for (auto j : kJoins) {
                        const auto at = find_ci(seg, j);
                        if (at != std::string::npos && (best == std::string_view::npos || at < best)) best = at, len = j.size();
                    }
                    if (best == std::string_view::npos) break;
                    push_name(out.names, seg.substr(0, best));
                    seg = seg.substr(best + len);
                }
                push_name(out.names, seg);
            }
        } else if (auto profile = profile_label_name(above)) {
            push_name(out.names, *profile);
        } else {
            bool found = false;
            for (auto raw : lines_of(above)) {
                const auto line = text::trim_ws(raw);
                for (std::string_view p : {"Messages in chat with ", "Start voice call with ", "Start video call with "}) {
                    if (!line.starts_with(p)) continue;
                    auto rest = text::trim_ws(strip_end_chars(text::trim_ws(line.substr(p.size())), ":."));
                    if (!rest.empty() && text::char_count(rest) <= 80) {
                        push_name(out.names, rest);
                        found = true;
                    }
                    break;
                }
                if (found) break;
            }
            if (!found) {
                std::vector<std::string> seen;
                for (auto line : lines_of(above)) {
                    const auto at = line.find(", Received from ");
                    if (at == std::string_view::npos) continue;
                    auto rest = line.substr(at + 16);
                    const auto name = text::trim_ws(rest.substr(0, rest.find(',')));
                    if (name.empty() || text::char_count(name) > 80) continue;
                    if (std::find(seen.begin(), seen.end(), name) == seen.end()) seen.emplace_back(name);
                }
                if (seen.size() == 1) push_name(out.names, seen[0]);
            }
        }
    }
    if (out.names.empty() && out.emails.empty()) {
        const auto title = text::trim_ws(window_title);
        if (!title.empty()) {
            if (title.ends_with("- Slack")) {
                const auto t = strip_start_chars(title, " !*");
                if (const auto dm = t.find(" (DM)"); dm != std::string_view::npos) {
                    const auto name = text::trim_ws(t.substr(0, dm));
                    if (looks_like_person_name(name)) push_name(out.names, name);
                }
            } else if (const auto li = title.find(" | LinkedIn"); li != std::string_view::npos) {
                const auto name = text::trim_ws(strip_start_chars(title.substr(0, li), "()0123456789"));
                if (looks_like_person_name(name)) push_name(out.names, name);
            } else {
                bool separator = title.find(" - ") != std::string_view::npos || title.find(" | ") != std::string_view::npos;
                for (std::string_view c : {"&", ",", ":", "\u2014", "\u2022"}) separator |= title.find(c) != std::string_view::npos;
                if (!separator && looks_like_person_name(title)) push_name(out.names, title);
            }
        }
    }
    return out;
}

std::string conversation_key(const HeaderPairs& header, std::string_view local_context) {
    std::string joined;
    for (const auto& [label, value] : header) {
        const auto v = text::to_lower(text::trim_ws(value));
        if (v.empty()) continue;
        if (!joined.empty()) joined += " | ";
        joined += v;
    }
    if (!joined.empty()) return joined;
    const auto above = text_above_marker(local_context);
    if (auto n = conversation_with_name(above)) return text::to_lower(*n);
    if (auto n = profile_label_name(above)) return text::to_lower(*n);
    return {};
}

std::string field_context_key(const FieldIdentity& f) {
    std::string title_part;
    if (text::trim_ws(f.url).empty()) {
        const std::string_view t = f.window_title;
        std::string cleaned;
        std::size_t i = 0;
        while (i < t.size()) {
            if (t[i] == '(') {
                const auto close = t.find(')', i + 1);
                if (close != std::string_view::npos) {
                    const auto inner = text::trim_ws(t.substr(i + 1, close - i - 1));
                    bool counter = !inner.empty() && inner[0] >= '0' && inner[0] <= '9';
                    for (std::size_t p = 0; counter && p < inner.size();) {
                        const char32_t c = text::next_code_point(inner, p);
                        counter = (c >= '0' && c <= '9') || c == '+' || c == ',' || c == '.' || c == 0xA0 || c == 0x202F;
                    }
                    if (counter) {
                        i = close + 1;
                        continue;
                    }
                }
            }
            cleaned += t[i++];
        }
        std::string c = text::collapse_ws(cleaned);
        std::size_t start = 0;
        while (start < c.size()) {
            if (c[start] == ' ' || c[start] == '!' || c[start] == '*') ++start;
            else if (c.compare(start, 3, "\u2022") == 0) start += 3;
            else break;
        }
        title_part = c.substr(start);
    }
    const std::string conversation = conversation_key(f.compose_header, f.local_context);
    std::string tail;
    if (conversation.empty()) {
        const auto above = text_above_marker(text::trim_ws(f.local_context));
        const auto n = text::char_count(above);
        std::size_t skip = n > 200 ? n - 200 : 0, pos = 0;
        while (skip > 0 && pos < above.size()) {
            text::next_code_point(above, pos);
            --skip;
        }
        tail = text::collapse_ws(above.substr(pos));
    }
    std::string key = "field-v3";
    const std::array<const std::string*, 9> parts = {&f.app,  &f.url,     &f.axidentifier, &f.aria_label, &f.field_label,
                                                     &f.role, &title_part, &conversation,  &tail};
    for (const std::string* part : parts) {
        key += '\x1F';
        key += *part;
    }
    return key;
}

}  // namespace tarnwick::recipient
