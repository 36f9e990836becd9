// Strict reading of typed records out of JSON values, with the reader error
// texts the stored documents have always used ("missing field `x`",
// "invalid type: null, expected a string", "invalid length 3, expected
// struct Plan with 5 elements").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace tarnwick::work_json {

// How an unexpected value is named: `string "x"`, "integer `5`", "null", ...
std::string describe(const nlohmann::json& v);

Error invalid_type(const nlohmann::json& v, std::string_view expected);

Result<std::string> read_string(const nlohmann::json& v);
Result<std::int64_t> read_i64(const nlohmann::json& v);
Result<std::uint64_t> read_u64(const nlohmann::json& v);
Result<std::vector<std::string>> read_strings(const nlohmann::json& v);
// The elements of an array.
Result<std::vector<const nlohmann::json*>> read_seq(const nlohmann::json& v);

// The member values of a record given as an object (any order, other
// members ignored, every one of `fields` required unless listed in
// `optional_tail` at the end) or as an array of the values in declaration
// order. Absent optional members come back as null pointers.
Result<std::vector<const nlohmann::json*>> read_struct(const nlohmann::json& v, std::string_view name,
                                                       std::span<const std::string_view> fields,
                                                       std::size_t optional_tail = 0);

}  // namespace tarnwick::work_json
