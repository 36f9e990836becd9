#include "core/text/body_rows.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/regex.h"
#include "base/unicode.h"
#include "core/text/body.h"
#include "core/text/char_props.h"

namespace tarnwick::body {

namespace {

using row_templates::looks_like_time;
using row_templates::trim_invisible;

bool is_rendered_row(std::string_view line) {
    return line.find("]: ") != std::string_view::npos && line.find(" [") != std::string_view::npos;
}

bool has_clock(std::string_view w) {
    for (std::size_t i = 0; i + 2 < w.size(); ++i) {
        auto dig = [](char c) { return c >= '0' && c <= '9'; };
        if (dig(w[i]) && w[i + 1] == ':' && dig(w[i + 2])) return true;
    }
    return false;
}

struct Mark {
    bool header = false;
    std::string name;
    std::string time;
    std::size_t start = 0;
    std::size_t end = 0;
};

ExtractedRows slack_pass(std::vector<std::string> lines, std::string_view title,
                         const std::optional<std::string>& user_name) {
    ExtractedRows r;
    if (auto label = conversation_label(title, ChatSurface::Slack, user_name)) {
        r.lines.push_back(std::move(*label));
        r.changed = true;
    }
    std::optional<std::string> speaker;
    const Regex& header = slack_header_pattern();
    const Regex& cont = slack_continuation_pattern();
    for (auto& line : lines) {
        std::vector<Mark> marks;
        for (const auto& m : header.find_all(line)) {
            Mark k;
            k.header = true;
            k.name = normalize_line_key(m.group(line, *header.group_index("name")));
            k.time = std::string(m.group(line, *header.group_index("h"))) + ":" +
                     std::string(m.group(line, *header.group_index("m"))) + " " +
                     std::string(m.group(line, *header.group_index("ap")));
            k.start = m.start();
            k.end = m.end();
            marks.push_back(std::move(k));
        }
        const std::size_t headers = marks.size();
        for (const auto& m : cont.find_all(line)) {
            const std::size_t start = m.start();
            bool inside = false;
            for (std::size_t i = 0; i < headers; ++i)
                if (start >= marks[i].start && start < marks[i].end) inside = true;
            if (inside) continue;
            if (start > 0 && ((line[start - 1] >= '0' && line[start - 1] <= '9') || line[start - 1] == ':')) continue;
            const auto& tg = m.groups[*cont.group_index("time")];
            const std::string_view after = std::string_view(line).substr(tg.end);
            if (after.starts_with("AM") || after.starts_with("PM")) continue;
            Mark k;
            k.time = std::string(m.group(line, *cont.group_index("time")));
            k.start = start;
            k.end = m.groups[*cont.group_index("glue")].start;
            marks.push_back(std::move(k));
        }
        if (marks.empty()) {
            r.lines.push_back(std::move(line));
            continue;
        }
        std::stable_sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.start < b.start; });
        if (auto pre = text::trim_ws(std::string_view(line).substr(0, marks[0].start)); !pre.empty())
            r.lines.emplace_back(pre);
        for (std::size_t i = 0; i < marks.size(); ++i) {
            const std::size_t to = i + 1 < marks.size() ? marks[i + 1].start : line.size();
            const std::string_view body =
                marks[i].end < to ? text::trim_ws(std::string_view(line).substr(marks[i].end, to - marks[i].end))
                                  : std::string_view();
            if (marks[i].header) {
                speaker = marks[i].name;
                r.lines.push_back(body.empty() ? marks[i].name + " [" + marks[i].time + "]:"
                                               : marks[i].name + " [" + marks[i].time + "]: " + std::string(body));
            } else {
                r.lines.push_back(speaker.value_or("Unknown") + " [" + marks[i].time + "]: " + std::string(body));
            }
        }
        r.changed = true;
    }
    return r;
}

ExtractedRows discord_pass(std::vector<std::string> lines, std::string_view title,
                           const std::optional<std::string>& user_name) {
    ExtractedRows r;
    if (auto label = conversation_label(title, ChatSurface::Discord, user_name)) {
        r.lines.push_back(std::move(*label));
        r.changed = true;
    }
    const Regex& header = discord_header_pattern();
    const Regex& verbose = discord_verbose_date_pattern();
    for (auto& line : lines) {
        if (verbose.is_match(line)) {
            r.changed = true;
            continue;
        }
        if (auto m = header.search(line)) {
            const std::string name = normalize_line_key(m->group(line, *header.group_index("name")));
            const std::string_view rest = text::trim_ws(m->group(line, *header.group_index("rest")));
            std::string row = name + " [" + std::string(m->group(line, *header.group_index("date"))) + " " +
                              std::string(m->group(line, *header.group_index("time"))) + "]:";
            if (!rest.empty()) row += " " + std::string(rest);
            r.lines.push_back(std::move(row));
            r.changed = true;
            continue;
        }
        r.lines.push_back(std::move(line));
    }
    return r;
}

ExtractedRows messages_pass(std::vector<std::string> lines, std::string_view title,
                            const std::optional<std::string>& user_name) {
    ExtractedRows r;
    const Regex& label_re = imessage_header_pattern();
    const std::size_t g_name = *label_re.group_index("name");
    const std::size_t g_body = *label_re.group_index("body");
    const std::size_t g_time = *label_re.group_index("time");
    std::unordered_set<std::string> keys;
    for (const auto& line : lines)
        if (auto m = label_re.search(line)) keys.insert(text::to_lower(normalize_line_key(m->group(line, g_body))));
    if (auto label = conversation_label(title, ChatSurface::Messages, user_name)) {
        r.lines.push_back(std::move(*label));
        r.changed = true;
    }
    for (auto& line : lines) {
        if (auto m = label_re.search(line)) {
            const std::string_view name = m->group(line, g_name);
            const std::string sender = name == "Your iMessage" ? user_name.value_or("Me") : normalize_line_key(name);
            r.lines.push_back(sender + " [" + std::string(m->group(line, g_time)) + "]: " +
                              std::string(text::trim_ws(m->group(line, g_body))));
            r.changed = true;
            continue;
        }
        if (!keys.empty() && keys.contains(text::to_lower(normalize_line_key(line)))) {
            r.changed = true;
            continue;
        }
        r.lines.push_back(std::move(line));
    }
    return r;
}

}  // namespace

ChatSurface chat_surface_of(std::string_view app, const std::optional<std::string>& domain) {
    const std::string a = text::to_lower_ascii(app);
    const std::string d = domain ? text::to_lower_ascii(*domain) : std::string();
    if (a == "slack") return ChatSurface::Slack;
    if (d == "app.slack.com" || d.ends_with(".slack.com")) return ChatSurface::Slack;
    if (a == "discord") return ChatSurface::Discord;
    if (d == "discord.com" || d.ends_with(".discord.com")) return ChatSurface::Discord;
    if (a == "messages") return ChatSurface::Messages;
    if (a.find("whatsapp") != std::string::npos) return ChatSurface::WhatsApp;
    if (d == "web.whatsapp.com") return ChatSurface::WhatsApp;
    return ChatSurface::Other;
}

std::optional<std::string> conversation_label(std::string_view title, ChatSurface surface,
                                              const std::optional<std::string>& user_name) {
    std::string t = normalize_line_key(title);
    if (t.starts_with("(")) {
        const std::size_t close = t.find(')');
        if (close != std::string::npos && close > 1 &&
            std::all_of(t.begin() + 1, t.begin() + static_cast<std::ptrdiff_t>(close),
                        [](char c) { return c >= '0' && c <= '9'; }))
            t = std::string(text::trim_ws_start(std::string_view(t).substr(close + 1)));
    }
    for (std::string_view suffix : {" - Slack", " \u2013 Slack", " - Discord", " \u2013 Discord"})
        if (t.ends_with(suffix)) t.erase(t.size() - suffix.size());
    t = std::string(text::trim_ws(t));
    if (t.empty()) return std::nullopt;
    std::string label;
    if (const std::size_t dm = t.find("(DM)"); dm != std::string::npos) {
        std::string_view name = text::trim_ws(std::string_view(t).substr(0, dm));
        while (name.ends_with('-')) name.remove_suffix(1);
        name = text::trim_ws(name);
        label = name.empty() ? "Conversation: " + t : "DM with " + std::string(name);
    } else {
        label = (surface == ChatSurface::Messages ? "DM with " : "Conversation: ") + t;
    }
    if (user_name) {
        const std::string_view n = text::trim_ws(*user_name);
        if (!n.empty()) label += " \u2014 user is " + std::string(n);
    }
    return label;
}

bool is_standalone_header(std::string_view line) {
    const std::string_view t = trim_invisible(line);
    if (t.empty() || !looks_like_time(t)) return false;
    if (t.find('[') != std::string_view::npos || t.find(']') != std::string_view::npos) return false;
    const auto words = text::split_ws(t);
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!has_clock(words[i])) continue;
        if (i > 3) return false;
        if (words.size() - i - 1 > 1) return false;
        if (i + 1 < words.size() && text::char_count(words[i + 1]) >= 4) return false;
        return true;
    }
    return false;
}

namespace {

// Lines split again at line breaks, as the passes after the surface pass
// see them: a carriage return before a break dropped, no empty last line.
std::vector<std::string> resplit(const std::vector<std::string>& lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += '\n';
        joined += lines[i];
    }
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < joined.size()) {
        auto end = joined.find('\n', start);
        if (end == std::string::npos) end = joined.size();
        std::string line = joined.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

// The normalised names a row shows, to drop a following line that only
// repeats its sender.
std::vector<std::string> row_name_keys(const std::vector<std::string>& cells) {
    namespace rt = row_templates;
    std::vector<std::string> keys;
    for (const auto& cell : cells) {
        const auto c = rt::trim_invisible(cell);
        if (rt::looks_like_person_name(c)) keys.push_back(rt::normalize_label(c));
        std::size_t start = 0;
        for (;;) {
            const auto at = c.find(", ", start);
            const auto piece = rt::trim_invisible(c.substr(start, at == std::string_view::npos ? at : at - start));
            if (rt::looks_like_person_name(piece)) keys.push_back(rt::normalize_label(piece));
            const auto words = text::split_ws(piece);
            for (std::size_t k = 1; k <= 3 && k < words.size(); ++k) {
                const auto from = static_cast<std::size_t>(words[k].data() - piece.data());
                const auto rest = piece.substr(from);
                if (rt::looks_like_person_name(rest)) keys.push_back(rt::normalize_label(rest));
            }
            if (at == std::string_view::npos) break;
            start = at + 2;
        }
    }
    return keys;
}

ExtractedRows template_pass(std::vector<std::string> lines, const std::vector<row_templates::RowTemplate>& templates,
                            const std::optional<std::string>& user_name) {
    namespace rt = row_templates;
    std::set<std::string> known_tails;
    for (const auto& t : templates)
        for (const auto* slots : {&t.prefix, &t.suffix})
            for (const auto& slot : *slots)
                if (slot.kind == rt::Slot::Kind::Literal && !text::has_white_space(slot.text) &&
                    text::char_count(slot.text) <= 14)
                    known_tails.insert(slot.text);
    ExtractedRows out;
    std::optional<std::string> last_body;
    std::vector<std::string> name_keys;
    for (auto& line : resplit(lines)) {
        if (is_rendered_row(line)) {
            out.lines.push_back(std::move(line));
            continue;
        }
        const std::string key = rt::normalize_label(line);
        if (last_body && !last_body->empty() && rt::normalize_label(*last_body) == key) {
            last_body.reset();
            continue;
        }
        if (!key.empty() && std::find(name_keys.begin(), name_keys.end(), key) != name_keys.end()) {
            name_keys.clear();
            continue;
        }
        const auto cells = rt::split_row_label(text::trim_ws(line));
        std::optional<rt::RowMatch> match;
        if (cells.size() >= 3 && cells.size() <= 14)
            for (const auto& t : templates)
                if ((match = rt::match_row(t, cells, user_name, known_tails))) break;
        if (!match) {
            out.lines.push_back(std::move(line));
            last_body.reset();
            name_keys.clear();
            continue;
        }
        const std::string speaker = match->sender.value_or("?");
        out.lines.push_back(match->time ? speaker + " [" + *match->time + "]: " + match->body
                                        : speaker + ": " + match->body);
        last_body = match->body;
        name_keys = row_name_keys(cells);
        out.changed = true;
    }
    return out;
}

}  // namespace

ExtractedRows extract_message_rows(std::vector<std::string> lines, ChatSurface surface, std::string_view title,
                                   const std::optional<std::string>& user_name,
                                   const std::vector<row_templates::RowTemplate>* templates) {
    ExtractedRows first;
    switch (surface) {
        case ChatSurface::Slack: first = slack_pass(std::move(lines), title, user_name); break;
        case ChatSurface::Discord: first = discord_pass(std::move(lines), title, user_name); break;
        case ChatSurface::Messages: first = messages_pass(std::move(lines), title, user_name); break;
        default: first.lines = std::move(lines); break;
    }
    if (templates && !templates->empty()) {
        auto matched = template_pass(std::move(first.lines), *templates, user_name);
        first.lines = resplit(matched.lines);
        first.changed = first.changed || matched.changed;
    }
    ExtractedRows out;
    out.changed = first.changed;
    std::optional<std::string> pending;
    for (auto& line : first.lines) {
        const std::string_view trimmed = text::trim_ws(line);
        if (is_standalone_header(trimmed)) {
            if (pending) out.changed = true;
            pending = std::string(trim_invisible(trimmed));
            continue;
        }
        if (!pending) {
            out.lines.push_back(std::move(line));
            continue;
        }
        if (trimmed.empty() || is_rendered_row(trimmed)) {
            out.lines.push_back(std::move(*pending));
            out.lines.push_back(std::move(line));
            pending.reset();
            continue;
        }
        out.lines.push_back("[" + *pending + "] " + std::string(trimmed));
        pending.reset();
        out.changed = true;
    }
    if (pending) out.lines.push_back(std::move(*pending));
    return out;
}

}  // namespace tarnwick::body
