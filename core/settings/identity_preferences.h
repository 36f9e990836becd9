// The parts of the user's identity text that state how they want to be
// addressed (notification, communication, writing and language
// preferences), for prompts that should follow them without carrying the
// rest of the profile.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::identity {

// The known preference sections (heading and body lines as written), joined
// by line feeds, at most 4,000 characters.
std::string preference_sections(std::string_view identity_text);

}  // namespace tarnwick::identity
