// Remarks to the assistant typed into the compose fields of other
// applications ("tarnwick, never sign off with my full name"): found in the
// capture's recent field observations and classified like any other
// instruction, each aside once. Blocking: database work and model calls
// run on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/style/stated_instruction.h"

namespace tarnwick::style {

inline constexpr std::string_view kTypedAside = "typed_aside";

// One recent compose-field observation as the scan needs it.
struct ObservedField {
    std::string app;
    std::optional<std::string> domain;
    std::optional<std::string> text;
};

// The capture's recent observations at `now`, oldest first; filled by the
// wiring.
using ObservedFields = std::function<std::vector<ObservedField>(std::int64_t now)>;

// The first line of `text` that addresses the assistant and reads like a
// lasting instruction: the rest after the address, trimmed, in the case
// the user typed it.
std::optional<std::string> find_typed_aside(std::string_view text);

// One scan over the observations: each aside whose origin has no stated
// row yet is classified. Every failure is absorbed.
void scan_typed_asides(StatedRuntime& rt, const ClassifierSettings& cs, const std::vector<ObservedField>& fields);

}  // namespace tarnwick::style
