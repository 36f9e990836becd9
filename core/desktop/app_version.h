// The desktop program's own version and the test whether a release note is
// one the user has not seen yet (last seen < release <= this version).
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::app_version {

// Every release a user can install, oldest first, with the version of the
// store (the daemon's database schema) it brings; the last row is this
// build. A build whose schema moves gets a row, and so a version, of its
// own: a check beside the schema fails when the schema moved and this table
// did not, so two builds a user can tell apart never say the same version.
struct Release {
    std::string_view version;
    std::uint32_t store_schema;
};
inline constexpr Release RELEASES[] = {
    {"0.1.69", 65},
    {"0.1.70", 67},
};
inline constexpr Release THIS_RELEASE = RELEASES[std::size(RELEASES) - 1];

// The version every program of this build reports (--version, logs, health).
inline constexpr char APP_VERSION_TEXT[] = "0.1.70";
inline constexpr std::string_view APP_VERSION = APP_VERSION_TEXT;
static_assert(APP_VERSION == THIS_RELEASE.version, "APP_VERSION_TEXT must be the last release's version");

// What a user of this build is told when their store was written by a newer
// build (its schema above this build's): the words for the dashboard's
// banner and --version. None when the store is not newer.
std::optional<std::string> older_than_store_notice(std::uint32_t store_schema);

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
