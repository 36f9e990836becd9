// The model's reply to one extraction: decoded strictly (types, unknown keys,
// contradictory duplicates) and then resolved against the numbered screen
// pieces. Only what resolves to verbatim screen text goes on to storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace tarnwick::attention {

struct Observation {
    std::string kind;
    std::string title;
    std::string status;
    std::uint64_t evidence_id = 0;
    std::string participants;
    std::string summary;
    std::string commitment_role;
    bool assigned_to_user = false;
    std::optional<std::string> starts_at;
    std::optional<std::string> ends_at;
    std::optional<std::uint64_t> time_id;
    std::optional<std::uint64_t> date_id;
    std::optional<std::uint64_t> zone_id;
    std::optional<std::string> replaces_item_id;
    std::optional<std::string> recurrence;
    std::optional<std::string> event_kind;
    bool operator==(const Observation&) const = default;
};

inline constexpr std::size_t kMaxObservations = 12;

// A positive JSON integer; anything else is no reference (never an error).
std::optional<std::uint64_t> lenient_piece_ref(const nlohmann::json& v);

// The `items` list, element by element, in reply order. `items` must come
// from `parse_reply_json` so that duplicate members were already checked.
Result<std::vector<Observation>> decode_observations(const nlohmann::json& items);

// Parses JSON text keeping the rule for repeated members: a repeat with an
// equal value is ignored, a different value fails with "conflicting
// duplicate field <key>".
Result<nlohmann::json> parse_reply_json(std::string_view text);

// The whole reply text: code fence removed, {"items":[...]} or [[...]], at
// most 12 observations.
Result<std::vector<Observation>> decode_reply(std::string_view reply_text);

struct CheckedObservation {
    std::string kind;
    std::string commitment_role;
    std::string title;
    std::string participants;
    std::string status;
    bool assigned_to_user = false;
    std::optional<std::string> starts_at;
    std::optional<std::string> ends_at;
    std::optional<std::string> replaces_item_id;
    std::optional<std::string> recurrence;
    std::optional<std::string> event_kind;
    std::string summary;
    std::string evidence;
    std::optional<std::string> time_text;
    std::optional<std::string> date_text;
    std::optional<std::string> zone_text;
};

// Resolves every observation's piece numbers into screen text; a bad
// evidence number fails the whole list, bad time/date/zone numbers only drop
// that text.
Result<std::vector<CheckedObservation>> resolve_observation_refs(std::vector<Observation> observations,
                                                                 const std::vector<std::string>& pieces);

}  // namespace tarnwick::attention
