// Edit mode: the edit pad at the focused field.
#include <unistd.h>
#include <nlohmann/json.hpp>
#include "gui/app/context.h"
#include "core/api/focus_frame.h"
#include "core/desktop/errors.h"
#include "gui/client/factory.h"
#include "gui/edit_mode/commands.h"
#include "gui/edit_mode/edit_mode.h"
#include "gui/handlers/messages.h"
#include "gui/host/webview_host.h"
#include "gui/host/x11_window.h"
#include "gui/inline/rewrite_session.h"
#include "gui/rewrite/model_side.h"
#include "gui/rewrite/pad_counts.h"
#include "gui/rewrite/succession.h"
#include "gui/settings/source.h"
#include "gui/shell/desktop_keys.h"
#include "gui/shell/sfx.h"
#include "gui/shell/shortcut_keys.h"
#include "core/api/inline_requests.h"

namespace tarnwick::gui {

namespace {

// The pad's window and the windows of the programs it edits in.
void bind_edit_pad_window(SharedServices& sv, edit_mode::EditDeps& d) {
    using namespace edit_mode;
    d.windows = [&sv]() -> WindowControl* { return sv.host ? sv.host->windows() : nullptr; };
    d.create_window = [&sv] {
        auto make = [&sv] {
            auto c = field_helper_window(kPadLabel, "/caret-edit", kPadWidth, kPadHeight);
            c.title = "Tarnwick Edit";
            c.focusable = true;  // the user types the instruction here
            sv.host->preload_window(c);
            return sv.host->has_window(kPadLabel);
        };
        return g_main_context_is_owner(g_main_context_default()) ? make() : on_main_and_wait(make);
    };
    d.create_tank_window = [&sv] {
        auto make = [&sv] {
            sv.host->preload_window(field_helper_window(kTankLabel, "/caret-tank", kTankWidth, kTankHeight));
            return sv.host->has_window(kTankLabel);
        };
        return g_main_context_is_owner(g_main_context_default()) ? make() : on_main_and_wait(make);
    };
    d.emit = [&sv](const std::string& label, const std::string& event, const nlohmann::json& payload) {
        if (sv.host) sv.host->emit(event, payload, label);
    };
    d.emit_behind_keys = [&sv](const std::string& label, const std::string& event, const nlohmann::json& payload) {
        if (sv.host) sv.host->emit_behind_keys(label, event, payload);
    };
    d.window_visible = [&sv](const std::string& label) {
        return on_main_and_wait([&sv, label] { return sv.host->window_visible(label).value_or(false); });
    };
    d.window_pid = [](NativeWindow w) { return on_main_and_wait([w] { return x11::window_pid(w); }); };
    d.window_of_pid = [](std::int32_t pid) { return on_main_and_wait([pid] { return x11::window_of_pid(pid); }); };
}

// The pad's daemon calls: the field, its target and its frame.
void bind_edit_daemon_calls(SharedServices& sv, edit_mode::EditDeps& d) {
    using namespace edit_mode;
    d.read_field = [port = sv.daemons]() -> client::ClientResult<client::InlineRead> {
        auto c = port->get();
        if (!c) return std::unexpected(c.error());
        return client::read_inline_field(*c, true, false);
    };
    d.release_target = inline_rewrite::target_release(sv.workers, [&sv] { return sv.daemons->get(); });
    d.read_focus = [port = sv.daemons]() -> client::ClientResult<client::FocusedField> {
        auto c = port->get();
        if (!c) return std::unexpected(c.error());
        return client::fetch_focused_field(*c);
    };
    d.daemon_reachable = [port = sv.daemons] { return port->get().has_value(); };
    d.target_frame = [port = sv.daemons](std::uint64_t target) -> client::ClientResult<client::TargetFrame> {
        auto c = port->get();
        if (!c) return std::unexpected(c.error());
        return client::fetch_target_frame(*c, target);
    };
    d.focus_frame = [port = sv.daemons](std::int32_t pid) -> client::ClientResult<FieldGeometry> {
        auto c = port->get();
        if (!c) return std::unexpected(c.error());
        auto f = c->post_json(api::routes::post_inline_focus_frame, api::record_to_json(api::FocusFrameRequest{.pid = pid}), std::chrono::seconds(15));
        if (!f) return std::unexpected(f.error());
        const auto frame = api::read_focus_frame(*f);
        const auto rect = [](const auto& r) -> std::optional<client::FieldRect> {
            if (!r) return std::nullopt;
            return client::FieldRect{r->x, r->y, r->w, r->h};
        };
        return FieldGeometry{rect(frame.elem_rect), rect(frame.caret_rect)};
    };
}

// An instruction run as a rewrite of the field, and what the pad shows of
// the earlier corrections and of a failure.
void bind_edit_runs(const SharedServices& sv, RewriteState& rewriting, const ShortcutControls& controls, edit_mode::EditDeps& d) {
    using namespace edit_mode;
    d.cancel_by_pid = [&rewriting](std::int32_t pid) { return rewriting.sessions && rewriting.sessions->cancel_by_pid(pid); };
    d.pad_counts = [&rewriting](const client::InlineRead& read) {
        if (!rewriting.model_side) return std::pair<int, int>{0, 0};
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        const auto n = rewrite::pad_counts(rewriting.model_side->successions(), read.field, read.field.value, now);
        return std::pair<int, int>{n.corrections, n.prior_attempts};
    };
    // A failure's sentence, as the rewrite shows its own.
    const auto failure_sentence = [keys = controls.keys, settings = sv.settings_source](const inline_rewrite::SessionError& e) {
        std::string domain;
        if (auto cfg = settings->load()) domain = errors::domain_of(cfg->account_service_base_url);
        // The pad was opened by a double-tap of the key, or by the user's
        // desktop shortcut for it where no key reaches the program.
        const std::string key = wayland_keys_notice_here()
                                    ? inline_rewrite::shortcut_label("--edit")
                                    : inline_rewrite::rewrite_key_label(static_cast<std::uint8_t>(keys->effective_modifier_key()));
        return inline_rewrite::failure_message(e, key, domain);
    };
    d.run_edit = [&rewriting, failure_sentence](const inline_rewrite::EditRequest& req) -> EditOutcome {
        const std::int32_t pid = req.pid > 0 ? req.pid : req.frontmost_pid;
        auto slot = rewriting.sessions ? rewriting.sessions->acquire_for("edit_mode", static_cast<std::uint32_t>(std::max(pid, 0)))
                                  : std::nullopt;
        if (!slot) return {true, "Another rewrite is still running — try again in a moment."};
        auto error = rewriting.sessions->run_session("edit_mode", std::move(*slot), req);
        if (!error) return {};
        const auto text = failure_sentence(*error);
        return {true, text.empty() ? std::nullopt : std::optional(text)};
    };
    d.keys_unseen = [] { return wayland_keys_notice_here().has_value(); };
    d.failure_text = [failure_sentence](const client::ClientError& e) {
        return failure_sentence(inline_rewrite::SessionError::from_client(e));
    };
}

}  // namespace

// Only wire_edit_mode finishes the edit part: it alone makes the token.
template <>
class Finish<Part::edit> {
    friend decltype(wire_edit_mode) wire_edit_mode;
    static Ready<Part::edit> done() { return {}; }
};

Ready<Part::edit> wire_edit_mode(SharedServices& sv, EditState& edit, RewriteState& rewriting,
                    const ShortcutControls& controls, After<Part::host, Part::rewrite>) {
    using namespace edit_mode;
    edit.page = sv.pages.has_page("/caret-edit");
    if (!edit.page) return Finish<Part::edit>::done();
    EditDeps d;
    bind_edit_pad_window(sv, d);
    bind_edit_daemon_calls(sv, d);
    bind_edit_runs(sv, rewriting, controls, d);
    d.cue_start = [sounds = sv.sounds] { sounds->send({sfx::SfxCommand::Kind::LoadingStart}); };
    d.cue_finish = [sounds = sv.sounds](bool delivered) {
        sounds->send({sfx::SfxCommand::Kind::LoadingStop, delivered});
    };
    d.notify = [hub = sv.messages](const std::string& text) { hub->post(text, "inline"); };
    d.analytics = analytics_capture(sv);
    d.own_pid = static_cast<std::int32_t>(::getpid());
    d.workers = &sv.workers;
    edit.pad = std::make_unique<EditMode>(std::move(d));

    register_edit_mode_commands(sv.commands, [&edit] { return edit.pad.get(); });
    return Finish<Part::edit>::done();
}

}  // namespace tarnwick::gui
