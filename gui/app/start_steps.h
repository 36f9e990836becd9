// The start-up's order, kept by the compiler: a step that makes a part of the
// run that later steps rely on returns a `Ready` of that part, and a step that
// needs it takes an `After` of it. The steps run in start_steps.cpp as plain
// statements, each part a local value, so a step moved before what it needs
// names a value not yet declared and the program does not compile.
#pragma once

#include <cstdint>

namespace tarnwick::gui {

struct AppState;

// The parts of the run's state that later steps rely on.
enum class Part : std::uint8_t {
    shell_commands,  // the host's own commands
    host,            // the windows' host, its window plan and messages
    first_flags,     // the first answer of the flag service, asked for
    daemon,          // the daemon's supervisor, health and services
    surface,         // which companion surface this launch runs
    onboarding,      // the onboarding record and flow
    tray,            // the status-area menu
    rewrite,         // the rewrite sessions and the caret overlay
    edit,            // the edit pad
    quib,            // the field quib and its focus hook
    chord,           // the desktop-wide chord
    dictation,       // the dictation key and its pipeline
    companion,       // the chat panel or the drop
    page_commands,   // every page command
    windows,         // the windows, made hidden
};

template <Part P>
class Finish;

// That the step making `P` has run; it holds nothing. Only that step makes
// one: the constructor is private to `Finish<P>`, which is declared here and
// defined only in the file of the step that finishes `P`, where it lets that
// one function make the value. A step handed a made-up `Ready<P>{}` does not
// compile, so the order the types keep cannot be talked round.
template <Part P>
class Ready {
    friend class Finish<P>;
    Ready() = default;
};

// What a step needs to have run before it, given as the `Ready` values of
// those steps: `start_health_loop(daemon, {daemon_ready, host, tray})`.
template <Part... P>
class After {
public:
    After(Ready<P>...) {}
};

// The program's start-up: every step in its order (start_steps.cpp).
void run_start_steps(AppState& s);

}  // namespace tarnwick::gui
