#include "core/mail_text.h"

#include <nlohmann/json.hpp>
#include <set>

#include "core/base/unicode.h"
#include "core/webmail.h"

namespace tarnwick::webmail {

bool contains_quoted_mail(std::string_view text) {
    if (has_quoted_reply(text)) return true;
    const std::string lower = text::to_lower(text);
    for (std::string_view m : {"show trimmed content", "quoted text", "from:", "subject:", "från:", "ämne:", "von:",
                               "betreff:", "de :", "objet :", "asunto:", "oggetto:", "onderwerp:", "assunto:",
                               "lähettäjä:", "aihe:", "od:", "temat:", "тема:"})
        if (lower.find(m) != std::string::npos) return true;
    return false;
}

bool looks_like_placeholder_hint(std::string_view raw) {
    const auto t = text::trim_ws(raw);
    if (t.empty() || text::char_count(t) > 60) return false;
    if (t.find('\n') != std::string_view::npos) return false;
    if (t.ends_with('.') || t.ends_with('!') || t.ends_with('?')) return false;
    std::vector<std::string_view> words;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < t.size()) {
        const std::size_t at = pos;
        if (text::is_white_space(text::next_code_point(t, pos))) {
            if (start != std::string_view::npos) words.push_back(t.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) words.push_back(t.substr(start));
    if (words.size() < 4) return false;
    for (auto w : words)
        if (w == "/") return true;
    return false;
}

}  // namespace tarnwick::webmail

namespace tarnwick::send_diff {

std::vector<SendHunk> parse_hunks(std::string_view text) {
    // A key given twice anywhere makes the whole list unreadable.
    std::vector<std::set<std::string>> seen;
    bool duplicate = false;
    auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (ev == E::object_start) seen.emplace_back();
        else if (ev == E::object_end) seen.pop_back();
        else if (ev == E::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
        return true;
    };
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text.begin(), text.end(), cb);
    } catch (const nlohmann::json::exception&) {
        return {};
    }
    if (duplicate || !j.is_array()) return {};
    std::vector<SendHunk> out;
    for (const auto& e : j) {
        SendHunk h;
        if (e.is_object()) {
            for (auto [key, field] : {std::pair{"before", &h.before}, {"removed", &h.removed}, {"added", &h.added}}) {
                auto it = e.find(key);
                if (it == e.end()) continue;
                if (!it->is_string()) return {};
                *field = it->get<std::string>();
            }
        } else if (e.is_array() && e.size() == 3 && e[0].is_string() && e[1].is_string() && e[2].is_string()) {
            h = {e[0].get<std::string>(), e[1].get<std::string>(), e[2].get<std::string>()};
        } else {
            return {};
        }
        out.push_back(std::move(h));
    }
    return out;
}

}  // namespace tarnwick::send_diff
