#include "core/settings/identity.h"

#include "base/fs.h"
#include "base/unicode.h"
#include "core/settings/config.h"

namespace tarnwick::identity {

std::optional<std::string> parse_name_line(std::string_view text) {
    for (int n = 0; n < 10 && !text.empty(); ++n) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("Name:")) continue;
        auto value = text::trim_ws(line.substr(5));
        if (value.empty() || text::to_lower_ascii(value) == "unknown") return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

UserIdentity parse_user_names_and_emails(std::string_view text) {
    UserIdentity out;
    if (!text::is_valid_utf8(text)) return out;
    for (int n = 0; n < 12 && !text.empty(); ++n) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text::trim_ws(line);
        if (line.starts_with("Name:")) {
            auto value = text::to_lower(text::trim_ws(line.substr(5)));
            if (!value.empty()) out.names.push_back(std::move(value));
        } else if (line.starts_with("Email:")) {
            auto value = text::to_lower(text::trim_ws(line.substr(6)));
            if (value.find('@') != std::string::npos) out.emails.push_back(std::move(value));
        }
    }
    return out;
}

UserIdentity read_user_names_and_emails_at(const std::filesystem::path& identity_file) {
    auto bytes = try_read_file(identity_file);
    if (!bytes) return {};
    return parse_user_names_and_emails(*bytes);
}

UserIdentity read_user_names_and_emails() {
    auto cfg = config::load_config();
    if (!cfg) return {};
    return read_user_names_and_emails_at(cfg->identity_path);
}

}  // namespace tarnwick::identity
