// The presses and releases of chosen keys as the X server stamps them
// (internal).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/input.h"
#include "platform/linux/x11_util.h"

namespace tarnwick::platform::linux_backend {

// Places the server's 32-bit millisecond stamps on this program's steady
// clock. An event is read no sooner than it was made, so the smallest gap
// seen between a read and a stamp is the clocks' offset (a read delayed by
// a stall only makes the gap larger); the stamps are unwrapped across the
// counter's 49.7-day wrap. The times never go back and are never later
// than the read that brought them.
class ServerClock {
public:
    using Steady = std::chrono::steady_clock;
    std::vector<Steady::time_point> place(std::span<const std::uint32_t> stamps, Steady::time_point read_at);

private:
    std::optional<std::int64_t> last_ms_;  // unwrapped
    std::optional<Steady::duration> offset_;
    Steady::time_point last_placed_{};
};

// A connection of its own to `display_name` that hears XInput 2's raw key
// and button presses and releases of the whole session (every client
// receives them, whatever window has the keyboard), with the extension's
// event code in `opcode`; nullptr when the display or XInput 2.2 is
// missing.
Display* open_raw_input_display(const std::string& display_name, int& opcode);

// A feed on a connection of its own to `display_name`, hearing XInput 2's
// raw key and button events (every client receives them, whatever window has
// the keyboard); none when the display or XInput 2 is missing.
std::unique_ptr<KeyFeed> open_x11_key_feed(const std::string& display_name, std::span<const Key> keys);

}  // namespace tarnwick::platform::linux_backend
