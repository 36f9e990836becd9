#include "gui/chat/ambient.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/unicode.h"
#include "core/text/untrusted.h"

namespace tarnwick::gui::chat {

using nlohmann::json;

namespace {

constexpr double kMinScore = 0.016666665666666667;
constexpr std::string_view kDot = " \xC2\xB7 ";  // " · "

std::string field_text(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string lf_to_space(std::string s) {
    for (char& c : s)
        if (c == '\n') c = ' ';
    return s;
}

// The last `n` characters of `s`.
std::string_view last_chars(std::string_view s, std::size_t n) {
    const std::size_t total = text::char_count(s);
    if (total <= n) return s;
    std::size_t skip = total - n, pos = 0;
    while (skip-- > 0) text::next_code_point(s, pos);
    return s.substr(pos);
}

// The lines hold captured titles and excerpts: inside the block's tag they
// sit in a marked data section, so that a page cannot close the block or
// speak as the user.
std::string block(std::string_view tag, std::string_view source, const std::vector<std::string>& lines) {
    if (lines.empty()) return {};
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += '\n';
        joined += lines[i];
    }
    return fmt::format("\n\n<{}>\n{}\n</{}>", tag, untrusted::untrusted_section(source, joined), tag);
}

}  // namespace

std::string background_memory_block(const json& hits) {
    if (!hits.is_array()) return {};
    std::vector<std::string> lines;
    for (const json& h : hits) {
        if (lines.size() >= 5) break;
        if (!h.is_object()) continue;
        auto score = h.find("score");
        if (score == h.end() || !score->is_number() || score->get<double>() < kMinScore) continue;
        std::string app = field_text(h, "app");
        if (app.empty() && !(h.contains("app") && h["app"].is_string())) app = "?";
        const std::string excerpt = lf_to_space(std::string(text::truncate_chars(field_text(h, "content_excerpt"), 350)));
        lines.push_back(fmt::format("- [{}{}{}{}\"{}\"{}{}] {}", field_text(h, "captured_at"), kDot, app, kDot,
                                    field_text(h, "window_title"), kDot, field_text(h, "snapshot_id"), excerpt));
    }
    return block("background_memory", "memory search hits", lines);
}

std::vector<std::string> recent_activity_lines(const json& rows) {
    std::vector<std::string> out;
    if (!rows.is_array()) return out;
    for (const json& r : rows) {
        if (out.size() >= 12) break;
        if (!r.is_object()) continue;
        auto f = [&](const char* key) { return std::string(text::trim_ws(field_text(r, key))); };
        const std::string snapshot = f("snapshot_id");
        if (snapshot.empty()) continue;
        const std::string start = f("started_at"), last = f("last_seen_at");
        std::string span = start;
        if (!last.empty() && last != start) {
            const auto s_sp = start.find(' '), l_sp = last.find(' ');
            const bool same_day = s_sp != std::string::npos && l_sp != std::string::npos &&
                                  start.substr(0, s_sp) == last.substr(0, l_sp);
            span += " to " + (same_day ? last.substr(l_sp + 1) : last);
        }
        std::vector<std::string> parts;
        const std::string title = f("window_title");
        for (const std::string& p : {span, f("app"), title.empty() ? std::string() : "\"" + title + "\"", f("domain"),
                                     snapshot})
            if (!p.empty()) parts.push_back(p);
        std::string line = "- [";
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) line += kDot;
            line += parts[i];
        }
        line += "]";
        if (const std::string focused = f("focused_name"); !focused.empty()) line += " focused: \"" + focused + "\"";
        if (const std::string excerpt = f("content_excerpt"); !excerpt.empty()) {
            const bool long_one = text::char_count(excerpt) > 400;
            line += ' ';
            line += lf_to_space(long_one ? "\xE2\x80\xA6" + std::string(last_chars(excerpt, 400)) : excerpt);
        }
        out.push_back(std::move(line));
    }
    return out;
}

std::string recent_activity_block(const json& rows) { return block("recent_activity", "recent activity", recent_activity_lines(rows)); }

std::string ambient_context(Workers& workers, const client::McpClient& daemon, std::string_view message,
                            std::chrono::milliseconds deadline) {
    struct Shared {
        Mutex m;
        CondVar cv;
        std::optional<std::string> background GUARDED_BY(m), recent GUARDED_BY(m);
    };
    auto s = std::make_shared<Shared>();
    const auto until = std::chrono::steady_clock::now() + deadline;
    const bool search = text::trim_ws(message).size() >= 12;
    if (search) {
        // A branch that misses its deadline finishes on its own thread and
        // is dropped; the turn never waits for it.
        const bool started = workers.spawn("chat background memory", [s, daemon, q = std::string(message), deadline] {
            auto r = daemon.get_json(api::routes::get_search, {{"q", q}, {"limit", "6"}}, deadline);
            std::string b = r ? background_memory_block(*r) : std::string();
            MutexLock l(s->m);
            s->background = std::move(b);
            s->cv.notify_all();
        });
        if (!started) {
            MutexLock l(s->m);
            s->background = std::string();
        }
    } else {
        MutexLock l(s->m);
        s->background = std::string();
    }
    const bool started = workers.spawn("chat recent activity", [s, daemon, deadline] {
        auto r = daemon.get_json(api::routes::get_recent_activity, {{"minutes", "30"}, {"limit", "12"}, {"enrich", "0"}, {"include_chat", "0"}}, deadline);
        std::string b = r ? recent_activity_block(*r) : std::string();
        MutexLock l(s->m);
        s->recent = std::move(b);
        s->cv.notify_all();
    });
    MutexLock l(s->m);
    if (!started) s->recent = std::string();
    s->cv.wait_until(s->m, until, [&]() REQUIRES(s->m) { return s->background && s->recent; });
    return s->background.value_or("") + s->recent.value_or("");
}

}  // namespace tarnwick::gui::chat
