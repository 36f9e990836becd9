// Keyboard and mouse input of the desktop.
//
// send_input injects keyboard records into the one system input stream, where
// they reach the window with keyboard focus exactly as typed keys do. Key
// state answers whether a key is down now (held by the user or by injected
// input). The tick count is a 32-bit millisecond counter that wraps about
// every 49.7 days; callers subtract ticks as unsigned 32-bit numbers.
//
// The low-level mouse hook belongs to one thread: that thread installs it,
// then runs the message loop, during which the hook procedure is called on
// the same thread for every mouse message of the desktop; posting quit to
// the thread ends the loop.
#pragma once

#include <chrono>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "platform/types.h"

namespace tarnwick::platform {

// Virtual keys in use.
namespace vk {
inline constexpr std::uint16_t back = 0x08;
inline constexpr std::uint16_t tab = 0x09;
inline constexpr std::uint16_t return_ = 0x0D;
inline constexpr std::uint16_t shift = 0x10;
inline constexpr std::uint16_t control = 0x11;
inline constexpr std::uint16_t menu = 0x12;  // Alt
inline constexpr std::uint16_t escape = 0x1B;
inline constexpr std::uint16_t end = 0x23;
inline constexpr std::uint16_t home = 0x24;
inline constexpr std::uint16_t left = 0x25;
inline constexpr std::uint16_t up = 0x26;
inline constexpr std::uint16_t right = 0x27;
inline constexpr std::uint16_t down = 0x28;
inline constexpr std::uint16_t delete_ = 0x2E;
inline constexpr std::uint16_t key_a = 0x41;
inline constexpr std::uint16_t key_c = 0x43;
inline constexpr std::uint16_t key_v = 0x56;
inline constexpr std::uint16_t key_x = 0x58;
inline constexpr std::uint16_t lcontrol = 0xA2;
inline constexpr std::uint16_t rcontrol = 0xA3;
inline constexpr std::uint16_t lmenu = 0xA4;
inline constexpr std::uint16_t rmenu = 0xA5;
// A key no program acts on (no symbol on the keyboard map): its stroke
// during a lone modifier hold keeps that hold from reading as a menu key.
inline constexpr std::uint16_t menu_mask = 0xE8;
}  // namespace vk

// Flags of a keyboard record.
namespace key_flag {
inline constexpr std::uint32_t extended = 0x1;
inline constexpr std::uint32_t key_up = 0x2;
inline constexpr std::uint32_t unicode = 0x4;  // scan carries a UTF-16 unit, vk is 0
}  // namespace key_flag

struct KeyRecord {
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;
    std::uint32_t flags = 0;
    friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

// Mouse messages a low-level hook sees.
namespace mouse_msg {
inline constexpr std::uint32_t move = 0x0200;
inline constexpr std::uint32_t left_down = 0x0201;
inline constexpr std::uint32_t left_up = 0x0202;
inline constexpr std::uint32_t right_down = 0x0204;
inline constexpr std::uint32_t right_up = 0x0205;
inline constexpr std::uint32_t middle_down = 0x0207;
inline constexpr std::uint32_t middle_up = 0x0208;
inline constexpr std::uint32_t wheel = 0x020A;
inline constexpr std::uint32_t x_down = 0x020B;
inline constexpr std::uint32_t x_up = 0x020C;
}  // namespace mouse_msg

struct MouseEvent {
    std::uint32_t message = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool injected = false;
};

using MouseHookProc = std::function<void(const MouseEvent&)>;

// A key's state as an asynchronous key-state query answers it: down now, and
// whether it was pressed since the previous query of that key.
struct KeyState {
    bool down = false;
    bool pressed_since_last = false;
};

class Input {
public:
    virtual ~Input() = default;

    // Injects the records in order; returns how many were injected. Input
    // blocked by a more privileged foreground program fails "access_denied".
    virtual Result<std::size_t> send_input(std::span<const KeyRecord> records) = 0;
    // Whether the key is down at this moment.
    virtual bool is_key_down(std::uint16_t vk) = 0;
    // The down state of several keys at one moment, in the order asked; the
    // pointer buttons are the keys 1 (left), 2 (right) and 4 (middle). A
    // backend that can look at the whole keyboard at once answers with one
    // look; by default each key is asked on its own.
    virtual std::vector<bool> keys_down(std::span<const std::uint16_t> vks) {
        std::vector<bool> out;
        out.reserve(vks.size());
        for (auto vk : vks) out.push_back(is_key_down(vk));
        return out;
    }
    // Sleeps until a key or pointer button is pressed or released anywhere
    // in the session, or `timeout` passes: true on such input (or when the
    // backend cannot wait for it, so the caller looks again at once), false
    // when the time ran out quietly. For pollers that need only look while
    // keys are in use. Called from one thread at a time.
    virtual bool wait_for_key_activity(std::chrono::milliseconds timeout) {
        (void)timeout;
        return true;
    }
    // Down now, and pressed since the last call for this key. A backend that
    // cannot tell presses between calls answers the down state alone.
    virtual KeyState key_state(std::uint16_t vk) { return {is_key_down(vk), false}; }

    // Tick of the last user or injected input; error when it cannot be read.
    virtual Result<std::uint32_t> last_input_tick() = 0;
    // Milliseconds since start-up, wrapping at 2^32.
    virtual std::uint32_t tick_count() = 0;

    // Id of the calling thread, as post_quit expects it.
    virtual ThreadId current_thread_id() = 0;
    // Installs the low-level mouse hook for the calling thread.
    virtual Result<void> install_mouse_hook(MouseHookProc proc) = 0;
    // Runs the calling thread's message loop until quit is posted to it,
    // calling the thread's hook procedure for each mouse event.
    virtual void run_message_loop() = 0;
    // Removes the calling thread's hook (no effect when none).
    virtual void remove_mouse_hook() = 0;
    // Asks the thread's message loop to end; "not_found" for an unknown thread.
    virtual Result<void> post_quit(ThreadId thread) = 0;
};

// Milliseconds from an earlier tick to a later one across a wrap.
inline std::uint32_t ticks_since(std::uint32_t earlier, std::uint32_t now) {
    return static_cast<std::uint32_t>(now - earlier);
}

}  // namespace tarnwick::platform
