// The fallback chord: a key combination (by default Super+Shift+G) that asks
// for an inline rewrite when the bare modifier key is not wanted. The chord
// is registered as a desktop-wide shortcut; changing it swaps the
// registration and, when the desktop refuses the new one, puts the previous
// one back so the user is never left without a working chord by mistake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/result.h"

namespace tarnwick::gui {

struct ShortcutChord {
    bool meta = true;  // Super
    bool shift = true;
    bool alt = false;
    bool control = false;
    std::string key = "g";  // one lower-case letter or digit
    bool operator==(const ShortcutChord&) const = default;
};

// The desktop's global-shortcut facility (X11 key grabs in the running
// program; a recording fake in tests).
class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // Makes the chord desktop-wide; `on_event(pressed)` runs on every press
    // and release. Fails when the desktop refuses (another program holds it).
    virtual Result<void> register_chord(const ShortcutChord& chord, std::function<void(bool pressed)> on_event) = 0;
    virtual Result<void> unregister_chord(const ShortcutChord& chord) = 0;
};

class FallbackChord {
public:
    // `on_press` runs for every press of the registered chord (releases are
    // not passed on).
    FallbackChord(std::shared_ptr<GlobalShortcuts> facility, std::function<void()> on_press);

    // Checks the chord, swaps the registration and remembers the chord.
    // Errors: "shortcut chord needs at least one modifier",
    // "unsupported shortcut chord key: {key}", or the facility's own text.
    Result<void> register_chord(ShortcutChord chord);
    // The last chord registered successfully; the default chord before that.
    ShortcutChord current() const;

private:
    std::shared_ptr<GlobalShortcuts> facility_;
    std::function<void()> on_press_;
    Mutex registered_mu_;
    std::optional<ShortcutChord> registered_ GUARDED_BY(registered_mu_);
    mutable Mutex current_mu_;
    ShortcutChord current_ GUARDED_BY(current_mu_);
};

}  // namespace tarnwick::gui
