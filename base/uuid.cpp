#include "base/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace tarnwick {

namespace {

using Bytes = std::array<unsigned char, 16>;

std::string format_v4(Bytes b) {
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += kHex[b[i] >> 4];
        s += kHex[b[i] & 15];
    }
    return s;
}

bool system_bytes(Bytes& b) { return RAND_bytes(b.data(), static_cast<int>(b.size())) == 1; }

}  // namespace

Result<std::string> new_uuid_v4() {
    Bytes b;
    if (!system_bytes(b)) return fail("could not retrieve random bytes for uuid: RAND_bytes failed");
    return format_v4(b);
}

std::string random_uuid_v4() {
    Bytes b;
    if (!system_bytes(b)) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    return format_v4(b);
}

}  // namespace tarnwick
