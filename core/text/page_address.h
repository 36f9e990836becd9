// The part of a page address that identifies the page: two captures of the
// same page compare equal although their query strings or trailing slashes
// differ. Pure.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::page_address {

// Trimmed; the query of the address and of its fragment cut off and their
// trailing slashes removed; a fragment that ends up empty is left out with
// its "#". Letter case is kept.
std::string page_address_key(std::string_view address);

}  // namespace tarnwick::page_address
