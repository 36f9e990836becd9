#include "bridge/daemon_address.h"

#include "base/unicode.h"
#include "bridge/numbers.h"

#include <fstream>
#include <optional>
#include <sstream>

namespace tarnwick::bridge {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

}  // namespace

fs::path port_file_for(const fs::path& token_file) { return token_file.parent_path() / "effective-port"; }

std::uint16_t effective_port(const fs::path& token_file) {
    const auto text = read_whole(port_file_for(token_file));
    if (!text || !text::is_valid_utf8(*text)) return kFallbackPort;
    const auto value = parse_unsigned(text::trim_ws(*text));
    if (!value || *value == 0 || *value > 65535) return kFallbackPort;
    return static_cast<std::uint16_t>(*value);
}

std::string base_url_for(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace tarnwick::bridge
