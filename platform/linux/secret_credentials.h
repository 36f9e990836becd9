// The credential store of the session: the Secret Service (internal).
#pragma once

#include <memory>

#include "platform/credentials.h"

namespace tarnwick::platform::linux_backend {

// Credentials kept as Secret Service items of the schema
// "org.tarnwick.Credential", one per target name. Without a Secret Service
// on the session bus every call fails "unavailable" saying so.
std::shared_ptr<CredentialStore> make_secret_credentials();

}  // namespace tarnwick::platform::linux_backend
