// JSON reading for the style-note records: exactly one value with white
// space around it, and a known member named twice in the top-level object is
// an error rather than a silent "last one wins" (unknown members, which the
// readers skip, may repeat).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tarnwick::style {

Result<nlohmann::json> parse_json_value(std::string_view text, std::initializer_list<std::string_view> members);

// A short description of a JSON value's type and value for error texts
// ("string \"x\"", "integer `3`", "map", ...).
std::string describe_json(const nlohmann::json& v);

}  // namespace tarnwick::style
