#include "gui/field_quib/placement.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/unicode.h"
#include "core/text/programs.h"
#include "gui/inline/field_tests.h"

namespace tarnwick::gui::field_quib {

namespace {

using nlohmann::json;

std::string lower(std::string_view s) { return text::to_lower(s); }

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// The chat applications whose own buttons sit at the field's left edge,
// by web host.
constexpr std::array<std::string_view, 2> kChatHosts{"chatgpt.com", "gemini.google.com"};

bool chat_domain(std::string_view domain) {
    for (auto host : kChatHosts) {
        if (domain == host) return true;
        if (domain.size() > host.size() && domain.ends_with(host) && domain[domain.size() - host.size() - 1] == '.')
            return true;
    }
    return false;
}

}  // namespace

std::optional<QuibPlacement> eligible_placement(const FocusFrame& f, double s) {
    if (f.pid <= 0 || !f.elem_rect) return std::nullopt;
    const PixelRect e = *f.elem_rect;
    if (e.w < 60 * s || e.h < 14 * s) return std::nullopt;
    if (!inline_rewrite::is_text_entry_role(f.role, f.app, f.descriptor)) return std::nullopt;
    if (f.password) return std::nullopt;
    if (f.browser_chrome.value_or(false)) return std::nullopt;
    const auto descriptor = lower(f.descriptor);
    if (descriptor.find("web_browser_address_and_search_field") != std::string::npos ||
        descriptor.find("address and search bar") != std::string::npos ||
        descriptor.find("search or enter address") != std::string::npos ||
        descriptor.find("sök eller ange adress") != std::string::npos)
        return std::nullopt;
    const auto app = lower(f.app);
    // Not in code editors and IDEs: their fields are code, not prose.
    if (text::is_code_editor(app)) return std::nullopt;
    auto near_element = [&](const PixelRect& c) {
        return c.x >= e.x - 24 * s && c.x <= e.x + e.w + 24 * s && c.y >= e.y - 24 * s && c.y <= e.y + e.h + 24 * s;
    };
    if (f.role == "document web" || f.role == "scroll pane")
        if (!f.caret_rect || !near_element(*f.caret_rect)) return std::nullopt;

    double y;
    if (f.char_count == 0) {
        y = e.h < 44 * s ? e.y + 0.5 * e.h : e.y + 15 * s;
    } else if (f.caret_rect && near_element(*f.caret_rect)) {
        y = f.caret_rect->y + 0.5 * f.caret_rect->h;
    } else if (e.h < 44 * s) {
        y = e.y + 0.5 * e.h;
    } else if (text::is_terminal(app) ||
               f.caret_at_end.value_or(false)) {
        y = e.y + e.h - 16 * s;
    } else {
        y = e.y + 15 * s;
    }
    y = std::clamp(y, e.y, e.y + e.h);

    double x = (f.anchor_rect ? f.anchor_rect->x : e.x) - 28 * s;
    if (one_of(app, {"muse", "notion", "claude", "gemini", "chatgpt", "whatsapp", "notion mail"}) || chat_domain(f.domain))
        x -= 50 * s;
    return QuibPlacement{e.x, e.y, e.w, e.h, x, y, s, f.pid};
}

bool same_field(const std::optional<QuibPlacement>& before, const QuibPlacement& now) {
    if (!before || before->pid != now.pid) return false;
    const double tol = 3 * now.scale;
    return std::abs(before->field_x - now.field_x) <= tol && std::abs(before->field_y - now.field_y) <= tol &&
           std::abs(before->field_w - now.field_w) <= tol && std::abs(before->field_h - now.field_h) <= tol;
}

namespace {
int saturate(double v) {
    if (std::isnan(v)) return 0;
    v = std::round(v);
    if (v >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (v <= double(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}
}  // namespace

QuibFrame quib_frame(const QuibPlacement& p, const std::optional<MonitorInfo>& monitor, double e, bool grow) {
    const double extra = grow ? kQuibExtra * e : 0;
    const double h = kQuibHeight * e;
    double left = p.anchor_x - (kQuibWidth / 2.0) * e;
    double top = p.anchor_y - (kQuibHeight / 2.0) * e;
    double room = extra;
    if (monitor) {
        const auto& b = monitor->bounds;
        const double lo_x = b.x + 8 * e, hi_x = std::max(b.x + b.width - kQuibWidth * e - 8 * e, lo_x);
        left = std::clamp(left, lo_x, hi_x);
        // A field at the screen's left edge (a maximised editor) leaves no
        // room beside it there: kept on the screen, the quib would stand
        // over the text's first characters. It stands as far beside the
        // field's right edge then, or, with no room there either, above
        // the field.
        const double wanted = p.anchor_x - (kQuibWidth / 2.0) * e;
        const double gap = p.field_x - wanted - kQuibWidth * e;
        if (left > wanted && left + kQuibWidth * e > p.field_x - 2 * e && left < p.field_x + p.field_w) {
            const double right = p.field_x + p.field_w + gap;
            if (right + kQuibWidth * e <= b.x + b.width - 8 * e) {
                left = right;
            } else if (p.field_y - h - 8 * e >= b.y) {
                top = p.field_y - h - 2 * e;
            }
        }
        const double lo_y = b.y + 8 * e, hi_y = std::max(b.y + b.height - h - 8 * e, lo_y);
        top = std::clamp(top, lo_y, hi_y);
        room = top - lo_y;
    }
    const double H = extra <= room ? h + extra : h;
    QuibFrame out;
    out.at = ScreenPoint{saturate(left), saturate(top + h - H)};
    out.width = saturate(kQuibWidth * e);
    out.height = saturate(H);
    out.center_x = left + (kQuibWidth / 2.0) * e;
    out.center_y = top + (kQuibHeight / 2.0) * e;
    return out;
}

}  // namespace tarnwick::gui::field_quib
