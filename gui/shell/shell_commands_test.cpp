#include <fstream>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gui/commands/command.h"
#include "gui/shell/shell_commands.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui {
namespace {

using nlohmann::json;

struct ShellCommandsRecorder : HostServices {
    std::vector<std::string> calls;
    void emit(const std::string& e, const json& p, const std::optional<std::string>&) override {
        calls.push_back("emit " + e + " " + p.dump());
    }
    void capture_paused_changed(bool, std::optional<long long>) override {}
    void open_settings(const std::optional<std::string>& page) override {
        calls.push_back("open_settings " + page.value_or("-"));
    }
    void hide_window(const std::string& l) override { calls.push_back("hide " + l); }
    void quit(const std::string& r) override { calls.push_back("quit " + r); }
};

struct ShellCommandsFixture {
    testing::TempDir dir;
    CommandTable table;
    ShellCommandsRecorder host;
    config::Config cfg = config::Config::defaults();
    bool load_fails = false;
    std::optional<std::vector<std::string>> microphones = std::vector<std::string>{"Built-in Audio"};
    std::optional<std::string> pending;
    std::vector<std::filesystem::path> opened;
    int dashboards_hidden = 0;
    bool settings_window = true;

    ShellCommandsFixture() {
        cfg.log_dir = dir.path() / "logs";
        ShellCommandDeps d;
        d.take_pending_page = [this] { return std::exchange(pending, std::nullopt); };
        d.settings = [this]() -> Result<config::Config> {
            if (load_fails) return fail("config.toml: expected a boolean");
            return cfg;
        };
        d.update_config = [this](const std::function<void(config::Config&)>& f) -> Result<config::Config> {
            if (load_fails) return fail("config.toml: expected a boolean");
            f(cfg);
            return cfg;
        };
        d.open_folder = [this](const std::filesystem::path& p) -> Result<void> {
            opened.push_back(p);
            return {};
        };
        d.program_path = [this] { return std::optional(dir.path() / "bin" / "tarnwick"); };
        d.data_dir = [this] { return dir.path(); };
        d.tutorial_sources = [this] { return tutorial_videos::read_sources(dir.path() / "config.toml"); };
        d.help_links = [this] { return help_links::read_help_links(dir.path() / "config.toml"); };
        d.dashboard_hidden = [this] { ++dashboards_hidden; };
        d.settings_window_exists = [this] { return settings_window; };
        d.input_devices = [this]() -> Result<std::vector<std::string>> {
            if (!microphones) return fail("no sound system");
            return *microphones;
        };
        register_shell_commands(table, d);
    }
    Result<json> call(const std::string& name, const json& args = json::object()) {
        CommandContext ctx{name, "settings", &host};
        auto* h = table.find(name);
        if (h == nullptr) return fail("missing " + name);
        return (*h)(args, ctx);
    }
};

TEST(ShellCommands, SettingsWindowOpenPendingPageAndClose) {
    ShellCommandsFixture f;
    EXPECT_EQ(*f.call("open_settings_window", {{"page", "privacy"}}), nullptr);
    EXPECT_EQ(*f.call("open_settings_window", {{"page", nullptr}}), nullptr);
    EXPECT_EQ(f.call("settings_take_pending_page").value(), nullptr);
    f.pending = "memory";
    EXPECT_EQ(f.call("settings_take_pending_page").value(), "memory");
    EXPECT_EQ(f.call("settings_take_pending_page").value(), nullptr);
    EXPECT_EQ(*f.call("close_settings_window"), nullptr);
    EXPECT_EQ(f.host.calls, (std::vector<std::string>{"open_settings privacy", "open_settings -", "hide settings",
                                                      "emit tarnwick:dashboard-hidden null"}));
    EXPECT_EQ(f.dashboards_hidden, 1) << "onboarding hears the dashboard went away";
    // With no dashboard window there is nothing to close: no event, and
    // onboarding is not brought forward.
    f.settings_window = false;
    f.host.calls.clear();
    EXPECT_EQ(*f.call("close_settings_window"), nullptr);
    EXPECT_TRUE(f.host.calls.empty());
    EXPECT_EQ(f.dashboards_hidden, 1);
    auto bad = f.call("settings_set_glass_appearance");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "invalid args `dark` for command `settings_set_glass_appearance`: command "
              "settings_set_glass_appearance missing required key dark");
}

TEST(ShellCommands, SettingsOpenGate) {
    struct Case {
        bool signed_in, onboarding_complete, session_readable;
        SettingsGate want;
    };
    const Case cases[] = {
        {true, true, true, SettingsGate::Open},
        {true, false, false, SettingsGate::Open},
        // During onboarding the dashboard opens even when signed out.
        {false, false, false, SettingsGate::Open},
        {false, false, true, SettingsGate::Open},
        // Signed out after onboarding: no dashboard.
        {false, true, false, SettingsGate::SignedOutState},
        {false, true, true, SettingsGate::ShowCompanion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.signed_in << c.onboarding_complete << c.session_readable);
        EXPECT_EQ(settings_open_gate(c.signed_in, c.onboarding_complete, c.session_readable), c.want);
    }
}

TEST(ShellCommands, OpenRequestGoesThroughTheGateWhenOneIsGiven) {
    ShellCommandsFixture f;
    std::vector<std::string> gated;
    ShellCommandDeps d;
    d.request_open_settings = [&](const std::optional<std::string>& page) { gated.push_back(page.value_or("-")); };
    CommandTable table;
    register_shell_commands(table, d);
    CommandContext ctx{"open_settings_window", "companion", &f.host};
    ASSERT_TRUE((*table.find("open_settings_window"))(json{{"page", "memory"}}, ctx));
    EXPECT_EQ(gated, (std::vector<std::string>{"memory"}));
    EXPECT_TRUE(f.host.calls.empty());  // the host opens nothing the gate did not let through
}

TEST(ShellCommands, SwitchesReadAndWriteTheSettingsFile) {
    ShellCommandsFixture f;
    EXPECT_EQ(*f.call("get_caret_sounds_enabled"), true);
    EXPECT_EQ(*f.call("set_caret_sounds_enabled", {{"enabled", false}}), nullptr);
    EXPECT_FALSE(f.cfg.caret_sounds_enabled);
    EXPECT_EQ(*f.call("get_caret_sounds_enabled"), false);
    EXPECT_EQ(*f.call("set_reduce_visual_effects", {{"enabled", true}}), nullptr);
    EXPECT_TRUE(f.cfg.reduce_visual_effects);
    EXPECT_TRUE(f.cfg.notification_sound_enabled);  // untouched
    // An unreadable settings file: getters give their fallbacks, setters the error.
    f.load_fails = true;
    EXPECT_EQ(*f.call("get_reduce_visual_effects"), false);
    EXPECT_EQ(*f.call("get_notification_sound_enabled"), true);
    auto r = f.call("set_notification_sound_enabled", {{"enabled", false}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "config.toml: expected a boolean");
}

TEST(ShellCommands, TutorialVideoAddressesComeFromTheSettingsFile) {
    ShellCommandsFixture f;
    EXPECT_EQ(*f.call("tutorial_videos"), (json{{"videos", json::object()}, {"playlist", ""}}));
    std::ofstream(f.dir.path() / "config.toml") << "tutorial_playlist_url = \"https://g.example.com/p\"\n"
                                                  "[tutorial_videos]\nmcp-tutorial = \"https://v.example.com/m.mp4\"\n";
    EXPECT_EQ(*f.call("tutorial_videos"),
              (json{{"videos", {{"mcp-tutorial", "https://v.example.com/m.mp4"}}}, {"playlist", "https://g.example.com/p"}}));
}

TEST(ShellCommands, HelpLinksComeFromTheSettingsFile) {
    ShellCommandsFixture f;
    EXPECT_EQ(*f.call("help_links"), (json{{"links", json::object()}, {"creators", json::array()}}));
    std::ofstream(f.dir.path() / "config.toml") << "[help_links]\nbug_form = \"https://f.example.com/bug\"\n"
                                                  "[help_links.creators]\nAda = \"https://example.com/ada\"\n";
    EXPECT_EQ(*f.call("help_links"), (json{{"links", {{"bug_form", "https://f.example.com/bug"}}},
                                           {"creators", json::array({{{"name", "Ada"}, {"url", "https://example.com/ada"}}})}}));
}

TEST(ShellCommands, ConstantsBridgePathAndLogsFolder) {
    ShellCommandsFixture f;
    // Only what is known: a microphone offered, none, or nothing to tell.
    EXPECT_EQ(*f.call("microphone_status"), "authorized");
    f.microphones = std::vector<std::string>{};
    EXPECT_EQ(*f.call("microphone_status"), "no-device");
    f.microphones.reset();
    EXPECT_EQ(*f.call("microphone_status"), "unknown");
    EXPECT_EQ(*f.call("is_debug_build"), false);
    EXPECT_EQ(*f.call("accessibility_trusted"), true);
    {
        // The page hears how to reach the rewrite on a Wayland desktop, and
        // nothing on X11.
        testing::ScopedEnv e;
        e.set("WAYLAND_DISPLAY", std::nullopt);
        e.set("XDG_SESSION_TYPE", "x11");
        e.set("SWAYSOCK", std::nullopt);
        EXPECT_EQ(*f.call("desktop_keys_notice"), nullptr);
        e.set("XDG_SESSION_TYPE", "wayland");
        e.set("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
        auto told = f.call("desktop_keys_notice");
        ASSERT_TRUE(told && told->is_string());
        EXPECT_NE(told->get<std::string>().find("tarnwick --rewrite"), std::string::npos);
        EXPECT_NE(told->get<std::string>().find("Custom Shortcuts"), std::string::npos);
    }
    EXPECT_EQ(*f.call("settings_traffic_lights"), nullptr);
    // No registration marker: the bridge where it is, never a path that
    // does not exist.
    auto missing = f.call("mcp_command_path");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Tarnwick's MCP program (tarnwick_mcp) was not found beside this program.");
    std::filesystem::create_directories(f.dir.path() / "bridge");
    std::filesystem::create_directories(f.dir.path() / "bin");
    std::ofstream(f.dir.path() / "bridge" / "tarnwick_mcp") << "x";
    EXPECT_EQ(*f.call("mcp_command_path"), (f.dir.path() / "bridge" / "tarnwick_mcp").string());
    std::ofstream(f.dir.path() / "bin" / "tarnwick_mcp") << "x";
    EXPECT_EQ(*f.call("mcp_command_path"), (f.dir.path() / "bin" / "tarnwick_mcp").string());
    std::ofstream(f.dir.path() / "mcp-registration.json") << R"({"command":"/opt/x/tarnwick_mcp"})";
    EXPECT_EQ(*f.call("mcp_command_path"), "/opt/x/tarnwick_mcp");
    std::ofstream(f.dir.path() / "mcp-registration.json") << R"({"command":5})";
    EXPECT_EQ(*f.call("mcp_command_path"), (f.dir.path() / "bin" / "tarnwick_mcp").string());

    EXPECT_EQ(*f.call("open_logs_dir"), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(f.dir.path() / "logs"));
    ASSERT_EQ(f.opened.size(), 1u);
    // A log folder below a file cannot be made.
    std::ofstream(f.dir.path() / "file") << "x";
    f.cfg.log_dir = f.dir.path() / "file" / "logs";
    auto r = f.call("open_logs_dir");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("creating " + f.cfg.log_dir.string() + ": ", 0), 0u);
    EXPECT_EQ(f.opened.size(), 1u);

    // The database file's size and age; nulls while there is none.
    f.cfg.db_path = f.dir.path() / "tarnwick.db";
    EXPECT_EQ(*f.call("db_file_info"), (json{{"icon", nullptr}, {"size_bytes", nullptr}, {"modified_ms", nullptr}}));
    std::ofstream(f.cfg.db_path).close();
    auto info = *f.call("db_file_info");
    EXPECT_EQ(info["size_bytes"], 0);
    EXPECT_GT(info["modified_ms"].get<std::int64_t>(), 1'600'000'000'000);
    f.load_fails = true;
    EXPECT_EQ((*f.call("db_file_info"))["size_bytes"], nullptr);
    f.load_fails = false;
    EXPECT_EQ(*f.call("list_installed_apps"), json::array());

    EXPECT_EQ(*f.call("quit_app"), nullptr);
    EXPECT_EQ(f.host.calls.back(), "quit login_window");
}

TEST(ShellCommands, HostStatusAnswersAndTheReportFolder) {
    ShellCommandsFixture f;
    EXPECT_EQ(*f.call("microphone_permission_status"), "not_determined");
    EXPECT_EQ(*f.call("set_style_rules_disabled", {{"disabled", true}}), nullptr);
    EXPECT_EQ(*f.call("get_style_rules_disabled"), false);
    EXPECT_FALSE(f.call("set_style_rules_disabled"));
    // No desktop to ask: input just now. Otherwise the idle time in seconds.
    EXPECT_EQ(*f.call("seconds_since_last_input"), 0.0);

    // The report folder is made inside a log folder that does not exist yet.
    f.cfg.log_dir = f.dir.path() / "new" / "logs";
    EXPECT_EQ(*f.call("bug_report_open_folder"), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(f.cfg.log_dir / "bug-reports"));
    ASSERT_EQ(f.opened.size(), 1u);
    EXPECT_EQ(f.opened[0], f.cfg.log_dir / "bug-reports");
    f.load_fails = true;
    auto r = f.call("bug_report_open_folder");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no report directory");
    EXPECT_EQ(f.opened.size(), 1u);
}

TEST(ShellCommands, IdleSecondsComeFromTheDesktop) {
    CommandTable t;
    ShellCommandDeps d;
    d.idle_ms = [] { return std::optional<std::uint32_t>(12'500); };
    register_shell_commands(t, d);
    CommandContext ctx{"seconds_since_last_input", "settings", nullptr};
    EXPECT_EQ(*(*t.find("seconds_since_last_input"))(json::object(), ctx), 12.5);
}

TEST(ShellCommands, DataDestinationsNameWhereTextReallyGoes) {
    struct Case {
        std::string name;
        std::function<void(config::Config&)> set;
        json expected;
    };
    const Case cases[] = {
        {"nothing configured", [](config::Config&) {},
         json{{"model", {{"route", "none"}, {"address", nullptr}}}, {"transcription", nullptr}}},
        {"own endpoint",
         [](config::Config& c) {
             c.llm_provider = "byok";
             c.llm_base_url = "http://127.0.0.1:8080/v1";
         },
         json{{"model", {{"route", "own_endpoint"}, {"address", "http://127.0.0.1:8080/v1"}}}, {"transcription", nullptr}}},
        {"own endpoint file broken", [](config::Config& c) { c.llm_provider = "byok"; },
         json{{"model", {{"route", "own_endpoint_broken"}, {"address", nullptr}}}, {"transcription", nullptr}}},
        {"gateway",
         [](config::Config& c) {
             c.gateway_base_url = "https://gw.example";
             c.llm_base_url = "https://gw.example";
         },
         json{{"model", {{"route", "gateway"}, {"address", "https://gw.example"}}},
              {"transcription", "https://gw.example"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellCommandsFixture f;
        f.cfg = config::Config();
        c.set(f.cfg);
        EXPECT_EQ(*f.call("data_destinations"), c.expected);
    }
    ShellCommandsFixture broken;
    broken.load_fails = true;
    EXPECT_EQ((*broken.call("data_destinations"))["model"]["route"], "unknown");
}

}  // namespace
}  // namespace tarnwick::gui
