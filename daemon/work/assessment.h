// The language model's assessment of a planned nudge's claims against their
// evidence bundles: the request text (short handles, local times, numbered
// evidence spans instead of identifiers and raw passages), the strict reading
// and validation of the reply (every quotation proved against the captured
// passages), and the pruning of the plan by the validated verdicts.
//
// Everything here is pure: no database, no clock; the request reads the time
// zone it is given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "daemon/work/evidence.h"

namespace date {
class time_zone;
}

namespace tarnwick::work_evidence {

enum class Resolution : std::uint8_t {
    ClaimSupported,
    TrackedActionCompleted,
    ThisOccurrenceCancelled,
    ThisOccurrencePostponed,
    ThisClaimSuperseded,
    ClaimContradicted,
    OldSlotDisputed,
    ConflictingEvidence,
    InsufficientEvidence,
    NotificationPreference,
};
enum class Status : std::uint8_t { Supported, Uncertain, Disqualified };
enum class Effect : std::uint8_t { SupportsCurrent, DisputesCurrent, InvalidatesCurrent, BackgroundOrOther };

std::string_view resolution_value(Resolution r);
std::string_view status_value(Status s);
std::string_view effect_value(Effect e);

struct Witness {
    std::string snapshot_id;
    std::string quote;
};

struct SourceFinding {
    std::string snapshot_id;
    Effect effect = Effect::BackgroundOrOther;
    std::string note;
    std::optional<std::string> quote;
    std::vector<std::string> evidence_spans;
};

struct Assessment {
    std::string id;
    Resolution resolution = Resolution::InsufficientEvidence;
    Status status = Status::Uncertain;
    std::string reason;
    std::string explanation;
    std::vector<Witness> witnesses;
    std::vector<SourceFinding> source_findings;
};

// Reads a reply text (already without code fence) as the assessments of a
// response; any shape fault fails the whole reply with the reader's message.
Result<std::vector<Assessment>> read_response(std::string_view text);
nlohmann::json assessment_to_json(const Assessment& a);

// The resolutions a claim of `kind` may receive, in contract order.
std::vector<std::string_view> allowed_resolutions(std::string_view kind);

// The numbered evidence spans of one source's passages: (handle, text).
std::vector<std::pair<std::string, std::string>> evidence_spans(const std::vector<std::string>& passages);

// The state keys shown to the model; a non-object state gives {}.
nlohmann::json state_fields(const nlohmann::json& state);

// The user text of one assessment call. `preferences` is the preference
// sections of the user's identity text.
std::string build_assessment_request(const std::vector<Bundle>& bundles, std::string_view preferences,
                                     const date::time_zone& zone);

// The passage's own wording of a quotation that occurs in one of the
// passages (white space may differ, nothing else), or none.
std::optional<std::string> verify_quote(std::string_view quote, const std::vector<std::string>& passages);

// Rewrites a source handle ("S2") to the source's snapshot id; a snapshot id
// of the bundle stays. The error text is addressed to the model.
Result<void> resolve_source_handle(std::string& snapshot_id, const std::vector<Source>& sources);

// The whole reply accepted, or the first rule it breaks (a text for the
// model's one retry).
Result<std::vector<Assessment>> validate_assessments(const std::vector<Bundle>& bundles, std::string_view reply);

// Prunes the plan (and its nested plans) by validated verdicts keyed by
// claim id, in their JSON form (as the generator keeps them): unsupported
// items leave, supported ones are marked, and one disputed entry per level
// may become a request to confirm the plan.
void apply_verdicts_to_plan_json(nlohmann::json& plan, const nlohmann::json& by_id);

}  // namespace tarnwick::work_evidence
