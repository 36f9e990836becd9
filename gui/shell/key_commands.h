// The command entry of the key actions: `tarnwick --rewrite`, `--edit` and
// `--dictate[=press|release|toggle]` ask the running program for what its
// keys do, so that a desktop's own shortcut (GNOME's custom shortcuts, sway's
// `bindsym ... exec`, KDE's) can stand in where the desktop gives an
// ordinary program no key state. The start hands its command line over the
// single-instance socket and ends; the running program runs the same
// session the key would.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tarnwick::gui {

enum class KeyCommand {
    Rewrite,         // a tap of the rewrite key (the pad's Enter while it is open)
    Edit,            // a double tap: opens the edit pad at the field
    DictatePress,    // the dictation key goes down
    DictateRelease,  // and comes up
    DictateToggle,   // down when no press of the command is held, else up
};

// The key action named on the command line (none when it names none); an
// error for an unknown `--dictate=` value or two actions at once.
Result<std::optional<KeyCommand>> key_command_from_args(const std::vector<std::string>& args);

// The option that asks for `c` (what a hand-over carries).
std::string key_command_option(KeyCommand c);

// The name the sessions and the log know the command's press by.
inline constexpr const char* kCommandTrigger = "command";

// The dictation press a toggle acts on: whether the command's last press is
// still down. Toggle answers press or release from it and keeps it; press
// and release keep it too, so a toggle after a press releases.
class CommandPressState {
public:
    // What `c` does now: Press, Release, or none (a release with no press).
    std::optional<KeyCommand> resolve(KeyCommand c);

private:
    bool down_ = false;
};

}  // namespace tarnwick::gui
