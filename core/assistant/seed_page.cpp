#include "core/assistant/seed_page.h"

namespace tarnwick::seed_page {

std::string default_page_type() { return "person"; }

}  // namespace tarnwick::seed_page
