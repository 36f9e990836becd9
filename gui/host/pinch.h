// Touchpad pinches over a window's view, handed to its page: the memory map
// zooms about the pinch's point. WebKit would otherwise zoom the whole page
// under a pinch, which none of the program's pages is made for.
#pragma once

#include <functional>

typedef struct _GtkWidget GtkWidget;

namespace tarnwick::gui {

// One step of a pinch: the point in the view (y measured from its bottom)
// and the change of scale since the last step (0.1 = 10 % larger).
struct MagnifyStep {
    double x = 0;
    double y = 0;
    double delta = 0;
    bool operator==(const MagnifyStep&) const = default;
};

// The step from scale `last` to `scale` (both relative to the pinch's
// start) at point (x, y) of a view `height` pixels high.
MagnifyStep magnify_step(double last, double scale, double x, double y, int height);

// Follows the pinches on `view` for its life; `step` runs on the main thread.
void follow_pinches(GtkWidget* view, std::function<void(const MagnifyStep&)> step);

}  // namespace tarnwick::gui
