#include "daemon/attention/diag_lists.h"

#include <nlohmann/json.hpp>

namespace tarnwick::attention {

using nlohmann::json;

json attention_item_diag_json(const json& report) {
    json out = json::array();
    if (!report.is_object()) return out;
    const auto items = report.find("items");
    if (items == report.end() || !items->is_array()) return out;
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        const auto kind = item.find("kind");
        if (kind == item.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "event") continue;
        json entry = json::object();
        for (const char* key : {"id", "title", "participants", "starts_at", "status"}) {
            const auto v = item.find(key);
            entry[key] = v == item.end() ? json() : *v;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

Result<json> map_attention_diag_row(db::Statement& rows) {
    json out = json::array();
    while (TW_TRY(rows.step())) {
        json entry;
        entry["id"] = TW_TRY(rows.text(0));
        entry["kind"] = "commitment";
        entry["title"] = TW_TRY(rows.text(1));
        entry["participants"] = TW_TRY(rows.text(2));
        entry["status"] = TW_TRY(rows.text(3));
        out.push_back(std::move(entry));
    }
    return out;
}

Result<json> active_commitment_diag_entries(db::Connection& c, std::int64_t observed_after, std::int64_t limit) {
    auto st = TW_TRY(c.cached(
        "SELECT item_id,title,participants,status FROM attention_items WHERE kind='commitment' AND "
        "status='active' AND observed_at>?1 ORDER BY observed_at DESC LIMIT ?2"));
    TW_TRY(st.bind_all(observed_after, limit));
    return map_attention_diag_row(st);
}

}  // namespace tarnwick::attention
