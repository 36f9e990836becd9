// The down state of chosen keys for a key poller: followed through the
// desktop's feed of presses and releases where it opens one, each change
// with the time the desktop made it (a poller short of CPU then still times
// a tap rightly, and sees one shorter than its stall), else looked at as
// the poller asks.
#pragma once

#include <bitset>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/input.h"

namespace tarnwick::platform {

class FedKeys {
public:
    using Clock = std::chrono::steady_clock;
    using Down = std::bitset<kKeyCount>;  // by platform key

    // One press or release, with every followed key's state right after it.
    struct Change {
        Key key = Key::none;
        bool down = false;
        Clock::time_point at;
        Down after;
    };

    // Opens the feed of `keys` (the pointer buttons among them) on the
    // calling thread, the one that reads it. `who` names the poller in the
    // log.
    FedKeys(std::shared_ptr<Input> input, std::vector<Key> keys, std::string who);

    // Whether every change is told: false where no feed opened, and from
    // the moment the desktop's feed ended (the keys are then looked at).
    bool fed();
    // The changes since the last call, oldest first; none when not fed.
    std::vector<Change> take();
    // The followed keys down as the last change taken left them (as the
    // feed opened before any); nothing is asked of the desktop.
    const Down& state() const { return state_; }
    // One look at `keys` now (any keys, not only those followed).
    Down look(std::span<const Key> keys);

    // Sleeps until a followed key changes, `timeout` passes (none: no
    // time-out) or `stop` is asked: true on a change. Not fed, it sleeps
    // until any key or button is used in the session (at most `timeout`,
    // or a minute when none is given); a desktop that cannot tell answers
    // true at once.
    bool wait(std::optional<std::chrono::milliseconds> timeout, const std::stop_token& stop);

private:
    std::shared_ptr<Input> input_;
    std::string who_;
    std::unique_ptr<KeyFeed> feed_;
    Down state_;
};

}  // namespace tarnwick::platform
