// Writing a freshly signed-in session under the same two locks the access
// token refresh takes (this process's, then the cross-process file lock),
// so a sign-in never interleaves with a refresh here or in the daemon.
#pragma once

#include "core/account/auth.h"

namespace tarnwick::auth {

// Both locks are released before the result is returned; a file lock that
// stays contended is not an error (the session is written without it).
Result<void> write_session_locked(const Session& session, const AuthSettings& settings);

}  // namespace tarnwick::auth
