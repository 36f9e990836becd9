// The dictation switch and the dictation key of this run of the program.
// Both live in memory only and start off (the key at left Alt): the pages
// keep the user's choices and send them again at every start. The key
// watchers of dictation read them lock-free on every poll.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarnwick::gui::transcription {

class DictationSwitch {
public:
    // Turns dictation on or off; never waits. Until the dictation pipeline
    // is part of the program a change only moves the switch (and says so in
    // the log); the pipeline acts on the switch when it is registered.
    void set_enabled(bool enabled);
    bool enabled() const { return enabled_.load(); }

    // The dictation key as a modifier-key code (see gui/shell/shortcut_keys.h).
    std::uint8_t trigger_key() const { return trigger_key_.load(); }
    void set_trigger_key(std::uint8_t code) { trigger_key_.store(code); }

private:
    std::atomic<bool> enabled_{false};
    std::atomic<std::uint8_t> trigger_key_{1};  // left Alt
};

}  // namespace tarnwick::gui::transcription
