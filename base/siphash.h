// SipHash-1-3 with both keys zero: a stable 64-bit digest of bytes, for
// file names and keys that must stay the same across runs and versions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

std::uint64_t siphash13_zero(std::string_view data);

// The digest of `text` followed by one 0xFF byte (how a text is hashed as a
// whole value), as 16 lower-case hex digits.
std::string text_digest_hex(std::string_view text);

}  // namespace tarnwick
