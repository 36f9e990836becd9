// Offsets of one text in the accessibility tree's character units (code
// points) and in UTF-16 units, which the automation interface promises.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::platform::linux_backend {

// UTF-16 units before code point `chars` of the UTF-8 text (clamped).
std::size_t chars_to_utf16(std::string_view utf8, std::size_t chars);
// Code points before UTF-16 offset `units` (clamped; an offset inside a
// surrogate pair counts the whole character as before it).
std::size_t utf16_to_chars(std::string_view utf8, std::size_t units);
// Code points before byte `byte` of the UTF-8 text (clamped).
std::size_t bytes_to_chars(std::string_view utf8, std::size_t byte);

}  // namespace tarnwick::platform::linux_backend
