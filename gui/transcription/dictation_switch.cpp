#include "gui/transcription/dictation_switch.h"

#include "base/log.h"

namespace tarnwick::gui::transcription {

namespace {
const auto& switch_log() {
    static const auto l = log::get("tarnwick_lib::transcription");
    return l;
}
}  // namespace

void DictationSwitch::set_enabled(bool enabled) {
    const bool before = enabled_.exchange(enabled);
    times_set_.fetch_add(1);
    switch_log().info("voice dictation toggled: {}", enabled);
    if (before == enabled) return;
    std::function<void(bool)> listener;
    std::function<void()> needed;
    {
        MutexLock lock(mu_);
        listener = listener_;
        if (enabled) needed = when_on_;
    }
    if (needed) needed();
    if (!listener) {
        switch_log().warn("[txn] set_enabled before register; pipeline reconcile deferred");
        return;
    }
    listener(enabled);
}

void DictationSwitch::set_listener(std::function<void(bool)> listener) {
    MutexLock lock(mu_);
    listener_ = std::move(listener);
}

void DictationSwitch::when_on(std::function<void()> needed) {
    {
        MutexLock lock(mu_);
        when_on_ = needed;
    }
    if (needed && enabled()) needed();
}

}  // namespace tarnwick::gui::transcription
