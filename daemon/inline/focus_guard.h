// The focus guard: before every write step the daemon makes sure the
// keyboard focus is still in the application that was read (bringing the
// original field back when it can) and that the focused element is fit for
// the keys to come. A changed focus hands the write back as a
// "focus_changed" failure instead of typing into something else. The focus
// is given back to the original field only when a window of this program
// holds it, never taken from another program the user went on to.
#pragma once

#include <cstdint>
#include <string_view>

#include "daemon/inline/runtime.h"

namespace tarnwick::focus_guard {

using inline_windows::IResult;
using inline_windows::Runtime;

IResult<void> check(Runtime& rt, std::int32_t expected_pid, std::int32_t frontmost_guard_pid);
IResult<void> check_or_refocus(Runtime& rt, std::int32_t expected_pid, std::int32_t frontmost_guard_pid);
IResult<void> check_keystroke_target(Runtime& rt, std::string_view stage, bool destructive);
std::int32_t root_window_pid(const platform::Services& s, platform::Automation& client, platform::Element& e);

}  // namespace tarnwick::focus_guard
