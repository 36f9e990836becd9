// The caret overlay: while a rewrite runs, a small pill sits at the caret of
// the field being rewritten, in a see-through always-on-top window that
// never takes the keyboard. A click on it cancels the rewrite; it fades out
// when the rewrite ends. The windows form a pool: one is given to a session
// at a time, hidden and reused afterwards, never destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/workers.h"
#include "gui/client/inline_calls.h"
#include "gui/commands/window_control.h"

namespace tarnwick::gui::inline_rewrite {

inline constexpr int kOverlayWidth = 64;
inline constexpr int kOverlayHeight = 44;

// Where the pill goes: at the caret, in the field, or at the pointer when
// neither is known (none).
using CaretAnchor = std::optional<client::OverlayAnchor>;

// The window's top-left corner in physical pixels for an anchor, kept 8 px
// inside the monitor that holds the caret point, with what it was worked out
// from (the caret point, the scale used, whether a monitor held the point),
// as the placement's log line tells it; none when the point cannot be
// resolved (no pointer for a pointer anchor).
struct OverlaySpot {
    ScreenPoint at;
    double caret_x = 0, caret_y = 0, scale = 1;
    bool on_monitor = false;
};
std::optional<OverlaySpot> overlay_spot(const CaretAnchor& anchor, const std::vector<MonitorInfo>& monitors,
                                        int window_scale, std::optional<ScreenPoint> pointer);

// A status line as the pill shows it: leading ellipses and blanks gone, the
// first letter upper-cased; none for an empty text or one that says
// "loading" or "thinking".
std::optional<std::string> overlay_status(std::string_view text);

struct OverlayDeps {
    // Makes the hidden window with this label (its page is /caret); false
    // when it cannot be made.
    std::function<bool(const std::string& label)> create_window;
    // The host's window operations; null while the host is not up.
    std::function<WindowControl*()> windows;
    std::function<void(const std::string& event, const nlohmann::json& payload, const std::string& label)> emit;
    // Cancels the rewrite session with this number.
    std::function<void(std::uint64_t session)> cancel_session;
    // The caret sounds: a rewrite started at the caret, and it ended
    // (delivered or not).
    std::function<void()> cue_start;
    std::function<void(bool delivered)> cue_finish;
    Workers* workers = nullptr;
    std::chrono::milliseconds fade_time{480};
    std::chrono::milliseconds follow_period{140};
};

// Where a held field is now, as the daemon tells it.
using TargetFrameSource = std::function<client::ClientResult<client::TargetFrame>(std::uint64_t target)>;

class CaretOverlay {
public:
    explicit CaretOverlay(OverlayDeps deps) : d_(std::move(deps)) {}

    // Makes the first window ahead of need.
    void prewarm();
    void show(std::uint64_t session, const CaretAnchor& anchor, const std::string& status);
    void move_to_caret(std::uint64_t session, const CaretAnchor& anchor, bool visible);
    void fade_out(std::uint64_t session, bool delivered);
    void set_status(std::uint64_t session, std::string_view text);
    // The page of a window loaded and listens.
    void mark_ready(const std::string& label);
    // The pill was clicked.
    void cancel(std::uint64_t session);
    std::optional<std::string> label_for_session(std::uint64_t session) const;
    // Keeps the session's pill at the held field's caret while the pill is
    // shown and the field lives (the user scrolls, the text reflows); ends
    // at the third failed look in a row, or when `stop` is requested.
    void follow(std::uint64_t session, std::uint64_t target, const TargetFrameSource& frame, std::stop_token stop);

private:
    struct Slot {
        std::optional<std::uint64_t> session;
        std::string label;
        std::optional<nlohmann::json> pending_init;
        bool ready = false, fading = false, hidden = false, finish_cue_owed = false;
    };
    void place_and_show(const std::string& label, const CaretAnchor& anchor);
    void hide(const std::string& label);

    OverlayDeps d_;
    mutable Mutex mu_;
    std::vector<Slot> slots_ GUARDED_BY(mu_);
    std::uint64_t next_window_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarnwick::gui::inline_rewrite
