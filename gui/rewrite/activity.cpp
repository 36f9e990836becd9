#include "gui/rewrite/activity.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/unicode.h"
#include "core/text/char_props.h"
#include "core/text/programs.h"
#include "gui/client/tool_format.h"
#include "core/text/untrusted.h"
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

constexpr std::array<std::string_view, 125> kFeedChromeLabels = {
    "home", "dms", "activity", "files", "more", "more…", "admin", "actions", "threads", "huddles", "directories",
    "starred", "channels", "direct messages", "add workspaces", "add channels", "invite people", "new message",
    "upgrade plan", "manage my sidebar", "sidebar width", "control strip", "create new", "turn on focus mode",
    "composer", "composer actions", "formatting", "bold", "italic", "underline", "strikethrough", "ordered list",
    "bulleted list", "blockquote", "code block", "attach", "show formatting", "emoji", "mention someone",
    "more options", "send now", "schedule for later", "history navigation", "show workspace switcher",
    "back in history", "forward in history", "show history", "jump to date", "add canvas", "canvas", "folder",
    "messages", "search", "help", "workspaces", "agents & apps", "primary view actions", "secondary view actions",
    "more channel actions", "more conversation actions", "search in channel", "star conversation",
    "mute conversation", "give feedback", "select", "clear", "close", "view keyboard shortcuts",
    "to view keyboard shortcuts, press question mark", "skip to home timeline", "skip to trending",
    "who to follow", "trending now", "what's happening", "show more", "post", "reply", "repost", "like",
    "share post", "account menu", "home timeline", "notifications", "direct messages", "bookmarks",
    "creator studio", "articles", "profile", "more menu items", "footer", "terms", "privacy", "cookies",
    "accessibility", "ads info", "verified account", "search query", "loading timeline", "hoppa över navigeringen",
    "skapa", "youtubes videospelare", "sökreglage", "volym", "inställningar", "airplay", "visa mer", "visa alla",
    "sök med rösten", "aviseringar", "kontomeny", "youtube hem", "guide", "hem", "shorts", "prenumerationer",
    "prenumerera", "fler åtgärder", "åtgärdsmeny", "inte intresserad", "skip navigation", "subscribe", "settings",
    "autoplay", "full screen", "theater mode"};

constexpr std::array<std::string_view, 13> kCounterEndings = {
    "replies. reply", "reply. reply", "reposts. repost", "repost. repost", "likes. like",  "like. like",
    "bookmarks. bookmark", "views. view post analytics", "svar", "visningar", "prenumeranter", "uppspelningar",
    "kommentarer"};

bool has_letter(std::string_view line) {
    for (std::size_t pos = 0; pos < line.size();) {
        const char32_t c = next_code_point(line, pos);
        if ((c < 0x80 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) || (c >= 0xAA && is_alphabetic(c))) return true;
    }
    return false;
}

bool is_engagement_counter(const std::string& lower) {
    const auto first = lower.find_first_not_of(" \t");
    if (first == std::string::npos || lower[first] < '0' || lower[first] > '9') return false;
    for (auto end : kCounterEndings)
        if (std::string_view(lower).ends_with(end)) return true;
    return false;
}

}  // namespace

std::string strip_feed_chrome(std::string_view text);

namespace {

// A row as the chat's tools show it too, its excerpt without page chrome.
std::string render_row(const nlohmann::json& row, std::size_t number, std::size_t cap) {
    return client::activity_row_text(row, number, cap, [](std::string_view t) { return strip_feed_chrome(t); });
}

}  // namespace

std::string strip_feed_chrome(std::string_view text) {
    std::string out;
    std::string last;
    bool any = false;
    for (std::size_t pos = 0; pos <= text.size();) {
        const auto lf = text.find('\n', pos);
        std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_ws(line);
        const std::string lower = to_lower(line);
        const bool keep = !line.empty() && has_letter(line) &&
                          std::find(kFeedChromeLabels.begin(), kFeedChromeLabels.end(), lower) == kFeedChromeLabels.end() &&
                          !is_engagement_counter(lower) && !(any && line == last);
        if (keep) {
            if (any) out += "\n";
            out.append(line);
            last = std::string(line);
            any = true;
        }
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return out;
}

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
    std::string rows_text;
    for (auto it = selected.rbegin(); it != selected.rend(); ++it) rows_text += render_row(*it->first, number++, it->second);
    // The rows hold captured titles and excerpts: data in a marked section.
    text += untrusted::untrusted_section("recent activity", trim_ws_end(rows_text));
    text += "\n";
    return text;
}

}  // namespace tarnwick::gui::rewrite
