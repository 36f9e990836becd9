// The aquarium's glass layer: starts the overlay thread for the drop window
// (when the flag allows it), answers whether the lens is available, and
// pushes the drop's lens request and visibility to the thread. The drop
// is left out of the lens's own capture always (it is a window of this
// program); `hidden_from_capture` tells whether a lens is being drawn
// under it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "core/settings/blacklist.h"
#include "gui/glass/overlay.h"

namespace tarnwick::gui::glass {

// What the drop asks for: the lens rectangle (x and y in physical screen
// pixels, width and height in page units), its scale and opacity.
struct LensRequest {
    bool enabled = false;
    float x = 0, y = 0, w = 0, h = 0, scale = 1, alpha = 0;
};

// The capture's own exclusion rules applied to the windows under the lens:
// private and guest browser windows (by title), the built-in blacklist, the
// organisation's exclusions and the user's rules as `user_rules` gives them
// at each frame. Windows offer no address here, so address rules match
// only through titles.
CaptureExclusion capture_exclusion(std::function<std::vector<blacklist::BlacklistRule>()> user_rules);

// The user's blacklist as the daemon holds it, asked for at most once per
// `every` (the lens asks at every frame); while the daemon does not answer
// the last rules stay in force.
class DaemonBlacklist {
public:
    // The daemon's answer to GET /capture/blacklist, or nothing.
    using Fetch = std::function<std::optional<nlohmann::json>()>;
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    explicit DaemonBlacklist(Fetch fetch, std::chrono::milliseconds every = std::chrono::seconds(10),
                             Now now = [] { return std::chrono::steady_clock::now(); });
    std::vector<blacklist::BlacklistRule> rules();

private:
    Fetch fetch_;
    std::chrono::milliseconds every_;
    Now now_;
    Mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> asked_at_ GUARDED_BY(mu_);
    std::vector<blacklist::BlacklistRule> rules_ GUARDED_BY(mu_);
};

class GlassLayer {
public:
    GlassLayer() = default;
    ~GlassLayer();
    GlassLayer(const GlassLayer&) = delete;
    GlassLayer& operator=(const GlassLayer&) = delete;

    // Starts the overlay for the drop window once; with `enabled` false
    // (the flag is off) nothing starts. Never fails: the reason there is
    // no lens is logged once and the layer stays empty.
    void install(bool enabled, GlassOverlayOptions options);

    // The drop's lens and whether the drop is shown: the thread gets the
    // lens while it is wanted and valid, and is told to hide otherwise.
    void apply(const LensRequest& lens, bool shown);

    // Whether a lens can be drawn: nothing while the thread still starts,
    // false without one or after it failed.
    std::optional<bool> started() const;

    // The overlay's status document (null without an overlay).
    nlohmann::json status() const;
    bool hidden_from_capture() const { return hidden_from_capture_.load(); }

    // Stops and joins the thread.
    void stop();

private:
    void set_hidden_from_capture(bool on);

    mutable Mutex mu_;
    std::unique_ptr<GlassOverlay> overlay_ GUARDED_BY(mu_);
    bool installed_ GUARDED_BY(mu_) = false;
    std::atomic<bool> hidden_from_capture_{false};
};

}  // namespace tarnwick::gui::glass
