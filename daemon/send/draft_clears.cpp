// Template feedback for drafts the user cleared from a field without sending
// them: when a delivered output sat in a message field and the field then
// stayed empty (and the text never showed on the page), the output is a
// discarded template on its surface.
#include "daemon/send/detect.h"

#include "base/unicode.h"
#include "core/text/send_diff.h"
#include "core/text/text.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::send {

using namespace ::tarnwick::text;

namespace {

constexpr std::size_t kMinClearChars = 80;
constexpr std::size_t kMaxClearChars = 3999;
constexpr std::int64_t kClearAge = 120;
constexpr std::int64_t kMaxGap = 15;
constexpr double kShownOnPage = 0.8;
constexpr std::int64_t kDeliveryLead = 1800;
constexpr std::int64_t kDeliveries = 10;

bool gap_in(const std::vector<Observation>& obs, std::size_t from) {
    for (std::size_t i = from + 1; i < obs.size(); ++i)
        if (obs[i].first_seen > obs[i - 1].last_seen + kMaxGap) return true;
    return false;
}

}  // namespace

Result<void> record_draft_clears(db::Connection& c, const std::vector<Observation>& obs, std::int64_t now) {
    for (std::size_t i = 0; i + 1 < obs.size(); ++i) {
        const Observation& draft = obs[i];
        const Observation& next = obs[i + 1];
        if (!draft.field || !next.field) continue;
        const std::size_t n = char_count(draft.field->second);
        if (n < kMinClearChars || n > kMaxClearChars) continue;
        if (!next.field->second.empty()) continue;
        if (draft.field->first != next.field->first || draft.app != next.app) continue;
        if (now - next.first_seen < kClearAge) continue;
        if (next.first_seen - draft.last_seen > kMaxGap) continue;
        if (obs.back().last_seen < next.first_seen + kClearAge) continue;
        if (gap_in(obs, i + 1)) continue;
        const std::string normalized = send_diff::normalize(draft.field->second);
        bool sustained = true;
        for (std::size_t j = i + 1; j < obs.size() && sustained; ++j) {
            const Observation& o = obs[j];
            sustained = o.app == draft.app && o.field && o.field->first == draft.field->first &&
                        o.field->second.empty() &&
                        text::set_similarity(normalized, send_diff::normalize(*o.page_text)) < kShownOnPage;
        }
        if (!sustained) continue;
        std::vector<std::pair<std::int64_t, std::string>> deliveries;
        {
            auto st = TW_TRY(c.cached(
                "SELECT output_id, output FROM inline_outputs WHERE app = ?1 AND domain = ?2 AND sent_at IS NULL "
                "AND superseded_at IS NULL AND created_at BETWEEN ?3 AND ?4 ORDER BY created_at DESC LIMIT ?5"));
            TW_TRY(st.bind_all(to_lower(strip_bidi_marks(draft.app)), draft.domain.value_or(""),
                               draft.first_seen - kDeliveryLead, draft.last_seen, kDeliveries));
            while (TW_TRY(st.step())) deliveries.emplace_back(TW_TRY(st.int64(0)), TW_TRY(st.text(1)));
        }
        for (const auto& [id, output] : deliveries) {
            if (!text::messages_match(output, draft.field->second)) continue;
            auto ins = TW_TRY(c.cached(
                "INSERT OR IGNORE INTO inline_template_feedback "
                "(surface, original_message, instruction, source, source_output_id, created_at, rejected) "
                "SELECT CASE WHEN domain != '' THEN LOWER(REPLACE(domain, 'www.', '')) ELSE app END, output, '', "
                "'clear', output_id, ?2, 1 FROM inline_outputs WHERE output_id = ?1 AND sent_at IS NULL"));
            TW_TRY(ins.bind_all(id, next.first_seen));
            TW_TRY(ins.run());
            break;
        }
    }
    return {};
}

}  // namespace tarnwick::send
