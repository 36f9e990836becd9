// The inline rewrite session, from the press of the rewrite key to the text
// in the field: the trigger admits a press, the press session runs it and
// tells the user when it fails, the orchestrator identifies, times and
// reports it, and the run reads the focused field through the daemon,
// chooses what to rewrite, hands it to the model side and delivers the
// answer. Everything the session needs of the daemon, the model side and the
// program's windows is handed in as callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "base/workers.h"
#include "gui/client/inline_calls.h"
#include "gui/client/latency.h"
#include "gui/inline/failure.h"
#include "gui/inline/notices.h"
#include "gui/inline/modifier_poll.h"
#include "gui/inline/session.h"
#include "gui/inline/slice.h"
#include "gui/rewrite/records.h"

namespace tarnwick::gui::inline_rewrite {

class KeyGestures;

// An instruction from the edit pad (or spoken into it): what it says, the
// pad's session number and what the pad saw of the field when it opened.
struct EditRequest {
    std::uint64_t generation = 0;
    std::string instruction;
    std::string selected_text;
    std::uint64_t field_chars = 0;  // Unicode scalar values of the value at open
    std::int32_t pid = 0, frontmost_pid = 0;
    // Spoken into the pad rather than typed: any selection of the field is
    // meant, and the effort of the model follows a spoken brief.
    bool spoken = false;
};

// What the model side is given for one rewrite, and may write into (the
// timer's marks and the metrics).
struct ModelCall {
    std::uint64_t session = 0;
    std::string trigger;
    client::FocusedField field;
    std::optional<std::uint64_t> target_id;  // the field the daemon holds for this read
    RewriteSlice replace_slice;              // the range delivery replaces
    RewriteSlice text_slice;                 // the text the model rewrites
    std::string input;                       // the instruction, or the draft itself
    std::string mode;                        // "rewrite" or "tarn" (an inline command)
    std::optional<std::string> edit_instruction;  // typed in the edit pad
    std::optional<EditRequest> edit;              // the whole request of the pad
    bool command = false, compose_surface = false, mail_body = false;
    // The edit instruction was spoken (the user held the key and talked).
    bool spoken = false;
    // How the typed text holds: -2 not at all, -1 an inline command line
    // with other text, 0..2 a typed draft (1 widened to the top, 2 ending
    // before the caret).
    int draft_hold = -2;
    std::shared_ptr<CancelState> cancel;
    client::PhaseTimer* timer = nullptr;
    nlohmann::json* metrics = nullptr;
    rewrite::RewriteRecord* record = nullptr;  // the session's trace record
    // What the model side started before the field was read (its context
    // fetches), handed back to it here; and its own state between the
    // rewrite and the delivery.
    std::shared_ptr<void> prefetch;
    std::shared_ptr<void> model_state;
};

// Text that the dictation key routes into a rewrite: the transcript, who
// had the focus when it was recorded (pids below 1 are unknown) and the
// token of the field it was meant for. A spoken instruction is applied to
// the field as a typed edit-pad instruction is; other dictated text is put
// in at the caret and rewritten with the text around it.
struct DictatedInput {
    std::string transcript;
    std::int32_t pid = 0, frontmost_pid = 0;
    std::string target_token;
    bool instruction = false;
};

// How the answer landed in the field.
struct Delivered {
    std::string method;  // "noop", "none" and "final_empty" wrote nothing
    std::optional<std::string> fallback_reason;
    std::optional<std::chrono::steady_clock::time_point> landed_at;
};
bool counts_as_write(std::string_view method);

struct SessionServices {
    // The daemon: waiting until it answers (at most the given time), reading
    // the focused field, letting a held field go.
    std::function<void(std::chrono::milliseconds)> wait_daemon_ready;
    std::function<client::ClientResult<client::InlineRead>(bool with_local_context, bool allow_cached_context)> read_field;
    // Lets go of the field the daemon holds under `holder` (emptied); and,
    // when a fresh read replaces the held field, of `held` unless `fresh`
    // names the same field. Neither waits for the daemon.
    std::function<void(std::optional<std::uint64_t>& holder)> release_target;
    std::function<void(const std::optional<std::uint64_t>& held, const std::optional<std::uint64_t>& fresh)>
        release_replaced;
    // Gives the focus back to the field dictation recorded; its token.
    std::function<client::ClientResult<client::DictationFocus>()> restore_dictation_target;
    // The daemon's fast read of the focused element (for the early pill).
    std::function<client::ClientResult<client::InlineRead>(std::stop_token)> fast_read;
    // Any other inline request of the daemon (a POST with a JSON body).
    std::function<client::ClientResult<nlohmann::json>(const api::Route& route, const nlohmann::json& body)> daemon_post;
    // The model side: whether a model endpoint is configured, its context
    // fetches, the rewritten text, and its delivery into the field.
    std::function<bool()> has_model;
    // Why no model may be asked now (no session and no own endpoint), in
    // words for the user; nothing while one may.
    std::function<std::optional<std::string>()> model_blocked;
    // Opens the model connection ahead of the request (at most once a minute).
    std::function<void()> prewarm_model;
    std::function<std::shared_ptr<void>()> start_prefetch;
    // Gives up what of those fetches still runs (their daemon calls end at once).
    std::function<void(const std::shared_ptr<void>&)> abort_prefetch;
    // Starts the length prior among those fetches, for the application the
    // field read named.
    std::function<void(const std::shared_ptr<void>&, const std::string& app)> start_length_hint;
    // The model call, on the session's thread; it ends soon after the
    // call's cancel is asked (the session waits for it).
    std::function<Result<std::string>(ModelCall&)> rewrite;
    std::function<Result<Delivered>(ModelCall&, const std::string& text)> deliver;
    // The program.
    std::function<bool()> onboarding_complete;
    std::function<bool()> tutorial_active;
    std::function<bool()> dictation_recording;
    // Read at every press, so that signing in or out counts at once.
    std::function<bool()> signed_in;
    std::function<void()> show_sign_in;
    std::function<bool()> e2e_mode;
    std::function<std::optional<std::uint8_t>()> rewrite_key;
    // True on a session without key state (Wayland): texts name the user's
    // desktop shortcut instead of the rewrite key.
    std::function<bool()> keys_unseen;
    std::function<void(const std::string& text, const std::string& source)> notice;
    std::function<void(const std::string& label, const std::string& text)> labelled_message;
    std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
    std::function<void(std::optional<std::string> attachment, bool capture_excluded, const std::string& trigger)> open_chat;
    std::function<void()> close_chat;
    std::function<void(const std::string& name, const nlohmann::json& props)> analytics;
    // An unexpected failure as an analytics exception: its name, message and
    // the session's properties.
    std::function<void(const std::string& name, const std::string& message, const nlohmann::json& props)> exception;
    // Hides the field quib (a rewrite was admitted).
    std::function<void()> dismiss_quib;
    // The field quib's count of clicks it shielded while a rewrite it started ran.
    std::function<std::uint64_t()> quib_shield_clicks;
    // The instant of the tap that started a session, while a second tap may
    // still take the session over (for the double tap that opens edit mode).
    // Left empty, the rewrite key's gestures answer (make_key_gestures).
    std::function<std::optional<std::chrono::steady_clock::time_point>(std::uint64_t session)> tap_instant;
    // Whether a second tap may still come for the tap that started a
    // session once the clock has passed its window: the key poll that
    // times the taps may not have handled them all yet. Left empty, the
    // gestures answer.
    std::function<bool(std::uint64_t session)> second_tap_possible;
    // The step a run started from the edit pad is in, for the pad: the pad's
    // generation, the stage text and, with one stage, what is rewritten.
    std::function<void(std::uint64_t generation, const std::string& stage, std::optional<std::string> scope)>
        edit_progress;
    // The edit pad closed less than 1.5 s ago (a focus on our own window is
    // its residue).
    std::function<bool()> edit_closed_recently;
    // Waits between the re-reads of a field the edit pad left empty.
    std::chrono::milliseconds edit_reread_delay{150};
    // Waits between the re-reads after a click on the quib.
    std::chrono::milliseconds quib_reread_delay{160};
    std::function<void(const std::string& app, std::optional<std::string> domain, const std::string& mode)> record_use;
    std::function<void(const client::FocusedField& field)> record_voice_samples;
    // The caret overlay of a session: shown at the field, faded out.
    std::function<void(std::uint64_t session, const std::optional<client::OverlayAnchor>& anchor,
                       const std::string& status)>
        show_overlay;
    std::function<void(std::uint64_t session, bool delivered)> fade_overlay;
    // Puts an overlay the early look showed at the caret the full read found.
    std::function<void(std::uint64_t session, const std::optional<client::OverlayAnchor>& anchor)> move_overlay;
    // Keeps the session's overlay at the held field while it is shown.
    std::function<void(std::uint64_t session, std::uint64_t target)> follow_overlay;
    // The trace record: the signed-in account's id ("" when none) and the
    // program's version at its start, its capture at the session's end.
    std::function<std::string()> owner;
    std::string app_version;
    std::function<void(rewrite::RewriteRecord record, bool capture_excluded)> capture_trace;
    std::filesystem::path app_data;
    std::string service_domain;
    // The lessons after a rewrite (first landing elsewhere, the dictation
    // tip, the landed count, the Esc hint).
    NoticeDeps notices;
    // Waits of the run (shorter in tests).
    std::chrono::milliseconds daemon_wait{30000};
    std::array<std::chrono::milliseconds, 3> not_ready_retry_delays{std::chrono::milliseconds(600),
                                                            std::chrono::milliseconds(900),
                                                            std::chrono::milliseconds(1200)};
};

// The program's release hooks: each release runs on one of `workers`' threads
// with the client `daemon` gives (none when it gives none).
void bind_target_release(SessionServices& services, Workers& workers,
                         std::function<client::ClientResult<client::McpClient>()> daemon);
// The same release for a hook that holds a plain target id (the edit pad's).
std::function<void(std::uint64_t target)> target_release(Workers& workers,
                                                         std::function<client::ClientResult<client::McpClient>()> daemon);

class RewriteSessions {
public:
    // Session threads run on `workers`, which must outlive this object's use.
    RewriteSessions(SessionServices services, Workers& workers);

    // A request for a rewrite (a tap, the fallback chord): admitted or
    // refused at once, run on a thread of its own. The session's number
    // when it was admitted.
    std::optional<std::uint64_t> trigger(const std::string& trigger);
    // The same for a press whose admission has a last word of its own (the
    // field quib's tap, which a second tap may have superseded): `admit`
    // gets the session's number once a slot is held and may still refuse;
    // `ended` runs once an admitted session has ended.
    std::optional<std::uint64_t> trigger(const std::string& trigger, std::function<bool(std::uint64_t)> admit,
                                         std::function<void()> ended);
    // The gesture handler of the modifier poller: a gesture beyond a plain
    // tap (double tap, hold, the edit pad's Enter) goes to the gestures.
    void on_key_event(const KeyEvent& e, const PollInputs& in);
    // The key poll has handed every change up to `t` to on_key_event; until
    // when it must go on looking with no key down (a key tap's double-tap
    // window still open), as the gestures say.
    std::optional<PollTime> keys_handled_through(PollTime t);
    // The rewrite key's gestures over these sessions, which make_key_gestures
    // makes once the sessions exist and joins here; they must outlive every
    // key event and session of these sessions.
    void join_gestures(KeyGestures& gestures) { gestures_.store(&gestures, std::memory_order_release); }
    // Cancels a session (its caret overlay was clicked) or every session.
    bool cancel(std::uint64_t session);
    // A double tap takes the session over for the edit pad.
    bool supersede(std::uint64_t session);
    void cancel_all();
    bool active() const { return registry_->size() > 0; }
    // A tap that reached the gestures (of the key, the quib or the test
    // harness): counted, and logged under test.
    void tap_seen(const std::string& trigger);
    // The rewrite a tap starts, under `source`.
    std::optional<std::uint64_t> handle_tap(const std::string& source);
    // The finished sessions of an end-to-end test, newest last (at most 256).
    nlohmann::json e2e_results() const;
    // Runs started (the rewrite sequence number), taps of the rewrite key
    // seen, and releases of it that started nothing while under test.
    std::uint64_t runs_started() const { return runs_started_.load(); }
    std::uint64_t taps_seen() const { return taps_seen_.load(); }
    std::uint64_t suppressed_releases() const { return suppressed_releases_.load(); }
    // Deliveries into a field running now.
    std::uint64_t deliveries_in_progress() const { return deliveries_in_progress_.load(); }
    // Whether a read of a field runs now: the daemon may be pressing keys
    // in the field (a keyboard read), which are no gesture of the user's.
    bool field_read_running() const { return field_reads_running_.load() > 0; }

    // A session slot of this program's registry (none while a session runs).
    std::optional<SessionSlot> acquire(std::uint32_t pid = 0) { return registry_->acquire(pid); }
    // A slot for a session `trigger` starts outside the press path (the
    // edit pad, dictation); with none free, the tutorial hears the rewrite
    // is busy, as it does for a refused press.
    std::optional<SessionSlot> acquire_for(const std::string& trigger, std::uint32_t pid = 0);
    bool cancel_by_pid(std::int32_t pid) { return registry_->cancel_by_pid(pid); }
    // One session run to its end on the calling thread (the trigger's
    // thread body); the error the press session reports.
    // With an edit instruction the field's text is rewritten as it asks;
    // with dictated input the field is first proven to be the one the
    // dictation was meant for.
    std::optional<SessionError> run_session(const std::string& trigger, SessionSlot slot,
                                            std::optional<EditRequest> edit = std::nullopt,
                                            std::optional<DictatedInput> dictated = std::nullopt);

private:
    std::atomic<int> field_reads_running_{0};
    // A read of the field, counted while it runs.
    client::ClientResult<client::InlineRead> counted_read(bool local, bool cached);
    void report_busy(const std::string& trigger);
    struct Session;
    std::optional<SessionError> run(Session& s);
    std::optional<SessionError> read_target(Session& s);
    std::optional<SessionError> choose_target(Session& s, bool& stop);
    std::optional<SessionError> wake_and_expand_mail(Session& s);
    std::optional<SessionError> restore_dictation_target(Session& s);
    std::optional<SessionError> check_dictated_app(Session& s);
    std::optional<SessionError> check_edit_request(Session& s);
    void edit_progress(Session& s, const std::string& stage, std::optional<std::string> scope = std::nullopt);
    void start_wisp(Session& s);
    bool read_again(Session& s, const char* after, const std::function<void(client::FocusedField&)>& carry = {});
    std::optional<SessionError> call_and_deliver(Session& s);
    void press_failed(const std::string& trigger, const SessionError& e, std::uint64_t session);
    void start_record(Session& s);
    void finish_record(Session& s, const std::optional<SessionError>& error,
                       std::optional<client::InlineErrorKind> kind);
    // `session`: the rewrite the notice is about.
    void notify(const std::string& text, std::uint64_t session);
    void tutorial_cancelled(const std::string& trigger);
    std::string key_label() const;
    template <class T>
    std::optional<T> race(const std::shared_ptr<CancelState>& cancel, std::function<T()> fn);

    SessionServices s_;
    Workers& workers_;
    std::shared_ptr<SessionRegistry> registry_ = std::make_shared<SessionRegistry>();
    NoticeGate notices_;
    mutable Mutex e2e_mu_;
    std::deque<nlohmann::json> e2e_results_ GUARDED_BY(e2e_mu_);
    std::uint64_t e2e_seq_ GUARDED_BY(e2e_mu_) = 0;
    std::atomic<std::uint64_t> runs_started_{0}, taps_seen_{0}, suppressed_releases_{0}, deliveries_in_progress_{0};
    // The gestures joined by make_key_gestures (none before).
    std::atomic<KeyGestures*> gestures_{nullptr};
};

}  // namespace tarnwick::gui::inline_rewrite
