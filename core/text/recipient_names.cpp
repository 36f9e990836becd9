#include <algorithm>
#include <array>

#include "core/text/char_props.h"
#include "core/text/recipient.h"

namespace tarnwick::recipient {
namespace {

constexpr std::size_t kMaxListChars = 120;
constexpr std::size_t kMaxNameChars = 80;
constexpr std::array<std::string_view, 5> kJoiners = {" and ", " och ", " og ", " und ", " et "};

// A lower-cased copy of a text that remembers, for each byte of the copy,
// where the character it came from starts in the original. Lower-casing can
// change byte lengths (and, rarely, character counts), so positions found in
// the copy are carried back through this map rather than reused as-is.
struct Lowered {
    std::string text;
    std::vector<std::size_t> origin;  // size text.size() + 1

    explicit Lowered(std::string_view s) {
        text.reserve(s.size());
        origin.reserve(s.size() + 1);
        for (std::size_t i = 0; i < s.size();) {
            const auto d = text::decode_at(s, i);
            const auto before = text.size();
            text::append_lower(text, d.cp);
            origin.insert(origin.end(), text.size() - before, i);
            i += d.len;
        }
        origin.push_back(s.size());
    }
};

std::vector<std::string_view> lines_above_marker(std::string_view input) {
    const auto marker = input.find(kFocusMarker);
    if (marker != std::string_view::npos) input = input.substr(0, marker);
    std::vector<std::string_view> lines;
    while (!input.empty()) {
        const auto nl = input.find('\n');
        std::string_view line = input.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        input.remove_prefix(nl + 1);
    }
    return lines;
}

std::string_view strip_end_of(std::string_view s, std::string_view chars) {
    // Removes a trailing run of characters from `chars` (given as UTF-8).
    while (!s.empty()) {
        std::size_t k = s.size() - 1;
        while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        if (chars.find(s.substr(k)) == std::string_view::npos) break;
        s = s.substr(0, k);
    }
    return s;
}

std::string_view strip_start_of(std::string_view s, std::string_view chars) {
    while (!s.empty()) {
        const auto len = text::decode_at(s, 0).len;
        if (chars.find(s.substr(0, len)) == std::string_view::npos) break;
        s.remove_prefix(len);
    }
    return s;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fa = a[i] >= 'A' && a[i] <= 'Z' ? a[i] + 32 : a[i];
        auto fb = b[i] >= 'A' && b[i] <= 'Z' ? b[i] + 32 : b[i];
        if (fa != fb) return false;
    }
    return true;
}

// Pieces of a conversation list: split at commas and ampersands, then at the
// joiner words, keeping the letter case as written.
std::vector<std::string_view> split_name_list(std::string_view list) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && list[i] != ',' && list[i] != '&') continue;
        std::string_view part = list.substr(start, i - start);
        start = i + 1;
        for (;;) {
            const Lowered low(part);
            std::size_t best = std::string_view::npos;
            std::size_t best_len = 0;
            for (auto j : kJoiners) {
                const auto at = low.text.find(j);
                if (at < best) {
                    best = at;
                    best_len = j.size();
                }
            }
            if (best == std::string_view::npos) {
                pieces.push_back(part);
                break;
            }
            pieces.push_back(part.substr(0, low.origin[best]));
            part = part.substr(low.origin[best + best_len]);
        }
    }
    return pieces;
}

bool rule_a(const std::vector<std::string_view>& lines, std::vector<std::string>& out) {
    static constexpr std::string_view kCue = "conversation with ";
    for (auto raw : lines) {
        const auto line = text::trim_ws(raw);
        const Lowered low(line);
        const auto at = low.text.find(kCue);
        if (at == std::string::npos) continue;
        auto rest = text::trim_ws(line.substr(low.origin[at + kCue.size()]));
        rest = text::trim_ws(strip_end_of(rest, "\".:\u201C"));
        if (rest.empty() || text::char_count(rest) > kMaxListChars) continue;
        for (auto piece : split_name_list(rest)) push_name(out, piece);
        return true;
    }
    return false;
}

bool rule_b(const std::vector<std::string_view>& lines, std::vector<std::string>& out) {
    static constexpr std::string_view kOpen = "Open ";
    static constexpr std::array<std::string_view, 4> kEndings = {
        "\u2019s profile", "'s profile", "\u2019 profile", "' profile"};
    for (auto raw : lines) {
        const auto line = text::trim_ws(raw);
        if (!line.starts_with(kOpen)) continue;
        const auto after = line.substr(kOpen.size());
        for (auto ending : kEndings) {
            const auto at = after.find(ending);
            if (at == std::string_view::npos) continue;
            const auto name = text::trim_ws(after.substr(0, at));
            if (name.empty() || text::char_count(name) > kMaxNameChars) continue;
            push_name(out, name);
            return true;
        }
    }
    return false;
}

bool rule_c(const std::vector<std::string_view>& lines, std::vector<std::string>& out) {
    static constexpr std::array<std::string_view, 3> kPrefixes = {
        "Messages in chat with ", "Start voice call with ", "Start video call with "};
    for (auto raw : lines) {
        const auto line = text::trim_ws(raw);
        for (auto prefix : kPrefixes) {
            if (!line.starts_with(prefix)) continue;
            const auto name = strip_end_of(text::trim_ws(line.substr(prefix.size())), ":.");
            if (name.empty() || text::char_count(name) > kMaxNameChars) break;
            push_name(out, name);
            return true;
        }
    }
    return false;
}

void rule_d(const std::vector<std::string_view>& lines, std::vector<std::string>& out) {
    static constexpr std::string_view kCue = ", Received from ";
    std::vector<std::string_view> seen;
    for (auto line : lines) {
        const auto at = line.find(kCue);
        if (at == std::string_view::npos) continue;
        auto rest = line.substr(at + kCue.size());
        rest = text::trim_ws(rest.substr(0, rest.find(',')));
        if (rest.empty() || text::char_count(rest) > kMaxNameChars) continue;
        if (std::find(seen.begin(), seen.end(), rest) == seen.end()) seen.push_back(rest);
    }
    if (seen.size() == 1) push_name(out, seen.front());
}

}  // namespace

bool looks_like_email(std::string_view s) {
    s = text::trim_ws(s);
    const auto at = s.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    if (s.find('.', at + 1) == std::string_view::npos) return false;
    return !text::has_white_space(s);
}

void push_name(std::vector<std::string>& list, std::string_view candidate) {
    static constexpr std::string_view kWrappers = "\"'()\u201C\u201D";
    auto s = text::trim_ws(candidate);
    s = text::trim_ws(strip_end_of(strip_start_of(s, kWrappers), kWrappers));
    s = text::trim_ws(strip_end_of(s, ":."));
    // " (me)" reaches this point without its closing parenthesis, which the
    // wrapper strip above has already taken; recognise both forms.
    if (s.ends_with(" Me")) s.remove_suffix(3);
    else if (s.ends_with(" (me)")) s.remove_suffix(5);
    else if (s.ends_with(" (me")) s.remove_suffix(4);
    s = text::trim_ws(s);

    if (text::char_count(s) < 2 || looks_like_email(s)) return;
    if (!text::has_white_space(s) && s.find('.') != std::string_view::npos) return;

    std::string name(s);
    if (const auto comma = s.find(", "); comma != std::string_view::npos) {
        const auto before = s.substr(0, comma);
        const auto after = s.substr(comma + 2);
        if (after.find(',') == std::string_view::npos && !text::has_white_space(before)) {
            name = std::string(after) + " " + std::string(before);
        }
    }
    for (const auto& have : list)
        if (ascii_iequal(have, name)) return;
    list.push_back(std::move(name));
}

std::vector<std::string> recipients_from_text(std::string_view input) {
    const auto lines = lines_above_marker(input);
    std::vector<std::string> out;
    if (rule_a(lines, out) || rule_b(lines, out) || rule_c(lines, out)) return out;
    rule_d(lines, out);
    return out;
}

}  // namespace tarnwick::recipient
