// The operating system's store of generic credentials, addressed by target
// name. The secret is bytes (callers decide the encoding); stores limit its
// size, and a write over the limit is refused before anything changes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::platform {

struct Credential {
    std::string target;
    std::string user_name;
    std::string secret;   // raw bytes
    std::string comment;  // informational, never needed back
};

// Largest secret a generic credential may hold, in bytes.
inline constexpr std::size_t max_credential_secret_bytes = 2560;

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Creates or replaces the credential of c.target; "invalid_argument"
    // when the secret or names exceed the store's limits.
    virtual Result<void> write(const Credential& c) = 0;
    // "not_found" when no credential has that target name.
    virtual Result<Credential> read(std::string_view target) = 0;
    // "not_found" when no credential has that target name.
    virtual Result<void> remove(std::string_view target) = 0;
};

}  // namespace tarnwick::platform
