// Keyboard and mouse input of the desktop.
//
// send_input injects key records into the session's one input stream, where
// they reach the window with keyboard focus exactly as typed keys do. Key
// state answers whether a key is down now (held by the user or by injected
// input). The tick count is a 32-bit millisecond counter that wraps about
// every 49.7 days; callers subtract ticks as unsigned 32-bit numbers.
//
// A pointer watch belongs to one thread: that thread starts it, then runs
// it, during which its procedure is called on the same thread for every
// press and release of a pointer button anywhere in the session (XInput's
// raw events); ending the watch from another thread makes the run return.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "base/result.h"
#include "platform/types.h"

namespace tarnwick::platform {

// The keys this program presses, watches or asks about, named for what they
// are; each backend maps them to its own codes (the desktop backend to X
// keysyms). The plain `shift`, `control` and `alt` are down when either side
// is, and press the left one.
enum class Key : std::uint8_t {
    none,
    backspace, tab, enter, escape, space, page_up, page_down, end, home, left, up, right, down, insert, delete_,
    shift, control, alt,
    left_shift, right_shift, left_control, right_control, left_alt, right_alt, left_super, right_super,
    a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u, v, w, x, y, z,
    digit_0, digit_1, digit_2, digit_3, digit_4, digit_5, digit_6, digit_7, digit_8, digit_9,
    // The punctuation keys by what they type on a US layout; `less` is the
    // extra key beside left Shift on 105-key keyboards.
    semicolon, equal, comma, minus, period, slash, grave, bracket_left, backslash, bracket_right, apostrophe, less,
    f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
    keypad_0, keypad_1, keypad_2, keypad_3, keypad_4, keypad_5, keypad_6, keypad_7, keypad_8, keypad_9,
    keypad_multiply, keypad_add, keypad_subtract, keypad_decimal, keypad_divide, keypad_separator,
    // The rarer keys of the editing block. X has one Print key, the Print
    // Screen key; the keypad's 5 with Num Lock off, which some systems call
    // Clear, is the keypad 5's key here (`keypad_5`).
    clear, select, print_screen, execute, help,
    // A key no program acts on (no symbol on the keyboard map): its stroke
    // during a lone modifier hold keeps that hold from reading as a menu key.
    menu_mask,
    // Pointer buttons, for the down state only.
    pointer_left, pointer_right, pointer_middle,
};
inline constexpr std::size_t kKeyCount = static_cast<std::size_t>(Key::pointer_middle) + 1;

// The key of a letter or digit (either case); none for any other character.
inline Key key_of_char(char c) {
    const auto from = [](Key first, int i) { return static_cast<Key>(static_cast<int>(first) + i); };
    if (c >= 'a' && c <= 'z') return from(Key::a, c - 'a');
    if (c >= 'A' && c <= 'Z') return from(Key::a, c - 'A');
    if (c >= '0' && c <= '9') return from(Key::digit_0, c - '0');
    return Key::none;
}

// The keys that type or edit (letters, digits, punctuation, space, Enter,
// Tab, Backspace, Escape, the arrows and page keys, the function keys, the
// keypad, and Clear, Select, Print Screen, Execute and Help): what counts as
// the user typing while a modifier is held.
std::span<const Key> typing_keys();

// The nine modifier keys as the settings number them: 0 fn (which no
// desktop reports: none), 1 left Alt, 2 right Alt, 3 left Super, 4 right
// Super, 5 left Shift, 6 right Shift, 7 left Control, 8 right Control.
inline constexpr std::array<Key, 9> kModifierRow{Key::none,       Key::left_alt,   Key::right_alt,
                                                 Key::left_super, Key::right_super, Key::left_shift,
                                                 Key::right_shift, Key::left_control, Key::right_control};

// One key pressed or released, or one character typed (key none, with its
// own press and release).
struct KeyRecord {
    Key key = Key::none;
    char32_t text = 0;
    bool up = false;

    static KeyRecord press(Key k) { return {k, 0, false}; }
    static KeyRecord release(Key k) { return {k, 0, true}; }
    static KeyRecord character(char32_t c, bool up) { return {Key::none, c, up}; }
    friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

// What the pointer did, as X tells it: it moved, or one of its buttons
// went down or up (a turn of the wheel is a press and a release of one of
// buttons 4 to 7).
enum class PointerAction : std::uint8_t { motion, press, release };

// Pointer buttons by their X numbers.
namespace pointer_button {
inline constexpr std::uint8_t left = 1;
inline constexpr std::uint8_t middle = 2;
inline constexpr std::uint8_t right = 3;
inline constexpr std::uint8_t wheel_up = 4;
inline constexpr std::uint8_t wheel_down = 5;
inline constexpr std::uint8_t wheel_left = 6;
inline constexpr std::uint8_t wheel_right = 7;
inline constexpr std::uint8_t back = 8;
inline constexpr std::uint8_t forward = 9;
}  // namespace pointer_button

struct PointerEvent {
    PointerAction action = PointerAction::motion;
    std::uint8_t button = 0;  // of a press or release
    std::int32_t x = 0;       // where the pointer was, in screen pixels
    std::int32_t y = 0;
    bool injected = false;  // made by a program (XTest), not by the user
    static PointerEvent moved(std::int32_t x, std::int32_t y, bool injected = false) {
        return {PointerAction::motion, 0, x, y, injected};
    }
    static PointerEvent pressed(std::uint8_t button, std::int32_t x, std::int32_t y, bool injected = false) {
        return {PointerAction::press, button, x, y, injected};
    }
    static PointerEvent released(std::uint8_t button, std::int32_t x, std::int32_t y, bool injected = false) {
        return {PointerAction::release, button, x, y, injected};
    }
    friend bool operator==(const PointerEvent&, const PointerEvent&) = default;
};

using PointerEventProc = std::function<void(const PointerEvent&)>;

// A key's state as an asynchronous key-state query answers it: down now, and
// whether it was pressed since the previous query of that key.
struct KeyState {
    bool down = false;
    bool pressed_since_last = false;
};

// One press or release, stamped with the time the desktop made it (not
// the time it was read).
struct KeyChange {
    Key key = Key::none;
    bool down = false;
    std::chrono::steady_clock::time_point at;
    friend bool operator==(const KeyChange&, const KeyChange&) = default;
};

// Every press and release of a chosen set of keys and pointer buttons, kept
// in order until read: a reader short of CPU still learns of a tap shorter
// than its stall, and when each press and release was made. A feed belongs
// to the thread that reads it.
class KeyFeed {
public:
    virtual ~KeyFeed() = default;
    // The down state of the keys when the feed opened, in the order asked.
    virtual std::vector<bool> initial() const = 0;
    // The changes made since the last call, oldest first, each of a key
    // whose down state changed (a key repeat is no change); the stamps
    // never go back and are never later than now.
    virtual std::vector<KeyChange> take() = 0;
    // Sleeps until a change waits, `timeout` passes (none: no time-out) or
    // `stop` is asked: true when a change waits. A feed whose desktop went
    // away answers false at once.
    virtual bool wait(std::optional<std::chrono::milliseconds> timeout, const std::stop_token& stop) = 0;
    // False once the desktop went away: no more changes will come.
    virtual bool alive() const = 0;
};

class Input {
public:
    virtual ~Input() = default;

    // Injects the records in order; returns how many were injected. Input
    // blocked by a more privileged foreground program fails "access_denied".
    virtual Result<std::size_t> send_input(std::span<const KeyRecord> records) = 0;
    // Whether keys can go in now. A backend whose desktop types for the
    // program asks the user there first (once); "access_denied" when they
    // said no, "session_ended" when the desktop ended its permission.
    virtual Result<void> ready() { return {}; }
    // Whether the key is down at this moment.
    virtual bool is_key_down(Key key) = 0;
    // The down state of several keys at one moment, in the order asked
    // (the pointer buttons among them). A backend that can look at the whole keyboard at once answers with one
    // look; by default each key is asked on its own.
    virtual std::vector<bool> keys_down(std::span<const Key> keys) {
        std::vector<bool> out;
        out.reserve(keys.size());
        for (auto k : keys) out.push_back(is_key_down(k));
        return out;
    }
    // Sleeps until a key or pointer button is pressed or released anywhere
    // in the session, `timeout` passes or `stop` is asked: true on such
    // input (or when the backend cannot wait for it, so the caller looks
    // again at once), false when the time ran out quietly or the stop came.
    // For pollers that need only look while keys are in use: the stop ends
    // the sleep at once, so a long timeout costs no wake-ups. Several
    // threads may wait at once; each hears every key and button.
    virtual bool wait_for_key_activity(std::chrono::milliseconds timeout, std::stop_token stop = {}) {
        (void)timeout;
        (void)stop;
        return true;
    }
    // A feed of the presses and releases of `keys` (the pointer buttons
    // among them), on a connection of its own; none when the backend cannot
    // tell them one by one (the caller then looks at the key state).
    virtual std::unique_ptr<KeyFeed> open_key_feed(std::span<const Key> keys) {
        (void)keys;
        return nullptr;
    }
    // Down now, and pressed since the last call for this key. A backend that
    // cannot tell presses between calls answers the down state alone.
    virtual KeyState key_state(Key key) { return {is_key_down(key), false}; }

    // Tick of the last user or injected input; error when it cannot be read.
    virtual Result<std::uint32_t> last_input_tick() = 0;
    // Milliseconds since start-up, wrapping at 2^32.
    virtual std::uint32_t tick_count() = 0;

    // Id of the calling thread, as end_pointer_watch expects it.
    virtual ThreadId current_thread_id() = 0;
    // Starts the calling thread's pointer watch with its procedure.
    virtual Result<void> watch_pointer(PointerEventProc proc) = 0;
    // Calls the thread's watch procedure for each pointer event until
    // end_pointer_watch is called for the thread.
    virtual void run_pointer_watch() = 0;
    // Stops the calling thread's watch (no effect when none).
    virtual void unwatch_pointer() = 0;
    // Makes the thread's run_pointer_watch return; "not_found" for a thread
    // that has no watch.
    virtual Result<void> end_pointer_watch(ThreadId thread) = 0;
};

// Milliseconds from an earlier tick to a later one across a wrap.
inline std::uint32_t ticks_since(std::uint32_t earlier, std::uint32_t now) {
    return static_cast<std::uint32_t>(now - earlier);
}

}  // namespace tarnwick::platform
