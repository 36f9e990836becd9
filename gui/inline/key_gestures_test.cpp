#include "gui/inline/key_gestures.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarnwick::gui::inline_rewrite {
namespace {

using namespace std::chrono_literals;

// What the gestures did, in order, as short words.
struct GestureRig {
    Workers workers{"gesture-test"};
    std::mutex m;
    std::vector<std::string> did, seen;
    bool onboarded = true, edit_open = false, key_down = true, voice_active = false, signed_in = true;
    std::atomic<int> prewarms{0};
    std::uint64_t next_session = 10;
    std::unique_ptr<KeyGestures> g;
    GestureRig() {
        GestureDeps d;
        d.tap_seen = [this](const std::string& t) {
            std::lock_guard l(m);
            seen.push_back(t);
        };
        d.onboarding_complete = [this] { return onboarded; };
        d.edit_open = [this] {
            std::lock_guard l(m);
            return edit_open;
        };
        d.open_edit = [this](const std::string& t) { note("open " + t); };
        d.close_edit = [this](const std::string& r) {
            note("close " + r);
            std::lock_guard l(m);
            edit_open = false;
        };
        d.edit_tap_as_enter = [this] { note("enter"); };
        d.trigger_rewrite = [this](const std::string& t, const std::shared_ptr<TapToken>& token) {
            const auto n = next_session++;
            note("rewrite " + t + " #" + std::to_string(n));
            token->attach(n);
        };
        d.plain_rewrite = [this](const std::string& t) { note("plain " + t); };
        d.supersede_session = [this](std::uint64_t n) { note("cancel #" + std::to_string(n)); };
        d.cancel_voice = [this](const std::string& r) { note("voice cancel " + r); };
        d.voice_hold = [this](bool standalone) { note(standalone ? "listen" : "listen for the pad"); };
        d.key_held = [this](ModifierKey k) {
            EXPECT_EQ(k, ModifierKey::RightShift);
            return key_down;
        };
        d.voice_or_rewrite_active = [this] { return voice_active; };
        d.voice_key_released = [this] { note("voice release"); };
        d.signed_in = [this] { return signed_in; };
        d.show_sign_in = [this] { note("sign in"); };
        d.prewarm_model = [this] { ++prewarms; };
        d.workers = &workers;
        d.reopen_delay = 1ms;
        g = std::make_unique<KeyGestures>(std::move(d));
    }
    ~GestureRig() { workers.stop_and_join(); }
    void note(const std::string& s) {
        std::lock_guard l(m);
        did.push_back(s);
    }
    std::vector<std::string> taken() {
        std::lock_guard l(m);
        return std::exchange(did, {});
    }
    bool key(TriggerOutcome::Kind kind, bool voice = false) {
        PollInputs in;
        in.voice_enabled = voice;
        return g->on_gesture(KeyEvent{ModifierKey::RightShift, TriggerOutcome{kind}, 0ns, std::nullopt}, in);
    }
};

using GKind = TriggerOutcome::Kind;
using GestureWords = std::vector<std::string>;

TEST(KeyGestures, ASecondTapWithin450MsStopsTheFirstRewriteAndOpensThePad) {
    GestureRig r;
    EXPECT_TRUE(r.key(GKind::Fired));
    EXPECT_TRUE(r.key(GKind::Fired));
    EXPECT_EQ(r.taken(), (GestureWords{"rewrite right_shift #10", "cancel #10", "open right_shift"}));
    // A third tap is a fresh one; one after the window is a rewrite again.
    r.g->handle_tap("field_quib");
    std::this_thread::sleep_for(kDoubleTapWindow + 30ms);
    r.g->handle_tap("field_quib");
    EXPECT_EQ(r.taken(), (GestureWords{"rewrite field_quib #11", "rewrite field_quib #12"}));
}

// A double tap is told by when the two taps were made, not by when a busy
// program came to handle them: taps handled together were made far apart
// or close.
TEST(KeyGestures, TapsAreTimedByWhenTheyWereMadeNotWhenTheyAreHandled) {
    const struct {
        const char* name;
        GKind second;
        std::chrono::milliseconds apart;
        GestureWords expected;
    } cases[] = {
        {"taps 270 ms apart", GKind::Fired, 270ms, {"rewrite right_shift #10", "cancel #10", "open right_shift"}},
        {"taps 460 ms apart", GKind::Fired, 460ms, {"rewrite right_shift #10", "rewrite right_shift #11"}},
        {"taps 900 ms apart", GKind::Fired, 900ms, {"rewrite right_shift #10", "rewrite right_shift #11"}},
        {"a short press 300 ms after the tap", GKind::TooShort, 300ms,
         {"rewrite right_shift #10", "cancel #10", "open right_shift"}},
        {"a short press 600 ms after the tap", GKind::TooShort, 600ms, {"rewrite right_shift #10"}},
    };
    for (const auto& c : cases) {
        GestureRig r;
        // Both were made a while ago and reach the gestures only now.
        const auto first = std::chrono::steady_clock::now() - 2s;
        PollInputs in;
        EXPECT_TRUE(r.g->on_gesture({ModifierKey::RightShift, {GKind::Fired}, 100ms, std::nullopt, first}, in));
        (void)r.g->on_gesture({ModifierKey::RightShift, {c.second}, 100ms, std::nullopt, first + c.apart}, in);
        EXPECT_EQ(r.taken(), c.expected) << c.name;
    }
}

// A tap of the key is timed by the key poll, which may be behind the
// clock (a stalled program): its window is open until the poll has handed
// on every change up to the window's end, and the poll is asked to look
// until then. A tap of the quib is handled as it comes: its window ends by
// the clock, and the poll need not look for it.
TEST(KeyGestures, AKeyTapsWindowEndsOnceTheKeyPollIsPastItNotTheClock) {
    GestureRig r;
    const auto tapped = std::chrono::steady_clock::now() - 2s;
    PollInputs in;
    EXPECT_TRUE(r.g->on_gesture({ModifierKey::RightShift, {GKind::Fired}, 100ms, std::nullopt, tapped}, in));
    EXPECT_TRUE(r.g->second_tap_possible(10)) << "the clock is past the window, the poll is not";
    EXPECT_FALSE(r.g->second_tap_possible(11)) << "no tap started session 11";
    EXPECT_EQ(r.g->keys_handled_through(tapped + 200ms), tapped + kDoubleTapWindow);
    EXPECT_TRUE(r.g->second_tap_possible(10));
    EXPECT_EQ(r.g->keys_handled_through(tapped + kDoubleTapWindow), std::nullopt);
    EXPECT_FALSE(r.g->second_tap_possible(10));

    r.g->handle_tap("field_quib");
    EXPECT_TRUE(r.g->second_tap_possible(11));
    EXPECT_EQ(r.g->keys_handled_through(std::chrono::steady_clock::now()), std::nullopt);
    std::this_thread::sleep_for(kDoubleTapWindow + 30ms);
    EXPECT_FALSE(r.g->second_tap_possible(11));
    EXPECT_EQ(r.taken(), (GestureWords{"rewrite right_shift #10", "rewrite field_quib #11"}));
}

// Every tap is seen before it acts, whatever it then does: the test
// harness's taps ("e2e") are taps like the key's, so two of them in a row
// open the pad and one while the pad is open is its Enter.
TEST(KeyGestures, EveryTapIsSeenFirstAndTheHarnesssTapsAreTapsOfTheKey) {
    GestureRig r;
    r.g->handle_tap("e2e");
    r.g->handle_tap("e2e");
    EXPECT_EQ(r.taken(), (GestureWords{"rewrite e2e #10", "cancel #10", "open e2e"}));
    r.edit_open = true;
    r.g->handle_tap("e2e");
    r.key(GKind::Fired);
    EXPECT_EQ(r.taken(), (GestureWords{"enter", "enter"}));
    r.edit_open = false;
    r.onboarded = false;
    r.g->handle_tap("field_quib");
    EXPECT_EQ(r.taken(), GestureWords{"plain field_quib"});
    r.key(GKind::TooShort);  // no tap: not seen
    std::lock_guard l(r.m);
    EXPECT_EQ(r.seen, (GestureWords{"e2e", "e2e", "e2e", "right_shift", "field_quib"}));
}

TEST(KeyGestures, AShortSecondPressIsRescuedAsADoubleTap) {
    GestureRig r;
    EXPECT_FALSE(r.key(GKind::TooShort));  // no tap before it: a release that started nothing
    r.key(GKind::Fired);
    EXPECT_TRUE(r.key(GKind::TooShort));
    EXPECT_EQ(r.taken(), (GestureWords{"rewrite right_shift #10", "cancel #10", "open right_shift"}));
    EXPECT_FALSE(r.key(GKind::TooShort));  // the tap is used up
    EXPECT_FALSE(r.key(GKind::Chord));
}

TEST(KeyGestures, WithThePadOpenATapIsItsEnterAndAHoldOpensItAgain) {
    GestureRig r;
    r.edit_open = true;
    r.key(GKind::Fired);
    EXPECT_EQ(r.taken(), GestureWords{"enter"});
    r.key(GKind::Held);
    for (int i = 0; i < 500 && r.workers.running() > 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(r.taken(), (GestureWords{"close hold_reopen", "open right_shift"}));
    // Another key after the hold fired: the gesture is cancelled.
    r.edit_open = true;
    r.key(GKind::HeldChordCancel);
    EXPECT_EQ(r.taken(), (GestureWords{"voice cancel tarnwick_hold_chord", "close hold_chord"}));
}

// With dictation on, a hold listens for a spoken instruction (for the pad
// when it is open); its release ends the recording; a hold let go before it
// was handled does nothing.
TEST(KeyGestures, WithDictationOnAHoldListensForASpokenInstruction) {
    GestureRig r;
    r.key(GKind::Fired);
    EXPECT_TRUE(r.key(GKind::Held, true));
    EXPECT_EQ(r.taken(), (GestureWords{"rewrite right_shift #10", "cancel #10", "listen"}));
    EXPECT_TRUE(r.key(GKind::HeldEnd, true));
    EXPECT_TRUE(r.taken().empty());  // nothing records: nothing to end
    r.voice_active = true;
    r.key(GKind::HeldEnd, true);
    EXPECT_EQ(r.taken(), GestureWords{"voice release"});
    r.edit_open = true;
    r.key(GKind::Held, true);
    EXPECT_EQ(r.taken(), GestureWords{"listen for the pad"});
    r.key_down = false;
    r.key(GKind::Held, true);
    EXPECT_TRUE(r.taken().empty());
    // Before onboarding, or with dictation off, a hold is the pad's.
    r.key_down = true;
    r.edit_open = false;
    r.key(GKind::Held, false);
    EXPECT_EQ(r.taken(), GestureWords{"open right_shift"});
    r.onboarded = false;
    r.key(GKind::Held, true);
    EXPECT_TRUE(r.taken().empty());
}

TEST(KeyGestures, AHoldRightAfterATapSupersedesItsRewrite) {
    GestureRig r;
    r.key(GKind::Fired);
    r.g->handle_hold("field_quib");
    EXPECT_EQ(r.taken(), (GestureWords{"rewrite right_shift #10", "cancel #10", "open field_quib"}));
    r.g->handle_hold("field_quib");
    EXPECT_EQ(r.taken(), GestureWords{"open field_quib"});
}

TEST(KeyGestures, BeforeOnboardingATapIsAPlainRewriteAndAHoldDoesNothing) {
    GestureRig r;
    r.onboarded = false;
    r.key(GKind::Fired);
    r.key(GKind::Fired);
    r.key(GKind::Held);
    EXPECT_FALSE(r.key(GKind::TooShort));
    EXPECT_EQ(r.taken(), (GestureWords{"plain right_shift", "plain right_shift"}));
    // The quib's own start is used, with no token.
    bool started = false, had_token = true;
    r.g->handle_tap("field_quib", [&](const std::shared_ptr<TapToken>& t) {
        started = true;
        had_token = t != nullptr;
    });
    EXPECT_TRUE(started);
    EXPECT_FALSE(had_token);
}

// Signed out after onboarding, the double tap, the rescued short press, the
// hold and the voice hold show the way to sign in instead of the pad; the
// model is warmed only for a pad that opens.
TEST(KeyGestures, SignedOutAfterOnboardingTheKeyLeadsToSignInNotThePad) {
    GestureRig r;
    r.signed_in = false;
    r.key(GKind::Fired);
    r.key(GKind::Fired);
    r.key(GKind::Fired);
    EXPECT_TRUE(r.key(GKind::TooShort));
    r.key(GKind::Held);
    r.key(GKind::Held, true);
    EXPECT_EQ(r.taken(), (GestureWords{"rewrite right_shift #10", "cancel #10", "sign in", "rewrite right_shift #11",
                                       "cancel #11", "sign in", "sign in", "sign in"}));
    EXPECT_EQ(r.prewarms.load(), 0);
    r.signed_in = true;
    r.key(GKind::Held);
    EXPECT_EQ(r.taken(), GestureWords{"open right_shift"});
    EXPECT_EQ(r.prewarms.load(), 1);
    // Before onboarding the sign-in gate does not apply: taps are rewrites.
    r.signed_in = false;
    r.onboarded = false;
    r.key(GKind::Fired);
    r.key(GKind::Fired);
    EXPECT_EQ(r.taken(), (GestureWords{"plain right_shift", "plain right_shift"}));
}

TEST(TapToken, ASessionAttachedAfterTheSupersedeIsCancelledAtOnce) {
    std::vector<std::uint64_t> cancelled;
    TapToken early([&](std::uint64_t n) { cancelled.push_back(n); });
    EXPECT_TRUE(early.attach(3));
    early.supersede();
    TapToken late([&](std::uint64_t n) { cancelled.push_back(n); });
    late.supersede();
    EXPECT_TRUE(late.superseded());
    EXPECT_FALSE(late.attach(4));
    EXPECT_EQ(cancelled, (std::vector<std::uint64_t>{3, 4}));
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite
