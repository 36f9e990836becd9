// The modifier-key poller: the bare rewrite key is a modifier (right Shift by
// default) whose tap alone starts a rewrite. No event exists for a modifier
// tapped alone, so the eight left and right modifiers are followed: by
// every press and release the desktop reports, with the time it stamped
// them, where it can (a program short of CPU then still times a tap
// rightly, and sees one shorter than its stall), else by sampling the key
// state every 16 ms. Each press is followed and, at its release (or while a
// hold is announced), classified as one outcome. The poller consumes no
// key: the program under the pointer sees every key as usual.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/fed_keys.h"
#include "platform/input.h"

namespace tarnwick::gui::inline_rewrite {

// The nine keys by code: fn, left/right Alt, left/right Super, left/right
// Shift, left/right Control. `fn` is never sampled.
enum class ModifierKey : std::uint8_t {
    Fn, LeftAlt, RightAlt, LeftSuper, RightSuper, LeftShift, RightShift, LeftControl, RightControl
};
inline constexpr std::size_t kModifierCount = 9;
// "fn", "left_option", ... (the settings' and the triggers' names).
std::string_view modifier_json_name(ModifierKey k);
// The key sampled for each (none for fn).
platform::Key modifier_platform_key(ModifierKey k);

struct TriggerOutcome {
    enum class Kind { Fired, Chord, TooShort, Recorder, Held, HeldEnd, HeldChordCancel } kind = Kind::Fired;
    bool via_keydown = false, via_sample = false, via_other_input = false;  // Chord only
    bool operator==(const TriggerOutcome&) const = default;
};
std::string outcome_name(const TriggerOutcome& o);

// The keyboard and pointer right after one change, and when it was made.
struct KeySample {
    std::array<bool, kModifierCount> mods{};
    std::bitset<platform::kKeyCount> typing;
    bool pointer = false;
    std::chrono::steady_clock::time_point at;
};

// What one poll sees of the keyboard and pointer.
class KeySource {
public:
    virtual ~KeySource() = default;
    // Down state of the nine keys in code order (fn always up).
    virtual std::array<bool, kModifierCount> modifiers() = 0;
    // The typing keys down now, by their platform key.
    virtual std::bitset<platform::kKeyCount> typing_keys() = 0;
    virtual bool pointer_down() = 0;
    // Each change since the last call, oldest first, as the whole state
    // right after it; none when the source cannot tell changes (the poll
    // then looks at the state now).
    virtual std::optional<std::vector<KeySample>> changes() { return std::nullopt; }
    // Whether `changes` answers, and a change ends `wait_for_activity`.
    virtual bool hears_changes() { return false; }
    // Sleeps until a key or button changes, `timeout` passes (none: no
    // time-out) or `stop` is asked: true on such input, or at once when the
    // source cannot wait for it.
    virtual bool wait_for_activity(std::optional<std::chrono::milliseconds> timeout, std::stop_token stop) {
        (void)timeout;
        (void)stop;
        return true;
    }
};

// The keys of the desktop session: followed through the desktop's feed of
// presses and releases where it has one (opened here, on the thread that
// polls), else one look at the key state per question.
class InputKeySource : public KeySource {
public:
    // `on_activity`, when given, hears each key or button that ended a wait
    // (others who rest while the user is away wake on it).
    explicit InputKeySource(std::shared_ptr<platform::Input> input, std::function<void()> on_activity = {});
    std::array<bool, kModifierCount> modifiers() override;
    std::bitset<platform::kKeyCount> typing_keys() override;
    bool pointer_down() override;
    std::optional<std::vector<KeySample>> changes() override;
    bool hears_changes() override;
    bool wait_for_activity(std::optional<std::chrono::milliseconds> timeout, std::stop_token stop) override;

private:
    std::function<void()> on_activity_;
    platform::FedKeys keys_;
};

// The settings a poll reads afresh.
struct PollInputs {
    ModifierKey inline_key = ModifierKey::RightShift;
    bool inline_enabled = true;
    bool voice_enabled = false;
    ModifierKey dictation_key = ModifierKey::LeftAlt;
    bool tutorial_active = false;
    bool recorder_running = false;
    bool recorder_settling = false;  // cleared by the poll once every modifier is up
    // A read of the field runs, which may press keys in it (the keyboard
    // read's Ctrl+Shift+Home, its copy and its collapse): the modifiers
    // and keys seen down meanwhile are the program's own, and make no
    // chord of the user's taps of the rewrite key.
    bool own_keys_running = false;
};

struct KeyEvent {
    ModifierKey key = ModifierKey::Fn;
    TriggerOutcome outcome;
    std::chrono::nanoseconds hold{0};
    std::optional<std::uint16_t> first_key;
    // When the gesture was made (a settled tap: its settle time), by the
    // key changes' own times; none for a gesture made now.
    std::optional<std::chrono::steady_clock::time_point> at;
};

class ModifierPoller {
public:
    using Clock = std::chrono::steady_clock;
    // `initial`: the keys' state at the first sample (a key already held
    // gives no outcome at its release).
    explicit ModifierPoller(const std::array<bool, kModifierCount>& initial);
    // One poll: the outcomes in the order they are handed on. The
    // source's changes are taken in order at their own times, then `now`.
    std::vector<KeyEvent> poll(Clock::time_point now, KeySource& source, PollInputs& inputs);
    // No key down and no outcome waiting: nothing changes until a key does.
    bool at_rest() const;

private:
    struct Pending {
        Clock::time_point decided;
        std::chrono::nanoseconds hold{0};
        std::optional<std::uint16_t> first_key;
        TriggerOutcome outcome;
    };
    struct Press {
        bool was_down = false;
        std::optional<Clock::time_point> down_since;
        bool tracked = false;
        std::bitset<platform::kKeyCount> keys_at_press;
        std::optional<std::uint16_t> first_key;
        bool typed = false, sampled = false, other_input = false, suppressed = false;
        bool hold_announced = false, cancel_sent = false;
        std::optional<Pending> pending;
    };
    // The looks of a 16 ms poll from the last one up to `to`, on the state
    // after the last change.
    void pass_time(Clock::time_point to, PollInputs& in, std::vector<KeyEvent>& out);
    // One look at the keys as `s` shows them at `now`.
    void step(Clock::time_point now, const KeySample& s, PollInputs& in, std::vector<KeyEvent>& out);

    std::array<Press, kModifierCount> keys_;
    KeySample last_;               // the state after the last change taken
    Clock::time_point last_step_{};
};

// Polls every 16 ms until `stop`, handing each outcome to `handler` on this
// thread; a source that hears changes ends each pause at its next change.
// At rest (no key down, nothing waiting, no shortcut being recorded, no
// tutorial) it sleeps until the source reports a key or button, at once for
// a source that hears changes and after a second for one that samples, so
// a desktop at rest does not wake the program sixty times a second. `inputs` is read before every poll; `settled` is called when the
// recorder's settling flag is to be cleared.
// `polled`, when given, hears after each poll that every change read up to
// that poll's time has been handed to `handler`, and answers until when the
// poll must go on looking with no key down (a tap's double-tap window: the
// poll's time passing its end tells that no second tap came in it).
using PollTime = std::chrono::steady_clock::time_point;
void run_modifier_poll(std::stop_token stop, KeySource& source, const std::function<PollInputs()>& inputs,
                       const std::function<void()>& settled, const std::function<void(const KeyEvent&)>& handler,
                       const std::function<std::optional<PollTime>(PollTime handled_through)>& polled = {});

}  // namespace tarnwick::gui::inline_rewrite
