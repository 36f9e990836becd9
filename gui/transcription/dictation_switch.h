// The dictation switch and the dictation key of this run of the program.
// Both live in memory only and start off (the key at left Alt): the pages
// keep the user's choices and send them again at every start. The key
// poller of dictation reads them lock-free on every poll.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/mutex.h"

namespace tarnwick::gui::transcription {

class DictationSwitch {
public:
    // Turns dictation on or off; never waits. A change before dictation
    // listens only moves the switch (and says so in the log); dictation acts
    // on the switch when it starts listening.
    void set_enabled(bool enabled);
    bool enabled() const { return enabled_.load(); }
    // How many times the switch was set, to the same value or not: a
    // setting the pages send at start shows here even when it changes nothing.
    std::uint64_t times_set() const { return times_set_.load(); }

    // Who acts on changes (dictation's pipeline); none to stop listening.
    void set_listener(std::function<void(bool)> listener);
    // What dictation needs besides its pipeline while it is on (the pages
    // that show a recording and load only when first needed): run each
    // time the switch turns on, and at once when it is on already.
    void when_on(std::function<void()> needed);

    // The dictation key as a modifier-key code (see gui/shell/shortcut_keys.h).
    std::uint8_t trigger_key() const { return trigger_key_.load(); }
    void set_trigger_key(std::uint8_t code) { trigger_key_.store(code); }

private:
    std::atomic<bool> enabled_{false};
    std::atomic<std::uint64_t> times_set_{0};
    std::atomic<std::uint8_t> trigger_key_{1};  // left Alt
    Mutex mu_;
    std::function<void(bool)> listener_ GUARDED_BY(mu_);
    std::function<void()> when_on_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::gui::transcription
