#include "daemon/capture/walk.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/unicode.h"
#include "core/privacy/redact.h"
#include "daemon/a11y/a11y.h"

namespace tarnwick::capture {

namespace pf = tarnwick::platform;

namespace {

bool masking(const WalkState& st) { return st.redactor && st.redactor->enabled(); }

// At most kWalkMaxLineChars of `t`, masked before the cut when the walk
// masks.
std::string cut_line(const WalkState& st, std::string_view t) {
    if (text::char_count(t) <= kWalkMaxLineChars) return std::string(t);
    if (masking(st)) return redact::redact_head(*st.redactor, t, kWalkMaxLineChars);
    return std::string(text::truncate_chars(t, kWalkMaxLineChars));
}

std::string cached_string(pf::Element& e, pf::ElementProperty id) {
    auto v = pf::as_string(e.cached(id));
    return v ? *v : std::string();
}

std::string visible_text(pf::Element& e, const WalkState& st) {
    auto tp = e.text_interface();
    if (!tp || !*tp) return {};
    auto ranges = (*tp)->visible_ranges();
    if (!ranges) return {};
    // Read past the cut by the masking's margin, so that what the cut keeps
    // is masked as it would be with the rest of it there.
    const std::size_t wanted = kWalkMaxLineChars + (masking(st) ? redact::kCutMarginChars : 0);
    std::string out;
    std::size_t chars = 0;
    for (auto& r : *ranges) {
        if (chars >= wanted) break;
        if (!r) continue;
        auto t = r->text(static_cast<std::int32_t>(wanted - chars));
        if (!t) continue;
        chars += text::char_count(*t);
        out += *t;
    }
    for (char& c : out) {
        if (c == '\r' || c == '\v') c = '\n';
        else if (c == '\a') c = ' ';
    }
    return std::string(text::trim_ws(cut_line(st, text::trim_ws(out))));
}

void read_grid(pf::Element& grid, WalkState& st) {
    const auto cells = read_spreadsheet_cells(grid, &st.visited).cells;
    for (const auto& line : format_spreadsheet_rows(cells)) {
        st.push_line(line);
        if (st.full()) break;
    }
}

}  // namespace

SpreadsheetRead read_spreadsheet_cells(pf::Element& grid, std::uint64_t* visited) {
    SpreadsheetRead out;
    auto kids = grid.cached_children();
    if (!kids) return out;
    if (visited) *visited += kids->size();
    for (auto& c : *kids) {
        if (!c || pf::as_int(c->cached(pf::ElementProperty::role)).value_or(0) != static_cast<std::int32_t>(pf::Role::table_cell))
            continue;
        auto ref = parse_cell_reference(cached_string(*c, pf::ElementProperty::name));
        if (!ref) continue;
        if (auto v = cached_value(*c)) out.cells[ref->second][ref->first] = *v;
        if (pf::as_bool(c->cached(pf::ElementProperty::selection_item_is_selected)).value_or(false))
            out.selected.push_back(*ref);
    }
    return out;
}

std::string drop_object_marks(std::string_view s) {
    constexpr std::string_view kMark = "\xEF\xBF\xBC";  // U+FFFC
    if (s.find(kMark) == std::string_view::npos) return std::string(s);
    std::string out;
    bool first = true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = s.find('\n', start);
        const std::string_view line = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string kept;
        for (std::size_t at = 0;;) {
            const std::size_t m = line.find(kMark, at);
            kept.append(line.substr(at, m == std::string_view::npos ? std::string_view::npos : m - at));
            if (m == std::string_view::npos) break;
            at = m + kMark.size();
        }
        // A line that held nothing but marks goes with them.
        if (kept.size() == line.size() || !text::trim_ws(kept).empty()) {
            if (!first) out += '\n';
            out += kept;
            first = false;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

void WalkState::push_line(std::string_view candidate) {
    // Chromium's text stands each embedded child as U+FFFC; the children
    // are walked themselves, so the marks say nothing.
    const std::string clean = drop_object_marks(candidate);
    std::string_view t = text::trim_ws(clean);
    if (t.empty() || is_ui_chrome_label(t)) return;
    if (!lines.empty() && lines.back() == t) return;
    lines.emplace_back(t);
    bytes += t.size();
}

bool is_ui_chrome_label(std::string_view s) { return a11y::is_chrome_label(s); }

bool looks_like_url(std::string_view s) {
    s = text::trim_ws_start(s);
    if (s.size() < 7) return false;
    std::string head = text::to_lower_ascii(s.substr(0, 8));
    // A page opened from a file has its address too: the browser names its
    // document by it (and it is no line of the page's text).
    return head.starts_with("https://") || head.starts_with("http://") || head.starts_with("file:///");
}

pf::CacheRequest walk_cache_request() {
    pf::CacheRequest r;
    r.properties = {pf::ElementProperty::name, pf::ElementProperty::role, pf::ElementProperty::is_password, pf::ElementProperty::value};
    r.capabilities = {pf::Capability::value};
    r.scope = pf::TreeScope::subtree;
    r.filter = pf::Condition::true_condition();
    return r;
}

std::optional<std::string> cached_value(pf::Element& e) {
    auto has = e.cached_has_capability(pf::Capability::value);
    if (!has || !*has) return std::nullopt;
    auto v = pf::as_string(e.cached(pf::ElementProperty::value));
    if (!v || text::trim_ws(*v).empty()) return std::nullopt;
    return *v;
}

void walk_cached(pf::Element& e, WalkState& st) {
    const auto role = static_cast<pf::Role>(pf::as_int(e.cached(pf::ElementProperty::role)).value_or(0));
    // A spreadsheet's sheet is read as a table of its cells (see
    // read_spreadsheet_cells); the document's other elements as any others.
    if (role == pf::Role::document_spreadsheet) {
        if (auto kids = e.cached_children()) {
            for (auto& c : *kids) {
                if (st.full()) return;
                if (!c) continue;
                ++st.visited;
                if (pf::as_int(c->cached(pf::ElementProperty::role)).value_or(0) == static_cast<std::int32_t>(pf::Role::table))
                    read_grid(*c, st);
                else
                    walk_cached(*c, st);
            }
        }
        return;
    }
    std::string name = cached_string(e, pf::ElementProperty::name);
    st.push_line(name);
    bool password = pf::as_bool(e.cached(pf::ElementProperty::is_password)).value_or(false);
    if (!password) {
        if (auto v = cached_value(e)) {
            std::string_view t = text::trim_ws(*v);
            if (t != text::trim_ws(name) && !looks_like_url(t)) st.push_line(cut_line(st, t));
        } else if (pf::is_text_field_role(role) || pf::is_document_role(role)) {
            std::string vis = visible_text(e, st);
            if (!vis.empty()) {
                st.push_line(vis);
                return;
            }
        }
    }
    auto kids = e.cached_children();
    if (!kids) return;
    // A paragraph's text holds the text of its links in their places: the
    // links are read with it, not again each on a line of its own.
    const bool whole_text = pf::is_static_text_role(role) && !text::trim_ws(name).empty();
    for (auto& c : *kids) {
        if (st.full()) return;
        if (!c) continue;
        ++st.visited;
        // The window's bars (menus, scrolling, status, title) frame its
        // content and are never content.
        const auto crole = static_cast<pf::Role>(pf::as_int(c->cached(pf::ElementProperty::role)).value_or(0));
        if (pf::is_bar_role(crole)) continue;
        if (whole_text && (crole == pf::Role::link || pf::is_static_text_role(crole))) {
            // The child's lines as the walk would take them; dropped when
            // the paragraph's text holds each of them already.
            WalkState sub;
            sub.redactor = st.redactor;
            sub.visited = st.visited;
            walk_cached(*c, sub);
            const bool held = std::all_of(sub.lines.begin(), sub.lines.end(),
                                          [&](const std::string& l) { return name.find(l) != std::string::npos; });
            st.visited = sub.visited;
            if (held) continue;
            for (const auto& l : sub.lines) {
                if (st.full()) return;
                st.push_line(l);
            }
            continue;
        }
        walk_cached(*c, st);
    }
}

Result<std::vector<std::string>> walk_names_only(pf::Automation& client, pf::Element& window) {
    auto found = client.find_all(window, pf::TreeScope::subtree, pf::Condition::true_condition());
    if (!found) return std::unexpected(std::move(found).error());
    std::vector<std::string> out;
    for (auto& e : *found) {
        if (!e) continue;
        auto n = pf::as_string(e->current(pf::ElementProperty::name));
        if (!n || n->empty() || is_ui_chrome_label(*n)) continue;
        if (!out.empty() && out.back() == *n) continue;
        out.push_back(std::move(*n));
    }
    return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_reference(std::string_view ref) {
    std::size_t i = 0;
    std::uint32_t col = 0;
    while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
        col = col * 26 + static_cast<std::uint32_t>(ref[i] - 'A' + 1);
        ++i;
    }
    if (i == 0 || i > 3 || i == ref.size() || ref[i] == '0') return std::nullopt;
    std::uint64_t row = 0;
    for (std::size_t j = i; j < ref.size(); ++j) {
        if (ref[j] < '0' || ref[j] > '9') return std::nullopt;
        row = row * 10 + static_cast<std::uint64_t>(ref[j] - '0');
        if (row > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return std::make_pair(col, static_cast<std::uint32_t>(row));
}

std::vector<std::string> format_spreadsheet_rows(const SpreadsheetCells& cells, const std::optional<ActiveCell>& active) {
    std::optional<std::uint32_t> lowest;
    for (const auto& [row, cols] : cells)
        for (const auto& [col, _] : cols) lowest = lowest ? std::min(*lowest, col) : col;
    if (active) lowest = lowest ? std::min(*lowest, active->column) : active->column;
    std::vector<std::uint32_t> rows;
    for (const auto& [row, _] : cells) rows.push_back(row);
    if (active && !cells.contains(active->row)) {
        rows.push_back(active->row);
        std::sort(rows.begin(), rows.end());
    }
    std::vector<std::string> out;
    for (auto row : rows) {
        auto it = cells.find(row);
        std::uint32_t highest = 0;
        if (it != cells.end() && !it->second.empty()) highest = it->second.rbegin()->first;
        if (active && active->row == row) highest = std::max(highest, active->column);
        std::string line;
        for (std::uint32_t col = *lowest; col <= highest; ++col) {
            if (col > *lowest) line += " | ";
            if (active && active->row == row && active->column == col) line += active->text;
            else if (it != cells.end())
                if (auto c = it->second.find(col); c != it->second.end()) line += c->second;
            if (col == std::numeric_limits<std::uint32_t>::max()) break;
        }
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace tarnwick::capture
