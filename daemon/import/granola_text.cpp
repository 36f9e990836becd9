// The meeting notes' text layer: front matter, emphasis, headings, sections.
#include <string>

#include "base/unicode.h"
#include "daemon/import/granola.h"

namespace tarnwick::granola {

namespace {

// Lines of a text with the byte offset of each start.
struct Line {
    std::string_view text;  // without the line feed
    std::size_t start = 0;
    std::size_t next = 0;  // start of the next line (or the text's end)
};

template <class F>
void granola_text_for_each_line(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!f(Line{text.substr(pos, end - pos), pos, next})) return;
        pos = next;
    }
}

std::string_view strip_trailing_cr(std::string_view s) {
    while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

}  // namespace

std::string clean_scalar(std::string_view s) {
    s = text::trim_ws(s);
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = text::trim_ws(s.substr(1, s.size() - 2));
    if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front())
        s = text::trim_ws(s.substr(1, s.size() - 2));
    return std::string(s);
}

FrontMatter split_front_matter(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    FrontMatter none{{}, text};
    const auto first_nl = text.find('\n');
    const std::string_view first = text.substr(0, first_nl);
    if (text::trim_ws(first) != "---" || first_nl == std::string_view::npos) return none;
    FrontMatter fm;
    std::optional<std::string> list_key;
    std::vector<std::string> items;
    auto close_list = [&] {
        if (list_key && !items.empty()) {
            std::string joined;
            for (size_t i = 0; i < items.size(); ++i) joined += (i ? ", " : "") + items[i];
            fm.pairs.emplace_back(*list_key, joined);
        }
        list_key.reset();
        items.clear();
    };
    bool closed = false;
    granola_text_for_each_line(text.substr(first_nl + 1), [&](const Line& l) {
        const std::string_view line = text::trim_ws(strip_trailing_cr(l.text));
        if (line.empty()) return true;
        if (line == "---" || line == "...") {
            close_list();
            fm.rest = text.substr(first_nl + 1 + l.next);
            closed = true;
            return false;
        }
        if (line.front() == '-' && list_key) {
            std::string item = clean_scalar(line.substr(1));
            if (!item.empty()) items.push_back(std::move(item));
            return true;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        close_list();
        std::string_view key = text::trim_ws(line.substr(0, colon));
        while (!key.empty() && (key.front() == '\'' || key.front() == '"')) key.remove_prefix(1);
        while (!key.empty() && (key.back() == '\'' || key.back() == '"')) key.remove_suffix(1);
        if (key.empty()) return true;
        std::string value = clean_scalar(line.substr(colon + 1));
        std::string k = text::to_lower_ascii(key);
        if (!value.empty())
            fm.pairs.emplace_back(std::move(k), std::move(value));
        else
            list_key = std::move(k);
        return true;
    });
    if (!closed) return none;
    return fm;
}

std::optional<std::string> front_matter_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                              std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        for (const auto& [k, v] : pairs)
            if (k == key) {
                const auto t = text::trim_ws(v);
                if (!t.empty()) return std::string(t);
            }
    return std::nullopt;
}

std::string strip_markup(std::string_view s) {
    std::string out = replace_all(std::string(s), "**", "");
    out = replace_all(std::move(out), "__", "");
    std::string r;
    r.reserve(out.size());
    for (char c : out)
        if (c != '`' && c != '#') r += c;
    return std::string(text::trim_ws(r));
}


std::optional<NoteHeading> parse_heading(std::string_view line) {
    line = text::trim_ws(line);
    if (line.empty() || line.front() != '#') return std::nullopt;
    std::size_t n = 0;
    while (n < line.size() && line[n] == '#') ++n;
    const auto rest = text::trim_ws(line.substr(n));
    if (n > 6 || rest.empty()) return std::nullopt;
    return NoteHeading{static_cast<int>(n), strip_markup(rest)};
}

std::optional<NoteSection> find_section(std::string_view text, const std::function<bool(std::string_view)>& test) {
    std::optional<NoteSection> section;
    int level = 0;
    bool ended = false;
    granola_text_for_each_line(text, [&](const Line& l) {
        if (!section) {
            if (auto h = parse_heading(l.text); h && test(text::to_lower_ascii(h->text))) {
                section = NoteSection{l.start, l.next, text.size()};
                level = h->level;
                return true;
            }
            std::string label = text::to_lower_ascii(strip_markup(l.text));
            std::string_view lv = text::trim_ws(label);
            while (!lv.empty() && lv.back() == ':') lv.remove_suffix(1);
            lv = text::trim_ws(lv);
            if (!lv.empty() && lv.find(':') == std::string_view::npos && l.text.size() < 60 && test(lv)) {
                section = NoteSection{l.start, l.next, text.size()};
                level = 2;
            }
            return true;
        }
        if (auto h = parse_heading(l.text); h && h->level <= level) {
            section->body_end = l.start;
            ended = true;
            return false;
        }
        return true;
    });
    (void)ended;
    return section;
}

}  // namespace tarnwick::granola
