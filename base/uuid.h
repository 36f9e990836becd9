// Random identifiers: a version-4 UUID in its hyphenated lower-case form.
#pragma once

#include <string>

#include "base/result.h"

namespace tarnwick {

// Fails only when the system cannot give random bytes.
Result<std::string> new_uuid_v4();

// Never fails: when the system's generator gives no bytes, the C++ library's
// random device stands in (for ids that must exist, such as a row's).
std::string random_uuid_v4();

}  // namespace tarnwick
