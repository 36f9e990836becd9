#include "gui/app/run.h"

#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "core/settings/config.h"
#include "core/settings/diag.h"
#include "gui/account/auth_local.h"
#include "gui/account/auth_link.h"
#include "gui/account/auth_password.h"
#include "gui/account/referral_claim.h"
#include "gui/account/referral_progress.h"
#include "core/settings/tutorial_videos.h"
#include "gui/assets/asset_table.h"
#include "gui/bug_report/send.h"
#include "gui/chat/clients.h"
#include "gui/chat/generations.h"
#include "gui/chat/live_replies.h"
#include "gui/daily_summary/generate.h"
#include "gui/client/health.h"
#include "gui/e2e/control.h"
#include "gui/client/mcp_client.h"
#include "gui/commands/command.h"
#include "gui/commands/grants.h"
#include "gui/client/records.h"
#include "gui/handlers/daemon_commands.h"
#include "gui/handlers/daemon_services.h"
#include "gui/handlers/flag_commands.h"
#include "gui/handlers/import_commands.h"
#include "gui/handlers/messages.h"
#include "gui/handlers/rich_copy.h"
#include "gui/handlers/shortcut_recording.h"
#include "platform/linux/backend.h"
#include "gui/host/file_chooser.h"
#include "gui/host/gl_off.h"
#include "gui/host/main_thread.h"
#include "gui/host/global_keys.h"
#include "gui/host/gst_audio.h"
#include "gui/host/tray.h"
#include "gui/host/webview_host.h"
#include "core/account/analytics_id.h"
#include "gui/shell/analytics_commands.h"
#include "gui/shell/analytics_sender.h"
#include "gui/shell/account_commands.h"
#include "gui/shell/app_icons.h"
#include "gui/shell/referrals.h"
#include "gui/shell/app_info.h"
#include "gui/shell/autostart.h"
#include "gui/shell/deep_link.h"
#include "gui/shell/lifecycle.h"
#include "gui/shell/shell_commands.h"
#include "gui/shell/shortcut_keys.h"
#include "gui/shell/single_instance.h"
#include "gui/shell/sfx.h"
#include "gui/shell/tray_menu.h"
#include "gui/shell/update_notice.h"
#include "gui/onboarding/active_push.h"
#include "gui/onboarding/profile.h"
#include "gui/proactive/proactive_delivery.h"
#include "gui/onboarding/state.h"
#include "gui/sidecar/health.h"
#include "gui/sidecar/supervisor.h"
#include "gui/transcription/dictation_switch.h"
#include "gui/updater/message_action.h"
#include "gui/updater/updater.h"
#include "core/settings/managed.h"
#include "core/account/auth.h"

namespace tarnwick::gui {

namespace fs = std::filesystem;

namespace {

const auto& logger() {
    static const auto l = log::get("tarnwick_lib");
    return l;
}
const auto& lifecycle_log() {
    static const auto l = log::get("tarnwick_lib::lifecycle");
    return l;
}
const auto& tray_log() {
    static const auto l = log::get("tarnwick_lib::tray");
    return l;
}

constexpr const char* kDefaultFilter = "tarnwick=info,tarnwick_lib=info,tarnwick_core=info";

// Everything one run holds; lives until the process ends.
struct App {
    CommandTable commands;
    std::unique_ptr<WebviewHost> host;
    // The windows this build makes: those whose page the front-end has.
    WindowPlan windows;
    // In-app messages, held until a window's page listens to them.
    std::shared_ptr<messages::MessageHub> messages;
    std::unique_ptr<Tray> tray;
    std::unique_ptr<SingleInstance> instance;
    handlers::DaemonServices services;
    std::shared_ptr<sidecar::Supervisor> supervisor;
    std::shared_ptr<health::HealthMonitor> health;
    std::unique_ptr<onboarding::OnboardingStore> onboarding;
    std::unique_ptr<onboarding::OnboardingActivePusher> onboarding_push;
    std::once_flag signed_in_once;
    std::atomic<bool> signed_in{false};
    std::atomic<bool> share_in_flight{false};
    std::shared_ptr<autostart::Autostart> autostart = std::make_shared<autostart::Autostart>(autostart::default_places());
    // The last warnings and errors of this run, for bug reports; filled only
    // while diagnostics are on.
    std::shared_ptr<diag::LogRing> recent_logs = std::make_shared<diag::LogRing>();
    std::shared_ptr<sfx::SoundThread> sounds = std::make_shared<sfx::SoundThread>();
    std::shared_ptr<handlers::RecordingFlags> recording = std::make_shared<handlers::RecordingFlags>();
    // The keys the pages choose, the dictation switch and the fallback chord.
    std::shared_ptr<shortcut_keys::KeyState> keys = std::make_shared<shortcut_keys::KeyState>();
    std::shared_ptr<transcription::DictationSwitch> dictation = std::make_shared<transcription::DictationSwitch>();
    std::shared_ptr<FallbackChord> chord;
    // The chat replies being written now (announced to the pages).
    std::shared_ptr<chat::LiveReplies> live_replies;
    // The streaming generations `chat_cancel` can stop, and the model and
    // daemon clients the chat features share.
    std::shared_ptr<chat::GenerationRegistry> generations = std::make_shared<chat::GenerationRegistry>();
    std::shared_ptr<chat::ChatClientCache> chat_clients = std::make_shared<chat::ChatClientCache>();
    // The session's key state and clipboard, opened on first use.
    std::mutex desktop_mu;
    std::optional<platform::Services> desktop;
    fs::path data_folder;
    fs::path app_data;
    std::atomic<bool> dock_hidden{true};
    std::atomic<std::uint64_t> pause_generation{0};
    std::atomic<bool> exit_handled{false};
    std::chrono::steady_clock::time_point start;
    std::unique_ptr<lifecycle::Heartbeat> heartbeat;
    std::vector<std::string> argv;
    // One update attempt at a time.
    std::mutex update_lock;
    // The analytics id the pages share, the onboarding page's latest report
    // under a test, and which companion windows this launch runs.
    std::shared_ptr<DistinctId> distinct_id = std::make_shared<DistinctId>([] {
        auto cfg = config::load_config();
        return analytics::id_file(cfg ? *cfg : config::Config::defaults());
    });
    std::shared_ptr<ObservationSlot> observations = std::make_shared<ObservationSlot>();
    std::shared_ptr<LaunchGeneration> generation = std::make_shared<LaunchGeneration>(0);
    // Analytics of the program and its pages; off while no analytics
    // service is configured, and always under an end-to-end test.
    std::shared_ptr<analytics_sender::Sender> analytics =
        std::make_shared<analytics_sender::Sender>([] { return config::analytics_capture(config::config_path()); });
    // The browser sign-in waiting for its deep link.
    std::shared_ptr<auth::PendingSignInSlot> pending_sign_in = std::make_shared<auth::PendingSignInSlot>();
    // Claims of held referral invites, one at a time.
    std::shared_ptr<account::referrals::HeldInviteClaimer> invite_claimer;
};

App* g_app = nullptr;

std::string log_filter() {
    const char* env = std::getenv("TARNWICK_LOG");
    std::string f = env != nullptr ? env : "";
    auto b = f.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return kDefaultFilter;
    return f.substr(b, f.find_last_not_of(" \t\r\n") - b + 1);
}

std::optional<fs::path> program_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

// The daemon the host starts: the one installed beside this program, else
// the build tree's. Never a program a page names.
fs::path daemon_program() {
    auto self = program_path();
    if (!self) return "tarnwick_d";
    auto dir = self->parent_path();
    std::error_code ec;
    if (fs::is_regular_file(dir / "tarnwick_d", ec)) return dir / "tarnwick_d";
    return dir.parent_path() / "daemon" / "tarnwick_d";
}

Result<void> open_folder(const fs::path& folder) {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &err);
    if (uri == nullptr || !g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
        std::string m = err != nullptr ? err->message : "no handler";
        if (err != nullptr) g_error_free(err);
        g_free(uri);
        return fail(m);
    }
    g_free(uri);
    return {};
}

// The program's own analytics events (launch, quit, heartbeat...): logged,
// and sent when an analytics service is configured.
void record_event(const std::string& name, const nlohmann::json& props) {
    lifecycle_log().info("event {} {}", name, props.dump());
    App& app = *g_app;
    if (!app.analytics->enabled()) return;
    nlohmann::json base = launch_properties(app.generation->load());
    if (!base.is_object()) base = nlohmann::json::object();
    base["app_version"] = kVersion;
    base["os"] = "linux";
    app.analytics->send(analytics_sender::native_event(name, app.distinct_id->get(), base, props));
}

// Ends the program: removes the heartbeat record, stops the daemon (only
// the one this program started), records the quit once.
void exit_path() {
    App& app = *g_app;
    lifecycle::clear_app_alive(app.data_folder);
    app.services.shutdown();
    app.onboarding_push.reset();  // its worker ends before the process does
    if (app.exit_handled.exchange(true)) return;
    auto reason = lifecycle::exit_reason();
    if (reason == "update_restart") return;
    auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - app.start).count();
    record_event("app_quit", {{"source", reason}, {"uptime_s", up < 0 ? 0 : up}});
    app.analytics->drain(std::chrono::seconds(2));  // the quit event leaves before the process ends
}

void quit(const std::string& reason) {
    lifecycle::set_exit_reason(reason);
    exit_path();
    gtk_main_quit();
}

// Ctrl-C and termination: stop the daemon, remove the record, end at once.
gboolean on_terminate(gpointer) {
    lifecycle_log().info("ctrl-c received, shutting down");
    App& app = *g_app;
    // No quit event and no window closing: the daemon is stopped, the
    // heartbeat record removed, and the program ends with status 0.
    app.exit_handled = true;
    app.services.shutdown();
    app.onboarding_push.reset();
    lifecycle::clear_app_alive(app.data_folder);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

Result<client::McpClient> daemon_client() {
    auto cfg = config::load_config();
    if (!cfg) {
        tray_log().warn("tray: config load failed: {}", cfg.error().to_string());
        return fail(cfg.error());
    }
    auto c = client::build_client(cfg->mcp_port);
    if (!c) {
        tray_log().warn("tray: McpClient init failed: {}", c.error().message);
        return fail(c.error().message);
    }
    return std::move(*c);
}

// No sign-in session can be read (and no test endpoint stands in for one).
bool needs_sign_in() { return !auth::load_session().has_value() && !config::e2e_llm_base_url().has_value(); }

bool signed_in() {
    App& app = *g_app;
    std::call_once(app.signed_in_once, [&] { app.signed_in = !needs_sign_in(); });
    return app.signed_in.load();
}

// Whether a session could be read when this run began; fixed for the run,
// so signing in later opens the nudge gate only at the next start.
bool signed_in_at_launch() {
    static const bool at_launch = !needs_sign_in();
    return at_launch;
}

// Asks the main thread and waits for its answer.
template <class F>
auto on_main_and_wait(F fn) -> decltype(fn()) {
    auto answer = std::make_shared<std::promise<decltype(fn())>>();
    auto result = answer->get_future();
    run_on_main([answer, fn = std::move(fn)] { answer->set_value(fn()); });
    return result.get();
}

// Under an end-to-end test: the listener through which the harness watches
// this run.
void start_test_control() {
    auto d = std::make_shared<e2e::ControlDeps>();
    App& app = *g_app;
    d->host = app.host.get();
    d->onboarding_done = [] { return g_app->onboarding->is_complete(); };
    d->onboarding_record = [] {
        auto j = nlohmann::json::parse(onboarding::serialize_state(g_app->onboarding->get()), nullptr, false);
        return j.is_discarded() ? nlohmann::json(nullptr) : j;
    };
    d->window_visible = [](const std::string& label) {
        return on_main_and_wait([label] { return g_app->host->window_visible(label); });
    };
    d->health_report = [] { return g_app->health ? g_app->health->snapshot_for_report() : nlohmann::json(nullptr); };
    // The daemon's answer, waited for at most 3 s; a late answer is dropped.
    d->daemon_accessibility = []() -> std::optional<nlohmann::json> {
        auto answer = std::make_shared<std::promise<std::optional<nlohmann::json>>>();
        auto result = answer->get_future();
        std::thread([answer] {
            std::optional<nlohmann::json> out;
            if (auto cfg = config::load_config())
                if (auto c = client::build_client(cfg->mcp_port))
                    if (auto ax = client::fetch_ax_trusted(*c))
                        out = nlohmann::json{{"trusted", ax->trusted}, {"working", ax->working}};
            answer->set_value(std::move(out));
        }).detach();
        if (result.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return std::nullopt;
        return result.get();
    };
    d->observations = app.observations;
    e2e::serve_control(std::move(d));
}

// The daemon's ready nudges, delivered as in-app messages.
void start_nudge_delivery() {
    proactive_delivery::Deps d;
    d.connect = []() -> client::ClientResult<client::McpClient> {
        auto cfg = config::load_config();
        if (!cfg) return std::unexpected(client::ClientError::plain(cfg.error().to_string()));
        return client::build_client(cfg->mcp_port);
    };
    d.onboarding_complete = [] { return g_app->onboarding->is_complete(); };
    d.signed_in_at_launch = signed_in_at_launch;
    d.can_show = [] { return g_app->messages->can_show(); };
    d.key_names = [] {
        App& app = *g_app;
        return proactive_delivery::current_key_names(*app.keys, app.chord ? app.chord->current() : ShortcutChord{},
                                                     app.dictation->trigger_key());
    };
    d.deliver = [](const proactive_delivery::RenderedNudge& n) {
        g_app->messages->post(n.text, n.kind, n.cta, n.tags);
    };
    proactive_delivery::start(std::move(d));
}

TrayMenuState tray_state() {
    App& app = *g_app;
    TrayMenuState s;
    s.windows = tray_windows(app.windows);
    s.onboarding_complete = app.onboarding->is_complete();
    const auto rec = app.onboarding->get();
    s.signin_beat = rec.signin;
    s.consent_beat = rec.consent;
    s.tutorial_active = app.onboarding->tutorial_active;
    s.cinematic_on_stage = app.onboarding->cinematic_on_stage;
    // Read in every menu: without the onboarding window a first run has the
    // menu of a finished onboarding.
    s.signed_in = signed_in();
    s.dock_hidden = app.dock_hidden;
    s.share_in_flight = app.share_in_flight;
    return s;
}

// Rebuilds the tray menu for the current state; from any thread.
void refresh_menu() {
    auto items = build_menu_items(tray_state());
    run_on_main([items = std::move(items)] {
        if (g_app->tray) g_app->tray->set_menu(items);
    });
}

// Tells the daemon whether the user is in onboarding; never fails.
void publish_onboarding_active() {
    App& app = *g_app;
    if (!app.onboarding_push)
        app.onboarding_push = std::make_unique<onboarding::OnboardingActivePusher>(onboarding::daemon_push_deps());
    app.onboarding_push->publish(
        onboarding::onboarding_active_value(app.onboarding->is_complete(), app.onboarding->tutorial_active));
}

// Closes the first run: every beat done, the companion forward, the
// onboarding window hidden, the tray and the daemon brought up to date.
void finish_onboarding_now() {
    App& app = *g_app;
    app.onboarding->mark_all_complete();
    run_on_main([] {
        if (g_app->host->has_window("companion")) g_app->host->show_window("companion");
        if (g_app->host->has_window("onboarding")) g_app->host->hide_window("onboarding");
    });
    refresh_menu();
    publish_onboarding_active();
    app.host->emit("tarnwick:onboarding-complete", nlohmann::json{{"source", "native"}});
}

// The key state and clipboard of this desktop session, opened when a command
// first needs them (most runs never do).
Result<platform::Services> desktop_services() {
    App& app = *g_app;
    std::lock_guard l(app.desktop_mu);
    if (!app.desktop) app.desktop = TW_TRY(platform::linux_backend::open_keyboard_and_clipboard());
    return *app.desktop;
}

void register_desktop_commands(CommandTable& table) {
    handlers::register_clipboard_commands(table, []() -> Result<std::shared_ptr<platform::Clipboard>> {
        auto s = TW_TRY(desktop_services());
        if (!s.clipboard) return fail("this desktop session has no clipboard");
        return s.clipboard;
    });
    handlers::register_shortcut_recording(
        table,
        []() -> Result<handlers::KeyPoller> {
            auto s = TW_TRY(desktop_services());
            if (!s.input) return fail("this desktop session gives no key state");
            handlers::KeyPoller k;
            k.is_down = [in = s.input](std::uint16_t vk) { return in->is_key_down(vk); };
            k.now = [] { return std::chrono::steady_clock::now(); };
            k.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
            return k;
        },
        g_app->recording);
}

// After a timed pause: read the daemon's state once it should be over.
void schedule_pause_recheck(long long seconds) {
    App& app = *g_app;
    auto gen = ++app.pause_generation;
    std::thread([gen, seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds + 2));
        if (g_app->pause_generation != gen) return;
        auto c = daemon_client();
        if (!c) return;
        auto r = c->get_json("/capture/status");
        if (!r) {
            tray_log().warn("tray: pause recheck status failed: {}", r.error().message);
            return;
        }
        bool paused = r->is_object() && r->contains("paused") && (*r)["paused"].is_boolean() && (*r)["paused"].get<bool>();
        g_app->host->capture_paused_changed(paused);
    }).detach();
}

void pause_from_tray(std::optional<long long> seconds) {
    std::thread([seconds] {
        auto c = daemon_client();
        if (!c) return;
        nlohmann::json body = nlohmann::json::object();
        if (seconds) body["duration_s"] = *seconds;
        auto r = c->post_json("/capture/pause", body);
        if (!r) {
            tray_log().warn("tray: capture_pause failed: {}", r.error().message);
            return;
        }
        if (seconds) {
            g_app->host->capture_paused_changed(true, *seconds);
        } else {
            ++g_app->pause_generation;
            g_app->host->capture_paused_changed(true);
        }
    }).detach();
}

void resume_from_tray() {
    std::thread([] {
        auto c = daemon_client();
        if (!c) return;
        auto r = c->post_json("/capture/resume", nlohmann::json::object());
        if (!r) {
            tray_log().warn("tray: capture_resume failed: {}", r.error().message);
            return;
        }
        ++g_app->pause_generation;
        g_app->host->capture_paused_changed(false);
    }).detach();
}

void toggle_dock() {
    App& app = *g_app;
    bool now_hidden = !app.dock_hidden.load();
    app.dock_hidden = now_hidden;
    std::error_code ec;
    if (!now_hidden) {
        fs::create_directories(app.app_data, ec);
        FILE* f = std::fopen((app.app_data / "show-dock").c_str(), "w");
        if (f != nullptr) std::fclose(f);
    } else {
        fs::remove(app.app_data / "show-dock", ec);
        fs::remove(app.app_data / "hide-dock", ec);
    }
    refresh_menu();
}

// Raises the onboarding window; during a tutorial the guide is told to show
// itself again instead.
void raise_onboarding_window() {
    App& app = *g_app;
    if (!app.host->has_window("onboarding")) return;
    if (app.onboarding->tutorial_active) {
        app.host->emit("tarnwick:onboarding-guide-ready", nlohmann::json{{"source", "raise"}}, std::string("onboarding"));
        return;
    }
    app.host->show_window("onboarding");
}

// Without a readable session the windows go back to the signed-out state,
// which leads the user to sign in.
void apply_signed_out_state() {
    App& app = *g_app;
    app.signed_in = false;
    app.host->hide_window("settings");
    refresh_menu();
    if (app.host->has_window(login_window_config().label)) app.host->show_window(login_window_config().label);
}

// With an account, the daemon registers the bridge with the assistants: up
// to three attempts, 5 s apart, each waiting up to a minute for the daemon.
void nudge_mcp_registration() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(5));
        auto cfg = config::load_config();
        if (!cfg) return;
        auto c = client::build_client(cfg->mcp_port);
        if (!c) return;
        if (!client::wait_until_ready(*c, std::chrono::seconds(60))) continue;
        auto r = c->post_json("/mcp/register", nlohmann::json::object(), std::chrono::seconds(15));
        if (r) return;
        logger().debug("post-sign-in MCP registration nudge failed: {}", r.error().message);
    }
}

// Shares the last inline rewrite and tells the user how it went; the tray
// item is busy meanwhile.
void finish_tray_share() {
    std::thread([] {
        std::string text;
        auto cfg = config::load_config();
        auto c = cfg ? client::get_shared_client(cfg->mcp_port) : client::ClientResult<client::McpClient>(std::unexpected(client::ClientError::plain(cfg.error().message())));
        auto r = c ? client::post_rewrite_feedback(*c, "share", nlohmann::json::object())
                   : client::ClientResult<nlohmann::json>(std::unexpected(c.error()));
        if (!r) {
            text = "Couldn\u2019t share your rewrite: " + r.error().message;
        } else if (r->is_object() && r->contains("status") && (*r)["status"] == "sent") {
            text = "Rewrite shared. Thank you!";
        } else {
            text = "Rewrite saved for sharing. We\u2019ll retry the upload automatically.";
        }
        g_app->share_in_flight = false;
        refresh_menu();
        g_app->messages->post(text, std::string("rewrite_feedback"));
    }).detach();
}

void on_tray_item(const std::string& id) {
    App& app = *g_app;
    tray_log().info("tray: {} picked", id);
    const auto d = decide_tray_action(tray_state(), id, needs_sign_in());
    if (d.show_companion) {
        // The one page process draws the dashboard first when it was asked
        // for: the companion's page, when not loaded yet, follows its first
        // frame (both loading at once made the dashboard wait half a second).
        if (d.action == TrayAction::OpenDashboard)
            app.host->show_window_after("companion", settings_window_config().label);
        else
            app.host->show_window("companion");
    }
    switch (d.action) {
        case TrayAction::None: break;
        case TrayAction::Quit: quit(d.quit_reason); break;
        case TrayAction::SignedOutState: apply_signed_out_state(); break;
        case TrayAction::OpenDashboard:
            app.host->open_settings(d.page.empty() ? std::nullopt : std::optional<std::string>(d.page));
            break;
        case TrayAction::OpenChat:
            if (app.host->has_window("companion-chat")) app.host->show_window("companion-chat");
            break;
        case TrayAction::ToggleDock: toggle_dock(); break;
        case TrayAction::Pause:
            pause_from_tray(d.seconds > 0 ? std::optional<long long>(d.seconds) : std::nullopt);
            break;
        case TrayAction::Resume: resume_from_tray(); break;
        case TrayAction::Share:
            if (app.share_in_flight.exchange(true)) break;
            refresh_menu();
            finish_tray_share();
            break;
        case TrayAction::RefreshMenu: refresh_menu(); break;
        // Skipping is the onboarding flow's; until it is part of the
        // program the onboarding window is brought forward instead.
        case TrayAction::SkipOnboarding:
        case TrayAction::RaiseOnboarding: raise_onboarding_window(); break;
    }
}

// A link of the program's scheme, from the start arguments or a second start.
// After a sign-in link: the window the user needs next, on the main thread.
void surface_app() {
    run_on_main([] {
        App& app = *g_app;
        if (app.onboarding && !app.onboarding->is_complete() && app.host->has_window("onboarding")) {
            app.host->show_window("onboarding");
        } else if (needs_sign_in() && app.host->has_window("login")) {
            app.host->show_window("login");
        } else {
            app.host->show_window("companion");
        }
    });
}

// The account service's application address (the test endpoint in test
// mode), without a trailing slash.
std::string account_app_base() {
    auto cfg = config::load_config();
    std::string base = config::service_base_url(cfg ? *cfg : config::Config::defaults());
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

account::referrals::HeldInviteClaimer& invite_claimer() {
    App& app = *g_app;
    static std::once_flag once;
    std::call_once(once, [&] {
        account::referrals::ClaimDeps d;
        d.service.auth_settings = [] { return auth::AuthSettings::current(); };
        d.service.app_base = account_app_base;
        d.app_data = [] { return g_app->app_data; };
        d.capture = record_event;
        app.invite_claimer = std::make_shared<account::referrals::HeldInviteClaimer>(std::move(d));
    });
    return *app.invite_claimer;
}

// The referral progress loop's view of this run.
account::referrals::ProgressDeps referral_progress_deps() {
    account::referrals::ProgressDeps d;
    d.service.auth_settings = [] { return auth::AuthSettings::current(); };
    d.service.app_base = account_app_base;
    d.app_data = [] { return g_app->app_data; };
    d.claim_held_invite = [] { invite_claimer().claim(); };
    d.onboarding_finished = [] { return g_app->onboarding && g_app->onboarding->is_complete(); };
    d.nudges_enabled = [] { return account::referrals::nudges_enabled(config::load_config, client::build_client); };
    d.show_message = [](const std::string& text) {
        g_app->messages->post(text, std::string("referral_progress"));
    };
    d.capture = record_event;
    return d;
}

// Holds a friend's invite code; true when it was a valid code.
bool hold_invite(const std::string& raw, referrals::Via via) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return referrals::accept_invite_code(g_app->app_data, raw, via, now, record_event);
}

// What the account commands and the sign-in links reach of this run.
account::SignInDeps sign_in_deps() {
    App& app = *g_app;
    account::AuthDeps ad;
    ad.credentials = [] {
        static const auto store = platform::linux_backend::open_credentials();
        return store;
    };
    // The flag lives in the App, which outlives every command.
    ad.signed_in = std::shared_ptr<std::atomic<bool>>(std::shared_ptr<void>(), &app.signed_in);
    ad.onboarding_complete = [] { return g_app->onboarding && g_app->onboarding->is_complete(); };
    ad.apply_signed_out_state = [] { run_on_main(apply_signed_out_state); };
    // A change of sign-in state may change the remote flags: fetch them at once.
    ad.auth_changed = [](bool) {
        if (!g_app->services.flags) return;
        std::thread([] { handlers::refresh_remote({g_app->services.flags, {}}, g_app->host.get()); }).detach();
    };
    account::SignInDeps sid;
    sid.auth = std::move(ad);
    sid.app_data = [] { return g_app->app_data; };
    sid.nudge_registration = nudge_mcp_registration;
    sid.claim_held_invite = [] { invite_claimer().claim(); };
    sid.show_signed_in_ui = [] {
        run_on_main([] {
            g_app->host->close_window("login");
            refresh_menu();
        });
    };
    return sid;
}

void handle_deep_link(const std::string& url) {
    // Sign-in and referral links carry one-time codes: never logged whole.
    logger().info("deep link: received {}", deep_link_for_log(url));
    if (account::is_auth_link(url)) {
        auto hold = [](const std::string& code) { (void)hold_invite(code, referrals::Via::SignIn); };
        account::handle_auth_link({sign_in_deps(), g_app->pending_sign_in, surface_app, hold}, g_app->host.get(), url);
        return;
    }
    if (auto code = account::referrals::referral_link_code(url)) {
        if (!hold_invite(*code, referrals::Via::Link)) return;
        std::thread([] { invite_claimer().claim(); }).detach();
        surface_app();
        return;
    }
    logger().warn("unhandled deep link path: {}", deep_link_for_log(url));
}

void on_handoff(std::vector<std::string> args, std::string) {
    auto link = deep_link_from_args(args);
    run_on_main([link] {
        if (link) handle_deep_link(*link);
        // Any second start brings the program forward.
        logger().info("second start handed over{}", link ? " a deep link" : "");
    });
}

const auto& updater_log() {
    static const auto l = log::get("tarnwick_lib::updater");
    return l;
}

// After an installed update: the exit path, then the new program in place
// of this one.
void restart_after_install() {
    updater_log().info("updater: update installed, restarting");
    lifecycle::set_exit_reason("update_restart");
    record_event("updater_restart", {{"from_version", kVersion}});
    run_on_main([] {
        exit_path();
        g_app->instance.reset();  // the new program takes the instance lock
        auto self = program_path();
        if (!self) return;
        std::vector<char*> args;
        for (auto& a : g_app->argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(self->c_str(), args.data());
        updater_log().warn("updater: restart failed: {}", std::strerror(errno));
        gtk_main_quit();
    });
}

// One update attempt with this run's settings; the caller holds the update lock.
Result<updater::Outcome> update_once() {
    updater::UpdateDeps d;
    d.settings = updater::read_update_settings(config::config_path());
    d.current_version = kVersion;
    d.program = program_path().value_or(fs::path());
    d.data_folder = g_app->data_folder;
    d.test_mode = config::is_e2e_mode();
    d.managed_auto_update = [] { return managed::current_policy()->auto_update; };
    d.hold_daemon = [] {
        if (!g_app->supervisor) return;
        g_app->supervisor->begin_update_pause();
        g_app->supervisor->stop_daemon();
        auto cfg = config::load_config();
        sidecar::Supervisor::wait_for_port_free(cfg ? cfg->mcp_port : 3333, std::chrono::seconds(3));
    };
    d.release_daemon = [] {
        if (g_app->supervisor) g_app->supervisor->release_update_pause();
    };
    auto r = d.program.empty() ? Result<updater::Outcome>(fail("the program's own path is unknown"))
                               : updater::run_update(d);
    if (!r && g_app->supervisor) g_app->supervisor->release_update_pause();
    return r;
}

// The remote feature flags: fetched at start, then 30 minutes after each
// fetch has finished, for the life of the program.
void start_flag_refresh() {
    if (!g_app->services.flags) return;
    std::thread([] {
        for (;;) {
            (void)handlers::refresh_remote({g_app->services.flags, {}}, g_app->host.get());
            std::this_thread::sleep_for(std::chrono::minutes(30));
        }
    }).detach();
}

// Background update checks: 5 s after start, then hourly. Off while no
// update server is configured.
void start_update_checks() {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        for (;;) {
            std::unique_lock lock(g_app->update_lock, std::try_to_lock);
            if (lock.owns_lock()) {
                auto r = update_once();
                lock.unlock();
                if (!r) {
                    updater_log().warn("updater: check failed: {}", r.error().to_string());
                } else if (*r == updater::Outcome::Installed) {
                    restart_after_install();
                    return;
                } else if (*r == updater::Outcome::UpToDate) {
                    updater_log().info("updater: up to date");
                } else if (*r == updater::Outcome::ManagedOff) {
                    updater_log().info("updater: the organization turned automatic updates off");
                } else {
                    updater_log().debug("updater: no update server configured; no checks");
                }
            }
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }).detach();
}

// Registers this program as the desktop's handler of its link scheme:
// a desktop entry in the user's applications folder, made the default for
// "x-scheme-handler/tarnwick". Rewritten only when it changed.
void register_scheme_handler() {
    auto self = program_path();
    if (!self) return;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    fs::path apps = (xdg != nullptr && *xdg != '\0') ? fs::path(xdg) : fs::path(std::getenv("HOME") ? std::getenv("HOME") : ".") / ".local" / "share";
    apps /= "applications";
    auto file = apps / "tarnwick.desktop";
    auto text = scheme_handler_entry(self->string());
    std::error_code ec;
    if (auto old = read_file(file); old && *old == text) return;
    fs::create_directories(apps, ec);
    if (auto w = write_file_atomic(file, text); !w) {
        logger().warn("deep link: could not register the link handler: {}", w.error().to_string());
        return;
    }
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    GError* err = nullptr;
    if (info == nullptr ||
        !g_app_info_set_as_default_for_type(G_APP_INFO(info), "x-scheme-handler/tarnwick", &err)) {
        logger().warn("deep link: could not make this program the link handler: {}",
                      err != nullptr ? err->message : "no desktop entry");
    }
    if (err != nullptr) g_error_free(err);
    if (info != nullptr) g_object_unref(info);
}

// Once per launch, after onboarding: what changed since the version the user
// last ran, as one in-app message.
void start_update_notice() {
    std::thread([] {
        static const auto log = log::get("tarnwick_lib::update_notice");
        std::this_thread::sleep_for(std::chrono::seconds(7));
        App& app = *g_app;
        if (!app.onboarding->is_complete()) {
            log.debug("update_notice: onboarding not done, skipping");
            return;
        }
        const auto recorded = update_notice::read_last_seen(app.app_data);
        if (recorded && *recorded == kVersion) return;
        log.debug("update_notice: version changed, catching up on notices previous={} current={}",
                  recorded.value_or("<none>"), kVersion);
        // The version counts as seen once the notice reached a page; until a
        // window shows messages it waits, and a run that ends first leaves
        // it for the next one.
        auto seen = [folder = app.app_data] { update_notice::record_last_seen_version(folder); };
        auto m = update_notice::compose(recorded);
        std::optional<messages::MessageCta> cta;
        if (m && m->cta_label) cta = messages::MessageCta{*m->cta_label, std::nullopt, m->cta_page, std::nullopt};
        if (!m || !app.messages->post(m->text, std::string("update"), cta, std::nullopt, seen)) seen();
    }).detach();
}

// A press of the fallback chord asks for an inline rewrite, unless the
// pages switched the chord off.
void on_fallback_chord() {
    static const auto log = log::get("tarnwick_lib::inline");
    if (!g_app->keys->chord_enabled) return;
    log.info("inline chord: pressed; the inline rewrite is not part of this program yet");
}

// The fallback chord, registered once at start; the program starts without
// it when the desktop refuses it.
void register_fallback_chord() {
    App& app = *g_app;
    app.chord = std::make_shared<FallbackChord>(make_x11_global_shortcuts(), on_fallback_chord);
    if (auto r = app.chord->register_chord(app.chord->current()); !r) {
        logger().warn("failed to register inline rewrite shortcuts: {}", r.error().message());
    } else {
        log::get("tarnwick_lib::inline").info("registered inline rewrite shortcut: configurable fallback chord");
    }
}

// The setup step: runs once the main loop is about to start.
void setup(int argc, char** argv) {
    App& app = *g_app;

    // Daemon supervision, before any window can ask for the daemon.
    handlers::DaemonServicesOptions so;
    so.host = app.host.get();
    so.messages = app.messages;
    so.daemon_program = daemon_program();
    so.set_tray_title = [](const std::string& title) {
        run_on_main([title] {
            if (g_app->tray) g_app->tray->set_title(title);
        });
    };
    if (auto started = handlers::start_daemon_services(std::move(so))) {
        app.services = std::move(*started);
        app.supervisor = app.services.supervisor;
        app.health = app.services.health;
    } else {
        logger().warn("sidecar: {}", started.error().to_string());
    }

    // Ctrl-C and termination.
    g_unix_signal_add(SIGINT, on_terminate, nullptr);
    g_unix_signal_add(SIGTERM, on_terminate, nullptr);

    // The sound thread, with the switches of the settings (both on when the
    // settings cannot be read); it opens no audio device until a sound is due.
    {
        auto cfg = config::load_config();
        app.sounds->start(make_gst_audio_output(), cfg ? cfg->caret_sounds_enabled : true,
                          cfg ? cfg->notification_sound_enabled : true);
    }

    // The previous run, then this run's heartbeat.
    for (const auto& [name, props] : lifecycle::check_previous_run(app.data_folder, lifecycle::now_ms()))
        record_event(name, props);
    auto started = lifecycle::now_ms();
    auto pid = static_cast<std::uint32_t>(::getpid());
    lifecycle::write_alive_record(app.data_folder, started, pid);
    app.heartbeat = std::make_unique<lifecycle::Heartbeat>(app.data_folder, started, pid);
    g_timeout_add_seconds(60, [](gpointer) -> gboolean {
        if (auto ev = g_app->heartbeat->tick()) record_event(ev->first, ev->second);
        return G_SOURCE_CONTINUE;
    }, nullptr);

    // Dock icon choice.
    std::error_code ec;
    app.dock_hidden = !fs::exists(app.app_data / "show-dock", ec);

    // The first-run record, read by the tray and the onboarding-active value.
    app.onboarding = std::make_unique<onboarding::OnboardingStore>(app.app_data, [] {
        auto cfg = config::load_config();
        if (!cfg) return true;
        std::error_code e;
        (void)fs::status(cfg->db_path, e);
        return !e;
    });

    // Tray.
    auto icons = (app.app_data / "icons").string();
    write_program_icons(icons);
    app.tray = std::make_unique<Tray>(icons, build_menu_items(tray_state()), on_tray_item);
    tray_log().info("tray: icon created");
    publish_onboarding_active();

    // Health supervisor: its verdict reaches the pages and the tray.
    if (app.health) app.services.start_health_loop();

    start_update_checks();
    start_flag_refresh();
    register_scheme_handler();
    // Launch at login, on its own thread: the start does not wait for it.
    std::thread([a = app.autostart] { a->reconcile_at_launch(); }).detach();
    if (!config::is_e2e_mode()) start_update_notice();

    register_fallback_chord();
    start_nudge_delivery();
    account::referrals::start_progress_loop(referral_progress_deps());
    if (config::is_e2e_mode()) start_test_control();

    // Links the program was started with.
    std::vector<std::string> args(argv, argv + argc);
    if (auto link = deep_link_from_args(args)) handle_deep_link(*link);
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--show-companion") {
            logger().info("--show-companion flag present, scheduling forward bring");
            break;
        }
    }
    logger().info("tarnwick {} started", kVersion);
}

}  // namespace

int run(int argc, char** argv) {
    log::Options lo;
    lo.filter = log_filter();
    const char* no_color = std::getenv("NO_COLOR");
    lo.colour = !(no_color != nullptr && *no_color != '\0');
    log::init(lo);

    static App app;
    g_app = &app;
    if (diag::enabled())
        log::add_event_observer(log::Level::warn, [ring = app.recent_logs](log::Level l, std::string_view target,
                                                                            std::string_view m) { ring->push(l, target, m); });
    app.argv.assign(argv, argv + argc);
    app.start = std::chrono::steady_clock::now();

    // One instance per user: a later start hands over and ends.
    std::vector<std::string> args(argv, argv + argc);
    std::error_code ec;
    auto cwd = fs::current_path(ec).string();
    auto inst = SingleInstance::acquire(instance_folder(), args, cwd);
    if (!inst) {
        logger().warn("single instance: {}; running without it", inst.error().to_string());
    } else if (!*inst) {
        return 0;  // handed over to the running instance
    } else {
        app.instance = std::move(*inst);
        app.instance->serve(on_handoff);
    }

    // WebKit's memory-pressure monitor wakes every second to read the
    // system's memory figures, the largest share of the program's idle CPU;
    // the pages are small, and each web process keeps its own memory limits.
    // A value the user set is kept.
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
    // No GL driver in this process (the host puts the environment back
    // before its page processes start).
    keep_gl_out_of_program();
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "tarnwick: cannot open the display\n");
        return 101;
    }
    g_set_prgname("tarnwick");
    g_set_application_name(kProductName);
    app.data_folder = lifecycle::data_folder();
    app.app_data = lifecycle::app_data_folder();

    // The command table: the host's own commands and the daemon's.
    ShellCommandDeps sd;
    sd.take_pending_page = [] { return g_app->host->take_pending_page(); };
    sd.dock_hidden = [] { return g_app->dock_hidden.load(); };
    sd.toggle_dock = toggle_dock;
    sd.open_folder = open_folder;
    sd.program_path = program_path;
    sd.data_dir = [] { return config::data_dir(); };
    // The sound thread keeps its own copies of the two sound switches.
    sd.switch_changed = [](const std::string& name, bool enabled) {
        if (name == "caret_sounds_enabled")
            g_app->sounds->send({sfx::SfxCommand::Kind::SetCaretSounds, enabled, 1.0f, sfx::Sound::FinishedChime});
        else if (name == "notification_sound_enabled")
            g_app->sounds->send({sfx::SfxCommand::Kind::SetNotificationSound, enabled, 1.0f, sfx::Sound::FinishedChime});
    };
    sd.idle_ms = []() -> std::optional<std::uint32_t> {
        auto s = desktop_services();
        if (!s || !s->input) return std::nullopt;
        auto last = s->input->last_input_tick();
        if (!last) return std::nullopt;
        return platform::ticks_since(*last, s->input->tick_count());
    };
    register_shell_commands(app.commands, std::move(sd));

    HostHooks hooks;
    hooks.quit = quit;
    hooks.capture_paused = [](bool paused) {
        if (g_app->tray) g_app->tray->set_capture_paused(paused);
    };
    hooks.pause_recheck = schedule_pause_recheck;
    // A page that starts listening to in-app messages gets those that waited.
    hooks.listening = [](const std::string& event) { g_app->messages->listening(event); };
    hooks.start_daemon = []() -> Result<void> {
        if (!g_app->supervisor) return fail("the daemon is not supervised in this run");
        g_app->supervisor->request_restart();
        return {};
    };
    hooks.stop_daemon = []() -> Result<void> {
        if (!g_app->supervisor) return fail("the daemon is not supervised in this run");
        g_app->supervisor->stop_daemon();
        return {};
    };
    // The pages play media only from the program and the configured video hosts.
    static const AssetTable assets = embedded_assets().with_media_sources(
        tutorial_videos::media_origins(tutorial_videos::read_sources(config::config_path())));
    app.host = std::make_unique<WebviewHost>(assets, app.commands, Grants::standard(), std::move(hooks));
    app.messages = std::make_shared<messages::MessageHub>(app.host.get());
    if (embedded_assets().empty()) logger().warn("this build carries no front-end; windows have no pages");
    // Only windows whose page the front-end has are made: the others would
    // show the error page.
    {
        auto routes = parse_frontend_routes(embedded_assets().get("/_app/routes.json").value_or(""));
        if (!routes) logger().warn("front-end route list: {}; no window is made", routes.error().to_string());
        app.windows = plan_windows(routes ? *routes : FrontendRoutes{});
    }

    setup(argc, argv);

    handlers::register_all(app.commands, app.services);
    register_desktop_commands(app.commands);
    autostart::register_autostart_commands(app.commands, app.autostart);
    sfx::register_sfx_commands(app.commands, app.sounds);
    app_icons::register_app_icon_commands(app.commands, std::make_shared<app_icons::FaviconCache>());
    shortcut_keys::register_shortcut_key_commands(app.commands, {app.keys, app.chord, app.dictation, record_event});
    register_analytics_commands(app.commands, {app.distinct_id, app.observations, app.generation, {}, {}});
    analytics_sender::register_analytics_send(app.commands, app.analytics);
    {
        bug_report::SendDeps bd;
        bd.sources.health = [] { return g_app->health ? g_app->health->snapshot_for_report() : nlohmann::json(nullptr); };
        bd.sources.autostart = [] { return g_app->autostart->report_status(); };
        bd.sources.log_ring = app.recent_logs;
        bd.sources.flags = app.services.flags;
        bd.sources.distinct_id = [] { return g_app->distinct_id->get(); };
        bd.sources.app_data = [] { return g_app->app_data; };
        bd.last = std::make_shared<bug_report::LastCollected>();
        bd.peer = [] { return support::installation_peer(g_app->distinct_id->get()); };
        bug_report::register_bug_report_commands(app.commands, std::move(bd));
        std::thread([] { bug_report::withhold_saved_reports([] { return config::load_config(); }); }).detach();
    }
    {
        AccountCommandDeps ad;
        ad.pending = app.pending_sign_in;
        ad.window_exists = [](const std::string& label) {
            // The window table belongs to the main thread.
            auto answer = std::make_shared<std::promise<bool>>();
            auto result = answer->get_future();
            run_on_main([answer, label] { answer->set_value(g_app->host->has_window(label)); });
            return result.get();
        };
        ad.present_window = [](const std::string& label) -> Result<void> {
            run_on_main([label] { g_app->host->show_window(label); });
            return {};
        };
        ad.open_url = [](const std::string& url) { return WebviewHost::open_external(url); };
        register_account_commands(app.commands, std::move(ad));
    }
    onboarding::register_profile_commands(app.commands, {[] { return g_app->app_data; }, finish_onboarding_now});
    app.live_replies = std::make_shared<chat::LiveReplies>(app.host.get());
    chat::register_live_reply_commands(app.commands, app.live_replies);
    chat::register_generation_commands(app.commands, app.generations);
    daily_summary::register_daily_summary_commands(app.commands, {app.generations, app.chat_clients});
    referrals::register_referral_commands(app.commands, [] { return g_app->app_data; });
    account::referrals::register_referral_status_command(app.commands, referral_progress_deps().service,
                                                         [] { return g_app->app_data; });
    account::register_auth_commands(app.commands, sign_in_deps().auth);
    account::register_password_commands(app.commands, sign_in_deps());
    handlers::ImportCommandDeps import_deps;
    import_deps.pick_path = choose_path;
    handlers::register_import_commands(app.commands, std::move(import_deps));
    {
        updater::MessageActionDeps md;
        md.update_lock = &app.update_lock;
        md.current_version = kVersion;
        md.run_update = update_once;
        md.installed = restart_after_install;
        md.post_message = [](const std::string& text) {
            g_app->messages->post(text, std::string("update"));
        };
        md.record_event = record_event;
        updater::register_message_action(app.commands, std::move(md));
    }

    // The configured windows and the sign-in window exist from the start,
    // hidden; each page loads the first time its window is shown.
    for (const auto& w : app.windows.at_start) app.host->create_window(w);
    // The companion is the chat panel in every launch of this program: the
    // aquarium generation is not part of it.
    app.generation->store(1);
    // The dashboard's page starts loading, hidden, as soon as the program is
    // up (its page process has been starting since the host was made), so
    // that the tray's "Dashboard" finds it drawn or nearly so.
    if (app.windows.dashboard) app.host->preload_window(*app.windows.dashboard);

    gtk_main();
    exit_path();
    logger().info("tarnwick exited");
    log::shutdown();
    return 0;
}

}  // namespace tarnwick::gui
