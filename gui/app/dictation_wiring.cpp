// Dictation: its pipeline, the vocabulary of its prompt and its daemon calls.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include "gui/app/context.h"
#include "gui/transcription/dictation_commands.h"
#include "core/account/auth.h"
#include "core/settings/config.h"
#include "core/text/app_recognition.h"
#include "gui/account/model_gate.h"
#include "gui/client/factory.h"
#include "gui/client/mcp_client.h"
#include "gui/client/records.h"
#include "gui/companion/panel.h"
#include "gui/edit_mode/edit_mode.h"
#include "gui/handlers/messages.h"
#include "gui/handlers/shortcut_recording.h"
#include "gui/host/webview_host.h"
#include "gui/host/x11_window.h"
#include "gui/inline/field_tests.h"
#include "gui/inline/rewrite_session.h"
#include "gui/settings/source.h"
#include "gui/shell/sfx.h"
#include "gui/shell/shortcut_keys.h"
#include "gui/shell/usage_stats.h"
#include "gui/transcription/capture.h"
#include "gui/transcription/dictation.h"
#include "gui/transcription/dictation_switch.h"
#include "gui/transcription/vocab_cache.h"
#include "core/api/inline_requests.h"
#include "platform/linux/desktop_notice.h"

namespace tarnwick::gui {

namespace {

// A server the harness runs itself and steers from its own process, given
// by TARNWICK_E2E_REALTIME_PORT; 0 when none is given.
std::uint16_t harness_realtime_port() {
    const char* v = std::getenv("TARNWICK_E2E_REALTIME_PORT");
    if (!v) return 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    return end && *end == '\0' && n > 0 && n <= 65535 ? static_cast<std::uint16_t>(n) : 0;
}

}  // namespace

// The realtime transcription test server of an end-to-end run: the one the
// harness names. Outside test mode there is none.
std::uint16_t realtime_test_port() {
    if (!config::is_e2e_mode()) return 0;
    return harness_realtime_port();
}

// A dictation that reached its field (pasted, or handed on as a spoken
// instruction) is a voice note in the daemon's counts. The program's own
// tally counts only a pasted one: words handed to the edit pad or to a
// rewrite are counted there, as an edit or a rewrite.
std::function<void()> voice_note_counter(SharedServices& sv, bool pasted) {
    return [&sv, pasted] {
        if (pasted) sv.usage->record(usage_stats::UsageKind::VoiceNote);
        client::record_voice_note(sv.workers, sv.daemons);
    };
}

// The names of the vocabulary prompt: people and projects of the wiki.
void make_dictation_vocab(SharedServices& sv, DictationState& dictation) {
    using namespace transcription;
    dictation.vocab = std::make_shared<vocab::VocabCache>([port = sv.daemons](std::chrono::milliseconds budget)
                                                        -> Result<std::pair<nlohmann::json, nlohmann::json>> {
        auto c = TW_TRY(port->get_result());
        const auto half = budget / 2;
        auto people = c.get_json(api::routes::get_wiki_list, {{"limit", "10"}, {"type", "person"}}, half);
        if (!people) return fail(people.error().message);
        auto projects = c.get_json(api::routes::get_wiki_list, {{"limit", "10"}, {"type", "project"}}, half);
        if (!projects) return fail(projects.error().message);
        return std::make_pair(std::move(*people), std::move(*projects));
    });
}

// Dictation's daemon calls: the focused field, the app in front, the paste.
void bind_dictation_daemon_calls(SharedServices& sv, transcription::DictationDeps& d) {
    using namespace transcription;
    const auto count_voice_note = voice_note_counter(sv, true);
    d.focus_target = [port = sv.daemons]() -> Result<DictationTarget> {
        auto c = TW_TRY(port->get_result());
        auto f = client::focus_dictation_target(c);
        if (!f) return fail(f.error().message);
        DictationTarget t;
        t.app = f->field.app;
        t.role = f->field.role;
        t.password = f->password;
        t.pid = f->field.pid;
        t.frontmost_pid = f->field.frontmost_pid;
        t.token = f->dictation_target_token;
        return t;
    };
    d.foreground_info = [port = sv.daemons]() -> Result<nlohmann::json> {
        auto c = TW_TRY(port->get_result());
        auto r = c.get_json(api::routes::get_capture_foreground_info);
        if (!r) return fail(r.error().message);
        return std::move(*r);
    };
    d.paste = [port = sv.daemons, count_voice_note](const std::string& text,
                                                            const std::string& token) -> Result<void> {
        auto c = TW_TRY(port->get_result());
        auto r = c.post_json(api::routes::post_inline_paste_dictation, api::record_to_json(api::PasteDictationRequest{text, token}),
                             std::chrono::seconds(15));
        if (!r) return fail(r.error().message);
        count_voice_note();
        return {};
    };
}

// Where dictated words go besides the field: the chat, the edit pad, a
// rewrite of the field; and what kind of field takes them.
void bind_dictation_targets(SharedServices& sv, const DictationState& dictation, const DictationPeers& peers,
                            transcription::DictationDeps& d) {
    using namespace transcription;
    const auto count_voice_note = voice_note_counter(sv, false);
    d.is_password = [](const DictationTarget& t) { return t.password; };
    d.is_text_entry = [](const DictationTarget& t) { return inline_rewrite::is_text_entry_role(t.role, t.app, ""); };
    d.is_google_docs = [](const std::string& url, const std::string& title) {
        return inline_rewrite::is_google_docs_target(url, title);
    };
    d.vocabulary = [vocab = dictation.vocab] { return vocab->names(); };
    d.open_chat = [&companion = peers.companion](const std::string& text) {
        if (companion.panel) companion.panel->open_chat_prefill(text, "fn_voice_chat");
    };
    d.trigger_rewrite = [&rewriting = peers.rewriting](const std::string& trigger) {
        if (rewriting.sessions) rewriting.sessions->trigger(trigger);
    };
    // A spoken instruction while the edit pad is open goes to that pad (the
    // one open when the recording began).
    d.edit_panel_generation = [&edit = peers.edit]() -> std::optional<std::uint64_t> {
        return edit.pad ? edit.pad->generation() : std::nullopt;
    };
    d.edit_submit = [&edit = peers.edit, count_voice_note](const std::string& text, std::uint64_t generation) {
        if (!edit.pad || !edit.pad->submit(text, "voice", generation)) return false;
        count_voice_note();
        return true;
    };
    // Dictated text or a spoken instruction handed to a rewrite of the field
    // it was recorded in; the rewrite's failure comes back so that the words
    // are kept for the user.
    d.rewrite = [&rewriting = peers.rewriting, count_voice_note](const DictatedRewrite& r) -> Result<void> {
        auto slot = rewriting.sessions ? rewriting.sessions->acquire_for(r.trigger) : std::nullopt;
        if (!slot) return fail("another inline rewrite is already in progress");
        const bool instruction = r.trigger == "tarnwick_voice_hold";
        auto error = rewriting.sessions->run_session(
            r.trigger, std::move(*slot), std::nullopt,
            inline_rewrite::DictatedInput{r.text, r.focused_pid, r.frontmost_pid, r.target_token, instruction});
        if (!error) {
            count_voice_note();
            return {};
        }
        return fail(error->chain(), error->cancelled ? "cancelled" : "");
    };
    d.is_cancellation = [](const Error& e) { return e.is("cancelled"); };
}

// The realtime transcription link, the microphone and the offline queue.
void bind_dictation_link(SharedServices& sv, const DictationState& dictation, const DictationEvents& analytics,
                         transcription::DictationDeps& d) {
    using namespace transcription;
    d.link_deps = [analytics, &sv, vocab = dictation.vocab] {
        ws::LinkDeps l;
        l.gateway_base = [settings = sv.settings_source] {
            auto cfg = settings->load();
            return cfg ? config::service_base_url(*cfg) : std::string();
        };
        l.test_port = [] { return realtime_test_port(); };
        // With an account service the session's token; without one the
        // gateway's own key (a setting).
        l.access_token = [settings = sv.settings_source](const std::string&) -> Result<std::string> {
            auto cfg = TW_TRY(settings->load());
            if (cfg.account_service_base_url.empty()) return cfg.gateway_api_key;
            auto t = auth::current_access_token();
            if (!t) return fail(t.error().display());
            return std::move(*t);
        };
        l.vocab_prompt = [vocab] { return vocab->current_prompt(); };
        l.emit = [&sv](const std::string& event, const nlohmann::json& payload) {
            if (sv.host) sv.host->emit(event, payload);
        };
        l.analytics = analytics;
        return l;
    };
    d.capture_options = [] {
        audio::CaptureOptions o;
        o.test_tone = realtime_test_port() != 0;
        o.choice_file = audio::input_choice_path();
        return o;
    };
    d.queue_dir = [settings = sv.settings_source]() -> std::optional<std::filesystem::path> {
        auto cfg = settings->load();
        if (!cfg) return std::nullopt;
        return cfg->log_dir / "dictation-queue";
    };
}

// Only wire_dictation finishes the dictation part: it alone makes the token.
template <>
class Finish<Part::dictation> {
    friend decltype(wire_dictation) wire_dictation;
    static Ready<Part::dictation> done() { return {}; }
};

Ready<Part::dictation> wire_dictation(SharedServices& sv, DictationState& dictation, const DictationPeers& peers,
                                      const DictationEvents& test_events, After<Part::host>) {
    using namespace transcription;
    make_dictation_vocab(sv, dictation);
    // The dictation's events, and the harness's copy of them in an
    // end-to-end run.
    DictationEvents analytics = analytics_capture(sv);
    if (test_events)
        analytics = [capture = std::move(analytics), test_events](const std::string& name, const nlohmann::json& props) {
            test_events(name, props);
            capture(name, props);
        };
    DictationDeps d;
    d.emit = [&sv, &quib = peers.quib](const std::string& event, const nlohmann::json& payload) {
        if (sv.host) sv.host->emit(event, payload);
        wake_quib_on_dictation_event(quib, event);
    };
    // A desktop that opens none of the program's small windows unasked
    // (GNOME on Wayland, which gives no overlay surfaces) would leave the
    // message in a window nobody sees: the desktop's own notice says it on
    // screen too.
    const bool no_window_unasked = x11::on_wayland() && !x11::layer_shell();
    d.notice = [&sv, no_window_unasked](const std::string& text) {
        messages::emit_message(sv.host.get(), text, std::string("dictation"));
        if (no_window_unasked)
            sv.workers.spawn("dictation desktop notice", [text] {
                if (auto r = platform::linux_backend::show_desktop_notice("Tarnwick", text); !r)
                    app_log().warn("dictation: {}", r.error().to_string());
            });
    };
    d.analytics = analytics;
    d.play_cue = [sounds = sv.sounds](const std::string& cue) {
        sounds->send({sfx::SfxCommand::Kind::Cue, false, 1.0f,
                      cue == "ready" ? sfx::Sound::DictationStart : sfx::Sound::DictationRelease});
    };
    // Dictation needs the transcription service: the test stand-in, or the
    // gateway of the settings with its credential.
    d.blocked_reason = [gate = sv.gate, settings = sv.settings_source]() -> std::optional<std::string> {
        if (realtime_test_port() != 0) return std::nullopt;
        auto cfg = settings->load();
        if (!cfg) return "the settings cannot be read: " + cfg.error().message();
        if (config::service_base_url(*cfg).empty())
            return std::string("no transcription service is configured. Set gateway_base_url in ") +
                   config::config_path().string() + ".";
        if (!cfg->account_service_base_url.empty()) return gate->blocked_reason();
        return std::nullopt;
    };
    bind_dictation_daemon_calls(sv, d);
    bind_dictation_targets(sv, dictation, peers, d);
    bind_dictation_link(sv, dictation, analytics, d);
    if (auto desktop = desktop_services(sv); desktop && desktop->input) d.input = desktop->input;
    d.rewrite_key = [keys = peers.controls.keys]() -> std::optional<std::uint8_t> {
        if (!keys->modifier_enabled) return std::nullopt;
        return static_cast<std::uint8_t>(keys->effective_modifier_key());
    };
    d.key_capture_active = [recording = peers.controls.recording] { return recording->recording.load(); };
    dictation.engine = std::make_shared<transcription::Dictation>(std::move(d), dictation.on_off);
    dictation.engine->start();
    return Finish<Part::dictation>::done();
}

// The dictation page's commands: the microphone and its choice, while the
// pipeline exists.
void register_dictation_page_commands(SharedServices& sv, const DictationState& dictation) {
    if (dictation.engine)
        transcription::register_dictation_commands(sv.commands, dictation.engine,
                                                   [] { return transcription::audio::input_choice_path(); });
}

}  // namespace tarnwick::gui
