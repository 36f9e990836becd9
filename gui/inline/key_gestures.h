// What the gestures of the rewrite key do beyond a single tap: a second tap
// within 450 ms (or a second press too short to count as a tap) stops the
// first tap's rewrite and opens the edit pad, a tap while the pad is open is
// its Enter, a hold opens the pad (or closes and opens it again), and another
// key pressed after a hold fired cancels the gesture. The field quib's
// presses come here too, under the trigger "field_quib".
//
// Everything outside (the rewrite, the pad, dictation) is handed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/workers.h"
#include "gui/inline/modifier_poll.h"

namespace tarnwick::gui::inline_rewrite {

inline constexpr std::chrono::milliseconds kDoubleTapWindow{450};

// One tap's rewrite, which a second tap or a hold may supersede. The
// session started for the tap attaches its number; superseding cancels it,
// and a session that attaches after the supersede is cancelled at once.
class TapToken {
public:
    using Cancel = std::function<void(std::uint64_t session)>;
    explicit TapToken(Cancel cancel, std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now())
        : cancel_(std::move(cancel)), at_(at) {}

    // False when the tap was superseded already (the session was cancelled).
    bool attach(std::uint64_t session);
    void supersede();
    bool superseded() const;
    // When the tap was made, and the session it started.
    std::chrono::steady_clock::time_point at() const { return at_; }
    std::optional<std::uint64_t> session() const;

private:
    Cancel cancel_;
    std::chrono::steady_clock::time_point at_;
    mutable Mutex mu_;
    std::optional<std::uint64_t> session_ GUARDED_BY(mu_);
    bool superseded_ GUARDED_BY(mu_) = false;
};

class RewriteSessions;

struct GestureDeps {
    // The rewrite's side (tap_seen, trigger_rewrite, plain_rewrite,
    // supersede_session) is the sessions' own in the program:
    // make_key_gestures fills it. The rest lies outside the feature.
    // Every tap, before it does anything (the test harness counts them).
    std::function<void(const std::string& trigger)> tap_seen;
    std::function<bool()> onboarding_complete;
    std::function<bool()> edit_open;
    // Opens the pad for the trigger; closes it with a reason.
    std::function<void(const std::string& trigger)> open_edit;
    std::function<void(const std::string& reason)> close_edit;
    // The pad's Enter: sends what the user typed, or closes a pad whose
    // page is not ready yet.
    std::function<void()> edit_tap_as_enter;
    // Starts the rewrite of a tap; the session attaches itself to the token.
    std::function<void(const std::string& trigger, const std::shared_ptr<TapToken>& token)> trigger_rewrite;
    // Before onboarding: a rewrite without double taps or the pad.
    std::function<void(const std::string& trigger)> plain_rewrite;
    // A tap's rewrite that a second tap or a hold takes over.
    std::function<void(std::uint64_t session)> supersede_session;
    // After onboarding a signed-out user gets no pad and no spoken
    // instruction from the key: the way to sign in is shown instead. The
    // model's connection is warmed as the pad opens.
    std::function<bool()> signed_in;
    std::function<void()> show_sign_in;
    std::function<void()> prewarm_model;
    // Dictation: a hold that listens for a spoken instruction (`standalone`
    // false while the pad is open: the words go to the pad), the release
    // after it, and the cancel of a hold that became a chord. Each may be
    // left empty (a hold then opens the pad).
    std::function<void(bool standalone)> voice_hold;
    // Whether the key is still down now (a hold seen late ends here).
    std::function<bool(ModifierKey key)> key_held;
    std::function<bool()> voice_or_rewrite_active;
    std::function<void()> voice_key_released;
    std::function<void(const std::string& reason)> cancel_voice;
    Workers* workers = nullptr;
    // How long a closed pad waits before it opens again (shorter in tests).
    std::chrono::milliseconds reopen_delay{300};
};

class KeyGestures {
public:
    explicit KeyGestures(GestureDeps deps) : d_(std::move(deps)) {}

    // A gesture of the rewrite key that passed the key gate; false when it
    // is not one of these (the caller records it as a release that started
    // nothing).
    bool on_gesture(const KeyEvent& e, const PollInputs& in);
    // A tap and a hold, of the key or of the field quib. A tap that starts
    // a rewrite starts it with `start` when given (the quib's own start,
    // which first waits for the field's focus), else with the rewrite of
    // the deps; before onboarding `start` is given no token.
    // `at` is when the tap or hold was made (now when not given): a second
    // tap is a double tap by the time between the two, however late either
    // is handled. A tap given its instant comes from the key poll, whose
    // handled time ends its window (keys_handled_through).
    using Start = std::function<void(const std::shared_ptr<TapToken>& token)>;
    using Instant = std::optional<std::chrono::steady_clock::time_point>;
    void handle_tap(const std::string& trigger, const Start& start = {}, Instant at = std::nullopt);
    void handle_hold(const std::string& trigger, Instant at = std::nullopt);
    // A hold of the key with dictation on: it listens for a spoken instruction.
    void handle_voice_hold(ModifierKey key, Instant at = std::nullopt);
    // The edit pad asked for by name (the program's --edit command): what a
    // double tap does, without a first tap's rewrite to supersede.
    void open_edit(const std::string& trigger);
    // The instant of the tap that started `session` while a second tap may
    // still take it over; none for a session no recent tap started.
    std::optional<std::chrono::steady_clock::time_point> tap_instant(std::uint64_t session);
    // Whether a second tap may still take over the tap that started
    // `session`. A tap of the key is timed by the key poll, which may be
    // behind (a stalled program, a busy poll thread): its window is over
    // once the poll has handled every change up to the window's end, not
    // once the clock has passed it. Other taps (the quib's, the harness's)
    // are handled as they come: theirs is over by the clock.
    bool second_tap_possible(std::uint64_t session);
    // The key poll: every change up to `t` has been handed to on_gesture.
    // Answers until when the poll must go on looking with no key down (the
    // end of a key tap's window; none when no window is open).
    std::optional<std::chrono::steady_clock::time_point> keys_handled_through(std::chrono::steady_clock::time_point t);

private:
    // The last tap when it was made at most 450 ms before `now` (taken out
    // of its slot); `age_out`, when given, hears how long before `now` the
    // last tap was made, whatever it was.
    std::shared_ptr<TapToken> take_recent_tap(std::chrono::steady_clock::time_point now,
                                              std::chrono::steady_clock::duration* age_out = nullptr);
    bool onboarded() const { return !d_.onboarding_complete || d_.onboarding_complete(); }

    GestureDeps d_;
    Mutex mu_;
    struct LastTap {
        std::chrono::steady_clock::time_point at;
        std::shared_ptr<TapToken> token;
        bool by_key_poll = false;  // timed by the key poll (given its instant)
    };
    std::optional<LastTap> last_tap_ GUARDED_BY(mu_);
    std::chrono::steady_clock::time_point keys_handled_ GUARDED_BY(mu_){};
};

// The rewrite key's gestures over `sessions`, joined both ways inside the
// feature: a key event beyond a plain tap and a tap's double-tap window go
// from the sessions to the gestures, and the gestures' taps start, take over
// and count the sessions' rewrites. `outside` gives the edit pad, dictation
// and sign-in; its rewrite side is filled here. Made once, before the key's
// first event; the gestures must outlive the sessions' use.
std::unique_ptr<KeyGestures> make_key_gestures(RewriteSessions& sessions, GestureDeps outside);

}  // namespace tarnwick::gui::inline_rewrite
