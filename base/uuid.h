// Random identifiers: a version-4 UUID in its hyphenated lower-case form.
#pragma once

#include <string>

#include "base/result.h"

namespace tarnwick {

// Fails only when the system cannot give random bytes.
Result<std::string> new_uuid_v4();

}  // namespace tarnwick
