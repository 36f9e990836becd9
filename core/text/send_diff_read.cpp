#include "core/text/send_diff_read.h"

#include <nlohmann/json.hpp>
#include <set>
#include <string>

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
