#include "gui/transcription/dictation.h"

#include "gui/transcription/dictation_state.h"

namespace tarnwick::gui::transcription {

using namespace dictation_parts;

std::uint64_t completion_timeout_ms(std::uint64_t recording_ms, std::uint64_t floor_ms) {
    return std::min<std::uint64_t>(recording_ms / 4 + floor_ms, 45000);
}

bool implausible_length(std::uint64_t text_chars, std::uint64_t recording_ms) {
    return recording_ms != 0 && text_chars > 60 + recording_ms * 30 / 1000;
}

std::string salvage_text(const std::string& reason, const std::string& app, const std::string& transcript) {
    const std::string suffix = app.empty() ? "" : " into " + app;
    std::string intro;
    if (reason == "queued")
        intro = "Back online — here is the dictation that was saved while the connection was down:";
    else if (reason == "rewrite_failed")
        intro = "The rewrite did not go through. Here is what you said so you can copy it:";
    else if (reason == "late_completion")
        intro = "Your dictation took too long to come back, so it was not pasted" + suffix + ". Here it is so you can copy it:";
    else if (reason == "recording_limit")
        intro = "The recording limit was reached. Your dictation is saved for review:";
    else if (reason == "capture_degraded")
        intro = "Some audio was lost. Review this partial dictation before using it:";
    else if (reason == "implausible_length")
        intro = "This transcript came back longer than what you said, so it was not pasted" + suffix +
                ". Check it before you use it:";
    else if (reason == "destination_changed" || reason == "destination_uncertain")
        intro = "Your dictation is saved. The destination could not be confirmed, so copy it where it belongs:";
    else
        intro = "I could not paste your dictation" + suffix + ". Here it is so you can copy it:";
    return intro + "|||" + std::string(text::trim_ws(transcript));
}

std::string delivery_outcome(const std::string& status, bool edit, bool chat, bool instruction, bool chained) {
    if (status == "empty") return "empty";
    if (status == "error") return "recovered";
    if (status == "cancelled") return "cancelled";
    if (edit) return "edit_submitted";
    if (chat) return "chat_submitted";
    if (instruction) return "instruction_applied";
    if (chained) return "rewrite_completed";
    return "paste_posted";
}

// ---------------------------------------------------------------------------
// The ring of ended sessions.

RecentSessions::Entry* RecentSessions::find(const std::string& id) {
    for (auto& e : entries_)
        if (e.id == id) return &e;
    return nullptr;
}

void RecentSessions::add(Entry e) {
    if (entries_.size() >= kCapacity) entries_.pop_front();
    entries_.push_back(std::move(e));
}

void RecentSessions::note(const std::string& id, bool watchdog) {
    if (!find(id)) add({id, watchdog, false});
}

bool RecentSessions::claim(const std::string& id) {
    if (auto* e = find(id)) return !std::exchange(e->claimed, true);
    add({id, false, true});
    return true;
}

bool RecentSessions::claim_watchdog(const std::string& id) {
    auto* e = find(id);
    if (!e || !e->watchdog) return false;
    return !std::exchange(e->claimed, true);
}

bool RecentSessions::was_claimed(const std::string& id) const {
    for (const auto& e : entries_)
        if (e.id == id) return e.claimed;
    return false;
}

// ---------------------------------------------------------------------------
// The state's small helpers.

void Dictation::State::emit(const std::string& event, const nlohmann::json& payload) {
    if (deps.emit) deps.emit(event, payload);
}

void Dictation::State::notice(const std::string& text) {
    if (deps.notice) deps.notice(text);
}

void Dictation::State::analytics(const std::string& name, const nlohmann::json& props) {
    if (deps.analytics) deps.analytics(name, props);
}

void Dictation::State::cue(const std::string& name) {
    if (deps.play_cue) deps.play_cue(name);
}

bool Dictation::State::spawn(std::string name, std::function<void(std::stop_token)> job) {
    if (stopping) return false;
    return workers.spawn(std::move(name), std::move(job));
}

std::shared_ptr<Pipeline> Dictation::State::current_pipeline() const {
    MutexLock lock(pipeline_mu);
    return pipeline;
}

std::optional<ActiveSession> Dictation::State::active_copy() const {
    MutexLock lock(active_mu);
    return active;
}

bool Dictation::State::still_held() const {
    return press_in_progress || chord_latch || double_tap || latch_stamp != 0;
}

std::optional<std::uint8_t> Dictation::State::rewrite_key() const {
    return deps.rewrite_key ? deps.rewrite_key() : std::nullopt;
}

std::optional<std::filesystem::path> Dictation::State::queue_dir() const {
    return deps.queue_dir ? deps.queue_dir() : std::nullopt;
}

ws::LinkDeps Dictation::State::link_deps() {
    ws::LinkDeps d = deps.link_deps ? deps.link_deps() : ws::LinkDeps{};
    d.run = link_run;
    auto emit_to_pages = d.emit;
    d.emit = [this, emit_to_pages](const std::string& name, const nlohmann::json& payload) {
        if (emit_to_pages) emit_to_pages(name, payload);
        if (name == "tarnwick:transcription-completed")
            spawn("dictation completion", [this, payload](std::stop_token) { on_completion(payload); });
    };
    return d;
}

// ---------------------------------------------------------------------------

Dictation::Dictation(DictationDeps deps, std::shared_ptr<DictationSwitch> sw) : s_(std::make_shared<State>()) {
    s_->deps = std::move(deps);
    s_->sw = std::move(sw);
}

Dictation::~Dictation() { stop(); }

void Dictation::start() {
    auto* s = s_.get();
    s->sw->set_listener([s](bool) { s->reconcile(); });
    s->start_poll();
    txn_log().info("registered transcription shortcut: configurable modifier hold-to-talk + Tarnwick modifier chord + "
                   "LeftControl latch chord");
    s->reconcile();
}

void Dictation::stop() {
    if (s_->stopping.exchange(true)) return;
    s_->sw->set_listener(nullptr);
    std::shared_ptr<Pipeline> p;
    {
        MutexLock lock(s_->pipeline_mu);
        p = std::move(s_->pipeline);
    }
    if (p) p->teardown();
    s_->workers.stop_and_join();
}

void Dictation::stop_command(const std::string& session_id) {
    auto s = s_->active_copy();
    if (!s || s->session_id != session_id) return;
    s_->emit("tarnwick:transcription-stop", {{"session_id", session_id}});
    s_->stop_press(*s);
}

void Dictation::cancel_command(const std::string& session_id, const std::optional<std::string>& reason) {
    s_->cancel_command(session_id, reason);
}

void Dictation::on_completion(const nlohmann::json& payload) { s_->on_completion(payload); }

void Dictation::press_key() {
    s_->spawn("dictation key press", [s = s_.get()](std::stop_token) { s->press_begin(); });
}

void Dictation::release_key() {
    s_->spawn("dictation key release", [s = s_.get()](std::stop_token) { s->release_press(false); });
}

void Dictation::begin_voice_hold(bool standalone) {
    auto* s = s_.get();
    if (!s->sw->enabled() || s->press_in_progress || s->start_state != State::kStartIdle || s->active_copy()) return;
    PressIntent intent{true, std::nullopt};
    if (!standalone) {
        // The words are for the pad the hold saw open: that pad, and no
        // other one opened after it.
        intent.pad = s->deps.edit_panel_generation ? s->deps.edit_panel_generation() : std::nullopt;
        if (!intent.pad) {
            txn_log().info("transcription voice hold: the edit pad closed before the hold could listen — not starting");
            return;
        }
    }
    s->voice_hold = true;
    s->spawn("dictation voice hold", [s, intent](std::stop_token) { s->press_begin(intent); });
}

void Dictation::end_voice_hold() { release_key(); }

void Dictation::command_press() { s_->on_key_press(s_->now()); }

void Dictation::command_release() { s_->release_press(false, s_->now()); }

void Dictation::cancel_hold(const std::string& reason) { s_->cancel_hold(reason); }

bool Dictation::recording() const {
    auto s = s_->active_copy();
    return s && !s->cells->released;
}

bool Dictation::session_active() const { return s_->active_copy().has_value(); }

bool Dictation::pipeline_running() const { return s_->current_pipeline() != nullptr; }

nlohmann::json Dictation::status() const {
    auto p = s_->current_pipeline();
    auto s = s_->active_copy();
    nlohmann::json queued = nlohmann::json::array();
    if (auto dir = s_->queue_dir())
        for (const auto& m : queue::list(*dir).items) queued.push_back(m.session_id);
    return {{"enabled", s_->sw->enabled()},
            {"pipeline", p != nullptr},
            {"connected", p ? p->handle.status().connected : false},
            {"active_session", s ? nlohmann::json(s->session_id) : nlohmann::json(nullptr)},
            {"hands_free", s_->latch_stamp != 0},
            {"queue", std::move(queued)}};
}

nlohmann::json Dictation::control_state() const {
    nlohmann::json ws = nullptr, active = nullptr;
    if (auto p = s_->current_pipeline()) {
        const auto st = p->handle.status();
        ws = {{"ready", st.connected}, {"generation", st.attempt}};
    }
    if (auto s = s_->active_copy()) active = {{"id", s->session_id}, {"offline", s->offline_at_start}};
    return {{"ws", std::move(ws)}, {"active", std::move(active)}, {"key_poll", s_->poll_running.load()}};
}

}  // namespace tarnwick::gui::transcription
