#include "core/desktop/withheld.h"

#include <openssl/evp.h>

namespace tarnwick::withheld {
namespace {
constexpr std::string_view kPrefix = "[tarnwick instructions withheld ";
}

std::string instructions_fingerprint(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out = "sha256:";
    for (unsigned int i = 0; i < len; ++i) {
        const unsigned char b = digest[i];
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

std::string withheld_instructions_marker(std::string_view text) {
    std::size_t chars = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++chars;
    return std::string(kPrefix) + instructions_fingerprint(text) + " chars=" + std::to_string(chars) + "]";
}

std::optional<std::string> withheld_marker_fingerprint(std::string_view text) {
    if (text.size() < kPrefix.size() || !text.starts_with(kPrefix)) return std::nullopt;
    const auto rest = text.substr(kPrefix.size());
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto token = rest.substr(0, space);
    if (token.size() <= 6 || !token.starts_with("sha256:")) return std::nullopt;
    return std::string(token);
}

}  // namespace tarnwick::withheld
