// Checking minisign signatures (Ed25519) of downloaded updates before
// anything is replaced.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::gui::minisign {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// Accepts the key line ("RWQ..."), the two-line public key file text, or
// the Base64 form of that text (how the program's settings carry it).
Result<PublicKey> parse_public_key(std::string_view text);

// Verifies `message` against a signature file's text (four lines: untrusted
// comment, signature, trusted comment, global signature), or the Base64
// form of that text. Both the signature and the trusted comment's global
// signature must hold, under the key with the same key id. Gives the
// trusted comment, which the signature vouches for.
Result<std::string> verify(const PublicKey& key, std::string_view message, std::string_view signature_text);

// Base64 (standard alphabet, padding optional) of/to bytes.
Result<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace tarnwick::gui::minisign
