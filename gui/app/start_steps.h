// The start-up's steps, in order, each with what it makes of the run's state
// and what it needs an earlier step to have made. Application::start runs
// this table and refuses to start when a step comes before what it needs,
// so the order is checked by the program and its tests, not kept by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarnwick::gui {

class AppContext;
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
    gestures,        // the rewrite key's taps and holds
    quib,            // the field quib and its focus hook
    chord,           // the desktop-wide chord
    dictation,       // the dictation key and its pipeline
    companion,       // the chat panel or the drop
    page_commands,   // every page command
    windows,         // the windows, made hidden
};

constexpr std::uint32_t parts() { return 0; }
template <class... P>
constexpr std::uint32_t parts(Part first, P... rest) {
    return (std::uint32_t{1} << static_cast<unsigned>(first)) | parts(rest...);
}

struct StartStep {
    const char* name;
    // Handed the context and the whole state, of which it gives each
    // feature's step only that feature's part and its peers.
    void (*run)(AppContext&, AppState&);
    std::uint32_t makes = 0;
    std::uint32_t needs = 0;
};

// The program's start-up, in the order it runs.
std::span<const StartStep> start_steps();

// The first step of `steps` that needs a part no earlier step made, said in
// words ("start_field_quib_tracking needs dictation, which no earlier step
// makes"); none when the order holds.
std::optional<std::string> start_order_fault(std::span<const StartStep> steps);

}  // namespace tarnwick::gui
