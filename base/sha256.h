// SHA-256 of bytes, as the 64 lower-case hex digits every stored digest and
// fingerprint of the system is written in.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

std::string sha256_hex(std::string_view bytes);

}  // namespace tarnwick
