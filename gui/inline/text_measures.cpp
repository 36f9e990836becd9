#include "gui/inline/text_measures.h"

#include <array>
#include <cctype>

#include "base/unicode.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

// The boundary after a command word: end, white space or one mark.
bool is_command_boundary(std::string_view rest) {
    if (rest.empty()) return true;
    const char c0 = rest.front();
    if (c0 == '!' || c0 == ',' || c0 == '.' || c0 == ':' || c0 == '?') return true;
    std::size_t pos = 0;
    return text::is_white_space(text::next_code_point(rest, pos));
}

bool is_mark(char c) { return c == '!' || c == ',' || c == '.' || c == ':' || c == '?'; }

// A line break at `i` (LF, CR LF or a lone CR): its length, 0 when none.
std::size_t line_break_at(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    if (s[i] == '\n') return 1;
    if (s[i] == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    return 0;
}

bool is_separator_line(std::string_view line) {
    const auto t = text::to_u32(text::trim_ws(line));
    if (t.size() < 3) return false;
    for (char32_t c : t)
        if (c != U'-' && c != U'=' && c != U'_' && c != U'\u2013' && c != U'\u2014' && c != U'\u2500' && c != U'\u2550')
            return false;
    return true;
}

bool has_year_and_time(std::string_view line) {
    bool year = false, time = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) continue;
        std::size_t j = i;
        while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
        const auto run = line.substr(i, j - i);
        if (run.size() == 4 && (run.starts_with("19") || run.starts_with("20"))) year = true;
        i = j - 1;
    }
    for (std::size_t i = 0; i + 3 < line.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(line[i])) && (line[i + 1] == '.' || line[i + 1] == ':') &&
            std::isdigit(static_cast<unsigned char>(line[i + 2])) && std::isdigit(static_cast<unsigned char>(line[i + 3])))
            time = true;
    }
    return year && time;
}

bool is_attribution_line(std::string_view first_line) {
    const auto line = text::trim_ws_end(first_line);
    if (text::char_count(line) >= 221) return false;
    if (!(line.ends_with(":") || line.ends_with("\xEF\xBC\x9A"))) return false;
    if (auto lt = line.find('<'); lt != std::string_view::npos) {
        const auto gt = line.find('>', lt);
        const auto at = line.find('@', lt);
        if (at != std::string_view::npos && (gt == std::string_view::npos || at < gt)) return true;
    }
    return has_year_and_time(line);
}

bool is_header_line(std::string_view line) {
    line = text::trim_ws_end(line);
    if (line.empty()) return false;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const auto name = text::trim_ws_start(line.substr(0, colon));
    if (name.empty() || text::char_count(name) > 24) return false;
    for (char32_t c : text::to_u32(name)) {
        const bool letter = (c < 128) ? std::isalpha(static_cast<int>(c)) != 0 : text::to_lower(text::from_u32(std::u32string(1, c))) != text::to_upper(text::from_u32(std::u32string(1, c)));
        if (!letter && c != U' ' && c != U'-') return false;
    }
    const auto rest = line.substr(colon + 1);
    return rest.starts_with(" ") && !is_blank(rest);
}

bool starts_with_headers(std::string_view block) {
    int count = 0;
    std::size_t pos = 0;
    while (pos <= block.size() && count < 3) {
        auto lf = block.find('\n', pos);
        auto line = block.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        if (line.ends_with("\r")) line.remove_suffix(1);
        if (!is_header_line(line)) break;
        ++count;
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return count >= 3;
}

bool is_quote_block(std::string_view block) {
    auto lf = block.find('\n');
    std::string_view first = block.substr(0, lf);
    if (first.ends_with("\r")) first.remove_suffix(1);
    if (is_separator_line(first)) return true;
    if (is_attribution_line(first)) return true;
    if (starts_with_headers(block)) return true;
    if (block.starts_with(">") || (block.starts_with("--") && block.size() > 1)) return true;
    const auto low = text::to_lower(block);
    if (low.starts_with("on ") && contains_text(low, " wrote")) return true;
    const auto low_first = text::to_lower(first);
    if (contains_text(low_first, " skrev ") && low_first.ends_with(":")) return true;
    static constexpr std::array<std::string_view, 12> heads{
        "from:", "sent:", "to:", "subject:", "fr\xC3\xA5n:", "skickat:", "till:", "\xC3\xA4mne:",
        "forwarded message", "begin forwarded message", "vidarebefordrat meddelande", "ursprungligt meddelande"};
    for (auto h : heads)
        if (low.starts_with(h)) return true;
    return contains_text(low, "show trimmed content") || contains_text(low, "quoted text");
}

}  // namespace




bool is_blank(std::string_view s) { return text::trim_ws(s).empty(); }

bool contains_text(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::optional<QuotedReplySplit> find_quoted_reply(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto first = line_break_at(s, i);
        if (first == 0) {
            ++i;
            continue;
        }
        std::size_t j = i + first;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
        const auto second = line_break_at(s, j);
        if (second == 0) {
            i += first;
            continue;
        }
        const std::size_t after = j + second;
        const auto block = text::trim_ws_start(s.substr(after));
        if (!block.empty() && is_quote_block(block)) return QuotedReplySplit{i, after};
        i = after;
    }
    return std::nullopt;
}

CommandPrefix parse_command_prefix(std::string_view t) {
    if (t.empty()) return {"", false};
    std::size_t len = 0;
    if (t.size() >= 9 && text::iequals_ascii(t.substr(0, 9), "/tarnwick") && is_command_boundary(t.substr(9)))
        len = 9;
    else if (t.size() >= 2 && text::iequals_ascii(t.substr(0, 2), "/t") && is_command_boundary(t.substr(2)))
        len = 2;
    else
        return {std::string(t), false};
    auto rest = t.substr(len);
    if (!rest.empty() && is_mark(rest.front())) rest.remove_prefix(1);
    return {std::string(text::trim_ws(rest)), true};
}

std::optional<InlineCommand> split_inline_command(std::string_view s, bool stop_at_quote) {
    std::string_view region = s;
    if (stop_at_quote)
        if (auto q = find_quoted_reply(s)) region = s.substr(0, q->draft_end);
    const auto low = text::to_lower_ascii(region);
    std::optional<InlineCommand> found;
    for (std::size_t at = low.find("/t"); at != std::string::npos; at = low.find("/t", at + 1)) {
        if (at > 0) {
            // The character before must be white space.
            std::size_t back = at - 1;
            while (back > 0 && (static_cast<unsigned char>(region[back]) & 0xC0) == 0x80) --back;
            std::size_t p = back;
            if (!text::is_white_space(text::next_code_point(region, p))) continue;
        }
        const auto lf = region.find('\n', at);
        const auto line = text::trim_ws_end(region.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at));
        auto parsed = parse_command_prefix(line);
        if (parsed.found && !parsed.instruction.empty())
            found = InlineCommand{at, at + line.size(), std::move(parsed.instruction)};
    }
    return found;
}

std::optional<std::string> split_instruction_in_draft(std::string_view draft) {
    auto c = split_inline_command(draft, false);
    if (!c) return std::nullopt;
    if (text::trim_ws(draft.substr(0, c->start)).empty() && text::trim_ws(draft.substr(c->end)).empty())
        return std::nullopt;
    return std::move(c->instruction);
}

std::string collapse_whitespace(std::string_view s) {
    std::string out;
    bool space = false;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        const char32_t c = text::next_code_point(s, pos);
        if (text::is_white_space(c)) {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.append(s.substr(start, pos - start));
    }
    return out;
}


}  // namespace tarnwick::gui::inline_rewrite
