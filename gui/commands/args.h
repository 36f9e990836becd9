// Reading a command's JSON arguments, with the error texts pages rely on:
//   missing:  "invalid args `{key}` for command `{name}`: command {name} missing required key {key}"
//   mismatch: "invalid args `{key}` for command `{name}`: invalid type: {found}, expected {wanted}"
// Keys absent or `null` are "none" for optional arguments; keys no argument
// names are ignored; a payload that is not an object has no keys at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/commands/channel.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::args {

using nlohmann::json;

std::string missing_key_error(std::string_view command, std::string_view key);
std::string type_error(std::string_view command, std::string_view key, const json& found, std::string_view wanted);

// The raw value under `key`, or null when the payload has none.
const json* lookup(const json& payload, std::string_view key);

Result<std::string> text(const json& payload, const CommandContext& ctx, std::string_view key);
Result<std::optional<std::string>> opt_text(const json& payload, const CommandContext& ctx, std::string_view key);
Result<bool> boolean(const json& payload, const CommandContext& ctx, std::string_view key);
Result<std::optional<bool>> opt_boolean(const json& payload, const CommandContext& ctx, std::string_view key);
Result<double> number(const json& payload, const CommandContext& ctx, std::string_view key);
Result<std::optional<double>> opt_number(const json& payload, const CommandContext& ctx, std::string_view key);
// Integers must be whole JSON numbers within the signed 64-bit range.
Result<std::int64_t> integer(const json& payload, const CommandContext& ctx, std::string_view key);
Result<std::optional<std::int64_t>> opt_integer(const json& payload, const CommandContext& ctx,
                                                std::string_view key);
Result<std::vector<std::string>> text_list(const json& payload, const CommandContext& ctx, std::string_view key);
// A streaming channel into the calling window's page: the text
// "__CHANNEL__:<id>" the page sends for one.
Result<Channel> channel(const json& payload, const CommandContext& ctx, std::string_view key);
// Any JSON value (null included), passed on unchanged; only an absent key is missing.
Result<json> value(const json& payload, const CommandContext& ctx, std::string_view key);

}  // namespace tarnwick::gui::args
