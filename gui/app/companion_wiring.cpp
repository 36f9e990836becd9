// The companion: the chat panel or the drop (the aquarium) with its glass,
// and the companion chat's commands.
#include <atomic>
#include <memory>
#include <thread>

#include <date/tz.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include "gui/app/context.h"
#include "base/clock.h"
#include "platform/linux/kwin_outputs.h"
#include "platform/linux/sway_outputs.h"
#include "platform/linux/x11_pointer_watch.h"
#include "core/settings/config.h"
#include "core/settings/tutorial_videos.h"
#include "gui/account/model_gate.h"
#include "gui/account/signed_in.h"
#include "gui/account/referral_claim.h"
#include "gui/account/referral_progress.h"
#include "gui/account/referral_submit.h"
#include "gui/aquarium/aquarium.h"
#include "gui/chat/chat_commands.h"
#include "gui/chat/clients.h"
#include "gui/chat/generations.h"
#include "gui/chat/history.h"
#include "gui/chat/live_replies.h"
#include "gui/chat/tool_calls.h"
#include "gui/chat/turn.h"
#include "gui/client/factory.h"
#include "gui/companion/panel.h"
#include "gui/daily_summary/generate.h"
#include "gui/field_quib/quib.h"
#include "gui/glass/layer.h"
#include "gui/handlers/messages.h"
#include "gui/handlers/first_flags.h"
#include "gui/host/host_windows.h"
#include "gui/host/text_scale.h"
#include "gui/host/webview_host.h"
#include "gui/host/x11_window.h"
#include "gui/onboarding/profile.h"
#include "gui/rewrite/model_side.h"
#include "gui/rewrite/succession.h"
#include "gui/settings/derived.h"
#include "gui/shell/analytics_commands.h"
#include "gui/shell/app_info.h"
#include "gui/shell/sfx.h"
#include "gui/shell/shortcut_keys.h"
#include "gui/shell/usage_stats.h"
#include "gui/transcription/dictation_switch.h"

namespace tarnwick::gui {

// The drop: a see-through overlay over one work area, above the others, off
// the taskbar, never taking the keyboard on its own.
WindowConfig drop_window_config() {
    return {"aquarium", "/aquarium", "Tarnwick", 800, 600, std::nullopt, true, true, true, false, false, true,
            false, false};
}

namespace {

// The drop's floating chat window: frameless, above the others, off the
// taskbar, made hidden and without the focus.
WindowConfig chat_window_config() {
    return {"aquarium-window", "/aquarium-window", "Tarnwick", 420, 560, std::make_pair(340, 380), true, true,
            false, false, false, true, false, true};
}

// The drop's messages to the user, held until its page listens to them.
std::function<void(const std::string&)> drop_messages(std::shared_ptr<messages::MessageHub> hub) {
    return [hub = std::move(hub)](const std::string& text) {
        if (hub) hub->post_to(aquarium::kDropWindow, text, std::string("aquarium"));
    };
}

// The desktop's text size as the main thread last read it, for the drop's
// loop, which must never wait for the main thread: at shut-down that thread
// is joining the loop.
struct KeptTextScale {
    CompanionState* companion = nullptr;
    std::atomic<double> value{1.0};
};

// What the drop tells the user, and the desktop's text size reaching the
// drop: read on the main thread now and at each change, which is heard at
// once (the web views redraw their pages at the new size then too).
void wire_drop_desktop(SharedServices& sv, CompanionState& companion, aquarium::AquariumDeps& d) {
    d.tell_user = drop_messages(sv.messages);
    auto kept = std::make_shared<KeptTextScale>();
    kept->companion = &companion;
    kept->value = desktop_text_scale();
    d.text_scale = [kept] { return kept->value.load(); };
    if (GtkSettings* settings = gtk_settings_get_default())
        g_signal_connect_data(settings, "notify::gtk-xft-dpi", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer user) {
                                  auto& k = **static_cast<std::shared_ptr<KeptTextScale>*>(user);
                                  k.value = desktop_text_scale();
                                  auto& state = *k.companion;
                                  if (state.aquarium && state.aquarium->active()) state.aquarium->screen_update();
                              }),
                              new std::shared_ptr<KeptTextScale>(kept),
                              +[](gpointer user, GClosure*) { delete static_cast<std::shared_ptr<KeptTextScale>*>(user); },
                              GConnectFlags(0));
}

// The lens under the drop: its thread starts once the drop window exists.
void bind_drop_glass(CompanionState& companion, aquarium::AquariumDeps& d) {
    companion.glass = std::make_shared<glass::GlassLayer>();
    d.glass.apply = [g = companion.glass](const aquarium::GlassLens& l, bool visible) {
        g->apply({l.active, l.x, l.y, l.w, l.h, l.scale, l.alpha}, visible);
    };
    d.glass.started = [g = companion.glass] { return g->started(); };
    d.glass.status = [g = companion.glass] { return g->status(); };
    d.glass.hidden_from_capture = [g = companion.glass] { return g->hidden_from_capture(); };
}

}  // namespace

// Only wire_companion finishes the companion part: it alone makes the token.
template <>
class Finish<Part::companion> {
    friend decltype(wire_companion) wire_companion;
    static Ready<Part::companion> done() { return {}; }
};

// Which companion surface this launch runs, decided once: the drop when the
// flag asks for it, the front-end has its pages and a compositing manager can
// make it see-through; the chat panel otherwise (a change of the flag takes
// effect at the next launch).
Ready<Part::companion> wire_companion(SharedServices& sv, CompanionState& companion, const QuibState& quib,
                                      const AccountState& account, const OnboardingState& onboarding,
                                      After<Part::host, Part::surface, Part::onboarding>) {
    companion.aquarium_page = sv.pages.has_page("/aquarium") && sv.pages.has_page("/aquarium-window");
    companion.overlay_page = sv.pages.has_page("/position-overlay");
    const bool wanted = sv.first_flags && sv.first_flags->choose().aquarium;
    if (!wanted || !companion.aquarium_page) return Finish<Part::companion>::done();
    if (!x11::compositing()) {
        app_log().warn("aquarium: no compositing manager runs on this display, so the drop cannot be see-through; "
                       "this launch runs the companion panel");
        return Finish<Part::companion>::done();
    }
    aquarium::AquariumDeps d;
    d.windows = sv.host->windows();
    d.host = sv.host.get();
    d.workers = &sv.workers;
    d.app_data = [folder = sv.app_data] { return folder; };
    d.onboarding_done = onboarding_complete(onboarding);
    d.signed_in = [state = account.sign_in_state] { return state->get(); };
    auto on_main = [](auto fn) {
        return g_main_context_is_owner(g_main_context_default()) ? fn() : on_main_and_wait(std::move(fn));
    };
    d.visible = [&sv, on_main](const std::string& label) {
        return on_main([&sv, label] { return sv.host->window_visible(label); });
    };
    d.minimized = [&sv, on_main](const std::string& label) {
        return on_main([&sv, label] { return sv.host->minimized(label); });
    };
    d.make_chat_window = [&sv, &companion, on_main]() -> Result<void> {
        return on_main([&sv, &companion]() -> Result<void> {
            if (!sv.host->has_window(aquarium::kChatWindow)) {
                sv.host->create_window(chat_window_config());
                // Closed by the window manager, it closes as its own close
                // button does: frame saved, the drop told, the keyboard back.
                sv.host->on_close_request(aquarium::kChatWindow, [&companion] {
                    if (companion.aquarium) (void)companion.aquarium->window_close();
                });
                sv.host->on_minimized_changed(aquarium::kChatWindow, [&companion] {
                    if (companion.aquarium) companion.aquarium->restore_skip_taskbar();
                });
            }
            return {};
        });
    };
    d.begin_move = [&sv, on_main](const std::string& label) -> Result<void> {
        if (!on_main([&sv, label] { return sv.host->begin_move(label); })) return fail("no window labelled " + label);
        return {};
    };
    d.minimize = [&sv, on_main](const std::string& label) -> Result<void> {
        if (!on_main([&sv, label] { return sv.host->minimize(label); })) return fail("no window labelled " + label);
        return {};
    };
    bind_drop_glass(companion, d);
    wire_drop_desktop(sv, companion, d);
    companion.aquarium = std::make_shared<aquarium::Aquarium>(std::move(d));
    if (quib.quib) quib.quib->set_aquarium_installed(true);
    return Finish<Part::companion>::done();
}

// The drop's glass lens, when the flag asks for it: it reads the desktop
// behind the drop, never this program's windows nor those the capture's
// rules leave out (the user's rules as the daemon holds them).
void install_glass(SharedServices& sv, const DaemonLink& daemon, CompanionState& companion) {
    const bool wanted = daemon.services.flags && daemon.services.flags->is_enabled("aquarium_windows_glass");
    const auto drop = sv.host->windows()->native(aquarium::kDropWindow);
    auto rules = std::make_shared<glass::DaemonBlacklist>([daemons = sv.daemons]() -> std::optional<nlohmann::json> {
        auto c = daemons->get();
        if (!c) return std::nullopt;
        auto j = c->get_json(api::routes::get_capture_blacklist, {}, std::chrono::milliseconds(1500));
        if (!j) return std::nullopt;
        return *j;
    });
    companion.glass->install(wanted, {drop ? static_cast<std::uint32_t>(*drop) : 0u, std::string(),
                                glass::capture_exclusion([rules] { return rules->rules(); })});
}

namespace {

// The panel's strip at rest as its page draws it: a bar of 4 logical pixels
// in the page's orange along the window's edge that faces the screen's
// middle (the panel's bottom edge at the top of the screen, its top edge at
// the bottom and in the corners, its inner side edge at a side), the only
// edge of the peeking window that is on the screen.
void paint_peek_strip(cairo_t* cr, int width, int height, companion_panel::Position at) {
    using companion_panel::Position;
    constexpr double kBar = 4;
    const double w = width, h = height;
    double x = 0, y = 0, bw = w, bh = kBar;
    switch (at) {
        case Position::top: y = h - kBar; break;
        case Position::left: x = w - kBar, bw = kBar, bh = h; break;
        case Position::right: bw = kBar, bh = h; break;
        case Position::bottom:
        case Position::bottom_left:
        case Position::bottom_right: break;
    }
    cairo_pattern_t* g = cairo_pattern_create_linear(x, 0, x + bw, 0);
    cairo_pattern_add_color_stop_rgba(g, 0, 0xff / 255.0, 0x8c / 255.0, 0x42 / 255.0, 0.95);
    cairo_pattern_add_color_stop_rgba(g, 1, 0xe8 / 255.0, 0x71 / 255.0, 0x2a / 255.0, 0.95);
    cairo_rectangle(cr, x, y, bw, bh);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
}

// The first peek of a start: the strip the page draws at rest, drawn by the
// window itself until the user comes near it and the page loads. A click on
// it opens the panel as a click on the page's strip does.
void bind_chat_strip(SharedServices& sv, CompanionState& companion, companion_panel::PanelDeps& pd) {
    pd.show_strip = [&sv, &companion] {
        auto show = [&sv, &companion] {
            if (!sv.host->has_window(companion_panel::kChatWindow)) return false;
            const auto paint = [&companion](cairo_t* cr, int width, int height) {
                paint_peek_strip(cr, width, height,
                                 companion.panel ? companion.panel->position() : companion_panel::Position::top);
            };
            sv.host->show_without_page(companion_panel::kChatWindow, paint, [&companion] {
                if (companion.panel) (void)companion.panel->apply_state("expanded");
            });
            return true;
        };
        return g_main_context_is_owner(g_main_context_default()) ? show() : on_main_and_wait(show);
    };
    pd.load_page = [&sv] { run_on_main([&sv] { sv.host->load_hidden(companion_panel::kChatWindow); }); };
}

// The companion chat panel at its screen edge, and its commands.
// How long ago the user last gave the desktop any input; nothing where the
// desktop does not say.
std::function<std::optional<std::chrono::milliseconds>()> desktop_idle(SharedServices& sv) {
    return [&sv]() -> std::optional<std::chrono::milliseconds> {
        auto s = desktop_services(sv);
        if (!s || !s->input) return std::nullopt;
        auto last = s->input->last_input_tick();
        if (!last) return std::nullopt;
        return std::chrono::milliseconds(platform::ticks_since(*last, s->input->tick_count()));
    };
}

void make_companion_panel(SharedServices& sv, CompanionState& companion, const AccountState& account,
                          const OnboardingState& onboarding) {
    companion_panel::PanelDeps pd;
    pd.windows = sv.host->windows();
    pd.host = sv.host.get();
    pd.visible = [&sv]() -> std::optional<bool> {
        auto ask = [&sv] { return sv.host->window_visible(companion_panel::kChatWindow); };
        return g_main_context_is_owner(g_main_context_default()) ? ask() : on_main_and_wait(ask);
    };
    pd.onboarding_done = onboarding_complete(onboarding);
    pd.signed_in = [state = account.sign_in_state] { return state->get(); };
    pd.app_data = [folder = sv.app_data] { return folder; };
    pd.workers = &sv.workers;
    // Read on the main thread: at once there (set-up runs there before its
    // loop turns), else handed to it.
    pd.working_monitor = [main = std::this_thread::get_id()] {
        auto ask = [] { return x11::working_monitor_info(); };
        return std::this_thread::get_id() == main ? ask() : on_main_and_wait(ask);
    };
    // Each run of the proximity watcher and each drag gets an X
    // connection of its own.
    pd.pointer_events = [] {
        auto watch = std::make_shared<platform::linux_backend::X11PointerWatch>();
        return companion_panel::PointerEvents{
            [watch]() -> std::optional<ScreenPoint> {
                const auto p = watch->pointer();
                if (!p) return std::nullopt;
                return ScreenPoint{p->x, p->y};
            },
            [watch](std::chrono::milliseconds timeout) { return watch->wait(timeout); },
            [watch] { watch->interrupt(); },
            [watch]() -> std::optional<bool> {
                const auto p = watch->pointer();
                if (!p) return std::nullopt;
                return p->left;
            }};
    };
    // The position picker's window covers a whole monitor; made when the
    // panel is set up (or, in a launch of the drop, on the first pick) and
    // kept, hidden and click-through between picks and drags; its page loads
    // the first time it shows. Set-up runs on the main thread: made at once.
    pd.make_overlay = [&sv, &companion, main = std::this_thread::get_id()] {
        if (!companion.overlay_page) return false;
        auto make = [&sv] {
            sv.host->create_window(field_helper_window(companion_panel::kOverlayWindow, "/position-overlay", 800, 600));
            return sv.host->has_window(companion_panel::kOverlayWindow);
        };
        return std::this_thread::get_id() == main ? make() : on_main_and_wait(make);
    };
    pd.idle_for = desktop_idle(sv);
    bind_chat_strip(sv, companion, pd);
    // In a launch of the drop the chat's requests and surface states are its.
    pd.drop.runs = [&sv] { return sv.generation->load() == 2; };
    pd.drop.open = [&companion](const companion_panel::DropRequest& r) {
        companion.aquarium->open({r.prefill, r.auto_send, r.attachment, r.attachment_private, r.source});
    };
    pd.drop.surface_state = [&companion](const std::string& state) { companion.aquarium->surface_state(state); };
    companion.panel = std::make_shared<companion_panel::Panel>(std::move(pd));
    companion_panel::register_panel_commands(sv.commands, companion.panel);
}

// The companion chat: its turn, history, titles and smaller commands, with
// what they need of the rest of the program.
// What the chat's local tools reach of this run: analytics, the profile,
// the referral programme and the inline rewrite's recent series.
std::shared_ptr<chat::LocalToolServices> chat_local_tools(SharedServices& sv, const RewriteState& rw) {
    auto capture = analytics_capture(sv);
    auto local = std::make_shared<chat::LocalToolServices>();
    local->capture = capture;
    local->save_profile = [folder = sv.app_data](const chat::ContactFields& f) {
        return onboarding::save_profile_survey(
            folder, onboarding::ProfileSurvey{f.name, f.email, f.whatsapp, f.role, f.company, f.discovery_source});
    };
    account::referrals::SubmitDeps submit;
    submit.app_data = [folder = sv.app_data] { return folder; };
    submit.now_s = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    submit.capture = capture;
    submit.send_invites = [&sv](std::vector<std::string> emails, std::function<void(bool)> done) {
        sv.workers.spawn("referral invites", [service = referral_service(sv),
                                               emails = std::move(emails), done = std::move(done)] {
            auto r = account::referrals::call(service, "POST", "/referrals/invite", nlohmann::json{{"emails", emails}});
            if (!r) log::get("tarnwick_lib").warn("referrals: background invite send failed: {}", r.error());
            if (done) done(r.has_value());
        });
    };
    account::referrals::register_referrals_submit_command(sv.commands, submit);
    local->submit_referrals = [submit](const std::vector<std::string>& emails, const std::optional<std::string>& note) {
        auto o = account::referrals::submit_referrals(submit, emails, note, "chat_tool");
        return chat::ReferralOutcome{o.submitted, o.accepted, o.duplicates, o.rejected, o.record.emails.size()};
    };
    // The inline rewrite's recent series, for the chat's get_recent_rewrite.
    local->recent_rewrites = [&rw] {
        chat::RecentRewrites out;
        rewrite::Successions* succ = rw.model_side ? &rw.model_side->successions() : nullptr;
        if (succ == nullptr) return out;
        auto convert = [](const rewrite::Successions::SeriesView& v) {
            chat::RewriteSeries series;
            series.at = v.at;
            for (const auto& a : v.attempts)
                series.attempts.push_back({a.input, a.output, a.edit_instruction, a.delivered_at});
            return series;
        };
        for (const auto& v : succ->finished_series()) out.closed.push_back(convert(v));
        if (auto active = succ->active_series()) out.active = convert(*active);
        return out;
    };
    return local;
}

void register_chat_step(SharedServices& sv, CompanionState& companion, const CompanionPeers& peers) {
    auto capture = analytics_capture(sv);
    auto local = chat_local_tools(sv, peers.rewriting);

    chat::ChatDeps d;
    d.generations = companion.generations;
    d.live = companion.live_replies;
    d.clients = companion.chat_clients;
    d.confirmations = companion.tool_confirmations;
    d.local = local;
    d.workers = &sv.workers;
    d.zone = []() -> const date::time_zone* {
        try {
            return date::current_zone();
        } catch (const std::exception&) {
            return nullptr;
        }
    };
    d.model_blocked = [gate = sv.gate] { return gate->blocked_reason(); };
    d.count_chat = [usage = sv.usage] { usage->record(usage_stats::UsageKind::Chat); };
    d.capture = capture;
    d.play_reply_sound = [sounds = sv.sounds] { sounds->send(sfx::reply_chime()); };
    d.shortcuts = [keys = peers.controls.keys, dictation = peers.dictation.on_off, generation = sv.generation] {
        client::ShortcutSettings out;
        // The guide the chat reads describes the surface this launch runs,
        // as decided once the aquarium's install succeeded or failed.
        out.surface = guide_surface_of(generation ? generation->load() : 0);
        out.tarnwick_key = keys->effective_modifier_key();
        out.tarnwick_key_enabled = keys->modifier_enabled.load();
        out.fallback_chord_enabled = keys->chord_enabled.load();
        out.dictation_key = dictation->trigger_key();
        out.voice_dictation_enabled = dictation->enabled();
        return out;
    };
    d.links = [playlist = std::make_shared<settings::Derived<std::string>>(
                   sv.settings_source, [](const fs::path& file) { return tutorial_videos::read_sources(file).playlist; })] {
        return std::pair{playlist->get(), std::string()};
    };
    chat::register_chat_send(sv.commands, d);
    chat::register_confirm_command(sv.commands, companion.tool_confirmations);
    chat::register_history_commands(sv.commands, companion.chat_history);

    chat::ChatCommandDeps cd;
    cd.clients = companion.chat_clients;
    cd.model_blocked = [gate = sv.gate] { return gate->blocked_reason(); };
    // The surface commands are the panel's (registered with it).
    chat::register_chat_commands(sv.commands, std::move(cd));
}

// The companion, or the dashboard while the companion window is not part
// of the program.
}  // namespace

// The companion's page commands: the panel's, the drop's (or their
// inactive answers), the live replies, generations, the day's recap and the
// chat's own, made when every command is registered.
namespace {

// On sway and KDE the companion shows on the output the user works on and
// goes with them to another one: sway says which output has the focus, and
// on KDE a script of ours inside KWin says which one KWin has active.
void follow_working_output(SharedServices& sv, CompanionState& companion) {
    if (!x11::layer_shell()) return;
    const char* sock = std::getenv("SWAYSOCK");
    const bool sway = sock != nullptr && *sock != '\0';
    // The panel is made after this watch; it is looked up when the user
    // moves (on the main thread, where it is made).
    auto moved = [host = sv.host.get(), &companion] {
        run_on_main([host, &companion] {
            if (auto m = x11::working_monitor_info()) host->emit("tarnwick:working-output", monitor_json(*m));
            if (auto panel = companion.panel) panel->working_output_changed();
        });
    };
    auto watch = sway ? platform::linux_backend::open_sway_focused_output(sock, std::move(moved))
                      : platform::linux_backend::open_kwin_focused_output(std::move(moved));
    if (!watch) {
        app_log().info("companion: {} does not say which output the user works on ({}), so the companion shows on "
                       "the one the compositor picks",
                       sway ? "sway" : "the compositor", watch.error().to_string());
        return;
    }
    companion.working_output = std::move(*watch);
    // Held weakly: the watch ends with the companion's state, before the host.
    x11::set_working_output([weak = std::weak_ptr(companion.working_output)]() -> std::optional<ScreenRect> {
        const auto out = weak.lock();
        if (!out) return std::nullopt;
        const auto r = out->focused();
        if (!r) return std::nullopt;
        return ScreenRect{static_cast<int>(r->x), static_cast<int>(r->y), static_cast<int>(r->w),
                          static_cast<int>(r->h)};
    });
}

}  // namespace

void wire_companion_commands(SharedServices& sv, CompanionState& companion, const CompanionPeers& peers) {
    follow_working_output(sv, companion);
    make_companion_panel(sv, companion, peers.account, peers.onboarding);
    if (companion.aquarium)
        aquarium::register_aquarium_commands(sv.commands, companion.aquarium);
    else
        aquarium::register_inactive_aquarium_commands(sv.commands);
    companion.live_replies = std::make_shared<chat::LiveReplies>(sv.host.get());
    chat::register_live_reply_commands(sv.commands, companion.live_replies);
    chat::register_generation_commands(sv.commands, companion.generations);
    daily_summary::register_daily_summary_commands(sv.commands, {companion.generations, companion.chat_clients, &system_clock(), &sv.workers});
    register_chat_step(sv, companion, peers);
}

void show_companion(const SharedServices& sv, const CompanionState& companion) {
    if (sv.generation->load() == 2) {
        companion.aquarium->refresh_visibility();
        return;
    }
    // The chat panel peeks at its edge and its pointer watcher starts.
    if (companion.panel && sv.windows.has(companion_panel::kChatWindow)) companion.panel->start_proximity_poll();
    // Asked for by the user: where every new window takes the keyboard it
    // may take it (it would not show otherwise).
    if (sv.host->has_window("companion"))
        sv.host->show_window("companion", WebviewHost::every_new_window_takes_keyboard() ? std::optional<bool>(true)
                                                                                   : std::nullopt);
    else
        sv.host->open_settings(std::nullopt);
}


}  // namespace tarnwick::gui
