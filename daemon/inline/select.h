// Selecting one slice of a field through its text range, without keys: walk
// a range to the slice's UTF-16 start, correct where the provider's
// "characters" disagree with the field text, fit the end to the slice, fall
// back to a text search, select and read the selection back.
#pragma once

#include <cstddef>
#include <string_view>

#include "daemon/inline/runtime.h"

namespace tarnwick::inline_windows {

bool select_slice(Runtime& rt, platform::Element& e, std::string_view field_text, std::size_t start,
                  std::string_view slice);

// The UTF-16 length of the part of `text` that `prefix` matches, carriage
// returns tolerated on both sides.
std::optional<std::size_t> map_prefix_offset(std::string_view text, std::string_view prefix);

}  // namespace tarnwick::inline_windows
