#include "gui/inline/key_gestures.h"

#include "base/log.h"
#include "gui/inline/rewrite_session.h"

namespace tarnwick::gui::inline_rewrite {

namespace {

using Clock = std::chrono::steady_clock;
using GestureKind = TriggerOutcome::Kind;

auto gesture_log() { return log::get("tarnwick_lib::inline"); }

// Opens the pad for a double tap or a hold, unless it is open already or a
// signed-out user (after onboarding) must sign in first.
void open_edit_for_key(const GestureDeps& d, const std::string& trigger) {
    if (d.edit_open && d.edit_open()) return;
    const bool onboarded = !d.onboarding_complete || d.onboarding_complete();
    if (onboarded && d.signed_in && !d.signed_in()) {
        if (d.show_sign_in) d.show_sign_in();
        return;
    }
    if (d.prewarm_model) d.prewarm_model();
    if (d.open_edit) d.open_edit(trigger);
}

}  // namespace

bool TapToken::attach(std::uint64_t session) {
    {
        MutexLock l(mu_);
        session_ = session;
        if (!superseded_) return true;
    }
    if (cancel_) cancel_(session);
    return false;
}

void TapToken::supersede() {
    std::optional<std::uint64_t> session;
    {
        MutexLock l(mu_);
        superseded_ = true;
        session = session_;
    }
    if (session && cancel_) cancel_(*session);
}

std::optional<std::uint64_t> TapToken::session() const {
    MutexLock l(mu_);
    return session_;
}

std::optional<Clock::time_point> KeyGestures::tap_instant(std::uint64_t session) {
    MutexLock l(mu_);
    if (!last_tap_ || last_tap_->token->session() != session) return std::nullopt;
    return last_tap_->token->at();
}

bool KeyGestures::second_tap_possible(std::uint64_t session) {
    MutexLock l(mu_);
    if (!last_tap_ || last_tap_->token->session() != session) return false;
    const auto end = last_tap_->at + kDoubleTapWindow;
    return last_tap_->by_key_poll ? keys_handled_ < end : Clock::now() < end;
}

std::optional<Clock::time_point> KeyGestures::keys_handled_through(Clock::time_point t) {
    MutexLock l(mu_);
    keys_handled_ = std::max(keys_handled_, t);
    if (!last_tap_ || !last_tap_->by_key_poll) return std::nullopt;
    const auto end = last_tap_->at + kDoubleTapWindow;
    if (keys_handled_ >= end) return std::nullopt;
    return end;
}

bool TapToken::superseded() const {
    MutexLock l(mu_);
    return superseded_;
}

std::shared_ptr<TapToken> KeyGestures::take_recent_tap(Clock::time_point now, Clock::duration* age_out) {
    std::optional<LastTap> taken;
    {
        MutexLock l(mu_);
        taken = std::exchange(last_tap_, std::nullopt);
    }
    if (!taken) return nullptr;
    // A tap that reads as later than now (a clock step) counts as 0 ms old.
    const auto age = now - taken->at;
    if (age_out) *age_out = age;
    if (age <= kDoubleTapWindow) return taken->token;
    return nullptr;
}

bool KeyGestures::on_gesture(const KeyEvent& e, const PollInputs& in) {
    const std::string name(modifier_json_name(e.key));
    switch (e.outcome.kind) {
        case GestureKind::Fired: handle_tap(name, {}, e.at); return true;
        case GestureKind::TooShort: {
            // A second press too short for a tap, right after a tap, is the
            // double tap the user meant.
            if (!onboarded()) return false;
            if (d_.edit_open && d_.edit_open()) return false;
            std::shared_ptr<TapToken> tap;
            {
                MutexLock l(mu_);
                if (last_tap_ && e.at.value_or(Clock::now()) - last_tap_->at <= kDoubleTapWindow)
                    tap = std::exchange(last_tap_, std::nullopt)->token;
            }
            if (!tap) return false;
            gesture_log().info("inline tap: short second tap rescued as double tap — opening edit mode");
            tap->supersede();
            open_edit_for_key(d_, name);
            return true;
        }
        case GestureKind::Held:
            if (d_.voice_hold && in.voice_enabled && !in.tutorial_active) handle_voice_hold(e.key, e.at);
            else handle_hold(name, e.at);
            return true;
        case GestureKind::HeldEnd:
            if (d_.voice_key_released && d_.voice_or_rewrite_active && d_.voice_or_rewrite_active())
                d_.voice_key_released();
            return true;
        case GestureKind::HeldChordCancel:
            gesture_log().info("inline hold (tarnwick key): chord after the edit-hold fired — cancelling the gesture");
            if (d_.cancel_voice) d_.cancel_voice("tarnwick_hold_chord");
            if (d_.edit_open && d_.edit_open() && d_.close_edit) d_.close_edit("hold_chord");
            return true;
        case GestureKind::Chord:
        case GestureKind::Recorder: return false;
    }
    return false;
}

void KeyGestures::handle_tap(const std::string& trigger, const Start& start, Instant at) {
    const auto now = at.value_or(Clock::now());
    if (d_.tap_seen) d_.tap_seen(trigger);
    // Before onboarding there are no double taps and no pad from the key.
    if (!onboarded()) {
        if (start) start(nullptr);
        else if (d_.plain_rewrite) d_.plain_rewrite(trigger);
        return;
    }
    if (d_.edit_open && d_.edit_open()) {
        gesture_log().info("inline tap: edit mode open — tap acts as Enter (send or close)");
        if (d_.edit_tap_as_enter) d_.edit_tap_as_enter();
        return;
    }
    Clock::duration since_last = Clock::duration::max();
    if (auto first = take_recent_tap(now, &since_last)) {
        gesture_log().info("inline tap: double tap — superseding the tap's rewrite, opening edit mode");
        first->supersede();
        open_edit_for_key(d_, trigger);
        return;  // the slot stays empty: a third tap is a fresh one
    }
    // A tap that just missed the double tap says by how much: the times are
    // the taps' own (the desktop's stamps), so a log of taps meant as a
    // double tap shows whether they were made apart or handled apart.
    if (since_last > kDoubleTapWindow && since_last <= 4 * kDoubleTapWindow)
        gesture_log().info("inline tap: {} ms after the last tap, past the {} ms of a double tap — a tap of its own",
                           std::chrono::duration_cast<std::chrono::milliseconds>(since_last).count(),
                           kDoubleTapWindow.count());
    auto token = std::make_shared<TapToken>(d_.supersede_session, now);
    {
        MutexLock l(mu_);
        last_tap_ = LastTap{now, token, at.has_value()};
    }
    if (start) start(token);
    else if (d_.trigger_rewrite) d_.trigger_rewrite(trigger, token);
}

void KeyGestures::handle_hold(const std::string& trigger, Instant at) {
    if (!onboarded()) return;
    if (d_.edit_open && d_.edit_open()) {
        gesture_log().info("inline hold: edit mode already open — closing and reopening");
        if (d_.close_edit) d_.close_edit("hold_reopen");
        auto reopen = [d = d_, trigger](std::stop_token stop) {
            if (sleep_unless_stopped(stop, d.reopen_delay)) open_edit_for_key(d, trigger);
        };
        if (d_.workers) d_.workers->spawn("edit mode reopen", std::move(reopen));
        return;
    }
    // A tap just before the hold has its rewrite superseded.
    if (auto tap = take_recent_tap(at.value_or(Clock::now()))) tap->supersede();
    gesture_log().info("inline hold: Tarnwick key held — opening edit mode");
    open_edit_for_key(d_, trigger);
}

void KeyGestures::open_edit(const std::string& trigger) {
    if (!onboarded()) return;
    if (auto tap = take_recent_tap(Clock::now())) tap->supersede();
    gesture_log().info("inline edit: asked by {} — opening edit mode", trigger);
    open_edit_for_key(d_, trigger);
}

void KeyGestures::handle_voice_hold(ModifierKey key, Instant at) {
    if (!onboarded()) return;
    if (d_.signed_in && !d_.signed_in()) {
        if (d_.show_sign_in) d_.show_sign_in();
        return;
    }
    // A hold whose key is up again by now was let go before it could listen.
    if (key == ModifierKey::Fn || (d_.key_held && !d_.key_held(key))) return;
    if (auto tap = take_recent_tap(at.value_or(Clock::now()))) tap->supersede();
    if (d_.edit_open && d_.edit_open()) {
        gesture_log().info("inline hold (voice): edit mode open — the spoken instruction goes to the bar");
        if (d_.voice_hold) d_.voice_hold(false);
        return;
    }
    gesture_log().info("inline hold (voice): Tarnwick key held — listening for a spoken instruction");
    if (d_.voice_hold) d_.voice_hold(true);
}

std::unique_ptr<KeyGestures> make_key_gestures(RewriteSessions& sessions, GestureDeps outside) {
    outside.tap_seen = [&sessions](const std::string& trigger) { sessions.tap_seen(trigger); };
    outside.trigger_rewrite = [&sessions](const std::string& trigger, const std::shared_ptr<TapToken>& token) {
        if (auto n = sessions.handle_tap(trigger)) (void)token->attach(*n);
    };
    outside.plain_rewrite = [&sessions](const std::string& trigger) { (void)sessions.handle_tap(trigger); };
    outside.supersede_session = [&sessions](std::uint64_t n) { (void)sessions.supersede(n); };
    auto gestures = std::make_unique<KeyGestures>(std::move(outside));
    sessions.join_gestures(*gestures);
    return gestures;
}

}  // namespace tarnwick::gui::inline_rewrite
