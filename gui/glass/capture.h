// The desktop under the lens, read from the X server: the root's wallpaper,
// then every mapped top-level window from the bottom of the stack up, each
// from its own composited pixmap (XComposite). Our own windows are never
// read (the lens must not see itself or the aquarium above it), and a
// window the capture excludes (a private browser window, a blacklisted
// application) is never read either: its area is filled with a flat
// neutral colour instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "gui/glass/material_inputs.h"

struct xcb_connection_t;

namespace tarnwick::gui::glass {

// What the exclusion rules look at.
struct WindowIdentity {
    std::uint32_t window = 0;  // the client window (the one with WM_STATE)
    std::uint32_t pid = 0;     // 0 when the window does not say
    std::string app;           // lower-case program name, "" when unknown
    std::string title;
};

// True: never read this window.
using CaptureExclusion = std::function<bool(const WindowIdentity&)>;

struct CaptureStats {
    std::uint64_t frames = 0;
    std::uint64_t windows_read = 0;
    std::uint64_t windows_excluded = 0;
    std::uint64_t windows_own = 0;
    std::uint64_t shm_reads = 0;  // window reads through shared memory
    std::optional<std::string> last_error;  // the latest window that could not be read, kept
};

// The colour an excluded window's area is filled with (B, G, R, A).
inline constexpr std::uint8_t WITHHELD_GREY = 0x80;

class DesktopCapture {
public:
    // `conn` stays the caller's and must outlive the capture. Fails when
    // the server has no Composite extension.
    // `shared_memory`: read pixels through a shared memory segment (MIT-SHM)
    // where the server offers it, instead of through the socket.
    static Result<std::unique_ptr<DesktopCapture>> create(xcb_connection_t* conn, int screen,
                                                          CaptureExclusion excluded, bool shared_memory = true);
    ~DesktopCapture();
    DesktopCapture(const DesktopCapture&) = delete;
    DesktopCapture& operator=(const DesktopCapture&) = delete;

    // Windows that are ours beyond those of this process (for example an
    // overlay made on another connection without a process id).
    void add_own_window(std::uint32_t window);

    // Fills `dest` with width x height pixels of the screen rectangle at
    // (left, top), B, G, R, A bytes (A 255), rows top to bottom. Parts off
    // the screen are black. Fails only when the X connection is gone.
    Result<void> capture(std::int32_t left, std::int32_t top, std::uint32_t width, std::uint32_t height, Bytes& dest);

    const CaptureStats& stats() const { return stats_; }
    // The top-level windows whose pixels the last capture read.
    const std::vector<std::uint32_t>& windows_read() const { return read_; }

private:
    struct Impl;
    explicit DesktopCapture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    CaptureStats stats_;
    std::vector<std::uint32_t> read_;
};

// The identity of a window that the capture hands to its exclusion rules:
// the program behind a process id ("" when unknown).
std::string app_of_process(std::uint32_t pid);

}  // namespace tarnwick::gui::glass
