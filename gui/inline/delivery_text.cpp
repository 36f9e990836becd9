#include "gui/inline/delivery_text.h"

#include <vector>

#include "base/unicode.h"
#include "gui/inline/surface.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
}

bool blank(std::string_view s) { return text::trim_ws(s).empty(); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// After the marker: one space or tab, then a rest that is not blank.
std::optional<std::string_view> item_text(std::string_view after_marker) {
    if (after_marker.empty() || (after_marker[0] != ' ' && after_marker[0] != '\t')) return std::nullopt;
    const auto rest = after_marker.substr(1);
    if (blank(rest)) return std::nullopt;
    return rest;
}

}  // namespace

ListItem parse_list_item(std::string_view line) {
    const std::string_view s = text::trim_ws_start(line);
    if (s.empty()) return {};
    std::size_t digits = 0;
    while (digits < s.size() && is_ascii_digit(s[digits])) ++digits;
    if (digits >= 1 && digits <= 9 && digits < s.size() && (s[digits] == '.' || s[digits] == ')')) {
        if (auto t = item_text(s.substr(digits + 1))) return {ListItem::Kind::ordered, *t};
        return {};
    }
    if (digits > 0) return {};
    for (std::string_view marker : {"-", "*", "+", "\u2022"})
        if (s.starts_with(marker)) {
            if (auto t = item_text(s.substr(marker.size()))) return {ListItem::Kind::unordered, *t};
            return {};
        }
    return {};
}

std::string inline_markup_html(std::string_view line) {
    std::string escaped;
    for (char c : line) {
        switch (c) {
            case '"': escaped += "&quot;"; break;
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            default: escaped += c;
        }
    }
    const std::string_view e(escaped);
    std::string linked;
    for (std::size_t i = 0; i < e.size();) {
        if (e[i] == '[') {
            const auto close = e.find(']', i + 1);
            if (close != std::string_view::npos && close + 1 < e.size() && e[close + 1] == '(') {
                const auto paren = e.find(')', close + 2);
                if (paren != std::string_view::npos) {
                    const auto address = text::trim_ws(e.substr(close + 2, paren - close - 2));
                    if (address.size() >= 7 &&
                        (address.starts_with("http://") || address.starts_with("https://") ||
                         address.starts_with("mailto:"))) {
                        linked += "<a href=\"";
                        linked += address;
                        linked += "\">";
                        linked += e.substr(i + 1, close - i - 1);
                        linked += "</a>";
                        i = paren + 1;
                        continue;
                    }
                }
            }
        }
        linked += e[i++];
    }
    const std::string_view l(linked);
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const auto open = l.find("**", pos);
        const auto close = open == std::string_view::npos ? open : l.find("**", open + 2);
        if (close == std::string_view::npos) {
            out += l.substr(pos);
            return out;
        }
        if (close == open + 2) {
            out += l.substr(pos, open + 2 - pos);
            pos = open + 2;
            continue;
        }
        out += l.substr(pos, open - pos);
        out += "<strong>";
        out += l.substr(open + 2, close - open - 2);
        out += "</strong>";
        pos = close + 2;
    }
}

std::optional<std::string> list_text_to_html(const rewrite::RewriteTarget& t, std::string_view text) {
    const bool webmail = surface::is_webmail_compose_body(t.app, t.role, t.aria_label, t.url, t.window_title);
    const bool notion_at_caret =
        !webmail && t.kind == rewrite::TargetKind::insert && surface::is_notion_body(t.app, t.role, t.url, t.window_title);
    if (!webmail && !notion_at_caret) return std::nullopt;
    const auto lines = lines_of(text);
    bool any_item = false;
    for (auto line : lines) any_item = any_item || parse_list_item(line).kind != ListItem::Kind::plain;
    if (!any_item) return std::nullopt;

    std::string html;
    auto open = ListItem::Kind::plain;
    const auto close_list = [&] {
        if (open == ListItem::Kind::unordered) html += "</ul>";
        if (open == ListItem::Kind::ordered) html += "</ol>";
        open = ListItem::Kind::plain;
    };
    for (auto line : lines) {
        const auto item = parse_list_item(line);
        if (item.kind == ListItem::Kind::plain) {
            close_list();
            html += blank(line) ? std::string("<div><br></div>") : "<div>" + inline_markup_html(line) + "</div>";
            continue;
        }
        if (item.kind != open) {
            close_list();
            html += item.kind == ListItem::Kind::unordered ? "<ul>" : "<ol>";
            open = item.kind;
        }
        html += "<li>" + inline_markup_html(item.text) + "</li>";
    }
    close_list();
    if (webmail) return "<div style=\"font-size:small\">" + html + "</div>";
    return html;
}

std::string linkedin_paragraph_breaks(std::string_view text) {
    const auto lines = lines_of(text);
    const auto long_line = [](std::string_view l) { return text::to_u32(text::trim_ws(l)).size() >= 80; };
    std::string out(lines[0]);
    std::string_view kept = lines[0];
    std::size_t blanks = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (blank(lines[i])) {
            ++blanks;
            continue;
        }
        out += blanks > 0 || (long_line(kept) && long_line(lines[i])) ? "\n\n\n" : "\n";
        out += lines[i];
        kept = lines[i];
        blanks = 0;
    }
    return out;
}

}  // namespace tarnwick::gui::inline_rewrite
