#include "gui/field_quib/refocus.h"

#include "base/workers.h"

namespace tarnwick::gui::field_quib {

Refocus wait_for_refocus(const std::function<std::int32_t()>& focused_pid, std::int32_t pid,
                         const std::function<bool()>& superseded, std::stop_token stop, RefocusWait wait) {
    bool focused = false;
    for (int i = 0; i < wait.looks && !focused && !superseded(); ++i) {
        focused = focused_pid() == pid && pid > 0;
        if (!focused && !sleep_unless_stopped(stop, wait.pause)) break;
    }
    if (superseded()) return Refocus::Superseded;
    return focused ? Refocus::Refocused : Refocus::NotRefocused;
}

}  // namespace tarnwick::gui::field_quib
