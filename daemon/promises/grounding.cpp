#include "daemon/promises/grounding.h"

#include <algorithm>

#include "base/unicode.h"
#include "core/text/match_text.h"

namespace tarnwick::promises {

namespace {

std::int64_t seen_at(const db::Snapshot& s) { return std::max(s.captured_at, s.last_seen_at); }

bool grounding_kind(std::string_view kind) {
    return kind == "progress" || kind == "blocker" || kind == "completed" || kind == "meeting";
}

}  // namespace

bool quote_in_bounds(std::string_view quote) {
    return text::trim_ws(quote).size() >= kMinQuoteBytes && quote.size() <= kMaxQuoteBytes;
}

bool snapshot_may_ground(const db::Snapshot& s) { return !s.url || !s.url->starts_with(kNudgePagePrefix); }

std::vector<db::Evidence> retain_grounded_evidence(std::vector<db::Evidence> evidence,
                                                   const std::vector<db::Snapshot>& snapshots, std::int64_t floor) {
    std::erase_if(evidence, [&](const db::Evidence& e) {
        if (!grounding_kind(e.kind) || !quote_in_bounds(e.quote)) return true;
        return std::none_of(snapshots.begin(), snapshots.end(), [&](const db::Snapshot& s) {
            return s.snapshot_id == e.snapshot_id && snapshot_may_ground(s) && seen_at(s) >= floor &&
                   s.content.find(e.quote) != std::string::npos;
        });
    });
    return evidence;
}

bool has_fresh_completion(const std::vector<db::Evidence>& evidence, const std::vector<db::Snapshot>& snapshots,
                          const db::PromiseState& state) {
    const std::int64_t since = std::max(state.checked_at, state.user_status_at);
    for (const auto& e : evidence) {
        if (e.kind != "completed") continue;
        for (const auto& s : snapshots)
            if (s.snapshot_id == e.snapshot_id && seen_at(s) >= since) return true;
    }
    return false;
}

bool has_new_quote(const std::vector<db::Evidence>& fresh, const std::vector<db::Evidence>& previous) {
    for (const auto& e : fresh) {
        const auto key = text::normalize_match_text(e.quote);
        const bool held = std::any_of(previous.begin(), previous.end(), [&](const db::Evidence& p) {
            return text::normalize_match_text(p.quote) == key || text::texts_loosely_equal(p.quote, e.quote);
        });
        if (!held) return true;
    }
    return false;
}

bool contains_text(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

std::vector<std::string> completion_snapshot_ids(const std::vector<db::Evidence>& evidence) {
    std::vector<std::string> out;
    for (const auto& e : evidence)
        if (e.kind == "completed") out.push_back(e.snapshot_id);
    return out;
}

bool has_meeting_evidence(const std::vector<db::Evidence>& evidence) {
    return std::any_of(evidence.begin(), evidence.end(), [](const db::Evidence& e) { return e.kind == "meeting"; });
}

}  // namespace tarnwick::promises
