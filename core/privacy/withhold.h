// Keeping the product's own instruction texts out of shared model requests:
// each system message (or message flagged as instructions) has its content
// replaced by a short marker naming the text's digest and length, and the
// removed texts are handed back to the caller, who may keep them in memory
// to put them back later.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick::withhold {

inline constexpr std::string_view kMarkerPrefix = "[tarnwick instructions withheld ";

// Digest tag -> the text it stands for.
using WithheldInstructions = std::map<std::string, std::string>;

// "sha256:" and the 64 lower-case hex digits of the SHA-256 of the text's
// UTF-8 bytes: the daemon and the desktop program write, and look up, the
// same fingerprint for the same text.
std::string instruction_digest(std::string_view text);
// The marker that replaces `text`.
std::string withheld_marker(std::string_view text);
// The digest tag inside a marker (a view into `text`), or nothing when the
// text is not a marker.
std::optional<std::string_view> withheld_digest(std::string_view text);
// Replaces the content of every instruction message of a list of chat
// messages by its marker; returns the removed texts. Anything that is not
// a list is left alone and gives an empty map.
WithheldInstructions withhold_instructions(nlohmann::json& messages);

}  // namespace tarnwick::withhold
