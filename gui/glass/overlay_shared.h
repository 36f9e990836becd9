// The record the aquarium and the glass overlay thread share: the lens the
// aquarium wants drawn (geometry, appearance, visibility), the thread's
// phase and its diagnostic status document, a stop flag and the wake event
// the thread sleeps on.
//
// The aquarium creates one record, starts the overlay with it (overlay.h),
// writes the lens whenever its page changes it and asks the thread to stop.
// Each lock guards only its own fields and is never held together with the
// other one; the wake event carries the wake-up, not the ordering.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/result.h"

namespace tarnwick::gui::glass {

// Phases of the overlay thread.
enum class GlassPhase : std::uint8_t { starting = 0, running = 1, failed = 2 };

// What the aquarium sets in one write. x and y are the lens's top-left
// corner in physical screen pixels; width and height are logical pixels
// (times `scale` for physical ones).
struct LensAppearance {
    bool lens_present = false;
    std::array<float, 4> rect{};  // x, y, width, height
    float scale = 0.0f;
    float opacity = 0.0f;
};

// A copy of the lens fields, taken under the lens lock.
struct LensSnapshot {
    LensAppearance lens;
    bool visible = false;
};

// The limits a lens must keep: every value finite, |x| and |y| below 100000,
// width and height in [1, 256], scale in [0.5, 4], opacity in [0, 1].
bool lens_geometry_valid(const LensAppearance& lens);

extern const char* const INVALID_LENS_GEOMETRY;  // "Invalid aquarium lens geometry"
extern const char* const GLASS_UNAVAILABLE;      // "Native aquarium glass is unavailable"

class GlassOverlayShared {
public:
    // Creates the wake event; fails when the system refuses one.
    static Result<std::shared_ptr<GlassOverlayShared>> create();
    ~GlassOverlayShared();
    GlassOverlayShared(const GlassOverlayShared&) = delete;
    GlassOverlayShared& operator=(const GlassOverlayShared&) = delete;

    // Wake event: signalled after every change; reading it resets it.
    bool signal_wake();
    // The descriptor the thread polls (readable while signalled).
    int wake_fd() const { return wake_fd_; }
    // Resets the event; true when it was signalled.
    bool consume_wake();

    // Status document, written by the thread, read by anyone.
    nlohmann::json status() const;
    void set_status(nlohmann::json doc);

    // Lens fields.
    LensSnapshot lens() const;
    void write_lens(const LensAppearance& lens);
    void write_visible(bool visible);

    std::atomic<std::uint8_t> phase{static_cast<std::uint8_t>(GlassPhase::starting)};
    std::atomic<bool> stop_requested{false};

    GlassPhase current_phase() const { return static_cast<GlassPhase>(phase.load()); }

private:
    explicit GlassOverlayShared(int fd);

    int wake_fd_ = -1;
    mutable Mutex status_mu_;
    nlohmann::json status_ GUARDED_BY(status_mu_) = nlohmann::json{{"ready", false}};
    mutable Mutex lens_mu_;
    LensAppearance lens_ GUARDED_BY(lens_mu_);
    bool visible_ GUARDED_BY(lens_mu_) = false;
};

// The aquarium's write of the lens: refused with GLASS_UNAVAILABLE once the
// thread has failed, with INVALID_LENS_GEOMETRY (nothing written) when a
// present lens breaks the limits; otherwise stored and the thread woken.
Result<void> set_glass_appearance(GlassOverlayShared& shared, const LensAppearance& lens);
// Stores `visible` and wakes the thread; fails only when the wake event
// cannot be signalled.
Result<void> set_glass_visible(GlassOverlayShared& shared, bool visible);
// Sets the stop flag and wakes the thread (a failed signal is ignored: the
// thread still sees the flag when its current wait ends).
void request_glass_stop(GlassOverlayShared& shared);

}  // namespace tarnwick::gui::glass
