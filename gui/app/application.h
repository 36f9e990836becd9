// The desktop program as one object: it owns every service of one run (the
// windows' host, the tray, the daemon's supervision, the heartbeat, the
// background loops and their threads) and hands each command, window and
// loop what it needs. `start` brings the run up in a fixed order; `stop`
// takes it down in the reverse order. Nothing of it is reachable from
// anywhere else in the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "base/workers.h"
#include "gui/commands/command.h"
#include "gui/handlers/daemon_services.h"
#include "gui/shell/lifecycle.h"
#include "gui/shell/tray_menu.h"

namespace tarnwick::platform {
struct Services;
}

namespace tarnwick::gui {

namespace field_quib {
enum class QuibPress;
}
namespace inline_rewrite {
class TapToken;
}
namespace e2e {
struct ControlDeps;
}
namespace rewrite {
struct PersistedSuccession;
struct StyleLearnInput;
}

class WebviewHost;
class Tray;
class SingleInstance;
class FallbackChord;
struct AssetTable;

namespace onboarding {
class OnboardingStore;
class OnboardingActivePusher;
}  // namespace onboarding

class Application {
public:
    // `argv` is the command line the program was started with (kept for the
    // restart after an update); `instance` the single-instance lock, when
    // this run holds one.
    Application(std::vector<std::string> argv, std::unique_ptr<SingleInstance> instance);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The start-up, in order; runs on the main thread before its loop.
    void start();
    // The shut-down: the start-up's steps undone in the reverse order. Runs
    // on the main thread after its loop ended; a second call does nothing.
    void stop();

private:
    struct State;

    // Start-up steps (see start()).
    void register_shell_commands_step();
    void make_host();
    void ask_first_flags();
    void start_daemon_supervision();
    void watch_termination();
    void start_sounds();
    void record_previous_run();
    void open_onboarding_record();
    void make_tray();
    void watch_settings();
    void watch_theme();
    void start_health_loop();
    void start_update_checks();
    void start_flag_refresh();
    void register_link_handler();
    void start_session_keeper();
    void reconcile_autostart();
    void start_update_notice();
    void start_inline_rewrite();
    void start_field_quib();
    void start_edit_mode();
    void start_succession_learning();
    void learn_from_series(const rewrite::PersistedSuccession& s);
    std::optional<rewrite::StyleLearnInput> learner_input();
    void install_focus_hook();
    void quib_press(field_quib::QuibPress press, std::int32_t pid);
    void start_quib_rewrite(std::int32_t pid, std::shared_ptr<inline_rewrite::TapToken> token);
    void start_key_gestures();
    void register_fallback_chord();
    void start_dictation();
    void start_nudge_delivery();
    void start_referral_progress();
    void choose_companion_surface();
    void start_test_control();
    void add_dictation_routes(e2e::ControlDeps& d);
    void register_commands();
    void register_chat_step();
    void install_glass();
    void create_windows();
    void serve_later_starts();
    void show_first_window();
    void handle_start_links();

    // What the commands, windows and loops reach of this run.
    void record_event(const std::string& name, const nlohmann::json& props);
    void exit_path();
    void quit(const std::string& reason);
    void terminate();
    TrayMenuState tray_state();
    void refresh_menu();
    void publish_onboarding_active();
    void install_health_recheck();
    void finish_onboarding_now();
    Result<platform::Services> desktop_services();
    void register_desktop_commands();
    void schedule_pause_recheck(long long seconds);
    void toggle_dock();
    void raise_onboarding_window();
    void apply_signed_out_state();
    bool signed_in();
    void show_companion();
    void request_open_settings(const std::optional<std::string>& page);
    void on_tray_item(const std::string& id);
    void run_tray_command(const std::string& command, nlohmann::json args);
    void finish_tray_share();
    void surface_app();
    void handle_deep_link(const std::string& url);
    void on_handoff(std::vector<std::string> args);
    void restart_after_install();

    std::unique_ptr<State> s_;
    bool stopped_ = false;
};

}  // namespace tarnwick::gui
