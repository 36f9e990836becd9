#include "daemon/attention/known_items.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/text/match_text.h"
#include "daemon/attention/diag_lists.h"
#include "daemon/attention/report.h"
#include "daemon/db/commitments.h"

namespace tarnwick::attention {

namespace {

using nlohmann::json;

constexpr const char* kPromisesSql =
    "SELECT json_extract(promise_json,'$.attention_id'),summary,COALESCE(person,'') FROM open_loops\n"
    "          WHERE canonical_id IS NULL AND promise_json IS NOT NULL AND status IN ('open','aged')\n"
    "            AND COALESCE(json_extract(promise_json,'$.owner'),'user')='user'\n"
    "          ORDER BY last_seen_at DESC LIMIT 200";

json member_or_null(const json& item, const char* key) {
    auto it = item.find(key);
    return it == item.end() ? json(nullptr) : *it;
}

// Whether the screen names one of the people of a promise: each name of the
// person field (split at ";" and ",", cut before "<" or "(") of at least
// three bytes that is not one of the user's own names.
bool names_someone(std::string_view person, std::string_view haystack, const db::SelfNames& self) {
    std::size_t start = 0;
    while (start <= person.size()) {
        std::size_t end = person.find_first_of(";,", start);
        if (end == std::string_view::npos) end = person.size();
        std::string_view piece = person.substr(start, end - start);
        piece = piece.substr(0, piece.find_first_of("<("));
        const std::string name = text::to_lower(text::trim_ws(piece));
        if (name.size() >= 3 && !self.contains(text::normalize_match_text(name)) &&
            haystack.find(name) != std::string_view::npos)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

Result<std::string> known_items(db::Connection& c, std::string_view snapshot_text, std::int64_t now,
                                const identity::UserIdentity& me) {
    // The events and the recent commitments are listed as the diagnostics
    // lists show them: the same few fields whatever else an item carries.
    json list = attention_item_diag_json(json{{"items", TW_TRY(report_items(c, "", now, 30))}});

    const std::string haystack = text::to_lower(snapshot_text);
    const db::SelfNames self = TW_TRY(db::infer_self_names(c, me));
    {
        auto st = TW_TRY(c.cached(kPromisesSql));
        std::size_t promises = 0;
        while (promises < kKnownPromiseLimit && TW_TRY(st.step())) {
            const auto attention_id = TW_TRY(st.opt_text(0));
            if (!attention_id) continue;
            std::string summary = TW_TRY(st.text(1));
            const std::string person = TW_TRY(st.text(2));
            if (!names_someone(person, haystack, self)) continue;
            list.push_back({{"id", *attention_id},
                            {"kind", "commitment"},
                            {"title", std::move(summary)},
                            {"participants", person},
                            {"status", "active"}});
            ++promises;
        }
    }
    {
        json commitments =
            TW_TRY(active_commitment_diag_entries(c, now - kKnownCommitmentWindowS, kKnownCommitmentRows));
        for (auto& entry : commitments) {
            bool listed = false;
            for (const auto& e : list) listed = listed || member_or_null(e, "id") == entry["id"];
            if (!listed) list.push_back(std::move(entry));
        }
    }
    return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tarnwick::attention
