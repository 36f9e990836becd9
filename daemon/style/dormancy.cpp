#include "daemon/style/dormancy.h"

#include <string_view>

#include "daemon/db/db_log.h"
#include "daemon/db/sqlite.h"
#include "daemon/style/notes.h"

namespace tarnwick::style {

namespace {

constexpr std::string_view kTarget = "tarnwick_d::db::style_notes";

// The most recent renewal of a rule is its last update, its last
// confirmation or its first showing, whichever is latest.
constexpr std::string_view kCandidates = R"SQL(SELECT note_id, surface, bullet, origin, updated_at,
       impressions, confirmations, rejections,
       CASE
         WHEN confirmations = 0 AND rejections >= ?3 THEN 'probation'
         WHEN impressions > 0 AND MAX(updated_at, COALESCE(last_confirmed_at, 0),
              COALESCE((SELECT MIN(i.rendered_at) FROM inline_impressions i
                        WHERE i.note_id = style_notes.note_id), 0)) < ?2 THEN 'decay'
       END AS reason
  FROM style_notes
 WHERE source = ?1 AND invalid_at IS NULL AND dormant_at IS NULL AND bullet <> '[no rule]')SQL";

bool never_dormant(std::string_view origin) { return origin == "typed_aside" || origin == "chat"; }

}  // namespace

Result<std::vector<DormantRule>> demote_stale_stated_rules(db::Connection& c, std::int64_t now) {
    std::vector<DormantRule> kept;
    {
        auto st = TW_TRY(c.cached(kCandidates));
        TW_TRY(st.bind_all(kStated, now - kDecayWindowSeconds, kProbationRejections));
        while (true) {
            bool row = TW_TRY(st.step());
            if (!row) break;
            auto reason = TW_TRY(st.opt_text(8));
            if (!reason) continue;
            DormantRule r;
            r.note_id = TW_TRY(st.int64(0));
            r.surface = TW_TRY(st.text(1));
            r.bullet = TW_TRY(st.text(2));
            r.origin = TW_TRY(st.text(3));
            if (never_dormant(r.origin)) continue;
            r.updated_at = TW_TRY(st.int64(4));
            r.impressions = TW_TRY(st.int64(5));
            r.confirmations = TW_TRY(st.int64(6));
            r.rejections = TW_TRY(st.int64(7));
            r.reason = std::move(*reason);
            r.dormant_at = now;
            kept.push_back(std::move(r));
        }
    }
    for (const auto& r : kept) {
        auto up = TW_TRY(c.prepare("UPDATE style_notes SET dormant_at = ?1, dormant_reason = ?2\n"
                                   "          WHERE note_id = ?3 AND dormant_at IS NULL"));
        TW_TRY(up.bind_all(now, r.reason, r.note_id));
        TW_TRY(up.run());
        db::logging::emit(db::logging::Level::info, kTarget, "stated rules: rule demoted to dormant",
                          {{"note_id", std::to_string(r.note_id)},
                           {"surface", r.surface},
                           {"reason", r.reason},
                           {"confirmations", std::to_string(r.confirmations)},
                           {"rejections", std::to_string(r.rejections)},
                           {"bullet", r.bullet}});
    }
    return kept;
}

std::vector<std::pair<std::string, std::string>> dormant_rule_properties(const DormantRule& r) {
    return {{"reason", r.reason},
            {"origin", r.origin},
            {"scope", r.surface == kAllSurfaces ? "all" : "surface"},
            {"impressions", std::to_string(r.impressions)},
            {"confirmations", std::to_string(r.confirmations)},
            {"rejections", std::to_string(r.rejections)}};
}

}  // namespace tarnwick::style
