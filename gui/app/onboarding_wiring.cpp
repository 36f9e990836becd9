// Onboarding: the first-run record and flow, and what the daemon and the
// windows learn of it.
#include <nlohmann/json.hpp>
#include <fstream>
#include <sstream>
#include <stop_token>
#include "gui/app/context.h"
#include "gui/account/auth_password.h"
#include "gui/account/model_gate.h"
#include "gui/account/registration_nudge.h"
#include "gui/aquarium/aquarium.h"
#include "gui/client/factory.h"
#include "gui/client/health.h"
#include "gui/client/inline_calls.h"
#include "core/api/focus_frame.h"
#include "core/api/routes.h"
#include "gui/client/mcp_client.h"
#include "gui/companion/panel.h"
#include "gui/handlers/data_reset.h"
#include "gui/handlers/messages.h"
#include "gui/host/launch.h"
#include "gui/host/webview_host.h"
#include "gui/host/x11_window.h"
#include "gui/onboarding/active_push.h"
#include "gui/chat/clients.h"
#include "gui/chat/stream_event.h"
#include "gui/onboarding/first_chat.h"
#include "gui/onboarding/flow.h"
#include "gui/onboarding/practice.h"
#include "gui/onboarding/profile.h"
#include "gui/onboarding/guide.h"
#include "gui/onboarding/keyboard.h"
#include "gui/onboarding/state.h"
#include "gui/settings/source.h"
#include "gui/shell/analytics_capture.h"
#include "gui/shell/desktop_keys.h"
#include "gui/shell/shortcut_keys.h"
#include "gui/shell/update_notice.h"
#include "core/api/inline_requests.h"

namespace tarnwick::gui {

namespace {

// The companion the first run leads to: its greeting, its chat, the key it
// teaches.
void bind_onboarding_companion(SharedServices& sv, const OnboardingPeers& peers, onboarding::FlowDeps& d) {
    // The greeting opens a thread in the chat panel where the program has
    // one: it waits for that page, not for whichever page listens first.
    d.post_message = [&sv](const std::string& text, const std::string& source) {
        if (sv.generation->load() == 1 && sv.windows.has(companion_panel::kChatWindow))
            sv.messages->post_to(std::string(companion_panel::kChatWindow), text, source);
        else
            sv.messages->post(text, source);
    };
    d.key_id = [keys = peers.controls.keys]() -> std::string {
        const auto code = keys->modifier_key.load();
        if (code >= shortcut_keys::kModifierKeys.size()) return {};
        return std::string(shortcut_keys::kModifierKeys[code].name);
    };
    d.keys_unseen = [] { return wayland_keys_notice_here().has_value(); };
    d.show_companion = [&sv, &companion = peers.companion] {
        run_on_main([&sv, &companion] { show_companion(sv, companion); });
    };
    // The chat comes forward where the program has its window; without it
    // the greeting waits among the in-app messages for a page that shows it.
    d.expand_chat = [&sv, peers]() -> Result<void> {
        const bool chat = sv.generation->load() == 2 || sv.windows.has(companion_panel::kChatWindow);
        if (!peers.companion.panel || !chat) return {};
        return peers.companion.panel->come_out_to_greet();
    };
    d.end_position_pick = [peers] {
        if (peers.companion.panel) (void)peers.companion.panel->finish_position_pick(std::nullopt);
    };
    d.close_surfaces = [peers] {
        if (peers.companion.aquarium) peers.companion.aquarium->close_surfaces();
    };
}

// What the first run asks of the daemon: the accessibility check, the
// identity, and after the consent the capture and the registration.
void bind_onboarding_daemon(SharedServices& sv, onboarding::FlowDeps& d) {
    d.accessibility = [daemons = sv.daemons] {
        if (!daemons->settings()) return client::AccessibilityStatus{};
        auto c = daemons->get();
        return client::check_ax_trusted(c ? &*c : nullptr);
    };
    d.identity_known = [daemons = sv.daemons] {
        auto c = daemons->get();
        if (!c) return false;
        auto text = client::fetch_identity(*c);
        return text && text->find_first_not_of(" \t\r\n") != std::string::npos;
    };
    // A user of their own endpoint has no sign-in: the consent is where the
    // daemon registers the bridge with the assistants (it checks the gate).
    d.consent_granted = [&sv] {
        // Capture held since "Delete all data" waits for this consent; the
        // hold ends once the daemon has resumed it.
        if (auto cfg = sv.settings_source->load(); cfg && fs::exists(handlers::capture_hold_marker(*cfg)))
            sv.workers.spawn("resume capture after consent", [&sv, cfg = *cfg] {
                const auto* handler = sv.commands.find("capture_resume");
                auto c = sv.daemons->for_port(cfg.mcp_port);
                if (handler == nullptr || !c || !client::wait_until_ready(*c, std::chrono::seconds(60))) return;
                CommandContext ctx{"capture_resume", "onboarding", sv.host.get()};
                if (auto r = (*handler)(nlohmann::json::object(), ctx); !r)
                    app_log().warn("capture not resumed after the consent: {}", r.error().message());
                else
                    handlers::release_capture_hold(cfg);
            });
        const auto route = sv.gate->check().route;
        app_log().info("consent given; model route {}", account::route_name(route));
        if (route != account::ModelRoute::OwnEndpoint) return;
        sv.workers.spawn("registration after consent", [daemons = sv.daemons](std::stop_token stop) {
            account::register_after_consent([daemons] { return daemons->get(); }, stop);
        });
    };
}

// The parent of a process, from /proc (0 when it is gone or unreadable).
std::int32_t parent_process(std::int32_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream all;
    all << f.rdbuf();
    const std::string stat = all.str();
    // "<pid> (<name>) <state> <ppid> ...": the name may hold spaces and
    // parentheses, so the fields are read after its last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    std::int32_t ppid = 0;
    if (!(rest >> state >> ppid)) return 0;
    return ppid;
}

}  // namespace

// Only wire_onboarding finishes the onboarding part: it alone makes the token.
template <>
class Finish<Part::onboarding> {
    friend decltype(wire_onboarding) wire_onboarding;
    static Ready<Part::onboarding> done() { return {}; }
};

Ready<Part::onboarding> wire_onboarding(const TrayActions& tray, SharedServices& sv, OnboardingState& ob, const OnboardingPeers& peers,
                                        After<Part::host>) {
    ob.store = std::make_unique<onboarding::OnboardingStore>(sv.app_data, [settings = sv.settings_source] {
        auto cfg = settings->load();
        if (!cfg) return true;
        std::error_code e;
        (void)fs::status(cfg->db_path, e);
        return !e;
    });
    onboarding::FlowDeps d;
    d.store = ob.store.get();
    d.host = sv.host.get();
    d.app_data = sv.app_data;
    d.record_last_seen_version = [folder = sv.app_data] { update_notice::record_last_seen_version(folder); };
    d.refresh_menu = [tray] { tray.refresh_menu(); };
    d.publish_active = [&sv, &ob] { publish_onboarding_active(sv, ob); };
    d.capture = analytics_capture(sv);
    d.capture_before_exit = [&sv](const std::string& name, const nlohmann::json& props) {
        lifecycle_log().info("event {} {}", name, props.dump());
        sv.analytics->flush_with_timeout(name, props, std::chrono::milliseconds(900));
    };
    bind_onboarding_companion(sv, peers, d);
    bind_onboarding_daemon(sv, d);
    d.spawn = [&sv](std::string name, std::function<void(std::stop_token)> job) {
        return sv.workers.spawn(std::move(name), std::move(job));
    };
    d.sleep = [](std::stop_token st, std::chrono::milliseconds ms) { return sleep_unless_stopped(st, ms); };
    d.load_guide_page = [&sv] { run_on_main([&sv] { sv.host->load_hidden(onboarding::kGuideLabel); }); };
    d.window_visible = [&sv](const std::string& label) { return sv.host->window_visible(label); };
    d.ai_apps = [] { return onboarding::installed_ai_apps(onboarding::application_dirs()); };
    d.launch_entry = [](const fs::path& entry) { return launch_desktop_entry_for_user(entry); };
    d.focus_frame = [daemons = sv.daemons]() -> std::optional<api::FocusFrame> {
        auto c = daemons->get();
        if (!c) return std::nullopt;
        auto f = c->post_json(api::routes::post_inline_focus_frame, api::record_to_json(api::FocusFrameRequest{.identity = true}), std::chrono::seconds(2));
        if (!f) return std::nullopt;
        return api::read_focus_frame(*f);
    };
    d.parent_pid = [](std::int32_t pid) { return parent_process(pid); };
    // The rewrite's own typing: the daemon checks before every character
    // that the focus is still in that process's field.
    d.type_into = [daemons = sv.daemons](std::int32_t pid, const std::string& text) -> Result<void> {
        auto c = daemons->get();
        if (!c) return fail("the daemon is not reachable");
        client::TypeRequest t;
        t.text = text;
        t.expected_pid = pid;
        t.frontmost_guard_pid = pid;
        if (auto r = client::type_text(*c, t); !r) return fail(r.error().message);
        return {};
    };
    d.keyboard_is_jis = [] {
        auto names = x11::keyboard_names();
        return names && onboarding::is_jis_keyboard(names->model, names->layouts);
    };
    *ob.flow_deps = d;
    ob.flow = std::make_shared<onboarding::OnboardingFlow>(std::move(d));
    return Finish<Part::onboarding>::done();
}

namespace {

// Onboarding's first chat and practice run: the model, the identity, the
// recent activity and the stream to the page.
void register_first_chat_and_practice(SharedServices& sv, const OnboardingState& ob, const CompanionState& companion) {
    onboarding::PracticeDeps pd;
    pd.model_blocked = [gate = sv.gate] { return gate->blocked_reason(); };
    pd.settings = sv.settings_source->reader();
    pd.provider = [cache = companion.chat_clients](const config::Config& cfg) -> Result<llm::LlmProvider> {
        auto clients = TW_TRY(cache->build_chat_client(cfg, cfg.llm_api_key.value_or("")));
        return clients.model;
    };
    pd.identity = [daemons = sv.daemons](const config::Config& cfg) -> std::string {
        auto c = daemons->for_port(cfg.mcp_port);
        if (!c) return {};
        auto text = client::fetch_identity(*c);
        return text ? *text : std::string();
    };
    pd.recent_activity = [daemons = sv.daemons](const config::Config& cfg) -> Result<nlohmann::json> {
        auto c = daemons->for_port(cfg.mcp_port);
        if (!c) return fail(c.error().message);
        auto j = c->get_json(api::routes::get_recent_activity,
                             {{"minutes", "64800"}, {"limit", "24"}, {"include_chat", "0"}, {"enrich", "0"}},
                             std::chrono::milliseconds(450));
        if (!j) return fail(j.error().message);
        return *j;
    };
    pd.send = [](Channel& ch, const onboarding::PracticeEvent& e) {
        using K = onboarding::PracticeEvent::Kind;
        if (e.kind == K::Token)
            (void)chat::serialize_chat_stream_event(ch, chat::stream_event::Token{e.text});
        else if (e.kind == K::Done)
            (void)chat::serialize_chat_stream_event(ch, chat::stream_event::Done{e.output_tokens});
        else
            (void)chat::serialize_chat_stream_event(ch, chat::stream_event::Error{e.text});
    };
    pd.spawn = [&sv](std::string name, std::function<void()> job) {
        return sv.workers.spawn(std::move(name), std::move(job));
    };
    onboarding::FirstChatDeps fd;
    fd.model_blocked = pd.model_blocked;
    fd.settings = pd.settings;
    fd.provider = pd.provider;
    fd.daemon = [daemons = sv.daemons](const config::Config& cfg) -> Result<client::McpClient> {
        auto c = daemons->for_port(cfg.mcp_port);
        if (!c) return fail(c.error().message);
        return *c;
    };
    fd.consent_given = [store = ob.store.get()] { return store->get().consent; };
    fd.keys_unseen = [] { return wayland_keys_notice_here().has_value(); };
    fd.send = pd.send;
    fd.detach = [&workers = sv.workers](std::string name, std::function<void()> job) {
        workers.spawn(std::move(name), std::move(job));
    };
    onboarding::register_first_chat_commands(sv.commands, std::move(fd));
    onboarding::register_practice_commands(sv.commands, std::move(pd));
}

}  // namespace

// The onboarding page's commands, its first chat and practice run, and the
// profile it fills in.
void register_onboarding_page_commands(SharedServices& sv, const OnboardingState& ob, const CompanionState& companion) {
    onboarding::register_onboarding_commands(sv.commands, ob.flow, *ob.flow_deps);
    register_first_chat_and_practice(sv, ob, companion);
    onboarding::register_profile_commands(
        sv.commands, {[folder = sv.app_data] { return folder; }, [&ob] { ob.flow->finish_onboarding(); }});
}

// Tells the daemon whether the user is in onboarding; never fails.
void publish_onboarding_active(const SharedServices& sv, OnboardingState& ob) {
    if (!ob.push)
        ob.push = std::make_unique<onboarding::OnboardingActivePusher>(onboarding::daemon_push_deps(sv.daemons));
    ob.push->publish(onboarding::onboarding_active_value(ob.store->is_complete(), ob.store->tutorial_active));
}

void raise_onboarding_window(const SharedServices& sv, const OnboardingState& ob) {
    if (!sv.host->has_window("onboarding")) return;
    if (ob.store->tutorial_active) {
        sv.host->emit("tarnwick:onboarding-guide-ready", nlohmann::json{{"source", "raise"}}, std::string("onboarding"));
        return;
    }
    sv.host->show_window("onboarding");
}

std::function<bool()> onboarding_complete(const OnboardingState& ob) {
    return [&ob] { return ob.store && ob.store->is_complete(); };
}


}  // namespace tarnwick::gui
