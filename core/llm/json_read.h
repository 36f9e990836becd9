// Strict reading of typed reply records from JSON text.
//
// Records are matched by exact key in any order; unknown keys are skipped;
// a listed key given twice, a missing required member or a value of the
// wrong type fails the whole read. A record may also arrive as an array of
// its member values in order. Counts are unsigned 32-bit integers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tarnwick::llm::json_read {

using nlohmann::json;

// Parses text as exactly one JSON value with only JSON white space around it.
// Objects that repeat a key remember which keys were repeated, so that a
// record reader can reject a repeated member. Nesting is capped.
Result<json> parse_strict(std::string_view text);

// Parses text as one JSON value (duplicate keys: the last wins). The error
// text never quotes the input.
Result<json> parse_loose(std::string_view text);

struct Member {
    std::string_view key;
    bool required;            // a missing key is an error
    bool default_in_array;    // may be left out at the end of the array form
};

// Looks up the members of a record given as an object or an array. The
// result has one pointer per member, null when absent (missing key).
Result<std::vector<const json*>> members(const json& v, std::string_view type_name,
                                         std::string_view short_array_name,
                                         std::span<const Member> spec);

// Optional text: missing or null gives nullopt.
Result<std::optional<std::string>> opt_string(const json* v);
// Count: missing gives 0, null or anything but an integer 0..2^32-1 fails.
Result<std::uint32_t> count(const json* v);
// Required count (null or missing fails; the caller checks missing).
Result<std::uint32_t> required_u32(const json* v);

// "string", "integer", "null", ... for error texts.
std::string type_of(const json& v);

// Non-negative integer below 2^64 written without fraction or exponent,
// taken modulo 2^32; anything else gives 0.
std::uint32_t loose_count(const json* v);

// Member of an object, or null when v is not an object or lacks the key.
const json* get(const json* v, std::string_view key);
// The string at a member, or nullopt.
std::optional<std::string> get_string(const json* v, std::string_view key);

// Compact text with keys sorted; invalid UTF-8 replaced.
std::string dump(const json& v);

}  // namespace tarnwick::llm::json_read
