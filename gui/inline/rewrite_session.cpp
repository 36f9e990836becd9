#include "gui/inline/rewrite_session.h"

#include "gui/inline/release_report.h"

#include <thread>

#include "base/debug_text.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/text/app_recognition.h"
#include "core/text/recipient_resolve.h"
#include "gui/inline/clean.h"
#include "gui/inline/field_tests.h"
#include "gui/inline/gmail_wake.h"
#include "gui/inline/key_gestures.h"
#include "gui/inline/early_wisp.h"
#include "gui/inline/surface.h"
#include "gui/inline/text_measures.h"
#include "core/api/inline_replies.h"
#include "core/api/inline_requests.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto& ilog() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}

constexpr std::string_view kOverlayStatus = "Vadivazudir";
// How long after a tap a second one may take its session over.
constexpr std::chrono::milliseconds kSupersedeWindow{450};
// How long past the window an answer waits for a key poll that is behind.
constexpr std::chrono::milliseconds kKeyPollCatchUp{2000};
constexpr std::size_t kE2eResults = 256;

long long session_ms(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Milliseconds between two marks, when both exist in order.
void duration_metric(nlohmann::json& m, const client::PhaseTimer& t, const char* key, std::string_view from,
                     std::string_view to) {
    auto a = t.at(from), b = t.at(to);
    if (a && b && *b >= *a) m[key] = session_ms(*b - *a);
}

bool is_own_app(std::string_view app) { return text::iequals_ascii(app, "tarnwick"); }

// The slice an edit instruction works on: a selection the pad saw when it
// opened (any selection for a spoken one), else the draft of a mail body
// or the whole field. None when the instruction speaks of a selection that
// a long field does not show.
std::optional<RewriteSlice> edit_mode_slice(const client::FocusedField& f, const std::string& instruction, bool spoken,
                                            std::string_view selection_at_open, bool mail) {
    RewriteSlice s = choose_slice(f);
    if (s.kind == SliceKind::Selection) {
        const auto seen = text::trim_ws(selection_at_open);
        if (spoken || (!seen.empty() && seen == text::trim_ws(s.text))) return s;
        ilog().info("inline rewrite: edit-mode ignoring submit-time selection ({} chars) — not present at open ({} "
                    "chars); using whole field",
                    count_utf8_chars(s.text), count_utf8_chars(selection_at_open));
    }
    if (mentions_selection(instruction) && count_utf8_chars(f.value) >= 2000) return std::nullopt;
    return mail ? mail_body_edit_slice(f) : whole_field_slice(f);
}

std::optional<std::string> url_domain(std::string_view url) {
    auto host = surface::url_host(url);
    if (!host) return std::nullopt;
    if (host->starts_with("www.")) host->erase(0, 4);
    return host;
}

}  // namespace

bool counts_as_write(std::string_view method) { return method != "noop" && method != "none" && method != "final_empty"; }

// The state of one session, owned by its thread.
struct RewriteSessions::Session {
    std::string trigger;
    std::optional<SessionSlot> slot;
    std::shared_ptr<CancelState> cancel;
    std::uint64_t number = 0;
    std::string rewrite_id;
    std::string stage = "invoked";
    nlohmann::json metrics = nlohmann::json::object();
    client::PhaseTimer timer;
    Clock::time_point started = Clock::now();
    // The run's working state.
    std::optional<client::InlineRead> read;
    std::shared_ptr<void> prefetch;
    ModelCall call;
    bool overlay_shown = false;
    rewrite::RewriteRecord record;
    // What the compose held before its quote was expanded.
    std::vector<std::string> draft_candidates;
    // Who shows the pill: the early look at the field, or the session.
    std::shared_ptr<WispState> wisp;
    // Text the dictation key routed here.
    std::optional<DictatedInput> dictated;
    // Dictated text put in at the caret (not a spoken instruction).
    bool dictated_text() const { return dictated && !dictated->instruction; }
    // An instruction from the edit pad, typed or spoken.
    bool edit_request() const { return call.edit_instruction.has_value(); }

    // Whether the prompt showed the user's usual reply length; set once the
    // prompt was assembled.
    std::optional<bool> length_hint_shown;
    // The field quib's shielded clicks, for a session the quib started.
    std::function<std::uint64_t()> quib_shield_clicks;

    // A double tap took the session over for the edit pad: it ends as a
    // cancel, with no word of one to the user.
    void yield_to_edit_mode() {
        ilog().info("inline rewrite: superseded by a double-tap \xE2\x80\x94 session {} yields to edit mode", number);
        metrics["superseded_by_double_tap"] = true;
        metrics["cancelled"] = true;
    }
    nlohmann::json properties() const {
        nlohmann::json p = metrics;
        p["rewrite_id"] = rewrite_id;
        p["stage"] = stage;
        p["elapsed_ms"] = session_ms(Clock::now() - started);
        if (length_hint_shown) p["length_hint_shown"] = *length_hint_shown;
        if (auto t = metrics.find("trigger"); t != metrics.end() && t->is_string() && *t == "field_quib") {
            p["quib_activated_tarnwick"] = false;
            p["quib_shield_clicks"] = quib_shield_clicks ? quib_shield_clicks() : 0;
        }
        return p;
    }
    void release_target(const SessionServices& s) {
        if (!read) return;
        if (s.release_target) s.release_target(read->target_id);
        read->target_id.reset();
    }
};

void bind_target_release(SessionServices& services, Workers& workers,
                         std::function<client::ClientResult<client::McpClient>()> daemon) {
    services.release_target = [&workers, daemon](std::optional<std::uint64_t>& holder) {
        if (!holder) return;
        if (auto c = daemon()) client::release_target_in_background(workers, holder, *c);
        // With no daemon to tell, the session lets go of the field all the same.
        holder.reset();
    };
    services.release_replaced = [&workers, daemon = std::move(daemon)](const std::optional<std::uint64_t>& held,
                                                                       const std::optional<std::uint64_t>& fresh) {
        if (auto c = daemon()) client::release_target_if_replaced(workers, held, *c, fresh);
    };
}

std::function<void(std::uint64_t)> target_release(Workers& workers,
                                                  std::function<client::ClientResult<client::McpClient>()> daemon) {
    return [&workers, daemon = std::move(daemon)](std::uint64_t target) {
        std::optional<std::uint64_t> holder = target;
        if (auto c = daemon()) client::release_target_in_background(workers, holder, *c);
    };
}

RewriteSessions::RewriteSessions(SessionServices services, Workers& workers)
    : s_(std::move(services)), workers_(workers) {
    // A tap's double-tap window is the gestures' to tell, once joined.
    if (!s_.tap_instant)
        s_.tap_instant = [this](std::uint64_t session) -> std::optional<std::chrono::steady_clock::time_point> {
            auto* g = gestures_.load(std::memory_order_acquire);
            return g ? g->tap_instant(session) : std::nullopt;
        };
    if (!s_.second_tap_possible)
        s_.second_tap_possible = [this](std::uint64_t session) {
            auto* g = gestures_.load(std::memory_order_acquire);
            return g && g->second_tap_possible(session);
        };
}

std::optional<PollTime> RewriteSessions::keys_handled_through(PollTime t) {
    auto* g = gestures_.load(std::memory_order_acquire);
    return g ? g->keys_handled_through(t) : std::nullopt;
}

std::string RewriteSessions::key_label() const {
    if (s_.keys_unseen && s_.keys_unseen()) return shortcut_label("--rewrite");
    return rewrite_key_label(s_.rewrite_key ? s_.rewrite_key() : std::nullopt);
}

template <class T>
std::optional<T> RewriteSessions::race(const std::shared_ptr<CancelState>& cancel, std::function<T()> fn) {
    struct Shared {
        Mutex mu;
        std::optional<T> value GUARDED_BY(mu);
    };
    auto shared = std::make_shared<Shared>();
    auto done = std::make_shared<CancelState>();  // woken when the call ends
    auto call = std::make_shared<std::function<T()>>(std::move(fn));
    const bool spawned = workers_.spawn("inline-call", [shared, done, call] {
        T v = (*call)();
        {
            MutexLock l(shared->mu);
            shared->value.emplace(std::move(v));
        }
        done->cancel();
    });
    if (!spawned) return (*call)();  // shutting down: no thread of its own
    while (true) {
        if (done->wait_for(5ms)) {
            MutexLock l(shared->mu);
            return std::move(shared->value);
        }
        if (cancel->cancelled()) return std::nullopt;
    }
}

void RewriteSessions::notify(const std::string& text, std::uint64_t session) {
    if (!notices_.should_show(text, session)) {
        if (!is_blank(text)) ilog().info("inline notify: suppressing repeat of identical notification");
        return;
    }
    // Our own sentence, never the field's text.
    ilog().info("inline notify: {}", text);
    if (s_.notice) s_.notice(text, "inline");
}

std::optional<std::uint64_t> RewriteSessions::trigger(const std::string& trigger) { return this->trigger(trigger, {}, {}); }

void RewriteSessions::report_busy(const std::string& trigger) {
    if (s_.tutorial_active && s_.tutorial_active() && s_.emit)
        s_.emit("tarnwick:tutorial-inline-rewrite-busy", {{"trigger", trigger}});
}

std::optional<SessionSlot> RewriteSessions::acquire_for(const std::string& trigger, std::uint32_t pid) {
    auto slot = registry_->acquire(pid);
    if (!slot) {
        ilog().info("inline rewrite: no slot for {} — focus pending or session cap reached", trigger);
        report_busy(trigger);
    }
    return slot;
}

std::optional<std::uint64_t> RewriteSessions::trigger(const std::string& trigger,
                                                      std::function<bool(std::uint64_t)> admit,
                                                      std::function<void()> ended) {
    if (s_.signed_in && !s_.signed_in() && (!s_.onboarding_complete || s_.onboarding_complete())) {
        // Asked again at every press: a sign-in since the program started
        // counts at once, a sign-out too.
        ilog().info("inline rewrite: {} press while signed out — showing sign-in", trigger);
        if (s_.show_sign_in) s_.show_sign_in();
        return std::nullopt;
    }
    auto slot = registry_->acquire();
    if (!slot) {
        ilog().info("inline rewrite: skip {} press — focus pending or session cap reached", trigger);
        report_busy(trigger);
        return std::nullopt;
    }
    const auto number = slot->number();
    if (admit && !admit(number)) return std::nullopt;  // the slot goes with `slot`
    // The quib beside the field goes: the rewrite's own pill takes over.
    if (s_.dismiss_quib) s_.dismiss_quib();
    auto holder = std::make_shared<std::optional<SessionSlot>>(std::move(*slot));
    const bool spawned = workers_.spawn("inline-rewrite", [this, trigger, holder, ended] {
        SessionSlot taken = std::move(**holder);
        holder->reset();
        (void)run_session(trigger, std::move(taken));
        if (ended) ended();
    });
    if (!spawned) return std::nullopt;  // shutting down: the slot goes with `holder`
    return number;
}

void RewriteSessions::on_key_event(const KeyEvent& e, const PollInputs& in) {
    if (in.tutorial_active && s_.emit) {
        const auto expected = static_cast<std::uint8_t>(in.inline_key);
        const auto k = static_cast<std::uint8_t>(e.key);
        const bool mirror = expected != 0 && k != 0 && ((expected % 2 == 1) ? k == expected + 1 : k == expected - 1);
        if (k == expected && e.outcome.kind == TriggerOutcome::Kind::Fired)
            s_.emit("tarnwick:onboarding-key-miss", {{"reason", nullptr}});
        else if (k == expected && (e.outcome.kind == TriggerOutcome::Kind::Held ||
                                   e.outcome.kind == TriggerOutcome::Kind::HeldEnd))
            s_.emit("tarnwick:onboarding-key-miss", {{"reason", "held"}});
        // Only a lone tap of the other side is a miss: that Shift held for a
        // capital letter (a chord) is the user typing.
        else if (mirror && e.outcome.kind == TriggerOutcome::Kind::Fired)
            s_.emit("tarnwick:onboarding-key-miss", {{"reason", "wrong_side"}});
    }
    if (!in.inline_enabled || e.key != in.inline_key) return;
    if (in.voice_enabled && e.key == in.dictation_key) return;
    if (auto* g = gestures_.load(std::memory_order_acquire); g && g->on_gesture(e, in)) return;
    if (e.outcome.kind == TriggerOutcome::Kind::Fired) {
        const std::string name(modifier_json_name(e.key));
        tap_seen(name);
        trigger(name);
    } else {
        report_suppressed_release(e.key, e.outcome, e.hold, e.first_key,
                                  {s_.e2e_mode && s_.e2e_mode(), &suppressed_releases_, s_.analytics});
    }
}

void RewriteSessions::tap_seen(const std::string& trigger) {
    taps_seen_.fetch_add(1);
    if (s_.e2e_mode && s_.e2e_mode()) log::get("tarnwick_lib::e2e").info("e2e: tap seen trigger={}", trigger);
}

std::optional<std::uint64_t> RewriteSessions::handle_tap(const std::string& source) { return trigger(source); }

bool RewriteSessions::cancel(std::uint64_t session) { return registry_->cancel(session); }
bool RewriteSessions::supersede(std::uint64_t session) { return registry_->supersede(session); }
void RewriteSessions::cancel_all() { registry_->cancel_all(); }

nlohmann::json RewriteSessions::e2e_results() const {
    MutexLock l(e2e_mu_);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : e2e_results_) out.push_back(r);
    return out;
}

// ---------------------------------------------------------------------------
// The press session and the orchestrator.

std::optional<SessionError> RewriteSessions::run_session(const std::string& trigger, SessionSlot slot,
                                                         std::optional<EditRequest> edit,
                                                         std::optional<DictatedInput> dictated) {
    const bool tutorial = s_.tutorial_active && s_.tutorial_active();
    // A press does nothing before onboarding or while dictation records;
    // text dictation hands over has already been recorded.
    if (!dictated) {
        if (s_.onboarding_complete && !s_.onboarding_complete() && !tutorial) return std::nullopt;
        if (s_.dictation_recording && s_.dictation_recording()) return std::nullopt;
    }
    runs_started_.fetch_add(1);

    Session s;
    s.trigger = trigger;
    std::optional<std::string> edit_instruction;
    if (edit) {
        edit_instruction = edit->instruction;
        s.call.spoken = edit->spoken;
    } else if (dictated && dictated->instruction) {
        edit_instruction = dictated->transcript;
        s.call.spoken = true;
    }
    s.call.edit_instruction = std::move(edit_instruction);
    s.call.edit = std::move(edit);
    s.dictated = std::move(dictated);
    s.number = slot.number();
    s.cancel = slot.cancel();
    s.slot.emplace(std::move(slot));
    if (auto id = new_uuid_v4()) s.rewrite_id = *id;
    s.metrics = {{"trigger", trigger}};
    s.quib_shield_clicks = s_.quib_shield_clicks;
    if (s_.analytics) s_.analytics("inline_rewrite_invoked", s.properties());
    s.timer.start = Clock::now();
    s.timer.mark("t0");
    start_record(s);

    auto error = run(s);
    // The session is over, whether it failed, stopped or delivered: a context
    // fetch still waiting for the daemon is of no use to anyone now.
    if (s.prefetch && s_.abort_prefetch) s_.abort_prefetch(s.prefetch);

    // End of the session; a pill the early look showed goes too.
    if (s.wisp && s.wisp->take()) s.overlay_shown = true;
    if (s.overlay_shown && s_.fade_overlay) s_.fade_overlay(s.number, false);
    client::log_latency_marks(s.timer, trigger);
    auto& m = s.metrics;
    duration_metric(m, s.timer, "context_collect_ms", "t0", "request_built");
    duration_metric(m, s.timer, "first_byte_ms", "t0", "first_byte");
    duration_metric(m, s.timer, "ttft_ms", "t0", "first_token");
    duration_metric(m, s.timer, "prompt_build_ms", "orchestrator_start", "request_built");
    if (!m.contains("context_prefetch_wait_ms"))
        duration_metric(m, s.timer, "context_prefetch_wait_ms", "orchestrator_start", "context_prefetches_done");
    duration_metric(m, s.timer, "stream_body_ms", "first_token", "last_token");
    duration_metric(m, s.timer, "rule_enforcement_ms", "last_token", "rule_enforcement_done");
    duration_metric(m, s.timer, "postprocess_ms", "last_token", "orchestrator_done");
    duration_metric(m, s.timer, "delivery_ms", "delivery_started",
                    s.timer.has("delivery_landed") ? "delivery_landed" : "finalize_done");
    duration_metric(m, s.timer, "finalize_ms", "last_token", "finalize_done");
    m["total_ms"] = session_ms(Clock::now() - s.timer.start);

    std::optional<client::InlineErrorKind> kind;
    if (error) {
        kind = (error->daemon && error->daemon->kind) ? *error->daemon->kind
                                                      : classify_failure(s.stage, error->message, s_.service_domain);
    }
    const bool user_cancel = error && is_user_cancel(*error);
    // Taken over by a double tap while the field was read or waited for.
    const bool superseded = user_cancel && s.cancel->superseded();
    if (superseded && !s.metrics.contains("superseded_by_double_tap")) {
        ilog().info("inline rewrite: superseded by a double-tap \xE2\x80\x94 yielding to edit mode");
        s.metrics["superseded_by_double_tap"] = true;
    }
    std::optional<nlohmann::json> e2e_record;
    if (s_.e2e_mode && s_.e2e_mode()) {
        auto p = s.properties();
        // A cancel is recorded as one whether it came while the field was
        // still being read or once the model call had begun.
        if (user_cancel) p["cancelled"] = true;
        p["ok"] = !error.has_value();
        if (error) p["error"] = error->message;
        e2e_record = std::move(p);
    }
    if (user_cancel && s.stage != "orchestrator" && s.stage != "finalize") {
        ilog().info("inline rewrite: cancelled at stage {} — aborting quietly", s.stage);
        s.stage = "cancelled_pre_read";
        auto p = s.properties();
        p["delivered"] = false;
        if (s_.analytics) s_.analytics("inline_rewrite_completed", p);
    } else if (error) {
        auto p = s.properties();
        p["error_message"] = error->message;
        p["expected_abort"] = is_expected_abort(error->message);
        p["failure_kind"] = std::string(client::wire_name(*kind));
        p["environment_block"] = *kind == client::InlineErrorKind::SecureInput;
        if (error->daemon && error->daemon->detail) p["failure_detail"] = *error->daemon->detail;
        if (s_.analytics) s_.analytics("inline_rewrite_failed", p);
        // A failure nobody expects is reported as an exception too.
        if (!p["expected_abort"].get<bool>() && s_.exception)
            s_.exception("inline_rewrite_failed", error->message, p);
    } else {
        auto p = s.properties();
        const auto method = m.find("final_write_method");
        const bool delivered =
            s.stage == "finalize" && !(method != m.end() && method->is_string() && *method == "noop");
        p["delivered"] = delivered;
        if (s_.analytics) s_.analytics("inline_rewrite_completed", p);
        // Only a rewrite that reached the field is a use: a tap whose rewrite
        // a second tap cancelled (a double tap) ends without an error too,
        // and counting it made the dashboard show one rewrite too many.
        if (auto app = m.find("app"); delivered && app != m.end() && app->is_string() && s_.record_use) {
            std::optional<std::string> domain;
            if (auto d = m.find("url_domain"); d != m.end() && d->is_string()) domain = d->get<std::string>();
            s_.record_use(app->get<std::string>(), domain, s.call.edit_instruction ? "edit" : "rewrite");
        }
    }
    s.release_target(s_);
    finish_record(s, error, kind);
    s.slot.reset();  // cancels and removes the registry entry
    // The test record says the session is over: by then its slot is free,
    // so a press made as soon as the record is read starts a session of
    // its own (read earlier, the press found the slot still held and was
    // skipped).
    if (e2e_record) {
        MutexLock l(e2e_mu_);
        (*e2e_record)["seq"] = ++e2e_seq_;
        if (e2e_results_.size() >= kE2eResults) e2e_results_.pop_front();
        e2e_results_.push_back(std::move(*e2e_record));
    }
    if (!error) return std::nullopt;
    if (user_cancel) {
        if (tutorial && !superseded) tutorial_cancelled(trigger);
        return error;
    }
    // Dictation keeps the words and tells the user itself.
    if (!s.dictated) press_failed(trigger, *error, s.number);
    return error;
}

void RewriteSessions::tutorial_cancelled(const std::string& trigger) {
    if (!s_.emit || !s_.tutorial_active || !s_.tutorial_active()) return;
    s_.emit("tarnwick:tutorial-inline-rewrite-failed",
            {{"trigger", trigger},
             {"kind", "cancelled"},
             {"message", "Oops, that cancelled it. Esc and Backspace stop the rewrite. Try again!"}});
}

void RewriteSessions::start_record(Session& s) {
    auto& r = s.record;
    r.rewrite_id = s.rewrite_id;
    r.owner = s_.owner ? s_.owner() : std::string();
    r.app_version = s_.app_version;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    r.started_at_ms = std::max<std::int64_t>(ms, 0);
    r.started_at = r.started_at_ms / 1000;
    r.trigger = s.trigger;
    r.edit_instruction = s.call.edit_instruction;
}

void RewriteSessions::finish_record(Session& s, const std::optional<SessionError>& error,
                                    std::optional<client::InlineErrorKind> kind) {
    if (!s_.capture_trace) return;
    auto& r = s.record;
    const bool excluded = s.read && s.read->field.capture_excluded;
    if (s.read) {
        const auto& f = s.read->field;
        r.app = f.app;
        r.url = f.url;
        r.window_title = f.window_title;
        r.domain = url_domain(f.url).value_or("");
    }
    if (s.call.metrics) r.original_draft = s.call.text_slice.text;
    const bool cancelled = (error && is_user_cancel(*error)) || s.metrics.value("cancelled", false);
    r.outcome = cancelled ? "cancelled" : error ? "failed" : "completed";
    // The model side's metrics (effort, rounds, context sizes) stay beside
    // the session's own.
    if (!r.metrics.is_object()) r.metrics = nlohmann::json::object();
    r.metrics.update(s.properties());
    if (error && !cancelled && kind) {
        r.metrics["failure_kind"] = std::string(client::wire_name(*kind));
        r.metrics["expected_abort"] = is_expected_abort(error->message);
    }
    s_.capture_trace(std::move(r), excluded);
}

void RewriteSessions::press_failed(const std::string& trigger, const SessionError& e, std::uint64_t session) {
    ilog().warn("inline rewrite failed: {}", e.message);
    const auto l = text::to_lower(e.chain());
    if (s_.tutorial_active && s_.tutorial_active()) {
        if (mentions_no_text_area(l)) {
            if (s_.emit) s_.emit("tarnwick:onboarding-key-miss", {{"reason", "no_textbox"}, {"trigger", trigger}});
            return;
        }
        auto message = failure_message(e, key_label(), s_.service_domain);
        if (!e.for_user && message.starts_with("Couldn't rewrite:"))
            message = "That did not work in this app. Try a text box in another app, for example a text editor, then "
                      "press " +
                      key_label() + " again.";
        message = std::string(text::trim_ws(message));
        if (message.empty()) message = "That was cancelled. Click in the text box and try again.";
        if (s_.emit) s_.emit("tarnwick:tutorial-inline-rewrite-failed", {{"trigger", trigger}, {"message", message}});
        return;
    }
    if (mentions_no_text_area(l) && (!s_.onboarding_complete || s_.onboarding_complete()) &&
        claim_once_marker(s_.app_data, "miss-hint.done")) {
        notify("The key does nothing until you're clicked into a text box. That catches everyone at first. Click into "
               "any field, then tap " +
                   key_label() + ".",
               session);
        return;
    }
    if (is_secure_input_error(l)) {
        if (!notices_.should_show_secure()) return;
        if (s_.analytics)
            s_.analytics("secure_input_blocked",
                         {{"holder_app", nullptr}, {"holder_named", false}, {"holder_bundle", nullptr}, {"frontmost_app", nullptr}});
        if (s_.notice) s_.notice(secure_input_message(key_label()), "health");
        return;
    }
    notify(failure_message(e, key_label(), s_.service_domain), session);
}

// ---------------------------------------------------------------------------
// The run.

std::optional<SessionError> RewriteSessions::run(Session& s) {
    s.stage = "config";
    if (s_.model_blocked)
        if (auto why = s_.model_blocked()) return SessionError::told(*why);
    if (!s_.has_model || !s_.has_model()) return SessionError::plain("no LLM API key configured");
    if (s_.prewarm_model) s_.prewarm_model();
    s.timer.mark("config_loaded");
    s.stage = "mcp_connect";
    s.timer.mark("mcp_connected");
    const auto wait = s_.daemon_wait;
    auto ready = race<bool>(s.cancel, [this, wait] {
        if (s_.wait_daemon_ready) s_.wait_daemon_ready(wait);
        return true;
    });
    if (!ready) return SessionError::user_cancel();
    s.timer.mark("daemon_ready");
    if (auto e = restore_dictation_target(s)) return e;
    if (s_.start_prefetch) s.prefetch = s_.start_prefetch();
    // The edit pad shows the progress of its own runs.
    if (!s.call.edit) start_wisp(s);
    edit_progress(s, "Reading the draft\xE2\x80\xA6");

    if (auto e = read_target(s)) return e;
    if (!s.read) return std::nullopt;  // stopped quietly
    if (auto e = wake_and_expand_mail(s)) {
        s.release_target(s_);
        return e;
    }
    if (auto e = check_dictated_app(s)) {
        s.release_target(s_);
        return e;
    }
    if (auto e = check_edit_request(s)) {
        s.release_target(s_);
        return e;
    }
    bool stop = false;
    if (auto e = choose_target(s, stop)) {
        s.release_target(s_);
        return e;
    }
    if (stop) {
        s.release_target(s_);
        return std::nullopt;
    }
    return call_and_deliver(s);
}

client::ClientResult<client::InlineRead> RewriteSessions::counted_read(bool local, bool cached) {
    ++field_reads_running_;
    auto r = s_.read_field(local, cached);
    --field_reads_running_;
    return r;
}

std::optional<SessionError> RewriteSessions::read_target(Session& s) {
    s.stage = "read_focus";
    ilog().info("inline rewrite: shortcut fired — reading focused field");
    auto read_once = [this, &s](bool local, bool cached) -> std::optional<client::ClientResult<client::InlineRead>> {
        return race<client::ClientResult<client::InlineRead>>(s.cancel,
                                                              [this, local, cached] { return counted_read(local, cached); });
    };
    // The edit pad's open has read the field: its context may be reused.
    const bool cached = s.edit_request();
    auto r = read_once(true, cached);
    if (!r) return SessionError::user_cancel();
    if (!*r) {
        auto err = (*r).error();
        if (err.daemon && err.daemon->kind == client::InlineErrorKind::AxNotReady && !s.cancel->cancelled()) {
            int attempt = 0;
            for (auto delay : s_.not_ready_retry_delays) {
                ++attempt;
                ilog().info("inline rewrite: accessibility not ready, retrying the read in {} ms (attempt {})",
                            delay.count(), attempt);
                s.metrics["ax_not_ready_retried"] = true;
                s.metrics["ax_not_ready_retries"] = attempt;
                if (s.cancel->wait_for(delay)) return SessionError::from_client(err);
                r = read_once(true, cached);
                if (!r) return SessionError::user_cancel();
                if (*r) break;
                err = (*r).error();
                if (!(err.daemon && err.daemon->kind == client::InlineErrorKind::AxNotReady))
                    return SessionError::from_client(err);
            }
            if (!*r) return SessionError::from_client(err);
        } else if (!s.cancel->cancelled() &&
                   (err.daemon && err.daemon->kind ? *err.daemon->kind
                                                   : classify_failure("read_focus", err.message, s_.service_domain)) ==
                       client::InlineErrorKind::DaemonTimeout) {
            ilog().info("inline rewrite: full read timed out, retrying without the context walk");
            s.metrics["read_timeout_retried_lean"] = true;
            r = read_once(false, false);
            if (!r) return SessionError::user_cancel();
            if (!*r) return SessionError::from_client((*r).error());
        } else {
            return SessionError::from_client(err);
        }
    }
    s.read = std::move(**r);
    s.timer.mark("full_read_done");
    if (s.read->ax_ms) s.metrics["read_ax_ms"] = *s.read->ax_ms;
    if (s.read->refine_ms) s.metrics["read_refine_ms"] = *s.read->refine_ms;
    clean_field_value(s.read->field);
    // A click on the quib may land while the focus is still on its way back
    // to the field: an unusable read is taken again, twice at most.
    if (s.trigger == "field_quib") {
        for (int attempt = 1; attempt <= 2; ++attempt) {
            const auto& f = s.read->field;
            if (!is_own_app(f.app) &&
                (is_text_entry_role(f.role, f.app, f.aria_label) || is_google_docs_target(f.url, f.window_title)))
                break;
            s.metrics["quib_read_retried"] = true;
            ilog().info("inline rewrite: quib click read unusable (app={} role={}) — re-reading (attempt {})", f.app,
                        f.role, attempt);
            s.release_target(s_);
            if (s.cancel->wait_for(s_.quib_reread_delay)) break;
            auto again = read_once(true, false);
            if (!again) return SessionError::user_cancel();
            if (!*again) return SessionError::from_client((*again).error());
            s.read = std::move(**again);
            clean_field_value(s.read->field);
        }
    }
    if (s.cancel->superseded()) {
        s.yield_to_edit_mode();
        s.release_target(s_);
        s.read.reset();
        return std::nullopt;
    }
    if (s.cancel->cancelled()) {
        ilog().info("inline rewrite: cancelled during the focus read — aborting quietly");
        s.stage = "cancelled_pre_read";
        s.metrics["cancelled"] = true;
        s.release_target(s_);
        s.read.reset();
        tutorial_cancelled(s.trigger);
        return std::nullopt;
    }
    const auto& f = s.read->field;
    // The length prior overlaps what the session does before the model call.
    if (s.prefetch && s_.start_length_hint) s_.start_length_hint(s.prefetch, f.app);
    // What the session records of the field: nothing of a window the
    // capture excludes.
    if (!f.capture_excluded) {
        s.metrics["app"] = f.app;
        s.metrics["role"] = f.role;
        if (!f.axidentifier.empty()) s.metrics["axidentifier"] = f.axidentifier;
        if (auto d = url_domain(f.url)) s.metrics["url_domain"] = *d;
    }
    s.metrics["browser_app"] = f.browser_class;
    s.metrics["caret_clamped_above_body"] = f.caret_above_body;
    s.metrics["type_driven_app"] = is_terminal_app(f.app);
    s.metrics["keyboard_only_editor"] = f.keyboard_only;
    s.metrics["pid_guarded"] = f.pid != 0;
    s.metrics["field_value_chars"] = count_utf8_chars(f.value);
    s.metrics["selected_chars"] = count_utf8_chars(f.selected_text);
    s.metrics["context_chars"] = count_utf8_chars(f.context);
    s.metrics["local_context_chars"] = count_utf8_chars(f.local_context);
    // Field and page text stay out of the log: only their sizes are written.
    ilog().info("inline rewrite: snapshot read role={} pid={} value_chars={} selected_chars={} selection_offset={} "
                "selection_length={} ctx_chars={}",
                f.role, f.pid, count_utf8_chars(f.value), count_utf8_chars(f.selected_text),
                debug_text(f.selection_offset), debug_text(f.selection_length), count_utf8_chars(f.context));
    return std::nullopt;
}

void RewriteSessions::start_wisp(Session& s) {
    if (!s_.fast_read || !s_.show_overlay) return;
    s.wisp = std::make_shared<WispState>();
    WispInputs in;
    in.session = s.number;
    in.cancel = s.cancel;
    in.state = s.wisp;
    in.running_sessions = [registry = registry_] { return registry->size(); };
    in.fast_read = s_.fast_read;
    in.show = [show = s_.show_overlay](std::uint64_t session, const std::optional<client::OverlayAnchor>& anchor) {
        show(session, anchor, std::string(kOverlayStatus));
    };
    if (!workers_.spawn("inline early wisp", [in] { run_early_wisp(in); })) s.wisp->decline();
}

// A fresh read after the daemon changed the field; the earlier read stays
// when it fails. `carry` is run on the fresh read before it is taken.
bool RewriteSessions::read_again(Session& s, const char* after, const std::function<void(client::FocusedField&)>& carry) {
    auto r = race<client::ClientResult<client::InlineRead>>(s.cancel, [this] { return counted_read(true, false); });
    if (!r) return false;
    if (!*r) {
        ilog().warn("inline rewrite: Gmail reread after {} failed: {}", after, (*r).error().to_error().message());
        return true;
    }
    clean_field_value((*r)->field);
    if (carry) carry((*r)->field);
    if (s_.release_replaced) s_.release_replaced(s.read->target_id, (*r)->target_id);
    s.read = std::move(**r);
    return true;
}

std::optional<SessionError> RewriteSessions::wake_and_expand_mail(Session& s) {
    if (!s_.daemon_post || !is_webmail_compose(s.read->field)) return std::nullopt;
    const nlohmann::json body = api::record_to_json(api::ExpectedPidRequest{s.read->field.pid >= 1 ? s.read->field.pid : 0});
    auto post = [this, &s, &body](const api::Route& route) {
        return race<client::ClientResult<nlohmann::json>>(s.cancel, [this, r = &route, body] { return s_.daemon_post(*r, body); });
    };
    if (needs_gmail_wake(s.read->field)) {
        auto reply = post(api::routes::post_inline_wake_gmail);
        if (!reply) return SessionError::user_cancel();
        if (!*reply) {
            ilog().warn("inline rewrite: Gmail accessibility probe failed: {}", (*reply).error().to_error().message());
        } else {
            const auto outcome = read_wake_outcome(**reply);
            if (!read_again(s, "wake")) return SessionError::user_cancel();
            if (wake_read_is_stale(outcome, s.read->field.value)) {
                s.metrics["gmail_wake_stale_empty_read"] = true;
                s.stage = "gmail_wake_stale_empty_read";
                s.release_target(s_);
                return SessionError::plain(
                    "gmail compose read stale: the compose holds a draft the empty first read missed (wake outcome: " +
                    std::string(wake_outcome_name(outcome)) + ")");
            }
        }
        s.timer.mark("gmail_wake_done");
    }
    const std::string pre_expand = s.read->field.value;
    const auto pre_offset = s.read->field.selection_offset, pre_length = s.read->field.selection_length;
    auto reply = post(api::routes::post_inline_expand_gmail_quote);
    if (!reply) return SessionError::user_cancel();
    if (!*reply) {
        ilog().warn("inline rewrite: Gmail quote-expand failed: {}", (*reply).error().to_error().message());
    } else if (api::record_from_reply<api::GmailQuoteExpandedReply>(**reply).expanded) {
        const auto carry = [&](client::FocusedField& f) {
            if (carry_pre_press_selection(f, pre_expand, pre_offset, pre_length))
                s.metrics["gmail_expand_caret_carried"] = true;
        };
        if (!read_again(s, "quote-expand", carry)) return SessionError::user_cancel();
        for (auto& c : draft_boundary_candidates(**reply, pre_expand)) s.draft_candidates.push_back(std::move(c));
    }
    s.timer.mark("gmail_expand_done");
    return std::nullopt;
}

// Dictation recorded a field by its token; the daemon gives the focus back
// to it, and a field it cannot find again or another one is not written to.
std::optional<SessionError> RewriteSessions::restore_dictation_target(Session& s) {
    if (!s.dictated) return std::nullopt;
    const std::string token = s.dictated->target_token;
    auto reply = race<client::ClientResult<client::DictationFocus>>(
        s.cancel, [this]() -> client::ClientResult<client::DictationFocus> {
            if (!s_.restore_dictation_target)
                return std::unexpected(client::ClientError::plain("the dictation target cannot be restored"));
            return s_.restore_dictation_target();
        });
    if (!reply) return SessionError::user_cancel();
    if (!*reply || !(*reply)->dictation_target_token || *(*reply)->dictation_target_token != token)
        return SessionError::plain("the dictation destination changed");
    return std::nullopt;
}

// The field read now must belong to the application that had the focus
// when the words were spoken.
std::optional<SessionError> RewriteSessions::check_dictated_app(Session& s) {
    if (!s.dictated) return std::nullopt;
    // The read took a while: the words still go only to the field they were
    // dictated into.
    if (auto e = restore_dictation_target(s)) return e;
    const auto& f = s.read->field;
    if (!same_app(s.dictated->pid, s.dictated->frontmost_pid, f.pid, f.frontmost_pid))
        return SessionError::plain(s.dictated->instruction
                                       ? "frontmost app changed while the instruction was processing"
                                       : "frontmost app changed while the transcription was processing");
    if (s.dictated->instruction) {
        s.metrics["spoken_instruction"] = true;
        s.metrics["edit_mode_input"] = true;
    } else {
        s.metrics["dictated_input"] = true;
    }
    return std::nullopt;
}

void RewriteSessions::edit_progress(Session& s, const std::string& stage, std::optional<std::string> scope) {
    if (!s.call.edit || !s_.edit_progress) return;
    s_.edit_progress(s.call.edit->generation, stage, std::move(scope));
}

// An instruction typed into the edit pad is for the field that had the
// focus when the pad opened; a field the pad left empty for a moment is
// read again before it counts as cleared.
std::optional<SessionError> RewriteSessions::check_edit_request(Session& s) {
    if (!s.call.edit) return std::nullopt;
    const auto& e = *s.call.edit;
    {
        const auto& f = s.read->field;
        if (!same_app(e.pid, e.frontmost_pid, f.pid, f.frontmost_pid))
            return SessionError::plain(e.spoken ? "frontmost app changed while the instruction was processing"
                                                : "the focused app changed while edit mode was open");
    }
    if (e.spoken) s.metrics["spoken_instruction"] = true;
    s.metrics["edit_mode_input"] = true;
    if (e.field_chars == 0 || !text::trim_ws(s.read->field.value).empty()) return std::nullopt;
    for (int attempt = 1; attempt <= 4; ++attempt) {
        if (s.cancel->wait_for(s_.edit_reread_delay)) return SessionError::user_cancel();
        auto r = race<client::ClientResult<client::InlineRead>>(s.cancel, [this] { return counted_read(true, true); });
        if (!r) return SessionError::user_cancel();
        if (!*r) {
            ilog().warn("inline rewrite: edit-mode empty-field re-read failed: {}", (*r).error().to_error().message());
            continue;
        }
        clean_field_value((*r)->field);
        if (s_.release_replaced) s_.release_replaced(s.read->target_id, (*r)->target_id);
        s.read = std::move(**r);
        if (!text::trim_ws(s.read->field.value).empty()) {
            ilog().info("inline rewrite: edit-mode empty re-read recovered on attempt {}", attempt);
            return std::nullopt;
        }
    }
    ilog().info("inline rewrite: edit-mode field still empty after re-reads (open had {} chars) \xE2\x80\x94 treating "
                "as intentionally cleared",
                e.field_chars);
    s.metrics["edit_mode_empty_reread_proceeded"] = true;
    return std::nullopt;
}

namespace {

// A focused element of a program's own that is no text field and no page
// or window around one: what a canvas editor's focus reads as.
bool shows_no_text(std::string_view role) {
    if (text::trim_ws(role).empty()) return false;
    for (std::string_view around : {"document web", "document frame", "frame", "window", "application",
                                    "desktop frame", "filler", "panel", "dialog", "root pane"})
        if (text::iequals_ascii(role, around)) return false;
    return true;
}

}  // namespace

std::optional<SessionError> RewriteSessions::choose_target(Session& s, bool& stop) {
    const auto& f = s.read->field;
    const bool onboarded = !s_.onboarding_complete || s_.onboarding_complete();
    // 1. The program's own window.
    if (is_own_app(f.app) && onboarded) {
        // Dictated words and an edit instruction are kept for the user
        // rather than dropped here.
        if (s.dictated || s.edit_request())
            return SessionError::plain("couldn't get back to your text field — click into it and try again");
        if (s_.edit_closed_recently && s_.edit_closed_recently()) {
            ilog().info("inline rewrite: tarnwick focus is edit-panel residue — dropping tap");
            stop = true;
            return std::nullopt;
        }
        if (s.trigger != "field_quib") {
            ilog().info("inline rewrite: trigger fired inside tarnwick — toggling chat closed");
            s.stage = "toggle_chat_closed";
            if (s_.close_chat) s_.close_chat();
            stop = true;
            return std::nullopt;
        }
        return SessionError::plain("no text area found — click into the field and try again");
    }
    // 2. Chat voice samples (never of an excluded window).
    if (!f.capture_excluded && s_.record_voice_samples) s_.record_voice_samples(f);
    // 3. Surface flags. A mail or document surface, or a rich composer whose
    // accessible value cannot be trusted to hold the text word for word
    // (delivery then clears by keys rather than select-all).
    const bool compose = f.keyboard_only || is_outlook_body_field(f) ||
                         is_compose_surface(f.app, f.role, f.aria_label, f.url, f.window_title) ||
                         surface::is_compose_surface(f.app, f.role, f.aria_label, f.url, f.window_title);
    const bool mail = compose && is_mail_body_field(f);
    // 4. What delivery replaces.
    RewriteSlice replace;
    if (s.edit_request()) {
        auto slice = edit_mode_slice(f, *s.call.edit_instruction, s.call.spoken,
                                     s.call.edit ? s.call.edit->selected_text : std::string(), mail);
        if (!slice) {
            return SessionError::plain(
                "Tarnwick couldn't read a highlighted selection here, but your instruction refers to one. Highlight the "
                "text first, then double-tap to edit it.");
        }
        replace = docs_insert_slice(f, std::move(*slice));
    } else {
        auto measured = measured_draft_slice(f, s.draft_candidates);
        replace = measured ? *measured : docs_insert_slice(f, choose_slice(f));
    }
    const bool field_empty = text::trim_ws(f.value).empty() && text::trim_ws(f.selected_text).empty();
    // 5. Document canvases read no text: the daemon recovers what the user
    // typed at the cursor.
    const bool google = is_google_docs_target(f.url, f.window_title) || is_google_sheets_or_slides(f.url, f.window_title);
    if (!s.edit_request() && (google || is_iwork_app_name(f.app)) && field_empty && text::trim_ws(replace.text).empty() &&
        s_.daemon_post) {
        const std::string mode = is_iwork_app_name(f.app)                              ? "iwork"
                                 : is_google_sheets_or_slides(f.url, f.window_title) ? "google_grid"
                                                                                      : "default";
        const nlohmann::json body = api::record_to_json(api::RecoverPromptRequest{f.pid >= 1 ? f.pid : 0, mode});
        auto reply = race<client::ClientResult<nlohmann::json>>(
            s.cancel, [this, body] { return s_.daemon_post(api::routes::post_inline_recover_prompt, body); });
        if (!reply) return SessionError::user_cancel();
        if (!*reply) {
            ilog().warn("inline rewrite: prompt recovery failed: {}", (*reply).error().to_error().message());
        } else if (const std::string prompt(
                       text::trim_ws(api::record_from_reply<api::RecoveredPromptReply>(**reply).prompt));
                   !prompt.empty()) {
            // The prompt is the user's text: its size is logged, never the text.
            ilog().info("inline rewrite: recovered invisible prompt chars={} app={}", count_utf8_chars(prompt), f.app);
            replace = RewriteSlice{};
            replace.text = prompt;
            replace.caret_chars = count_utf8_chars(prompt);
            replace.len_utf16 = text::utf16_len(prompt);
            replace.kind = SliceKind::Prompt;
        }
    }
    // 6. A canvas that still gives nothing is not written into blind.
    if (!s.edit_request() && google && field_empty) {
        s.metrics["prompt_recovered"] = replace.kind == SliceKind::Prompt;
        if (replace.kind != SliceKind::Prompt && !s.dictated_text() && text::trim_ws(replace.text).empty() &&
            !is_text_entry_role(f.role, f.app, f.aria_label)) {
            ilog().warn("inline rewrite: Google canvas focus read as {} with no text and prompt recovery found nothing — "
                        "refusing a blind insert",
                        f.role);
            s.stage = "google_canvas_unreadable";
            return SessionError::plain(
                "Tarnwick couldn't read the text at your cursor. Click into the editor text and try again.");
        }
    }
    if (s.edit_request()) {
        const char* scope = replace.kind == SliceKind::Selection                ? "Selected text"
                            : mail && replace.text.size() < f.value.size() ? "Draft above the quoted thread"
                                                                           : "This draft";
        edit_progress(s, "Preparing the rewrite\xE2\x80\xA6", scope);
    }
    RewriteSlice rewrite = s.dictated_text() ? dictated_text_slice(f, s.dictated->transcript) : replace;
    s.timer.mark("selection_picked");
    if (s.edit_request() && text::trim_ws(rewrite.text).empty() && !text::trim_ws(f.value).empty())
        ilog().warn("inline rewrite: edit-mode slice is EMPTY while the field holds {} chars (kind={} selection_offset={} "
                    "suffix_chars={}) — the model will be told the field is empty and delivery will insert rather than "
                    "replace",
                    count_utf8_chars(f.value), slice_kind_name(rewrite.kind),
                    debug_text(f.selection_offset), count_utf8_chars(rewrite.after));
    // 10. Input and mode.
    const auto trimmed = std::string(text::trim_ws(rewrite.text));
    // An edit instruction is taken as it stands: no command is read from it.
    auto parsed = s.edit_request() ? CommandPrefix{std::string(text::trim_ws(*s.call.edit_instruction)), false}
                                   : parse_command_prefix(trimmed);
    std::string input = parsed.found || s.edit_request() ? parsed.instruction : trimmed;
    bool command = parsed.found;
    std::string mode = s.edit_request() ? "edit" : command ? "tarn" : "rewrite";
    if (s.edit_request()) {
        ilog().info("inline rewrite: edit mode instruction_chars={} draft_chars={}", count_utf8_chars(input),
                    count_utf8_chars(rewrite.text));
        if (input.empty()) return SessionError::plain("empty edit instruction");
    }
    const bool resolve = !s.dictated && !s.edit_request() && rewrite.kind != SliceKind::Prompt;
    if (auto target = resolve ? resolve_command_target(f, rewrite) : std::nullopt) {
        ilog().info("inline rewrite: /t instruction found inside the field (slice was {}, {} chars) — scope {} is the "
                    "slice ({} chars)",
                    slice_kind_name(rewrite.kind), count_utf8_chars(rewrite.text), target->scope,
                    count_utf8_chars(target->slice.text));
        s.metrics["tarn_segment"] = true;
        s.metrics["tarn_scope"] = target->scope;
        replace = target->slice;
        rewrite = target->slice;
        input = target->instruction;
        command = true;
        mode = "tarn";
        ilog().info("inline rewrite: /t mode active; instruction_chars={}", count_utf8_chars(input));
    }
    // 11. Widening to the top of the field.
    auto widened = s.dictated || s.edit_request() ? Widened{} : widen_slice_to_top(f, rewrite, command);
    s.call.draft_hold = widened.hold;
    if (widened.hold != -2) {
        if (widened.slice.text != rewrite.text) {
            ilog().info("inline rewrite: the {} slice ({} chars) has the user's text above it — the slice runs from the "
                        "top of the field ({} chars)",
                        slice_kind_name(rewrite.kind), count_utf8_chars(rewrite.text),
                        count_utf8_chars(widened.slice.text));
            s.metrics["draft_widened"] = true;
            replace = widened.slice;
            rewrite = widened.slice;
            // The model is given what delivery replaces: a paragraph's
            // rewrite written over the whole widened range would delete the
            // paragraphs above it.
            input = std::string(text::trim_ws(rewrite.text));
        }
        s.metrics["draft_hold"] = widened.hold == -1 ? "tarnwick_line" : "typed_draft";
    }
    // 12. Metrics.
    s.metrics["slice_kind"] = std::string(slice_kind_name(rewrite.kind));
    s.metrics["tarn_mode"] = command;
    s.metrics["infer_mode"] = input.empty();
    s.metrics["input_chars"] = count_utf8_chars(input);
    s.metrics["prefix_chars"] = count_utf8_chars(rewrite.before);
    s.metrics["suffix_chars"] = count_utf8_chars(rewrite.after);
    s.metrics["resolved_insert_offset_utf16"] = rewrite.start_utf16;
    // 13, 14. Only text fields are rewritten.
    s.stage = "validate_input";
    const bool text_field = is_google_docs_target(f.url, f.window_title) ||
                            surface::is_thunderbird_compose(f) || is_text_entry_role(f.role, f.app, f.aria_label);
    if (!text_field) {
        if (s.edit_request())
            return SessionError::plain("couldn't find the text field being edited — click into it and try again");
        // The chat opens with what the user selected, which says why it
        // opened; with nothing selected the press is refused in words
        // instead of opening a chat the user did not ask for (nor one that
        // still shows an earlier press's selection).
        if (onboarded && s.trigger != "field_quib" && s_.open_chat && !s.dictated && !is_blank(f.selected_text)) {
            std::optional<std::string> attachment = f.selected_text;
            ilog().info("inline rewrite: routing to chat (role={}, attachment_chars={})", f.role,
                        attachment ? count_utf8_chars(*attachment) : 0);
            s.stage = "diverted_to_chat";
            s_.open_chat(attachment, f.capture_excluded, s.trigger);
            stop = true;
            return std::nullopt;
        }
        // The focus is on something of a program's own (a canvas editor
        // that draws its text): the user did click into it, and is told
        // what was found there instead.
        if (onboarded && f.pid != 0 && shows_no_text(f.role))
            return SessionError::plain("no text area found — what has the focus shows no text to other programs");
        return SessionError::plain(onboarded ? "no text area found — click into the field and try again"
                                             : "no text area found — click into a text field first");
    }
    if (s_.tutorial_active && s_.tutorial_active() && s_.emit)
        s_.emit("tarnwick:tutorial-inline-rewrite-started",
                {{"trigger", s.trigger},
                 {"app", f.app},
                 {"role", f.role},
                 {"url", f.url},
                 {"aria_label", f.aria_label},
                 {"axidentifier", f.axidentifier},
                 {"field_label", f.field_label},
                 {"window_title", f.window_title},
                 {"input_chars", count_utf8_chars(input)},
                 {"selected_chars", count_utf8_chars(f.selected_text)},
                 {"value_chars", count_utf8_chars(f.value)},
                 {"infer_mode", input.empty()},
                 {"is_text_input", true},
                 {"is_editor", f.is_editor}});
    // The window's title is the user's (a mail's subject, a page's name):
    // the line carries sizes only.
    ilog().info("inline rewrite: app={} role={} kind={} input_chars={} prefix_chars={} suffix_chars={} ctx_chars={}",
                f.app, f.role, slice_kind_name(rewrite.kind), count_utf8_chars(input), count_utf8_chars(rewrite.before),
                count_utf8_chars(rewrite.after), count_utf8_chars(f.local_context));
    // 16. Bind the session to the field.
    s.stage = "start_feedback";
    recipient::FieldIdentity id{f.app,          f.role, f.aria_label, f.axidentifier, f.field_label,
                                f.window_title, f.url,  f.local_context, f.compose_header};
    const auto pid = static_cast<std::uint32_t>(f.pid >= 1 ? f.pid : std::max(f.frontmost_pid, 0));
    if (!registry_->bind_field(s.number, recipient::field_context_key(id), pid)) {
        // The registry refuses a cancelled session too, and a cancel or a
        // double tap can land at any moment up to the bind: that session was
        // taken from the user's hands, not turned away by a busy field, and
        // must end as one (a busy field's end reads as a quiet success).
        if (s.cancel->superseded()) {
            s.yield_to_edit_mode();
            stop = true;
            return std::nullopt;
        }
        if (s.cancel->cancelled()) return SessionError::user_cancel();
        if (s_.tutorial_active && s_.tutorial_active() && s_.emit)
            s_.emit("tarnwick:tutorial-inline-rewrite-busy", {{"trigger", s.trigger}});
        if (s.dictated) return SessionError::plain("another inline rewrite is already in progress");
        stop = true;
        return std::nullopt;
    }
    s.metrics["session_id"] = s.number;
    s.call.session = s.number;
    s.call.trigger = s.trigger;
    s.call.field = f;
    s.call.target_id = s.read->target_id;
    s.call.replace_slice = std::move(replace);
    s.call.text_slice = std::move(rewrite);
    s.call.input = std::move(input);
    s.call.mode = std::move(mode);
    s.call.command = command;
    s.call.compose_surface = compose;
    s.call.mail_body = mail;
    s.call.cancel = s.cancel;
    s.call.timer = &s.timer;
    s.call.metrics = &s.metrics;
    s.call.record = &s.record;
    s.call.prefetch = s.prefetch;
    return std::nullopt;
}

std::optional<SessionError> RewriteSessions::call_and_deliver(Session& s) {
    // The caret overlay: adopted when the early look showed it.
    const auto anchor = [&s] {
        return client::overlay_anchor(s.read->elem_rect, s.read->caret_rect, caret_near_end(s.read->field));
    };
    if (const auto early = s.wisp ? s.wisp->take() : std::nullopt) {
        // The early look placed it from a quick read; the full read knows
        // the caret better.
        s.overlay_shown = true;
        s.timer.mark_at("overlay_shown", early->second);
        s.metrics["early_wisp_shown"] = true;
        if (auto at = anchor(); at && s_.move_overlay) s_.move_overlay(s.number, at);
    } else if (s_.show_overlay && !s.call.edit) {
        s_.show_overlay(s.number, anchor(), std::string(kOverlayStatus));
        s.overlay_shown = true;
    }
    if (s.overlay_shown && s.read->target_id && s_.follow_overlay) s_.follow_overlay(s.number, *s.read->target_id);
    s.timer.mark("overlay_shown");
    ilog().info("inline rewrite: A/B arm=control");
    edit_progress(s, "Rewriting\xE2\x80\xA6");
    s.stage = "orchestrator";
    // The held field now belongs to the model side and delivery.
    s.read->target_id.reset();
    // The model call runs on the session's thread, to its end: it works on
    // the session's own call, timer and trace record, and the session's
    // cancel ends it at its next wait (the model side's rounds, tool calls
    // and context waits all watch it). Raced on a thread of its own, a
    // cancel let the session end and free them while the call still ran:
    // a double tap during a loaded machine's model call crashed the program.
    auto answer = s_.rewrite(s.call);
    if (s.timer.has("request_built")) s.length_hint_shown = s.record.length_prior_used;
    // An answer faster than a double tap waits until a second tap can no
    // longer come: that tap opens the edit pad instead of this rewrite.
    if (answer && s_.tap_instant)
        if (const auto tapped = s_.tap_instant(s.number)) {
            const auto until = *tapped + kSupersedeWindow;
            // Rounded up: a wait cut short by the rounding lands the answer
            // before a second tap made at the window's end.
            if (const auto now = Clock::now(); now < until)
                (void)s.cancel->wait_for(std::chrono::ceil<std::chrono::milliseconds>(until - now));
            // The key poll may be behind the clock (a stalled program): a
            // second tap made in time may not be handled yet. The answer
            // waits until the poll is past the window, at most 2 s more.
            // (It used to land first, and the double tap then opened the
            // pad on a field the first tap had rewritten.)
            const auto give_up = until + kKeyPollCatchUp;
            while (s_.second_tap_possible && s_.second_tap_possible(s.number) && Clock::now() < give_up &&
                   !s.cancel->wait_for(std::chrono::milliseconds(5))) {
            }
        }
    std::optional<SessionError> error;
    std::string text;
    if (s.cancel->cancelled()) {
        // The model side may notice the cancel first and answer with its own
        // error: the session still ends as the user asked, quietly.
        error = SessionError::user_cancel();
    } else if (!answer) {
        error = SessionError::from_error(answer.error());
    } else {
        text = std::move(*answer);
        s.metrics["output_chars"] = count_utf8_chars(text);
        s.stage = "finalize";
        s.record.generated_output = text;
        s.timer.mark("delivery_started");
        edit_progress(s, "Inserting the rewrite\xE2\x80\xA6");
        Result<Delivered> delivered = fail("not delivered");
        {
            // One session writes into a field at a time.
            MutexLock writing(registry_->writing());
            if (s.cancel->cancelled()) {
                error = SessionError::user_cancel();
            } else {
                deliveries_in_progress_.fetch_add(1);
                delivered = s_.deliver(s.call, text);
                deliveries_in_progress_.fetch_sub(1);
            }
        }
        if (!error) {
            if (delivered && delivered->landed_at && *delivered->landed_at <= Clock::now())
                s.timer.mark_at("delivery_landed", *delivered->landed_at);
            s.timer.mark("finalize_done");
            if (!delivered) {
                error = SessionError::from_error(delivered.error());
                if (!is_user_cancel(*error) && !s.cancel->cancelled() && !is_blank(text) && s_.labelled_message) {
                    s_.labelled_message("inline_recovery",
                                        "Your rewrite is saved. Copy it into the draft when you are ready.|||" + text +
                                            "|||Original draft:\n" + s.call.input);
                    s.metrics["result_recovered"] = true;
                }
            } else {
                s.metrics["final_write_method"] = delivered->method;
                if (counts_as_write(delivered->method)) {
                    s.record.delivered_output = text;
                    s.record.delivered_at = std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count();
                }
                if (delivered->fallback_reason) s.metrics["tier3_refusal"] = *delivered->fallback_reason;
                const bool tutorial = s_.tutorial_active && s_.tutorial_active();
                const bool onboarded = !s_.onboarding_complete || s_.onboarding_complete();
                if (delivered->method == "noop" && !s.call.input.empty() && onboarded && !tutorial)
                    notify("Your draft already reads well, so I left it alone. Type what you'd like changed at the end "
                           "of it, then press " +
                               key_label() + " again.",
                           s.number);
                if (s.overlay_shown && s_.fade_overlay) s_.fade_overlay(s.number, counts_as_write(delivered->method));
                s.overlay_shown = false;
                if (tutorial && s_.emit) {
                    const auto& f = s.call.field;
                    s_.emit("tarnwick:tutorial-inline-rewrite-landed",
                            {{"trigger", s.trigger},          {"app", f.app},
                             {"role", f.role},                {"url", f.url},
                             {"aria_label", f.aria_label},    {"axidentifier", f.axidentifier},
                             {"field_label", f.field_label},  {"window_title", f.window_title},
                             {"value_chars", count_utf8_chars(text)},
                             {"output_chars", count_utf8_chars(text)},
                             {"is_text_input", true},         {"is_editor", f.is_editor}});
                }
                first_wild_rewrite_finale(s_.notices, s.call.field.app, delivered->method);
                if (counts_as_write(delivered->method) && onboarded && !tutorial) {
                    if (s.trigger != "transcription_chord" && s.trigger != "tarnwick_voice_hold")
                        five_rewrite_dictation_tip(s_.notices);
                    const auto total = bump_wild_rewrite_total(s_.notices);
                    if (s_.notices.rewrite_total) s_.notices.rewrite_total(total);
                }
            }
        }
    }
    if (error && is_user_cancel(*error) && s.cancel->superseded()) {
        s.yield_to_edit_mode();
        return std::nullopt;
    }
    if (error && is_user_cancel(*error)) {
        // A cancel during the model call or delivery ends the session quietly.
        ilog().info("inline rewrite: session {} cancelled by user", s.number);
        s.metrics["cancelled"] = true;
        esc_hint_after_cancel(s_.notices);
        tutorial_cancelled(s.trigger);
        return std::nullopt;
    }
    return error;
}

}  // namespace tarnwick::gui::inline_rewrite
