#include "base/json_rows.h"

#include <algorithm>
#include <cstdint>

namespace tarnwick::json_rows {

namespace {

std::int64_t count_key(const nlohmann::json& row) {
    if (!row.is_object()) return 0;
    auto it = row.find("count");
    if (it == row.end()) return 0;
    // An unsigned value is stored as such only when it does not fit the
    // signed type, so 2^63 and above fall through to 0 here.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
    }
    return 0;
}

bool is_text(const nlohmann::json& item, const char* key, const char* want) {
    auto it = item.find(key);
    return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

}  // namespace

void sort_rows_by_count(std::vector<nlohmann::json>& rows) {
    if (rows.size() < 2) return;
    std::stable_sort(rows.begin(), rows.end(),
                     [](const nlohmann::json& a, const nlohmann::json& b) { return count_key(a) > count_key(b); });
}

std::vector<nlohmann::json> active_events(const nlohmann::json& items, std::size_t limit) {
    std::vector<nlohmann::json> out;
    if (!items.is_array()) return out;
    for (const auto& item : items) {
        if (out.size() >= limit) break;
        if (!item.is_object() || !is_text(item, "kind", "event") || !is_text(item, "status", "active")) continue;
        nlohmann::json event = nlohmann::json::object();
        for (const char* key : {"id", "participants", "starts_at", "status", "title"}) {
            auto it = item.find(key);
            event[key] = it == item.end() ? nlohmann::json(nullptr) : *it;
        }
        out.push_back(std::move(event));
    }
    return out;
}

}  // namespace tarnwick::json_rows
