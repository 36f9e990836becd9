// The marker that stands in for an instruction text withheld from a stored
// or shared record: its SHA-256 fingerprint and length, so equal prompts
// carry equal markers and a holder of the full texts can put them back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::withheld {

// "sha256:" + 64 lower-case hex digits of the text's UTF-8 bytes.
std::string instructions_fingerprint(std::string_view text);
// "[tarnwick instructions withheld sha256:<hex> chars=<count>]".
std::string withheld_instructions_marker(std::string_view text);
// The fingerprint token of a marker, or nothing for any other text.
std::optional<std::string> withheld_marker_fingerprint(std::string_view text);

}  // namespace tarnwick::withheld
