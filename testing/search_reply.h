// Reading the daemon's /search reply in end-to-end tests. The search folds
// case, and a hit's excerpt is cut from wherever the match scored best,
// marking the word as the text writes it ("[Saltings]" for "saltings"): a
// check that looks for the query's own spelling in the reply's text passes
// or fails by which excerpt came back. These look at the hits themselves.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/unicode.h"

namespace tarnwick::testing {

// Whether the reply holds a hit (at `url` when one is given) whose title or
// excerpt holds `word`, in any case.
inline bool search_reply_finds(const std::string& reply, std::string_view word, std::string_view url = {}) {
    const auto hits = nlohmann::json::parse(reply, nullptr, false);
    if (!hits.is_array()) return false;
    const std::string wanted = text::to_lower(word);
    for (const auto& h : hits) {
        if (!h.is_object()) continue;
        if (!url.empty() && !(h.contains("url") && h["url"].is_string() && h["url"].get<std::string>() == url))
            continue;
        std::string text;
        for (const char* key : {"window_title", "content_excerpt"})
            if (h.contains(key) && h[key].is_string()) text += h[key].get<std::string>() + "\n";
        if (text::to_lower(text).find(wanted) != std::string::npos) return true;
    }
    return false;
}

}  // namespace tarnwick::testing
