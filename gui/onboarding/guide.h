// The onboarding guide: a small floating window ("onboarding-guide") with the
// mascot and a short message, placed next to a spot of the onboarding window
// or at a corner of the screen. It floats above other windows and never
// takes the keyboard from the program the user types in.
//
// Where it goes is worked out here from the onboarding window's frame and
// its monitor's work area (logical units); the guide page reports the size
// of its content and where the mascot sits in it, and the window is sized
// to the content and moved so that the mascot lands on the target point.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "gui/commands/window_control.h"

namespace tarnwick::gui::onboarding {

inline constexpr const char* kGuideLabel = "onboarding-guide";

// What the guide page reports of its content (logical units).
struct GuideContent {
    double width = 0, height = 0;
    double quib_x = 0, quib_bottom = 0;
    std::string align;  // "left", "center" or "right"
};

// `content` of `onboarding_guide_fit`: an object of the five keys (others
// ignored; a key given twice, a wrong type or a missing key is an error) or
// an array of exactly five in the order width, height, quibX, quibBottom,
// align; null or absent is none.
Result<std::optional<GuideContent>> parse_guide_content(const nlohmann::json* value);

struct LogicalRect {
    double x = 0, y = 0, width = 0, height = 0;
};

struct GuideRequest {
    std::optional<double> anchor_x, anchor_y;  // inside the onboarding window
    std::optional<std::string> spot;           // "tl", "tr", "bl", "br"
};

struct GuidePlacement {
    double panel_x = 0, panel_y = 0;  // the nominal 400 × 250 panel's top-left
    double target_x = 0, target_y = 0;  // where the mascot goes
    std::string align;  // "left", "center", "right"
    std::string side;   // "left", "right"
};

// Where the guide goes for `request`, given the onboarding window's frame
// and the work area of its monitor (both logical; no work area: a 1440 × 900
// screen at the origin and no clamping).
GuidePlacement place_guide(const GuideRequest& request, const LogicalRect& onboarding_window,
                           const std::optional<LogicalRect>& work_area);

// The guide's frame for a target and content; none when it must hide (no
// target, no content, a number that is not finite, a size under 1 × 1).
std::optional<LogicalRect> guide_frame(const std::optional<std::pair<double, double>>& target,
                                       const std::optional<GuideContent>& content);

// The guide's state of this run.
struct GuideState {
    Mutex mu;
    bool active GUARDED_BY(mu) = false;
    std::optional<std::pair<double, double>> target GUARDED_BY(mu);
    std::optional<GuideContent> content GUARDED_BY(mu);
};

}  // namespace tarnwick::gui::onboarding
