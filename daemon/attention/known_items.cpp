#include "daemon/attention/known_items.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/text/match_text.h"
#include "daemon/attention/diag_lists.h"
#include "daemon/attention/report.h"
#include "daemon/db/commitments.h"
#include "daemon/db/open_loop_reads.h"

namespace tarnwick::attention {

namespace {

using nlohmann::json;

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
        static_assert(kKnownPromiseLimit > 0);
        std::size_t promises = 0;
        TW_TRY(db::each_open_user_promise(c, [&](const db::UserPromise& p) {
            if (!names_someone(p.person, haystack, self)) return true;
            list.push_back({{"id", p.attention_id},
                            {"kind", "commitment"},
                            {"title", p.summary},
                            {"participants", p.person},
                            {"status", "active"}});
            return ++promises < kKnownPromiseLimit;
        }));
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
