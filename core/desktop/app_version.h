// The desktop program's own version and the test whether a release note is
// one the user has not seen yet (last seen < release <= this version).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::app_version {

inline constexpr std::string_view APP_VERSION = "0.1.69";

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers
    std::string build;
};
// Semantic Versioning 2.0.0 syntax, strictly (no "v", no blanks, no leading zeros).
std::optional<SemVer> parse(std::string_view text);
// -1, 0, 1 by semantic-version precedence; build metadata breaks a tie.
int compare(const SemVer& a, const SemVer& b);

bool is_unseen_release(std::string_view release, std::string_view last_seen);

}  // namespace tarnwick::app_version
