// The glass overlay thread: owns the GL renderer, the desktop capture and
// an X window of its own (32-bit, override-redirect, click-through) kept
// right beneath the aquarium window. While the lens is visible it captures
// the screen area under the lens, draws the material over it, cuts it to a
// soft-edged capsule and shows it; it sleeps on the shared wake event while
// nothing changes, and publishes a status document about once a second.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "gui/glass/capture.h"
#include "gui/glass/overlay_shared.h"

namespace tarnwick::gui::glass {

struct GlassOverlayOptions {
    std::uint32_t aquarium_window = 0;  // the X window id of the aquarium
    std::string display;                // X display name; "" for $DISPLAY
    CaptureExclusion excluded;          // windows the lens must never read
};

// The thread body: runs until `stop_requested` or the aquarium window is
// gone (success), or fails with the message to show.
Result<void> run_glass_overlay(const GlassOverlayOptions& options, GlassOverlayShared& shared);

// The owner of one overlay thread. Destroying it asks the thread to stop
// and joins it.
class GlassOverlay {
public:
    // Creates the shared record and starts the thread. `on_failure` is
    // called once, on the overlay thread, with the message of a failure
    // (after the status and phase say so).
    static Result<std::unique_ptr<GlassOverlay>> start(GlassOverlayOptions options,
                                                       std::function<void(const std::string&)> on_failure = {});
    ~GlassOverlay();
    GlassOverlay(const GlassOverlay&) = delete;
    GlassOverlay& operator=(const GlassOverlay&) = delete;

    GlassOverlayShared& shared() { return *shared_; }
    std::shared_ptr<GlassOverlayShared> shared_ptr() const { return shared_; }
    // Asks the thread to stop and waits for it.
    void stop();

private:
    GlassOverlay() = default;
    std::shared_ptr<GlassOverlayShared> shared_;
    std::thread thread_;
};

// Geometry of one frame in physical pixels: the capture rectangle around
// the lens with a margin of 12 points, its size rounded up to multiples of
// 32 so that small moves reuse the same buffers.
struct FrameGeometry {
    std::int32_t left = 0, top = 0;
    std::uint32_t width = 0, height = 0;
    float margin = 0;
};
FrameGeometry frame_geometry(const LensAppearance& lens);

// How much of the glass shows at a pixel: 1 up to 9 x scale pixels outside
// the capsule's edge, fading to 0 at 12 x scale, times the opacity.
float capsule_mask(float px, float py, float cx, float cy, const LensAppearance& lens, float margin);

// The wait before the next frame, by what the frame found.
enum class FrameOutcome { moved, refreshed, unchanged, hidden };
// Milliseconds; negative for "until woken". `idle_frames` counts
// consecutive unchanged frames (this one included).
double frame_wait_ms(FrameOutcome outcome, std::uint32_t idle_frames);

}  // namespace tarnwick::gui::glass
