#include "gui/shell/shell_commands.h"

#include "gui/shell/desktop_keys.h"
#include "gui/shell/desktop_shortcuts.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "core/desktop/programs.h"
#include "gui/commands/args.h"
#include "gui/transcription/capture.h"

namespace tarnwick::gui {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// How the extension stands, for the page: added (in the folder and switched
// on), running in the shell now, and GNOME's switch for all the user's
// extensions.
json gnome_extension_json(const ShellCommandDeps::GnomeExtension& st) {
    return json{{"added", st.added},
                {"running", st.running},
                {"extensions_off", st.extensions_off}};
}

CommandHandler constant(json value) {
    return [value](const json&, CommandContext&) -> Result<json> { return value; };
}

// A switch of the settings file: the getter answers the fallback when the
// file cannot be read; the setter changes that one key and keeps the rest.
void register_switch(CommandTable& t, const ShellCommandDeps& d, const std::string& name, bool config::Config::*key,
                     bool fallback) {
    register_command(t, "get_" + name, [d, key, fallback](const json&, CommandContext&) -> Result<json> {
        auto cfg = d.settings();
        return cfg ? (*cfg).*key : fallback;
    });
    register_command(t, "set_" + name, [d, key, name](const json& a, CommandContext& c) -> Result<json> {
        bool enabled = TW_TRY(args::boolean(a, c, "enabled"));
        auto r = d.update_config([&](config::Config& cfg) { cfg.*key = enabled; });
        if (!r) return fail(r.error().message());
        if (d.switch_changed) d.switch_changed(name, enabled);
        return nullptr;
    });
}

}  // namespace

fs::path portal_yes_file(const fs::path& data_dir) { return data_dir / "desktop-shortcuts-yes"; }

SettingsGate settings_open_gate(bool signed_in, bool onboarding_complete, bool session_readable) {
    if (signed_in || !onboarding_complete) return SettingsGate::Open;
    return session_readable ? SettingsGate::ShowCompanion : SettingsGate::SignedOutState;
}

void register_shell_commands(CommandTable& t, ShellCommandDeps d) {
    if (!d.update_config) d.update_config = [](const auto& change) { return config::update(change); };

    register_command(t, "open_settings_window", [d](const json& a, CommandContext& c) -> Result<json> {
        auto page = TW_TRY(args::opt_text(a, c, "page"));
        if (d.request_open_settings)
            d.request_open_settings(page);
        else if (c.host != nullptr)
            c.host->open_settings(page);
        return nullptr;
    });
    register_command(t, "settings_take_pending_page", [d](const json&, CommandContext&) -> Result<json> {
        auto p = d.take_pending_page ? d.take_pending_page() : std::nullopt;
        return p ? json(*p) : json(nullptr);
    });
    register_command(t, "close_settings_window", [d](const json&, CommandContext& c) -> Result<json> {
        // No dashboard: nothing was closed, so nobody is told and onboarding
        // is not brought forward.
        if (d.settings_window_exists && !d.settings_window_exists()) return nullptr;
        if (c.host != nullptr) {
            c.host->hide_window("settings");
            c.host->emit("tarnwick:dashboard-hidden", nullptr);
        }
        if (d.dashboard_hidden) d.dashboard_hidden();
        return nullptr;
    });
    // Window effects of another desktop: accepted, nothing to do here.
    for (const char* name : {"settings_traffic_lights", "settings_paste", "settings_native_drag",
                             "open_microphone_settings", "open_accessibility_pane"})
        register_command(t, name, constant(nullptr));
    for (const char* name : {"settings_set_glass_appearance", "companion_chat_set_glass_appearance"})
        register_command(t, name, [](const json& a, CommandContext& c) -> Result<json> {
            TW_TRY(args::boolean(a, c, "dark"));
            return nullptr;
        });
    // This desktop asks no program for microphone permission: what is known
    // is whether the sound system offers one ("authorized"), none
    // ("no-device"), or nothing can be told ("unknown").
    register_command(t, "microphone_status", [d](const json&, CommandContext&) -> Result<json> {
        auto devices = d.input_devices ? d.input_devices() : transcription::audio::list_input_devices();
        if (!devices) return "unknown";
        return devices->empty() ? "no-device" : "authorized";
    });
    // Where text leaves this computer, for the pages that say so: the model
    // route (the own endpoint of byok.toml, the configured gateway, or none)
    // and the transcription service (the gateway; none by default).
    register_command(t, "data_destinations", [d](const json&, CommandContext&) -> Result<json> {
        auto cfg = d.settings();
        if (!cfg) return json{{"model", {{"route", "unknown"}, {"address", nullptr}}}, {"transcription", nullptr}};
        const auto text_or_null = [](const std::string& s) { return s.empty() ? json(nullptr) : json(s); };
        std::string route;
        if (cfg->llm_provider == "byok")
            route = cfg->llm_base_url.empty() ? "own_endpoint_broken" : "own_endpoint";
        else
            route = cfg->llm_base_url.empty() ? "none" : "gateway";
        return json{{"model", {{"route", route}, {"address", text_or_null(cfg->llm_base_url)}}},
                    {"transcription", text_or_null(cfg->gateway_base_url)}};
    });
    register_command(t, "microphone_permission_status", constant("not_determined"));
    register_command(t, "set_style_rules_disabled", [](const json& a, CommandContext& c) -> Result<json> {
        TW_TRY(args::boolean(a, c, "disabled"));
        return nullptr;
    });
    // A desktop that cannot tell is answered as input just now.
    register_command(t, "seconds_since_last_input", [d](const json&, CommandContext&) -> Result<json> {
        auto ms = d.idle_ms ? d.idle_ms() : std::nullopt;
        return ms ? static_cast<double>(*ms) / 1000.0 : 0.0;
    });
    register_command(t, "accessibility_trusted", constant(true));
    // Which way in the rewrite has on this desktop: none said on X11; on a
    // Wayland session how to give it a shortcut of the desktop's own.
    register_command(t, "desktop_keys_notice", [](const json&, CommandContext&) -> Result<json> {
        auto notice = wayland_keys_notice_here();
        return notice ? json(*notice) : json(nullptr);
    });
    // On a Wayland session the program offers to make its shortcuts: through
    // the desktop's global-shortcuts portal where it serves them (KDE, GNOME
    // 48 and later), else in GNOME's custom shortcuts; they are made only
    // when the user says yes (the call below). Where neither is there, the
    // page says so (KDE and GNOME, whose users look for the offer).
    register_command(t, "desktop_shortcuts_offer", [d](const json&, CommandContext&) -> Result<json> {
        if (!wayland_keys_notice_here()) return json(nullptr);
        if (d.portal && d.portal->available()) {
            json keys = json::array();
            auto bound = d.portal->bound();
            for (const auto& s : portal_shortcuts()) {
                std::string given = s.readable;
                if (bound) {
                    given.clear();
                    for (const auto& b : *bound)
                        if (b.id == s.id) given = b.keys;
                }
                keys.push_back({{"keys", given}, {"option", s.option}});
            }
            return json{{"desktop", "portal"}, {"keys", keys}, {"made", bound.has_value()}};
        }
        const auto kind = desktop_kind_here();
        if (kind == DesktopKind::gnome && gnome_shortcuts_possible()) {
            json keys = json::array();
            for (const auto& s : gnome_shortcuts()) keys.push_back({{"keys", s.keys}, {"option", s.option}});
            return json{{"desktop", "gnome"}, {"keys", keys}, {"made", gnome_shortcuts_made(own_program_path())}};
        }
        if (kind == DesktopKind::gnome || kind == DesktopKind::kde)
            return json{{"desktop", kind == DesktopKind::gnome ? "gnome" : "kde"}, {"portal", "absent"}};
        return json(nullptr);
    });
    register_command(t, "desktop_shortcuts_make", [d](const json&, CommandContext&) -> Result<json> {
        if (!wayland_keys_notice_here())
            return fail("this desktop's shortcuts are made in its own settings");
        if (d.portal && d.portal->available()) {
            // The desktop asks the user in its own window; this waits for it.
            const auto yes = d.data_dir ? portal_yes_file(d.data_dir()) : fs::path();
            auto bound = d.portal->bind();
            if (!bound) {
                std::error_code ec;
                if (!yes.empty()) fs::remove(yes, ec);
                if (bound.error().is("refused")) return json{{"made", false}, {"refused", true}};
                return fail(bound.error());
            }
            if (!yes.empty()) (void)write_file_atomic(yes, "yes\n");
            json keys = json::array();
            for (const auto& s : portal_shortcuts()) {
                std::string given;
                for (const auto& b : *bound)
                    if (b.id == s.id) given = b.keys;
                keys.push_back({{"keys", given}, {"option", s.option}});
            }
            return json{{"made", true}, {"keys", keys}};
        }
        if (desktop_kind_here() != DesktopKind::gnome)
            return fail("only GNOME's shortcuts can be made for you; this desktop's are made in its own settings");
        TW_TRY(make_gnome_shortcuts(own_program_path()));
        return json{{"made", true}};
    });
    // Where the desktop types for a program (its remote-desktop portal on a
    // Wayland session), which is the one way into a browser's text box
    // there: the daemon asks the desktop for it only while the user's yes is
    // kept in the data folder; a no takes the yes away.
    register_command(t, "desktop_typing_offer", [d](const json&, CommandContext&) -> Result<json> {
        if (!wayland_keys_notice_here() || !d.data_dir || !d.desktop_typing_available || !d.desktop_typing_available())
            return json(nullptr);
        std::error_code ec;
        return json{{"allowed", fs::exists(config::desktop_typing_yes_file(d.data_dir()), ec)}};
    });
    register_command(t, "desktop_typing_allow", [d](const json& a, CommandContext& c) -> Result<json> {
        const bool allow = TW_TRY(args::boolean(a, c, "allow"));
        if (!d.data_dir) return fail("this program has no data folder");
        const fs::path yes = config::desktop_typing_yes_file(d.data_dir());
        if (allow) {
            TW_TRY(write_file_atomic(yes, "yes\n"));
        } else {
            std::error_code ec;
            fs::remove(yes, ec);
            if (ec) return fail("the yes could not be taken back: " + ec.message());
        }
        return json{{"allowed", allow}};
    });
    // On GNOME under Wayland the window in front is named by a small GNOME
    // Shell extension of the program's own: offered on the privacy page,
    // and copied into the user's extensions folder and switched on only
    // when the user says yes there (GNOME starts a new one at the next
    // sign-in).
    register_command(t, "gnome_extension_offer", [d](const json&, CommandContext&) -> Result<json> {
        if (!d.gnome_extension || !wayland_keys_notice_here() || desktop_kind_here() != DesktopKind::gnome)
            return json(nullptr);
        return gnome_extension_json(d.gnome_extension());
    });
    register_command(t, "gnome_extension_add", [d](const json&, CommandContext&) -> Result<json> {
        if (!d.add_gnome_extension || !wayland_keys_notice_here() || desktop_kind_here() != DesktopKind::gnome)
            return fail("only GNOME Shell on Wayland takes Tarnwick's extension");
        return gnome_extension_json(TW_TRY(d.add_gnome_extension()));
    });
    for (const char* name : {"is_debug_build", "get_style_rules_disabled"})
        register_command(t, name, constant(false));

    register_command(t, "reveal_db_in_folder", [d](const json&, CommandContext&) -> Result<json> {
        auto cfg = d.settings();
        if (!cfg) return fail(cfg.error().message());
        fs::path db = cfg->db_path;
        fs::path folder = db.parent_path();
        if (folder.empty()) return fail("no database directory");
        if (!d.open_folder) return fail("no file manager");
        TW_TRY(d.open_folder(folder));
        return nullptr;
    });
    register_command(t, "open_logs_dir", [d](const json&, CommandContext&) -> Result<json> {
        auto cfg = d.settings();
        if (!cfg) return fail(cfg.error().message());
        fs::path dir = cfg->log_dir;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return fail(fmt::format("creating {}: {}", dir.string(), ec.message()));
        if (!d.open_folder) return fail(fmt::format("opening {}: no file manager", dir.string()));
        if (auto r = d.open_folder(dir); !r) return fail(fmt::format("opening {}: {}", dir.string(), r.error().message()));
        return nullptr;
    });
    // The local copies of problem reports: `bug-reports` in the log folder.
    register_command(t, "bug_report_open_folder", [d](const json&, CommandContext&) -> Result<json> {
        auto cfg = d.settings();
        if (!cfg) return fail("no report directory");
        const fs::path dir = fs::path(cfg->log_dir) / "bug-reports";
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return fail(ec.message());
        if (!d.open_folder) return fail(fmt::format("opening {}: no file manager", dir.string()));
        if (auto r = d.open_folder(dir); !r) return fail(fmt::format("opening {}: {}", dir.string(), r.error().message()));
        return nullptr;
    });
    // The addresses of the dashboard's tutorial videos and video guides, as
    // the settings file names them (nothing configured: none).
    register_command(t, "tutorial_videos", [d](const json&, CommandContext&) -> Result<json> {
        const auto s = d.tutorial_sources ? d.tutorial_sources() : tutorial_videos::TutorialSources{};
        return json{{"videos", s.videos}, {"playlist", s.playlist}};
    });
    // The help pages' community, documentation, creator and bug-form
    // addresses, as the settings file names them (nothing configured: none).
    register_command(t, "help_links", [d](const json&, CommandContext&) -> Result<json> {
        const auto h = d.help_links ? d.help_links() : help_links::HelpLinks{};
        json creators = json::array();
        for (const auto& [name, url] : h.creators) creators.push_back({{"name", name}, {"url", url}});
        return json{{"links", h.links}, {"creators", creators}};
    });
    register_command(t, "mcp_command_path", [d](const json&, CommandContext&) -> Result<json> {
        if (d.data_dir) {
            if (auto text = read_file(d.data_dir() / "mcp-registration.json")) {
                auto v = json::parse(*text, nullptr, false);
                if (v.is_object() && v.contains("command") && v["command"].is_string()) return v["command"];
            }
        }
        // The bridge as the build or an install lays it out: a path that
        // does not exist is never offered to copy.
        auto self = d.program_path ? d.program_path() : std::nullopt;
        auto bridge = self ? programs::locate(*self, programs::kBridgeProgram) : std::nullopt;
        if (!bridge) return fail("Tarnwick's MCP program (tarnwick_mcp) was not found beside this program.");
        return bridge->string();
    });

    register_switch(t, d, "reduce_visual_effects", &config::Config::reduce_visual_effects, false);
    register_switch(t, d, "caret_sounds_enabled", &config::Config::caret_sounds_enabled, true);
    register_switch(t, d, "notification_sound_enabled", &config::Config::notification_sound_enabled, true);

    register_command(t, "dock_icon_hidden", [d](const json&, CommandContext&) -> Result<json> {
        return d.dock_hidden ? d.dock_hidden() : true;
    });
    register_command(t, "toggle_dock_icon", [d](const json&, CommandContext&) -> Result<json> {
        if (d.toggle_dock) d.toggle_dock();
        return nullptr;
    });
    // Installed applications are not listed here (the daemon lists the ones
    // it has seen); the database file's size and age from its metadata.
    register_command(t, "list_installed_apps", constant(json::array()));
    register_command(t, "db_file_info", [d](const json&, CommandContext&) -> Result<json> {
        json out = {{"icon", nullptr}, {"size_bytes", nullptr}, {"modified_ms", nullptr}};
        auto cfg = d.settings();
        if (!cfg) return out;
        std::error_code ec;
        auto size = fs::file_size(cfg->db_path, ec);
        if (ec) return out;
        auto mtime = fs::last_write_time(cfg->db_path, ec);
        if (ec) return out;
        out["size_bytes"] = static_cast<std::uint64_t>(size);
        auto sys = std::chrono::file_clock::to_sys(mtime);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
        if (ms >= 0) out["modified_ms"] = static_cast<std::int64_t>(ms);
        return out;
    });
    register_command(t, "quit_app", [](const json&, CommandContext& c) -> Result<json> {
        // The first recorded reason wins: an update restart keeps its own.
        if (c.host != nullptr) c.host->quit("login_window");
        return nullptr;
    });
}

}  // namespace tarnwick::gui
