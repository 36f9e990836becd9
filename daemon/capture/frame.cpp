#include "daemon/capture/frame.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "base/unicode.h"
#include "core/text/programs.h"

namespace tarnwick::capture {

namespace {

}  // namespace

void LatestFrame::set(const CaptureFrame& frame) {
    // Copied and released outside the lock, which is held only for a swap.
    std::optional<CaptureFrame> copy = frame;
    std::lock_guard g(lock_);
    copy.swap(slot_);
}

void LatestFrame::clear() {
    std::optional<CaptureFrame> old;
    std::lock_guard g(lock_);
    old.swap(slot_);
}

std::optional<CaptureFrame> LatestFrame::if_fresh(std::chrono::system_clock::time_point now,
                                                  std::chrono::seconds max_age) const {
    std::optional<CaptureFrame> copy;
    {
        std::lock_guard g(lock_);
        copy = slot_;
    }
    if (!copy) return std::nullopt;
    if (copy->captured_at < now && now - copy->captured_at > max_age) return std::nullopt;
    return copy;
}

// The browsers of the program table, by process name, WM_CLASS or desktop id.
bool is_browser_app(std::string_view app) { return text::is_browser(app); }

}  // namespace tarnwick::capture
