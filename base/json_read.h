// Strict reading of typed records out of JSON, the one reader the model
// clients, the work plans, the style notes and the desktop commands share.
//
// Texts follow one reader vocabulary, which stored documents and peers
// already show: "missing field `x`", "duplicate field `x`", "invalid type:
// null, expected a string", "invalid length 3, expected record Plan with 5
// elements".
//
// A record is matched by exact key in any order; unknown keys are skipped; a
// listed key given twice (when the text was read with `parse_strict`), a
// missing required member or a value of the wrong type fails the read. A
// record may also arrive as an array of its member values in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace tarnwick::json_read {

using json = nlohmann::json;

// One repeated key met while reading a document: where its object sits and
// both values. `depth` counts the containers around the key, 1 for a member
// of the top-level value; `member` is the key the object is the value of in
// its parent object (empty at the top and inside an array).
struct RepeatedKey {
    std::size_t depth;
    std::string_view member;
    std::string_view key;
    const json& earlier;
    const json& later;
};

struct DocumentRules {
    // Containers that may nest; one more fails with "recursion limit exceeded".
    std::size_t max_depth = 256;
    // Judges a repeated key: an error text refuses the document, nothing
    // keeps the later value. Empty: the later value always wins.
    std::function<std::optional<std::string>(const RepeatedKey&)> repeated;
    // Every error ends with " at line L column C", where reading stopped.
    bool positions = false;
    // The code of the errors.
    std::string_view code = "json";
};

// The strict document reader every record reader builds on: exactly one
// JSON value with only JSON white space around it, nesting capped, repeated
// keys judged by the rules. The error text never quotes the input.
Result<json> parse_document(std::string_view text, const DocumentRules& rules);

// " at line L column C" for a byte offset into `text` (lines from 1, columns
// from 0 counted in bytes).
std::string position_suffix(std::string_view text, std::size_t offset);

// Parses text as exactly one JSON value with only JSON white space around it.
// Objects that repeat a key remember which keys were repeated (see
// `members`), so a record reader can reject a repeated member. Nesting is
// capped. The error text never quotes the input; its code is "json".
Result<json> parse_strict(std::string_view text);

// As `parse_strict`, but repeated keys are forgotten (the last one wins).
Result<json> parse_loose(std::string_view text);

// As `parse_loose`, but a key of `known` named twice in the top-level object
// fails with "duplicate field `key`" (unknown keys, which readers skip, may
// repeat), and text that is not one JSON value fails with "invalid JSON".
Result<json> parse_checked(std::string_view text, std::initializer_list<std::string_view> known);

// How a value the reader did not expect is named. Strings are quoted with
// their value (`string "x"`) or, where the text may be private, named only
// (`string`).
enum class Strings { Quoted, Named };
std::string describe(const json& v, Strings strings = Strings::Quoted);

// "invalid type: <describe(v)>, expected <expected>".
Error invalid_type(const json& v, std::string_view expected, Strings strings = Strings::Quoted);

struct Member {
    std::string_view key;
    bool required = true;           // a missing key is an error
    bool default_in_array = false;  // may be left out at the end of the array form
};

struct RecordShape {
    std::string_view expected;      // named in a type error: "struct Plan"
    std::string_view array_short;   // array form too short: "expected <array_short>"
    std::string_view array_long;    // array form too long: "expected <array_long>"
    Strings strings = Strings::Quoted;
};

// The members of a record given as an object or an array: one pointer per
// member, null when absent. Errors carry code "json".
Result<std::vector<const json*>> members(const json& v, const RecordShape& shape, std::span<const Member> spec);

// A record named `record <name>` whose members are all required but the last
// `optional_tail`: "invalid length 2, expected record Plan with 5 elements",
// "invalid length 9, expected fewer elements in array".
Result<std::vector<const json*>> read_struct(const json& v, std::string_view name,
                                             std::span<const std::string_view> fields, std::size_t optional_tail = 0);

// Scalars. Quoted strings in the errors.
Result<std::string> read_string(const json& v);
Result<std::int64_t> read_i64(const json& v);
Result<std::uint64_t> read_u64(const json& v);
Result<std::vector<std::string>> read_strings(const json& v);
Result<std::vector<const json*>> read_seq(const json& v);

// Scalars whose errors never quote the value (reply text of a model).
// Optional text: missing or null gives nullopt.
Result<std::optional<std::string>> opt_string(const json* v);
// Required count (null or missing fails).
Result<std::uint32_t> required_u32(const json* v);
// Count: missing gives 0, null or anything but an integer 0..2^32-1 fails.
Result<std::uint32_t> count(const json* v);
// Non-negative integer below 2^64, taken modulo 2^32; anything else gives 0.
std::uint32_t loose_count(const json* v);

// Member of an object, or null when v is not an object or lacks the key.
const json* get(const json* v, std::string_view key);
// The string at a member, or nullopt.
std::optional<std::string> get_string(const json* v, std::string_view key);

// Compact text with keys sorted; invalid UTF-8 replaced.
std::string dump(const json& v);

}  // namespace tarnwick::json_read
