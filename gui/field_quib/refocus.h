// A tap on the quib goes to the quib's window, which never takes the
// keyboard, but the rewrite reads and writes the focused field: it may start
// only once the field the quib stood beside holds the focus again, and not
// when a second tap superseded this one meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

namespace tarnwick::gui::field_quib {

enum class Refocus { Refocused, Superseded, NotRefocused };

struct RefocusWait {
    int looks = 30;
    std::chrono::milliseconds pause{50};
};

// `focused_pid`: the process whose field holds the focus now (0 when that
// cannot be read). Looks until it is `pid`, at most `wait.looks` times,
// `wait.pause` apart; a stop ends the wait as not refocused.
Refocus wait_for_refocus(const std::function<std::int32_t()>& focused_pid, std::int32_t pid,
                         const std::function<bool()>& superseded, std::stop_token stop, RefocusWait wait = {});

}  // namespace tarnwick::gui::field_quib
