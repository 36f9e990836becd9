#include "core/desktop/withheld.h"

#include "core/privacy/withhold.h"

namespace tarnwick::withheld {

// One builder and one reader for both programs (the daemon withholds with
// core/privacy directly), so their markers agree character for character.

std::string instructions_fingerprint(std::string_view text) { return withhold::instruction_digest(text); }

std::string withheld_instructions_marker(std::string_view text) { return withhold::withheld_marker(text); }

std::optional<std::string> withheld_marker_fingerprint(std::string_view text) {
    if (auto token = withhold::withheld_digest(text)) return std::string(*token);
    return std::nullopt;
}

}  // namespace tarnwick::withheld
