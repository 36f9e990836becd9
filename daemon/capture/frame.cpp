#include "daemon/capture/frame.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "base/unicode.h"

namespace tarnwick::capture {

namespace {

// The last row holds the names the images of some of these browsers carry
// on Linux (Debian's Firefox, Mozilla's own build of it, Vivaldi).
constexpr std::array<std::string_view, 60> KNOWN_BROWSERS = {
    "google chrome", "google chrome canary", "google chrome beta", "google chrome dev",
    "google chrome for testing", "chrome canary", "chrome", "chromium", "brave browser",
    "brave browser beta", "brave browser nightly", "brave", "arc", "dia", "microsoft edge",
    "microsoft edge beta", "microsoft edge dev", "microsoft edge canary", "msedge", "edge",
    "vivaldi", "vivaldi snapshot", "opera", "opera gx", "opera beta", "opera developer", "opera air",
    "opera neon", "safari", "safari technology preview", "firefox", "firefox developer edition",
    "firefox nightly", "zen", "zen browser", "librewolf", "waterfox", "floorp", "tor browser",
    "mullvad browser", "orion", "orion rc", "comet", "duckduckgo", "yandex", "yandex browser",
    "sigmaos", "sidekick", "wavebox", "strawberry", "helium", "thorium", "aside", "ghost browser",
    "epic privacy browser", "avast secure browser", "avg secure browser",
    "firefox-esr", "firefox-bin", "vivaldi-bin",
};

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

bool is_browser_app(std::string_view app) {
    std::string l = text::to_lower(app);
    std::string_view v = l;
    if (v.ends_with(".exe") || v.ends_with(".app")) v.remove_suffix(4);
    v = text::trim_ws_end(v);
    return std::find(KNOWN_BROWSERS.begin(), KNOWN_BROWSERS.end(), v) != KNOWN_BROWSERS.end();
}

}  // namespace tarnwick::capture
