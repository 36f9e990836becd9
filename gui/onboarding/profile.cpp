#include "gui/onboarding/profile.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "base/fs.h"
#include "base/unicode.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::onboarding {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kProfileFile = "feedback.json";

fs::path profile_folder(const fs::path& app_data) { return app_data / "tarnwick"; }

// The stored object; an empty one for a missing, unreadable or damaged file.
json stored_profile(const fs::path& app_data) {
    auto text = try_read_file(profile_folder(app_data) / kProfileFile);
    if (!text) return json::object();
    auto j = json::parse(*text, nullptr, false);
    return j.is_object() ? j : json::object();
}

std::string trimmed_member(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return "";
    return std::string(text::trim_ws(it->get<std::string>()));
}

}  // namespace

void maybe_ask_profile(const fs::path& app_data, std::uint32_t total,
                       const std::function<void(const std::string& text)>& send) {
    if (total < 10 || app_data.empty()) return;
    std::error_code ec;
    if (fs::exists(profile_folder(app_data) / kProfileFile, ec)) return;
    // Claimed by creating the marker: the first caller wins, a marker that
    // cannot be written asks nothing.
    fs::create_directories(app_data, ec);
    const int fd = ::open((app_data / "profile-ask.done").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::close(fd);
    if (send) send(std::string(kProfileQuestion));
}

Result<ContactInfo> read_profile_survey(const fs::path& app_data) {
    if (app_data.empty()) return fail("the application-data folder could not be found");
    const json p = stored_profile(app_data);
    ContactInfo c;
    c.email = trimmed_member(p, "email");
    c.whatsapp = trimmed_member(p, "whatsapp");
    std::error_code ec;
    c.claimed = fs::exists(profile_folder(app_data) / "claim-acknowledged", ec);
    return c;
}

Result<json> save_profile_survey(const fs::path& app_data, const ProfileSurvey& f) {
    if (app_data.empty()) return fail("the application-data folder could not be found");
    std::error_code ec;
    fs::create_directories(profile_folder(app_data), ec);  // a failure shows in the write
    json p = stored_profile(app_data);
    bool changed = false;
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"name", &f.name}, {"email", &f.email}, {"whatsapp", &f.whatsapp},
        {"role", &f.role}, {"company", &f.company}, {"discovery_source", &f.discovery_source}};
    for (const auto& [key, value] : fields) {
        if (!*value) continue;
        std::string t(text::trim_ws(**value));
        if (t.empty()) continue;
        p[key] = t;
        changed = true;
    }
    if (changed) {
        // Compact, members in name order; replaced whole.
        if (auto w = write_file_atomic(profile_folder(app_data) / kProfileFile, p.dump()); !w)
            return fail(w.error().message());
    }
    return p;
}

void register_profile_commands(CommandTable& t, ProfileCommandDeps d) {
    register_command(t, "load_contact_info", [d](const json&, CommandContext&) -> Result<json> {
        auto c = TW_TRY(read_profile_survey(d.app_data ? d.app_data() : fs::path()));
        return json{{"email", c.email}, {"whatsapp", c.whatsapp}, {"claimed", c.claimed}};
    });
    register_command(t, "save_contact_info", [d](const json& a, CommandContext& c) -> Result<json> {
        ProfileSurvey s;
        s.email = TW_TRY(args::text(a, c, "email"));
        s.whatsapp = TW_TRY(args::text(a, c, "whatsapp"));
        s.role = TW_TRY(args::opt_text(a, c, "role"));
        s.company = TW_TRY(args::opt_text(a, c, "company"));
        s.discovery_source = TW_TRY(args::opt_text(a, c, "discoverySource"));
        TW_TRY(save_profile_survey(d.app_data ? d.app_data() : fs::path(), s));
        return nullptr;
    });
    register_command(t, "finish_onboarding", [d](const json&, CommandContext&) -> Result<json> {
        if (d.finish_onboarding) d.finish_onboarding();
        return nullptr;
    });
}

}  // namespace tarnwick::gui::onboarding
