#include "gui/onboarding/guide.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace tarnwick::gui::onboarding {

namespace {

constexpr const char* kContentKeys[] = {"width", "height", "quibX", "quibBottom", "align"};

Result<void> read_member(GuideContent& c, int index, const nlohmann::json& v) {
    if (index < 4) {
        if (!v.is_number()) return fail(std::string("invalid type for `") + kContentKeys[index] + "`, expected a number");
        const double d = v.get<double>();
        if (index == 0) c.width = d;
        if (index == 1) c.height = d;
        if (index == 2) c.quib_x = d;
        if (index == 3) c.quib_bottom = d;
        return {};
    }
    if (!v.is_string()) return fail("invalid type for `align`, expected one of `left`, `center`, `right`");
    auto a = v.get<std::string>();
    if (a != "left" && a != "center" && a != "right")
        return fail("unknown variant `" + a + "`, expected one of `left`, `center`, `right`");
    c.align = std::move(a);
    return {};
}

}  // namespace

Result<std::optional<GuideContent>> parse_guide_content(const nlohmann::json* value) {
    if (value == nullptr || value->is_null()) return std::optional<GuideContent>();
    GuideContent c;
    if (value->is_array()) {
        if (value->size() != 5)
            return fail("invalid length " + std::to_string(value->size()) + ", expected record GuideContent with 5 elements");
        for (int i = 0; i < 5; ++i) TW_TRY(read_member(c, i, (*value)[static_cast<std::size_t>(i)]));
        return std::optional<GuideContent>(c);
    }
    if (!value->is_object()) return fail("invalid type, expected record GuideContent");
    // A key given twice cannot reach here through a parsed JSON object (the
    // reader keeps one); the command layer's strict reader refuses it first.
    for (int i = 0; i < 5; ++i) {
        auto it = value->find(kContentKeys[i]);
        if (it == value->end()) return fail(std::string("missing field `") + kContentKeys[i] + "`");
        TW_TRY(read_member(c, i, *it));
    }
    return std::optional<GuideContent>(c);
}

GuidePlacement place_guide(const GuideRequest& r, const LogicalRect& win, const std::optional<LogicalRect>& area) {
    const LogicalRect a = area.value_or(LogicalRect{0, 0, 1440, 900});
    const double left = a.x, top = a.y, right = a.x + a.width, bottom = a.y + a.height;
    const double centre_x = left + a.width * 0.5;
    GuidePlacement p;
    if (r.anchor_x && r.anchor_y) {
        double ax = win.x + *r.anchor_x;
        if (area && ax + 200 > right) ax = win.x - 214;
        p.panel_x = ax - 200;
        p.panel_y = win.y + *r.anchor_y - 214;
        p.align = "center";
    } else {
        const std::string spot = r.spot.value_or("br");
        const bool at_left = spot == "bl" || spot == "tl";
        const bool at_top = spot == "tl" || spot == "tr";
        p.panel_x = at_left ? left + 16 : right - 416;
        p.panel_y = at_top ? top + 72 : bottom - 346;
        p.align = at_left ? "left" : "right";
    }
    if (area) p.panel_x = std::max(std::min(p.panel_x, right - 408), left + 8);
    p.target_x = p.panel_x + (p.align == "left" ? 64 : p.align == "right" ? 336 : 200);
    p.target_y = p.panel_y + 250;
    p.side = p.target_x < centre_x ? "left" : "right";
    return p;
}

std::optional<LogicalRect> guide_frame(const std::optional<std::pair<double, double>>& target,
                                       const std::optional<GuideContent>& content) {
    if (!target || !content) return std::nullopt;
    const auto& c = *content;
    for (double v : {target->first, target->second, c.width, c.height, c.quib_x, c.quib_bottom})
        if (!std::isfinite(v)) return std::nullopt;
    if (c.width < 1 || c.height < 1) return std::nullopt;
    return LogicalRect{target->first - c.quib_x, target->second - c.quib_bottom, c.width, c.height};
}

}  // namespace tarnwick::gui::onboarding
