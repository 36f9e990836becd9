#include "gui/client/tool_format.h"

#include <array>
#include <cmath>
#include <vector>

#include "base/unicode.h"

namespace tarnwick::gui::client {
namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim_ws(s)); }

std::optional<std::string> str(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

nlohmann::json cap_excerpts_for_chat(nlohmann::json reply) {
    if (!reply.is_array()) return reply;
    for (auto& row : reply) {
        if (!row.is_object()) continue;
        auto it = row.find("content_excerpt");
        if (it == row.end() || !it->is_string()) continue;
        const auto& text = it->get_ref<const std::string&>();
        if (tarnwick::text::char_count(text) <= 1500) continue;
        *it = std::string(tarnwick::text::truncate_chars(text, 1500)) +
              "...\n[excerpt truncated for chat; call get_snapshots with this row's snapshot_id for full text]";
        row["content_excerpt_truncated"] = true;
    }
    return reply;
}

std::string activity_row_text(const nlohmann::json& row, std::uint64_t number, std::uint64_t limit,
                              const std::function<std::string(std::string_view)>& strip_chrome) {
    std::string out = std::to_string(number) + ". ";
    if (!row.is_object()) return out + "Unknown app\n\n";
    out += str(row, "app").value_or("Unknown app");
    std::optional<std::string> time = str(row, "last_seen_at");
    if (!time) time = str(row, "captured_at");
    if (auto it = row.find("duration_s"); it != row.end() && it->is_number()) {
        const double d = it->get<double>();
        if (d < 60) out += " [" + std::to_string(static_cast<long long>(std::max(0.0, std::round(d)))) + "s]";
        else out += " [" + std::to_string(static_cast<long long>(std::max(1.0, std::round(d / 60)))) + "m]";
    }
    if (time && !time->empty()) out += " " + *time;
    out += "\n";
    if (auto t = str(row, "window_title"); t && !trimmed(*t).empty()) out += "Window: " + trimmed(*t) + "\n";
    if (auto u = str(row, "url"); u && !trimmed(*u).empty()) out += "URL: " + trimmed(*u) + "\n";
    const std::string name = trimmed(str(row, "focused_name").value_or(""));
    const std::string role = trimmed(str(row, "focused_role").value_or(""));
    if (!name.empty()) {
        std::string focus(tarnwick::text::truncate_chars(name, 160));
        if (tarnwick::text::char_count(name) > 160) focus += "…";
        if (!role.empty()) focus += " (" + role + ")";
        out += "Focus: " + focus + "\n";
    } else if (!role.empty()) {
        out += "Focus: " + role + "\n";
    }
    auto excerpt = str(row, "content_excerpt");
    if (limit > 0 && excerpt && !trimmed(*excerpt).empty()) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        const std::string& e = *excerpt;
        while (start < e.size()) {
            auto nl = e.find('\n', start);
            std::string line = e.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        std::vector<std::string> kept;
        for (const auto& line : lines) {
            const std::string cur = trimmed(line);
            if (tarnwick::text::char_count(cur) < 2) {
                kept.push_back(line);
                continue;
            }
            bool handled = false;
            for (std::size_t back = 1; back <= 2 && back <= kept.size() && !handled; ++back) {
                auto& k = kept[kept.size() - back];
                const std::string kt = trimmed(k);
                if (tarnwick::text::char_count(kt) < 2) continue;
                if (contains(kt, cur)) handled = true;
                else if (contains(cur, kt)) {
                    k = line;
                    handled = true;
                }
            }
            if (!handled) kept.push_back(line);
        }
        std::string joined;
        for (std::size_t i = 0; i < kept.size(); ++i) joined += (i ? "\n" : "") + kept[i];
        std::string text = strip_chrome ? strip_chrome(joined) : joined;
        if (trimmed(text).empty()) text = trimmed(joined);
        out += "Excerpt:\n\"";
        out += tarnwick::text::truncate_chars(text, limit);
        const bool cut = tarnwick::text::char_count(text) > limit;
        if (cut) out += "…";
        out += "\"\n";
        if (cut)
            if (auto id = str(row, "snapshot_id"); id && !trimmed(*id).empty())
                out += "[Excerpt truncated. For this page's full text, call get_snapshots with ids [\"" + *id +
                       "\"].]\n";
    }
    return out + "\n";
}

ModifierKeyInfo modifier_key(std::size_t index) {
    static constexpr std::array<ModifierKeyInfo, 9> keys{{{"fn", "fn"},
                                                          {"left_option", "left Alt"},
                                                          {"right_option", "Alt Gr (right Alt)"},
                                                          {"left_command", "left Super key"},
                                                          {"right_command", "right Super key"},
                                                          {"left_shift", "left Shift"},
                                                          {"right_shift", "right Shift"},
                                                          {"left_control", "left Ctrl"},
                                                          {"right_control", "right Ctrl"}}};
    return keys[index < keys.size() ? index : kDefaultModifierKey];
}

std::string chord_text(const ShortcutChord& c) {
    std::string out;
    for (auto [on, name] : {std::pair{c.win, "Super"}, {c.ctrl, "Ctrl"}, {c.alt, "Alt"}, {c.shift, "Shift"}})
        if (on) out += (out.empty() ? "" : "+") + std::string(name);
    if (!c.key.empty()) {
        std::string key = c.key;
        for (auto& ch : key)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
        out += (out.empty() ? "" : "+") + key;
    }
    return out;
}

}  // namespace tarnwick::gui::client
