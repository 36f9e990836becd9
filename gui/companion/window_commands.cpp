#include "gui/companion/window_commands.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "gui/commands/args.h"

namespace tarnwick::gui::companion_panel {

namespace {

using nlohmann::json;

WindowControl* windows_of(const CommandContext& c) { return c.host ? c.host->windows() : nullptr; }

// The pointer and the companion window's frame, when all can be read.
std::optional<std::pair<ScreenPoint, ScreenRect>> pointer_and_frame(WindowControl& w) {
    if (!w.exists(kCompanionWindow)) return std::nullopt;
    auto p = w.pointer();
    if (!p) return std::nullopt;
    auto f = w.frame(kCompanionWindow);
    if (!f) return std::nullopt;
    return std::pair{*p, *f};
}

int to_pixels(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    if (r >= 2147483647.0) return 2147483647;
    if (r <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(r);
}

}  // namespace

PointerInWindow pointer_in_window(ScreenPoint pointer, const ScreenRect& frame, double c, double f) {
    const double px = pointer.x / c, py = pointer.y / c;
    const double ox = frame.x / f, oy = frame.y / f, w = frame.width / f, h = frame.height / f;
    return {px >= ox && py >= oy && px <= ox + w && py <= oy + h, px - ox, py - oy};
}

bool pointer_over(ScreenPoint p, const ScreenRect& r) {
    return p.x >= r.x && p.x <= r.x + r.width && p.y >= r.y && p.y <= r.y + r.height;
}

void register_window_commands(CommandTable& t) {
    register_command(t, "companion_cursor", [](const json&, CommandContext& c) -> Result<json> {
        const json outside{{"inside", false}, {"x", 0}, {"y", 0}};
        auto* w = windows_of(c);
        if (!w) return outside;
        auto pf = pointer_and_frame(*w);
        if (!pf) return outside;
        const auto primary = w->primary_monitor();
        const double pointer_scale = primary && primary->scale_factor > 0 ? primary->scale_factor : 1.0;
        double window_scale = pointer_scale;
        if (auto m = w->current_monitor(kCompanionWindow); m && *m && (*m)->scale_factor > 0)
            window_scale = (*m)->scale_factor;
        const auto r = pointer_in_window(pf->first, pf->second, pointer_scale, window_scale);
        return json{{"inside", r.inside}, {"x", r.x}, {"y", r.y}};
    });
    register_command(t, "companion_hovered", [](const json&, CommandContext& c) -> Result<json> {
        auto* w = windows_of(c);
        if (!w) return false;
        auto pf = pointer_and_frame(*w);
        return pf && pointer_over(pf->first, pf->second);
    });
    // The page fades its window; this desktop leaves the window's opacity
    // as it is, so only the arguments are checked.
    register_command(t, "companion_animate_alpha", [](const json& a, CommandContext& c) -> Result<json> {
        if (c.window_label.empty()) return fail("current webview is not a WebviewWindow");
        for (const char* key : {"alpha", "durationS"})
            if (auto v = args::number(a, c, key); !v) return fail(v.error());
        return json(nullptr);
    });
    // The window takes its final size at once, its top-left corner kept.
    register_command(t, "companion_animate_frame", [](const json& a, CommandContext& c) -> Result<json> {
        if (c.window_label.empty()) return fail("current webview is not a WebviewWindow");
        auto width = args::number(a, c, "width");
        if (!width) return fail(width.error());
        auto height = args::number(a, c, "height");
        if (!height) return fail(height.error());
        if (auto d = args::number(a, c, "durationS"); !d) return fail(d.error());
        if (auto e = args::opt_text(a, c, "edge"); !e) return fail(e.error());  // absent or null: none
        auto* w = windows_of(c);
        if (!w) return fail("no window labelled " + c.window_label);
        if (auto r = w->set_size(c.window_label, to_pixels(*width), to_pixels(*height), Units::logical); !r)
            return fail(r.error().message());
        return json(nullptr);
    });
}

}  // namespace tarnwick::gui::companion_panel
