#include "gui/aquarium/pointer_x11.h"

#include <memory>

#include "platform/linux/x11_pointer_watch.h"

namespace tarnwick::gui::aquarium {

XPointerSource x_pointer_source() {
    auto watch = std::make_shared<platform::linux_backend::X11PointerWatch>();
    XPointerSource s;
    s.sample = [watch]() -> std::optional<PointerSample> {
        const auto now = watch->pointer();
        if (!now) return std::nullopt;
        PointerSample p;
        p.x = now->x;
        p.y = now->y;
        p.left = now->left;
        p.other_button = now->other_button;
        p.foreground = watch->active_window();
        return p;
    };
    s.wait = [watch](std::chrono::milliseconds timeout) { return watch->wait(timeout); };
    s.interrupt = [watch] { watch->interrupt(); };
    s.screen_news = [watch] { return watch->screen_news(); };
    return s;
}

}  // namespace tarnwick::gui::aquarium
