#include "gui/updater/minisign.h"

#include <cstring>
#include <vector>

#include <sodium.h>

namespace tarnwick::gui::minisign {

namespace {

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        std::string line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

bool init() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    if (!init()) return fail("libsodium failed to start");
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n",
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 &&
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n",
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
        return fail("not valid Base64");
    out.resize(len);
    return out;
}

std::string base64_encode(std::string_view bytes) {
    init();
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
    std::string line(text);
    // The Base64 form of the whole key file.
    if (line.find("untrusted comment:") == std::string::npos) {
        if (auto decoded = base64_decode(line); decoded && decoded->find("untrusted comment:") != std::string::npos)
            line = *decoded;
    }
    if (line.find("untrusted comment:") != std::string::npos) {
        auto ls = lines_of(line);
        if (ls.size() < 2) return fail("update public key: the key line is missing");
        line = ls[1];
    }
    auto raw = base64_decode(line);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return fail("update public key is not a minisign Ed25519 public key");
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

Result<std::string> verify(const PublicKey& key, std::string_view message, std::string_view signature_text) {
    if (!init()) return fail("libsodium failed to start");
    std::string text(signature_text);
    if (text.find("untrusted comment:") == std::string::npos) {
        auto decoded = base64_decode(text);
        if (!decoded) return fail("update signature is neither a signature file nor its Base64 form");
        text = *decoded;
    }
    auto ls = lines_of(text);
    if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with("trusted comment: "))
        return fail("update signature is not a minisign signature file");
    auto sig = base64_decode(ls[1]);
    if (!sig || sig->size() != 74) return fail("update signature line is malformed");
    const auto* s = reinterpret_cast<const unsigned char*>(sig->data());
    bool prehashed;
    if (s[0] == 'E' && s[1] == 'd') {
        prehashed = false;
    } else if (s[0] == 'E' && s[1] == 'D') {
        prehashed = true;
    } else {
        return fail("update signature uses an unknown algorithm");
    }
    if (std::memcmp(s + 2, key.key_id.data(), 8) != 0) return fail("update is signed with another key");
    int ok;
    if (prehashed) {
        unsigned char h[crypto_generichash_BYTES_MAX];
        crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        ok = crypto_sign_verify_detached(s + 10, h, sizeof h, key.key.data());
    } else {
        ok = crypto_sign_verify_detached(s + 10, reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size(), key.key.data());
    }
    if (ok != 0) return fail("update signature does not verify");
    // The trusted comment is signed together with the signature.
    auto global = base64_decode(ls[3]);
    if (!global || global->size() != crypto_sign_BYTES) return fail("update signature's global signature is malformed");
    std::string trusted = ls[2].substr(std::strlen("trusted comment: "));
    std::string signed_part(reinterpret_cast<const char*>(s + 10), 64);
    signed_part += trusted;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key.key.data()) != 0)
        return fail("update signature's trusted comment does not verify");
    return trusted;
}

}  // namespace tarnwick::gui::minisign
