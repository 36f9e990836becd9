// User-cancel detection: once a rewrite is armed, Escape, or the user's own
// Backspace in the field that was read, latches a cancel flag that every
// writer checks before it types. The daemon's own keys are told apart by the
// in-flight counter and the time of the last synthetic input.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "daemon/inline/runtime.h"

namespace tarnwick::inline_cancel {

using inline_windows::IResult;
using inline_windows::InlineError;
using inline_windows::Runtime;

void arm(Runtime& rt);
void set_target_field(Runtime& rt, std::int32_t pid, platform::Element* focused, platform::Element* field);
bool is_requested(Runtime& rt);
bool escape_held(Runtime& rt);
void begin_synthetic_input(Runtime& rt);
std::int64_t end_synthetic_input(Runtime& rt);
std::int64_t note_synthetic_input(Runtime& rt);

// The cancel failure for a stage ("user requested cancel {stage} (...)").
InlineError cancel_error(Runtime& rt, std::string_view stage);
// Fails with the cancel error when the flag is latched or Escape is held.
IResult<void> check(Runtime& rt, std::string_view stage);

// Brackets a writing operation: begin now, end on every way out.
class SyntheticInput {
public:
    explicit SyntheticInput(Runtime& rt) : rt_(rt) { begin_synthetic_input(rt_); }
    ~SyntheticInput() { end_synthetic_input(rt_); }
    SyntheticInput(const SyntheticInput&) = delete;
    SyntheticInput& operator=(const SyntheticInput&) = delete;

private:
    Runtime& rt_;
};

// The watcher's memory from one poll to the next.
struct WatchMemory {
    std::uint64_t generation = 0;
    bool escape_was_up = false;
    bool backspace_was_up = false;
    bool backspace_handled = false;
};
// One pass of the watcher; returns how long to sleep before the next.
std::chrono::milliseconds poll_once(Runtime& rt, WatchMemory& m);

std::vector<std::int32_t> runtime_id(platform::Element& e);

}  // namespace tarnwick::inline_cancel
