#include "daemon/capture/interaction_cancel.h"

#include <chrono>

#include <fmt/format.h>

#include "base/log.h"

namespace tarnwick::interaction {

CancelWatch& cancel_watch() {
    static CancelWatch w;
    return w;
}

std::string_view reaction_bucket(std::uint64_t gap) {
    if (gap < 1000) return "lt1s";
    if (gap < 3000) return "1-3s";
    if (gap < 10000) return "3-10s";
    return "gt10s";
}

InlineError gap_bucket(std::string_view stage, const CancelWatch& w, std::uint64_t now_ms) {
    std::string_view reason = "esc_held";
    std::uint64_t at = now_ms;
    if (w.cancelled.load()) {
        reason = w.key.load() == 2 ? "backspace" : "esc";
        at = w.cancel_ms.load();
    }
    std::uint64_t arm = w.arm_ms.load();
    std::uint64_t gap = at > arm ? at - arm : 0;
    static const auto log = log::get("tarnwick_d::inline::windows_impl");
    log.info("inline cancel: {} {} ms after arm, {}", reason, gap, stage);
    return InlineError{InlineErrorKind::cancelled,
                       fmt::format("user requested cancel {} ({}, {} ms after arm)", stage, reason, gap),
                       fmt::format("{}:{}", reason, reaction_bucket(gap))};
}

InlineError gap_bucket(std::string_view stage) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return gap_bucket(stage, cancel_watch(), static_cast<std::uint64_t>(now));
}

}  // namespace tarnwick::interaction
