// The credential store of the session: the Secret Service (internal).
#pragma once

#include <chrono>
#include <memory>

#include "platform/credentials.h"

namespace tarnwick::platform::linux_backend {

// Credentials kept as Secret Service items of the schema
// "org.tarnwick.Credential", one per target name. Without a Secret Service
// on the session bus every call fails "unavailable" saying so. A call the
// keyring leaves unanswered for `limit` (a locked keyring's unlock prompt
// that nobody answers) fails "timeout".
std::shared_ptr<CredentialStore> make_secret_credentials(std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace tarnwick::platform::linux_backend
