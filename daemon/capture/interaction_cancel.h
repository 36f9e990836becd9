// The error a cancelled inline delivery returns: why the user cancelled and
// how soon after arming.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::interaction {

enum class InlineErrorKind { cancelled };

struct InlineError {
    InlineErrorKind kind = InlineErrorKind::cancelled;
    std::string message;
    std::string detail;  // "<reason>:<bucket>"
};

// What the delivery's cancel watcher records (process-wide).
struct CancelWatch {
    std::atomic<std::uint64_t> arm_ms{0};
    std::atomic<bool> cancelled{false};
    std::atomic<std::uint8_t> key{0};  // 1 Esc, 2 Backspace
    std::atomic<std::uint64_t> cancel_ms{0};
};
CancelWatch& cancel_watch();

// "lt1s", "1-3s", "3-10s" or "gt10s".
std::string_view reaction_bucket(std::uint64_t gap_ms);

// Logs the cancel and builds the error; `now_ms` is used when the flag is not
// set (Esc held down while typing).
InlineError gap_bucket(std::string_view stage, const CancelWatch& w, std::uint64_t now_ms);
InlineError gap_bucket(std::string_view stage);

}  // namespace tarnwick::interaction
