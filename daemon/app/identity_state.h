// The shared identity record: the user's display name, read once at boot
// from the identity file's "Name:" line and replaced when the identity is
// rewritten. Held by the tasks and routes that address the user by name.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace tarnwick::identity_state {

// An optional text behind a read-write lock.
class OptionalText {
public:
    std::optional<std::string> get() const;

private:
    friend void set_global_optional_text(OptionalText& holder, std::string_view text);
    mutable SharedMutex mu_;
    std::optional<std::string> value_ GUARDED_BY(mu_);
};

// Replaces the text under the write lock; a text that is empty after
// trimming white space clears it.
void set_global_optional_text(OptionalText& holder, std::string_view text);

struct IdentityState {
    OptionalText user_name;
};

// An identity record with the name of the identity file's "Name:" line; an
// unreadable file or a blank or "unknown" name leaves the name unset.
std::shared_ptr<IdentityState> load(const std::filesystem::path& identity_path);

}  // namespace tarnwick::identity_state
