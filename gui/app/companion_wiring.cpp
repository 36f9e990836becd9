// The companion: the chat panel or the drop (the aquarium) with its glass,
// and the companion chat's commands.
#include <atomic>
#include <memory>
#include <thread>

#include <date/tz.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include "gui/app/context.h"
#include "core/settings/config.h"
#include "core/settings/tutorial_videos.h"
#include "gui/account/model_gate.h"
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
#include "gui/field_quib/quib.h"
#include "gui/glass/layer.h"
#include "gui/handlers/messages.h"
#include "gui/handlers/first_flags.h"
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
    AppContext* cx = nullptr;
    std::atomic<double> value{1.0};
};

// What the drop tells the user, and the desktop's text size reaching the
// drop: read on the main thread now and at each change, which is heard at
// once (the web views redraw their pages at the new size then too).
void wire_drop_desktop(AppContext& cx, aquarium::AquariumDeps& d) {
    d.tell_user = drop_messages(cx.s.shared.messages);
    auto kept = std::make_shared<KeptTextScale>();
    kept->cx = &cx;
    kept->value = desktop_text_scale();
    d.text_scale = [kept] { return kept->value.load(); };
    if (GtkSettings* settings = gtk_settings_get_default())
        g_signal_connect_data(settings, "notify::gtk-xft-dpi", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer user) {
                                  auto& k = **static_cast<std::shared_ptr<KeptTextScale>*>(user);
                                  k.value = desktop_text_scale();
                                  auto& c = *k.cx;
                                  if (c.s.companion.aquarium && c.s.companion.aquarium->active()) c.s.companion.aquarium->screen_update();
                              }),
                              new std::shared_ptr<KeptTextScale>(kept),
                              +[](gpointer user, GClosure*) { delete static_cast<std::shared_ptr<KeptTextScale>*>(user); },
                              GConnectFlags(0));
}

}  // namespace

// Which companion surface this launch runs, decided once: the drop when the
// flag asks for it, the front-end has its pages and a compositing manager can
// make it see-through; the chat panel otherwise (a change of the flag takes
// effect at the next launch).
void wire_companion(AppContext& cx) {
    const bool wanted = cx.s.shared.first_flags && cx.s.shared.first_flags->choose().aquarium;
    if (!wanted || !cx.s.companion.aquarium_page) return;
    if (!x11::compositing()) {
        app_log().warn("aquarium: no compositing manager runs on this display, so the drop cannot be see-through; "
                       "this launch runs the companion panel");
        return;
    }
    aquarium::AquariumDeps d;
    d.windows = cx.s.shared.host->windows();
    d.host = cx.s.shared.host.get();
    d.workers = &cx.s.shared.workers;
    d.app_data = [folder = cx.s.shared.app_data] { return folder; };
    d.onboarding_done = cx.onboarding_complete();
    d.signed_in = [&cx] { return cx.signed_in(); };
    auto on_main = [](auto fn) {
        return g_main_context_is_owner(g_main_context_default()) ? fn() : on_main_and_wait(std::move(fn));
    };
    d.visible = [&cx, on_main](const std::string& label) {
        return on_main([&cx, label] { return cx.s.shared.host->window_visible(label); });
    };
    d.minimized = [&cx, on_main](const std::string& label) {
        return on_main([&cx, label] { return cx.s.shared.host->minimized(label); });
    };
    d.make_chat_window = [&cx, on_main]() -> Result<void> {
        return on_main([&cx]() -> Result<void> {
            if (!cx.s.shared.host->has_window(aquarium::kChatWindow)) {
                cx.s.shared.host->create_window(chat_window_config());
                // Closed by the window manager, it closes as its own close
                // button does: frame saved, the drop told, the keyboard back.
                cx.s.shared.host->on_close_request(aquarium::kChatWindow, [&cx] {
                    if (cx.s.companion.aquarium) (void)cx.s.companion.aquarium->window_close();
                });
                cx.s.shared.host->on_minimized_changed(aquarium::kChatWindow, [&cx] {
                    if (cx.s.companion.aquarium) cx.s.companion.aquarium->restore_skip_taskbar();
                });
            }
            return {};
        });
    };
    d.begin_move = [&cx, on_main](const std::string& label) -> Result<void> {
        if (!on_main([&cx, label] { return cx.s.shared.host->begin_move(label); })) return fail("no window labelled " + label);
        return {};
    };
    d.minimize = [&cx, on_main](const std::string& label) -> Result<void> {
        if (!on_main([&cx, label] { return cx.s.shared.host->minimize(label); })) return fail("no window labelled " + label);
        return {};
    };
    // The lens under the drop: its thread starts once the drop window exists.
    cx.s.companion.glass = std::make_shared<glass::GlassLayer>();
    d.glass.apply = [g = cx.s.companion.glass](const aquarium::GlassLens& l, bool visible) {
        g->apply({l.active, l.x, l.y, l.w, l.h, l.scale, l.alpha}, visible);
    };
    d.glass.started = [g = cx.s.companion.glass] { return g->started(); };
    d.glass.status = [g = cx.s.companion.glass] { return g->status(); };
    d.glass.hidden_from_capture = [g = cx.s.companion.glass] { return g->hidden_from_capture(); };
    wire_drop_desktop(cx, d);
    cx.s.companion.aquarium = std::make_shared<aquarium::Aquarium>(std::move(d));
    if (cx.s.quib.quib) cx.s.quib.quib->set_aquarium_installed(true);
}

// The drop's glass lens, when the flag asks for it: it reads the desktop
// behind the drop, never this program's windows nor those the capture's
// rules leave out (the user's rules as the daemon holds them).
void install_glass(AppContext& cx) {
    const bool wanted = cx.s.daemon.services.flags && cx.s.daemon.services.flags->is_enabled("aquarium_windows_glass");
    const auto drop = cx.s.shared.host->windows()->native(aquarium::kDropWindow);
    auto rules = std::make_shared<glass::DaemonBlacklist>([daemons = cx.s.shared.daemons]() -> std::optional<nlohmann::json> {
        auto c = daemons->get();
        if (!c) return std::nullopt;
        auto j = c->get_json(api::routes::get_capture_blacklist, {}, std::chrono::milliseconds(1500));
        if (!j) return std::nullopt;
        return *j;
    });
    cx.s.companion.glass->install(wanted, {drop ? static_cast<std::uint32_t>(*drop) : 0u, std::string(),
                                glass::capture_exclusion([rules] { return rules->rules(); })});
}

// The companion chat: its turn, history, titles and smaller commands, with
// what they need of the rest of the program.
// What the chat's local tools reach of this run: analytics, the profile,
// the referral programme and the inline rewrite's recent series.
std::shared_ptr<chat::LocalToolServices> chat_local_tools(AppContext& cx) {
    AppState& s = cx.s;
    auto capture = cx.capture();
    auto local = std::make_shared<chat::LocalToolServices>();
    local->capture = capture;
    local->save_profile = [folder = s.shared.app_data](const chat::ContactFields& f) {
        return onboarding::save_profile_survey(
            folder, onboarding::ProfileSurvey{f.name, f.email, f.whatsapp, f.role, f.company, f.discovery_source});
    };
    account::referrals::SubmitDeps submit;
    submit.app_data = [folder = s.shared.app_data] { return folder; };
    submit.now_s = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    submit.capture = capture;
    submit.send_invites = [&cx](std::vector<std::string> emails, std::function<void(bool)> done) {
        cx.s.shared.workers.spawn("referral invites", [service = cx.referral_progress_deps().service,
                                               emails = std::move(emails), done = std::move(done)] {
            auto r = account::referrals::call(service, "POST", "/referrals/invite", nlohmann::json{{"emails", emails}});
            if (!r) log::get("tarnwick_lib").warn("referrals: background invite send failed: {}", r.error());
            if (done) done(r.has_value());
        });
    };
    account::referrals::register_referrals_submit_command(s.shared.commands, submit);
    local->submit_referrals = [submit](const std::vector<std::string>& emails, const std::optional<std::string>& note) {
        auto o = account::referrals::submit_referrals(submit, emails, note, "chat_tool");
        return chat::ReferralOutcome{o.submitted, o.accepted, o.duplicates, o.rejected, o.record.emails.size()};
    };
    // The inline rewrite's recent series, for the chat's get_recent_rewrite.
    local->recent_rewrites = [&cx] {
        chat::RecentRewrites out;
        rewrite::Successions* succ = cx.s.rewriting.model_side ? &cx.s.rewriting.model_side->successions() : nullptr;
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

void register_chat_step(AppContext& cx) {
    AppState& s = cx.s;
    auto capture = cx.capture();
    auto local = chat_local_tools(cx);

    chat::ChatDeps d;
    d.generations = s.companion.generations;
    d.live = s.companion.live_replies;
    d.clients = s.companion.chat_clients;
    d.confirmations = s.companion.tool_confirmations;
    d.local = local;
    d.workers = &s.shared.workers;
    d.zone = []() -> const date::time_zone* {
        try {
            return date::current_zone();
        } catch (const std::exception&) {
            return nullptr;
        }
    };
    d.model_blocked = [gate = s.shared.gate] { return gate->blocked_reason(); };
    d.count_chat = [usage = s.shared.usage] { usage->record(usage_stats::UsageKind::Chat); };
    d.capture = capture;
    d.play_reply_sound = [sounds = s.shared.sounds] { sounds->send(sfx::reply_chime()); };
    d.shortcuts = [keys = s.controls.keys, dictation = s.dictation.on_off, generation = s.shared.generation] {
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
                   s.shared.settings_source, [](const fs::path& file) { return tutorial_videos::read_sources(file).playlist; })] {
        return std::pair{playlist->get(), std::string()};
    };
    chat::register_chat_send(s.shared.commands, d);
    chat::register_confirm_command(s.shared.commands, s.companion.tool_confirmations);
    chat::register_history_commands(s.shared.commands, s.companion.chat_history);

    chat::ChatCommandDeps cd;
    cd.clients = s.companion.chat_clients;
    cd.model_blocked = [gate = s.shared.gate] { return gate->blocked_reason(); };
    // The surface commands are the panel's (registered with it).
    chat::register_chat_commands(s.shared.commands, std::move(cd));
}

// The companion, or the dashboard while the companion window is not part
// of the program.
void AppContext::show_companion() {
    if (s.shared.generation->load() == 2) {
        s.companion.aquarium->refresh_visibility();
        return;
    }
    // The chat panel peeks at its edge and its pointer watcher starts.
    if (s.companion.panel && s.shared.windows.has(companion_panel::kChatWindow)) s.companion.panel->start_proximity_poll();
    // Asked for by the user: where every new window takes the keyboard it
    // may take it (it would not show otherwise).
    if (s.shared.host->has_window("companion"))
        s.shared.host->show_window("companion", WebviewHost::every_new_window_takes_keyboard() ? std::optional<bool>(true)
                                                                                         : std::nullopt);
    else
        s.shared.host->open_settings(std::nullopt);
}

}  // namespace tarnwick::gui
