#include "gui/inline/model_call.h"

#include <memory>
#include <stop_token>

#include "core/text/app_recognition.h"
#include "gui/inline/delivery_text.h"
#include "gui/inline/field_tests.h"
#include "gui/inline/surface.h"
#include "gui/inline/text_measures.h"

namespace tarnwick::gui::inline_rewrite {

namespace {

rewrite::TargetKind target_kind(SliceKind k) { return static_cast<rewrite::TargetKind>(static_cast<std::uint8_t>(k)); }

std::optional<rewrite::MarkerForm> marker_form(const ModelCall& call) {
    using K = rewrite::MarkerForm::Kind;
    switch (call.draft_hold) {
        case -1: return rewrite::MarkerForm{K::TarnwickLine};
        case 0: return rewrite::MarkerForm{K::TypedDraft};
        case 1: return rewrite::MarkerForm{K::TypedDraftWhole};
        case 2: return rewrite::MarkerForm{K::TypedDraftPrefix, call.text_slice.before.size() + call.text_slice.text.size()};
        default: return std::nullopt;
    }
}

}  // namespace

rewrite::FieldSlice field_slice(const RewriteSlice& s) {
    rewrite::FieldSlice f;
    f.slice_text = s.text;
    f.text_before = s.before;
    f.text_after = s.after;
    f.caret_chars = s.caret_chars;
    f.slice_start_utf16 = s.start_utf16;
    f.kind = target_kind(s.kind);
    return f;
}

rewrite::ModelSideCall model_side_call(const ModelCall& call, const client::McpClient& daemon) {
    rewrite::ModelSideCall c;
    c.client = daemon;
    c.field = call.field;
    c.target_id = call.target_id;
    c.slice = field_slice(call.text_slice);
    c.replace_slice = field_slice(call.replace_slice);
    c.typed_text = call.input;
    c.marker_form = marker_form(call);
    c.edit_instruction = call.edit_instruction;
    c.tarn_mode = call.command;
    c.spoken_brief = call.spoken;
    c.mail_body = call.mail_body;
    // The session's rewrite flags as delivery reads them: a compose surface
    // is cleared by keystrokes rather than select-all (which would take the
    // quoted thread and the signature with it), and a mail body keeps the
    // text after the caret.
    c.prefer_cascade = call.compose_surface;
    c.keep_tail = call.mail_body;
    c.timer = call.timer;
    c.record = call.record;
    return c;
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
        return surface::is_webmail_compose_body(t.app, t.role, t.aria_label, t.url, t.window_title);
    };
    surface.x_twitter = [](const rewrite::RewriteTarget& t) { return surface::is_x_surface(t.url, t.window_title); };
    surface.linkedin_line_breaks = [](std::string_view text) { return linkedin_paragraph_breaks(text); };
    surface.render_list_html = [](const rewrite::RewriteTarget& t, std::string_view text) {
        return list_text_to_html(t, text);
    };
    // Chrome, Chromium, Brave, Arc, Dia, Edge, Vivaldi and Opera: the first
    // eight browser kinds. Other Chromium-based browsers are not among them.
    surface.chromium_family = [](std::string_view app) { return text::browser_kind_from_app(app) <= 7; };
    surface.find_command = inline_command_finder();
    surface.analytics = std::move(analytics);
    return surface;
}

rewrite::ModelSideDeps model_side_deps(Workers& workers, std::filesystem::path data_dir,
                                       std::function<void(const std::string& name, const nlohmann::json& props)> analytics) {
    rewrite::ModelSideDeps d;
    d.workers = &workers;
    d.data_dir = std::move(data_dir);
    d.surface = delivery_surface(std::move(analytics));
    d.target_tests.google_docs = [](std::string_view url, std::string_view title) {
        return is_google_docs_target(url, title);
    };
    d.target_tests.email_body = [](const client::FocusedField& f) { return is_mail_body_field(f); };
    d.target_tests.mail_body = [](const client::FocusedField& f) { return is_mail_body_field(f); };
    d.services.is_messaging_surface = [](const client::FocusedField& f) { return surface::is_messaging_surface(f); };
    d.services.surface_facts = [](const client::FocusedField& f) {
        rewrite::SurfaceFacts facts;
        facts.linkedin_dm = surface::is_linkedin_message_box(f.url, f.window_title, f.role, f.aria_label);
        facts.google_docs = is_google_docs_target(f.url, f.window_title);
        facts.mail_body = is_mail_body_field(f);
        facts.messaging = surface::is_messaging_surface(f);
        facts.notion_body = surface::is_notion_body(f.app, f.role, f.url, f.window_title);
        return facts;
    };
    d.services.split_instruction_in_draft = [](std::string_view draft) { return split_instruction_in_draft(draft); };
    d.services.find_command = inline_command_finder();
    return d;
}

void bind_model_side(SessionServices& services, rewrite::ModelSide& side, ModelSideBinding b) {
    auto binding = std::make_shared<ModelSideBinding>(std::move(b));
    services.start_prefetch = [&side, binding]() -> std::shared_ptr<void> {
        auto c = binding->daemon();
        if (!c) return nullptr;
        return side.start_prefetch(*c);
    };
    services.abort_prefetch = [](const std::shared_ptr<void>& p) {
        rewrite::abort_prefetch(*std::static_pointer_cast<rewrite::ContextPrefetch>(p));
    };
    services.start_length_hint = [&side, binding](const std::shared_ptr<void>& p, const std::string& app) {
        auto c = binding->daemon();
        if (!c) return;
        side.start_length_hint(*std::static_pointer_cast<rewrite::ContextPrefetch>(p), *c, app);
    };
    services.rewrite = [&side, binding](ModelCall& call) -> Result<std::string> {
        auto cfg = TW_TRY(binding->config());
        if (!cfg.llm_api_key) return fail("no LLM API key configured");
        auto daemon = TW_TRY(client::to_result(binding->daemon()));
        auto state = std::make_shared<rewrite::ModelSideCall>(model_side_call(call, daemon));
        call.model_state = state;
        auto& c = *state;
        // The settings are read during the model call only.
        c.config = &cfg;
        c.api_key = *cfg.llm_api_key;
        c.prefetch = std::static_pointer_cast<rewrite::ContextPrefetch>(call.prefetch);
        side.start_length_hint(c);
        if (binding->caret_status)
            c.caret_status = [binding, session = call.session](const std::string& text) {
                binding->caret_status(session, text);
            };
        // The session's cancel flag stops the model rounds at their next wait.
        std::stop_source stop;
        std::optional<CancelState::Link> link;
        if (call.cancel) link.emplace(CancelState::link(call.cancel, stop));
        c.cancel = stop.get_token();
        auto r = side.rewrite(c);
        link.reset();
        c.config = nullptr;
        return r;
    };
    services.deliver = [&side, binding](ModelCall& call, const std::string& text) -> Result<Delivered> {
        auto state = std::static_pointer_cast<rewrite::ModelSideCall>(call.model_state);
        if (!state) return fail("inline deliver: the rewrite has no target");
        state->target.output = text;
        TW_TRY(side.deliver(*state));
        if (binding->delivered) binding->delivered(call);
        return Delivered{state->target.delivery_label, state->target.fallback_reason, state->landed_at};
    };
}

}  // namespace tarnwick::gui::inline_rewrite
