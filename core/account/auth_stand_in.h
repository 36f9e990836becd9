// With no account service configured there is nobody to sign in to: a
// model endpoint of the user's own that reads well (byok.toml in the data
// folder) stands in for the session at the gates that wait for a sign-in.
#pragma once

#include <filesystem>

namespace tarnwick::auth {

// No account service in <data_dir>/config.toml (a file that does not read
// counts as unknown: no) and a usable <data_dir>/byok.toml.
bool own_endpoint_stands_in(const std::filesystem::path& data_dir);

// The point where a user is ready for what waits on a sign-in: a session
// in <data_dir>/session.json, or the own endpoint standing in and the
// onboarding consent given (`consent_marker` exists).
bool ready_as_signed_in(const std::filesystem::path& data_dir, const std::filesystem::path& consent_marker);

}  // namespace tarnwick::auth
