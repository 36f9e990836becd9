#include "core/account/analytics_id.h"

#include "base/fs.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/settings/config.h"

namespace fs = std::filesystem;

namespace tarnwick::analytics {

namespace {

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
    }
    return true;
}


}  // namespace

fs::path id_file(const config::Config& cfg) {
    const fs::path folder = cfg.identity_path.has_parent_path() ? cfg.identity_path.parent_path() : fs::path(".");
    return folder / "telemetry-id.txt";
}

bool is_uuid(std::string_view s) {
    if (s.size() == 32) {
        for (char c : s)
            if (!is_hex(c)) return false;
        return true;
    }
    if (s.size() == 36) return is_hyphenated(s);
    if (s.size() == 38) return s.front() == '{' && s.back() == '}' && is_hyphenated(s.substr(1, 36));
    if (s.size() == 45) return s.starts_with("urn:uuid:") && is_hyphenated(s.substr(9));
    return false;
}

LoadedId load_or_create_id(const fs::path& file, std::optional<std::string_view> hint) {
    if (auto text = try_read_file(file); text && text::is_valid_utf8(*text)) {
        auto id = trim(*text);
        if (!id.empty()) return {std::string(id), std::nullopt};
    }
    std::string id;
    if (hint) {
        const auto h = trim(*hint);
        std::string_view bare = h;
        if (bare.starts_with("anon-")) bare.remove_prefix(5);
        if (is_uuid(bare)) id = std::string(h);
    }
    if (id.empty()) id = "anon-" + random_uuid_v4();
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    if (auto w = write_file_atomic(file, id); !w) return {id, w.error().message()};
    return {id, std::nullopt};
}

}  // namespace tarnwick::analytics
