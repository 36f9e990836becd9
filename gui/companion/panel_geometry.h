// The companion chat panel's geometry: where the panel sits on a monitor in
// each of its slide states, how a slide moves it, how the page's size
// requests are bounded, and what the proximity watcher decides from the
// pointer. Pure functions of their inputs; the panel (panel.h) feeds them the
// monitors and the pointer of the running desktop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "gui/commands/window_control.h"

namespace tarnwick::gui::companion_panel {

// The edge or corner the panel is docked to, by its stored number.
enum class Position : std::uint8_t { top = 0, left = 1, right = 2, bottom = 3, bottom_left = 4, bottom_right = 5 };

// 6 or more reads as `top`.
Position position_from_byte(std::uint8_t v);
std::string_view position_word(Position p);
// Exactly the six words, case-sensitive; otherwise
// "unknown panel position '<text>'".
Result<Position> parse_screen_anchor(std::string_view text);

enum class SlideState : std::uint8_t { hidden = 0, peek = 1, expanded = 2, card = 3 };

// A monitor's full bounds in physical pixels and its scale.
struct Monitor {
    int left = 0, top = 0, width = 0, height = 0;
    double scale = 1.0;
    bool operator==(const Monitor&) const = default;
    ScreenPoint centre() const { return {left + width / 2, top + height / 2}; }
};

// A logical length in physical pixels: rounded, saturated, NaN gives 0.
int to_physical(double logical, double scale);

inline constexpr double kDefaultWidth = 736, kDefaultHeight = 460;
inline constexpr double kMinWidth = 480, kMinHeight = 300;
inline constexpr double kCardWidth = 372, kCardHeight = 108;

// The stored sizes (0: not set) the panel's size is made from.
struct PanelSizes {
    double expanded_width = 0, expanded_height = 0;
    double max_width = 0, max_height = 0;
};

// The panel's logical size: the expanded size (default 736 × 460) bounded
// by the maximum and then raised to the minimum 480 × 300.
std::pair<double, double> logical_panel_size(const PanelSizes& s);
// The same on a monitor, in physical pixels.
std::pair<int, int> panel_size(const PanelSizes& s, double scale);

struct PanelFrame {
    ScreenRect frame;
    // Peek only: a neighbour monitor lies beyond the edge, so the panel
    // cannot leave a sliver there.
    bool blocked = false;
    // A neighbour monitor lies beyond the docked edge.
    bool neighbour = false;
};

// The point 8 pixels beyond the docked edge whose monitor decides whether a
// neighbour lies there, for a panel of `w` × `h` on `m`.
ScreenPoint probe_point(Position p, const Monitor& m, int w, int h);
// The frame of the expanded (or peeking) panel. `neighbour`: whether a
// monitor holds the probe point.
PanelFrame panel_frame(SlideState state, Position p, const Monitor& m, const PanelSizes& sizes, bool neighbour);
// The nudge card, flush against the docked edge.
ScreenRect card_frame(Position p, const Monitor& m);
// Where a slide into `target` starts when the window is not already on
// screen there: off the monitor beyond the edge, unless a neighbour lies
// beyond it.
ScreenPoint slide_in_start(Position p, const PanelFrame& target);
// The ease-out cubic position of a slide at `t` (0…1) from `from` to `to`.
ScreenPoint slide_point(ScreenPoint from, ScreenPoint to, double t);
inline constexpr std::chrono::milliseconds kSlideDuration{190};
inline constexpr std::chrono::milliseconds kSlideStep{8};

// The expanded size asked for by the page, bounded by the monitor (logical
// pixels, `monitor` in physical pixels at `scale`) and snapped to the
// default when within 35 of it.
std::pair<double, double> bounded_expanded_size(double width, double height, const Monitor& monitor, double scale);
// The top-left corner of an expanded panel of `w` × `h` physical pixels.
ScreenPoint expanded_corner(Position p, const Monitor& m, int w, int h);
// The anchor nearest to `pointer` on `m` (ties go to the earlier of top,
// left, right, bottom, bottom-left, bottom-right).
Position nearest_anchor(ScreenPoint pointer, const Monitor& m);

// "1" / "true" on, "0" / "false" off, anything else the default.
bool parse_switch(std::string_view text, bool fallback);
// "WxH": both finite, width bounded to 480…4000, height 300…3000.
std::optional<std::pair<double, double>> parse_chat_size(std::string_view text);
std::string format_chat_size(double width, double height);

// What the proximity watcher sees in one pass.
struct ProximitySample {
    SlideState state = SlideState::hidden;
    Position position = Position::top;
    ScreenPoint pointer;
    Monitor pointer_monitor;  // the monitor under the pointer
    PanelSizes sizes;
    std::optional<ScreenRect> window;  // the panel window's frame, when readable
    bool dragging = false;
    bool peek_auto_hide = true;
    bool hover_open = true;
    bool pinned = false;
    bool chat_active = false;
    bool panel_is_foreground = false;
    bool nudge_card = false;
    bool peek_beat_running = false;
    // The user typed or clicked after the pointer last moved: a pointer that
    // merely rests at the edge while the user works in their program is no
    // reach for the chat.
    bool typed_since_pointer_moved = false;
};

// The watcher's decisions, with its dwell timers between passes.
class ProximityWatcher {
public:
    using Clock = std::chrono::steady_clock;
    struct Decision {
        std::optional<SlideState> slide;  // the state to slide to, without focus
        bool raise = false;               // keep the window on top of the others
        bool clear_grace = false;         // the open-request grace ends
        bool near = false;                // the pointer is within the reveal distance of a hidden or peeking panel
    };
    // `grace`: the open-request grace flag as it is now.
    Decision step(const ProximitySample& s, bool grace, Clock::time_point now);
    // A dwell or the grace is being timed: the next step is due by the
    // clock, not only when the pointer moves.
    // A panel opened by the pointer is looked at on every pass for its
    // first moments (kHoverWatch): typing in the user's program then sends
    // it back. Later the watcher sleeps as over any open panel, so that a
    // panel left open under a resting pointer does not wake the program
    // every pass.
    bool timing() const { return peek_dwell_ || retract_dwell_ || grace_timer_ || hover_watch_until_; }

private:
    std::optional<Clock::time_point> peek_dwell_, retract_dwell_, grace_timer_, typed_dwell_;
    // The panel is open because the pointer pressed against the edge, and
    // the user has not taken to it (focused, pinned or used it) since.
    bool hover_opened_ = false;
    std::optional<Clock::time_point> hover_watch_until_;
};

// How long a panel opened by the pointer is watched on every pass for the
// user typing on in their program.
inline constexpr std::chrono::milliseconds kHoverWatch{2000};

inline constexpr std::chrono::milliseconds kProximityPeriod{60};
inline constexpr std::chrono::milliseconds kPeekBeat{1600};

// The wait before the next proximity pass where the X server cannot say
// when the pointer moved (no XInput 2). While the pointer moves, or the
// panel shows, a pass every `kProximityPeriod`; once a hidden panel has
// seen the pointer stand still for about a second, a pass every 480 ms
// until it moves again. The first move after a rest is seen within 480 ms,
// before a pointer crosses a screen to its edge.
inline constexpr std::chrono::milliseconds kRestingProximityPeriod{480};
std::chrono::milliseconds proximity_period(SlideState state, int still_passes);

// Where the server reports pointer motion: the longest the watcher sleeps
// while nothing moves and nothing is timed, with the panel open or showing
// a card (a pass then retracts a panel the user left by the keyboard
// alone), with the panel parked or peeking (nothing to retract: a pass
// then only notices a monitor or window that came or went, and each one
// woke the idle program for five trips to its main thread), and the wait
// for the chat window to exist.
inline constexpr std::chrono::milliseconds kRestingWatch{30000};
inline constexpr std::chrono::milliseconds kParkedWatch{300000};
inline constexpr std::chrono::milliseconds kWindowRecheck{2000};
// The watcher's longest sleep on the pointer's events in `state`.
std::chrono::milliseconds resting_watch(SlideState state, bool window);

}  // namespace tarnwick::gui::companion_panel
