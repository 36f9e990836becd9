#include "core/account/auth_stand_in.h"

#include <system_error>
#include <variant>

#include "base/fs.h"
#include "core/account/auth.h"
#include "core/settings/byok.h"
#include "core/settings/config.h"

namespace tarnwick::auth {

namespace fs = std::filesystem;

bool own_endpoint_stands_in(const fs::path& data_dir) {
    const fs::path config_file = data_dir / "config.toml";
    std::error_code ec;
    if (fs::exists(config_file, ec)) {
        auto text = read_file(config_file);
        if (!text) return false;
        auto cfg = config::parse_config_text(*text);
        if (!cfg || !cfg->account_service_base_url.empty()) return false;
    }
    return std::holds_alternative<byok::ByokSettings>(byok::load(data_dir / "byok.toml"));
}

bool ready_as_signed_in(const fs::path& data_dir, const fs::path& consent_marker) {
    if (parse_session_json(data_dir / "session.json")) return true;
    std::error_code ec;
    return fs::exists(consent_marker, ec) && own_endpoint_stands_in(data_dir);
}

}  // namespace tarnwick::auth
