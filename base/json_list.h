// The texts of a stored JSON array of texts (links, snapshot ids). Anything
// else, an array holding a non-text included, reads as no list at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick {

inline std::vector<std::string> json_text_list(std::string_view raw) {
    auto j = nlohmann::json::parse(raw, nullptr, false);
    std::vector<std::string> out;
    if (!j.is_array()) return out;
    for (const auto& e : j) {
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

}  // namespace tarnwick
