// The rules view of GET /style/rules: per surface, which active notes the
// style block of a rewrite renders, which it leaves out and why, and the
// caps that apply. Pure functions of the notes and the surfaces asked for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/style/notes.h"

namespace tarnwick::style {

// One note as the view lists it; `why` only for a note left out.
nlohmann::json rule_view_json(const StyleNote& note, const std::optional<std::string>& why);

// With no surfaces: {"surfaces": [group per normalised surface, sorted]},
// each group listing only its own notes. With surfaces: one group for them
// together, "all surfaces" rules included, with `surface` the normalised
// surfaces joined by ",".
nlohmann::json style_rules_json(const std::vector<StyleNote>& notes, const std::vector<std::string>& surfaces);

}  // namespace tarnwick::style
