#include "gui/rewrite/activity.h"

#include <algorithm>
#include <vector>

#include "base/unicode.h"
#include "core/text/programs.h"
#include "gui/rewrite/text.h"

namespace tarnwick::gui::rewrite {

using namespace ::tarnwick::text;

namespace {

constexpr std::string_view kHeader =
    "## Recent activity — what the user was just doing in other apps/tabs\n"
    "Appended automatically from the user's last ~30 minutes, in chronological order: oldest first, and the LAST row "
    "is the most recent — the tab or app the user was on right before switching to the focused field. Two uses: (1) "
    "background to interpret the focused field, and (2) — importantly — the SOURCE the user is acting on in a "
    "cross-app handoff (they read something here, then switched to the focused compose field). If the focused "
    "field's instruction or draft refers to something not present in the Local context, the matching row below is "
    "very likely that source (most often the last one): treat it as primary, and call get_snapshots with the row's "
    "snapshot_id for the full page before writing (excerpts here are short previews). Ignore rows unrelated to what "
    "the user is doing; never let one bleed into the reply. Terminal scrollback is omitted as too noisy.\n"
    "\n";

std::string str(const nlohmann::json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_terminal_app(std::string_view app) { return text::is_terminal(app); }

std::string app_key(std::string_view app) {
    std::string_view a = trim_ws(app);
    while (a.ends_with(".app")) a.remove_suffix(4);
    std::string out;
    for (char c : to_lower_ascii(a))
        if (c != ' ') out += c;
    return out;
}

std::string url_key(std::string_view url) {
    std::string_view u = trim_ws(url);
    while (u.ends_with('/')) u.remove_suffix(1);
    return to_lower_ascii(u);
}

std::string title_key(std::string_view title) { return to_lower_ascii(trim_ws(title)); }

std::string render_row(const nlohmann::json& row, std::size_t number, std::size_t cap) {
    std::string app = str(row, "app");
    if (app.empty()) app = "Unknown app";
    std::string out = std::to_string(number) + ". " + app;
    if (auto it = row.find("duration_s"); it != row.end() && it->is_number())
        out += " [" + std::to_string(it->get<std::int64_t>()) + "s]";
    const std::string when = !str(row, "last_seen_at").empty() ? str(row, "last_seen_at") : str(row, "captured_at");
    if (!when.empty()) out += " " + when;
    out += "\n";
    if (auto w = str(row, "window_title"); !w.empty()) out += "Window: " + w + "\n";
    if (auto u = str(row, "url"); !u.empty()) out += "URL: " + u + "\n";
    if (auto f = str(row, "focused_name"); !f.empty()) out += "Focus: " + f + "\n";
    const std::string excerpt = str(row, "content_excerpt");
    if (cap > 0 && !trim_ws(excerpt).empty()) {
        const bool cut = count_utf8_chars(excerpt) > cap;
        out += "Excerpt: \"" + std::string(truncate_chars(excerpt, cap)) + "\"\n";
        if (cut) out += "(excerpt cut; get_snapshots " + str(row, "snapshot_id") + " has the full page)\n";
    }
    return out;
}

}  // namespace

std::optional<std::string> recent_activity_block(const nlohmann::json& rows, const client::FocusedField& field,
                                                 const ActivityBlockLimits& limits) {
    if (!rows.is_array() || rows.empty()) return std::nullopt;
    std::vector<const nlohmann::json*> ordered;
    for (const auto& r : rows)
        if (r.is_object()) ordered.push_back(&r);
    auto when = [](const nlohmann::json* r) {
        const std::string l = str(*r, "last_seen_at");
        return l.empty() && r->find("last_seen_at") == r->end() ? str(*r, "captured_at") : l;
    };
    auto event_id = [](const nlohmann::json* r) -> std::int64_t {
        auto it = r->find("event_id");
        return it != r->end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
    };
    std::stable_sort(ordered.begin(), ordered.end(), [&](const auto* a, const auto* b) {
        const auto wa = when(a), wb = when(b);
        return wa != wb ? wa > wb : event_id(a) > event_id(b);
    });
    std::vector<const nlohmann::json*> kept;
    for (const auto* r : ordered) {
        if (is_terminal_app(str(*r, "app"))) continue;
        if (app_key(str(*r, "app")) == app_key(field.app)) {
            const std::string rt = str(*r, "window_title"), ru = str(*r, "url");
            const bool titles = !trim_ws(rt).empty() && !trim_ws(field.window_title).empty() &&
                                title_key(rt) == title_key(field.window_title);
            const bool urls = !trim_ws(ru).empty() && !trim_ws(field.url).empty() && url_key(ru) == url_key(field.url);
            if (urls) {
                const bool both_titles = !trim_ws(rt).empty() && !trim_ws(field.window_title).empty();
                if (!(both_titles && !titles)) continue;
            } else if (titles) {
                continue;
            }
        }
        kept.push_back(r);
    }
    if (kept.size() > limits.max_rows) kept.resize(limits.max_rows);

    std::string text(kHeader);
    std::size_t running = count_utf8_chars(text);
    std::vector<std::pair<const nlohmann::json*, std::size_t>> selected;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto* r = kept[i];
        const std::size_t bare = count_utf8_chars(render_row(*r, 0, 0));
        if (running + bare >= limits.budget_chars) break;
        const std::size_t remaining = limits.budget_chars - (running + bare);
        std::size_t cap = 0;
        if (!trim_ws(str(*r, "content_excerpt")).empty() && remaining >= 49)
            cap = std::min(remaining - 48, i < limits.focus_rows ? limits.focus_excerpt_chars : limits.other_excerpt_chars);
        const std::size_t full = count_utf8_chars(render_row(*r, 0, cap));
        if (running + full > limits.budget_chars) break;
        running += full;
        selected.emplace_back(r, cap);
    }
    if (selected.empty()) return std::nullopt;
    std::size_t number = 1;
    for (auto it = selected.rbegin(); it != selected.rend(); ++it) text += render_row(*it->first, number++, it->second);
    return text;
}

}  // namespace tarnwick::gui::rewrite
