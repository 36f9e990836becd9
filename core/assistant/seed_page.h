// Defaults of the wiki pages that the end-to-end seed route stores.
#pragma once

#include <string>

namespace tarnwick::seed_page {

// Page type of a seeded page whose request names none: "person".
std::string default_page_type();

}  // namespace tarnwick::seed_page
