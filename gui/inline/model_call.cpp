#include "gui/inline/model_call.h"

#include <algorithm>

#include "core/text/app_recognition.h"
#include "core/text/programs.h"
#include "gui/inline/field_tests.h"
#include "gui/inline/text_measures.h"

namespace tarnwick::gui::inline_rewrite {

namespace {

rewrite::TargetKind target_kind(SliceKind k) { return static_cast<rewrite::TargetKind>(static_cast<std::uint8_t>(k)); }

}  // namespace

rewrite::RewriteTarget rewrite_target_of(const ModelCall& call, const client::McpClient& daemon) {
    const auto& f = call.field;
    const auto& slice = call.replace_slice;
    rewrite::RewriteTarget t;
    t.target_id = call.target_id;
    t.app = f.app;
    t.url = f.url;
    t.window_title = f.window_title;
    t.field_label = f.field_label;
    t.aria_label = f.aria_label;
    t.role = f.role;
    t.slice_text = slice.text;
    t.text_before = slice.before;
    t.text_after = slice.after;
    t.caret_chars = slice.caret_chars;
    t.slice_start_utf16 = slice.start_utf16;
    t.client = daemon;
    const bool docs = is_google_docs_target(f.url, f.window_title);
    t.expected_pid = docs ? 0 : std::max(f.pid, 0);
    t.frontmost_guard_pid = std::max(f.frontmost_pid, 0);
    t.mail_body = call.mail_body;
    t.tarn_mode = call.command;
    t.kind = target_kind(slice.kind);
    return t;
}

void describe_request(const ModelCall& call, rewrite::RewriteRequest& req) {
    req.typed_text = call.input;
    req.marker_form.reset();
    using K = rewrite::MarkerForm::Kind;
    if (call.draft_hold == -1) {
        req.marker_form = rewrite::MarkerForm{K::TarnwickLine};
    } else if (call.draft_hold == 1) {
        req.marker_form = rewrite::MarkerForm{K::TypedDraftWhole};
    } else if (call.draft_hold == 2) {
        req.marker_form = rewrite::MarkerForm{K::TypedDraftPrefix, call.text_slice.before.size() + call.text_slice.text.size()};
    } else if (call.draft_hold == 0) {
        req.marker_form = rewrite::MarkerForm{K::TypedDraft};
    }
    req.edit_instruction = call.edit_instruction;
    req.field = call.field;
    req.slice.slice_text = call.text_slice.text;
    req.slice.text_before = call.text_slice.before;
    req.slice.text_after = call.text_slice.after;
    req.slice.caret_chars = call.text_slice.caret_chars;
    req.slice.slice_start_utf16 = call.text_slice.start_utf16;
    req.slice.kind = target_kind(call.text_slice.kind);
    req.timer = call.timer;
    req.tarn_mode = call.command;
    req.mail_body = call.mail_body;
}

rewrite::CommandFinder inline_command_finder() {
    return [](std::string_view t) -> std::optional<std::pair<std::size_t, std::size_t>> {
        auto c = split_inline_command(t, false);
        if (!c) return std::nullopt;
        return std::pair{c->start, c->end};
    };
}

rewrite::DeliverySurface delivery_surface(
    std::function<void(const std::string& name, const nlohmann::json& props)> analytics) {
    rewrite::DeliverySurface surface;
    surface.webmail_compose_body = [](const rewrite::RewriteTarget& t) {
        return is_webmail_surface(t.url, t.window_title) && is_mail_body_role(t.role, t.aria_label);
    };
    // Chrome, Chromium, Brave, Arc, Dia, Edge, Vivaldi and Opera.
    surface.chromium_family = [](std::string_view app) {
        return text::browser_family(app) == text::BrowserFamily::chromium;
    };
    surface.find_command = inline_command_finder();
    surface.analytics = std::move(analytics);
    return surface;
}

}  // namespace tarnwick::gui::inline_rewrite
