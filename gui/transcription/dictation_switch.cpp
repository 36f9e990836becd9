#include "gui/transcription/dictation_switch.h"

#include "base/log.h"

namespace tarnwick::gui::transcription {

namespace {
const auto& logger() {
    static const auto l = log::get("tarnwick_lib::transcription");
    return l;
}
}  // namespace

void DictationSwitch::set_enabled(bool enabled) {
    const bool before = enabled_.exchange(enabled);
    logger().info("voice dictation toggled: {}", enabled);
    if (before == enabled) return;
    logger().warn("[txn] set_enabled before register; pipeline reconcile deferred");
}

}  // namespace tarnwick::gui::transcription
