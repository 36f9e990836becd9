#include "gui/companion/panel_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace tarnwick::gui::companion_panel {

namespace {

constexpr std::string_view kWords[] = {"top", "left", "right", "bottom", "bottom-left", "bottom-right"};

double or_default(double v, double fallback) { return v == 0 ? fallback : v; }

// min(v, max) with 0 or NaN as no maximum, then at least `floor`.
double bounded(double v, double max, double floor) {
    if (max != 0 && !std::isnan(max)) v = std::min(v, max);
    return std::max(v, floor);
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

std::optional<double> parse_number(std::string_view s) {
    auto t = trimmed(s);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

Position position_from_byte(std::uint8_t v) { return v <= 5 ? static_cast<Position>(v) : Position::top; }

std::string_view position_word(Position p) { return kWords[static_cast<std::uint8_t>(position_from_byte(static_cast<std::uint8_t>(p)))]; }

Result<Position> parse_screen_anchor(std::string_view text) {
    for (std::uint8_t i = 0; i < 6; ++i)
        if (kWords[i] == text) return static_cast<Position>(i);
    return fail(fmt::format("unknown panel position '{}'", text));
}

int to_physical(double logical, double scale) {
    double v = std::round(logical * scale);
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

std::pair<double, double> logical_panel_size(const PanelSizes& s) {
    return {bounded(or_default(s.expanded_width, kDefaultWidth), s.max_width, kMinWidth),
            bounded(or_default(s.expanded_height, kDefaultHeight), s.max_height, kMinHeight)};
}

std::pair<int, int> panel_size(const PanelSizes& s, double scale) {
    auto [w, h] = logical_panel_size(s);
    return {to_physical(w, scale), to_physical(h, scale)};
}

ScreenPoint probe_point(Position p, const Monitor& m, int w, int h) {
    const int L = m.left, T = m.top, W = m.width, H = m.height;
    const int A = L + (W - w) / 2, C = T + (H - h) / 2, D = L + W - w;
    switch (p) {
        case Position::left: return {L - 8, C + h / 2};
        case Position::right: return {L + W + 8, C + h / 2};
        case Position::bottom: return {A + w / 2, T + H + 8};
        case Position::bottom_left: return {L + w / 2, T + H + 8};
        case Position::bottom_right: return {D + w / 2, T + H + 8};
        case Position::top:
        default: return {A + w / 2, T - 8};
    }
}

ScreenPoint expanded_corner(Position p, const Monitor& m, int w, int h) {
    const int L = m.left, T = m.top, W = m.width, H = m.height;
    const int A = L + (W - w) / 2, C = T + (H - h) / 2, D = L + W - w, B = T + H - h;
    switch (p) {
        case Position::left: return {L, C};
        case Position::right: return {D, C};
        case Position::bottom: return {A, B};
        case Position::bottom_left: return {L, B};
        case Position::bottom_right: return {D, B};
        case Position::top:
        default: return {A, T};
    }
}

PanelFrame panel_frame(SlideState state, Position p, const Monitor& m, const PanelSizes& sizes, bool neighbour) {
    auto [w, h] = panel_size(sizes, m.scale);
    auto at = expanded_corner(p, m, w, h);
    PanelFrame f{{at.x, at.y, w, h}, false, neighbour};
    if (state != SlideState::peek) return f;
    if (neighbour) {
        f.blocked = true;
        return f;
    }
    const int peek = to_physical(4, m.scale);
    switch (p) {
        case Position::top: f.frame.y = m.top + peek - h; break;
        case Position::left: f.frame.x = m.left + peek - w; break;
        case Position::right: f.frame.x = m.left + m.width - peek; break;
        default: f.frame.y = m.top + m.height - peek; break;
    }
    return f;
}

ScreenRect card_frame(Position p, const Monitor& m) {
    const int w = to_physical(kCardWidth, m.scale), h = to_physical(kCardHeight, m.scale);
    auto at = expanded_corner(p, m, w, h);
    return {at.x, at.y, w, h};
}

ScreenPoint slide_in_start(Position p, const PanelFrame& target) {
    ScreenPoint s{target.frame.x, target.frame.y};
    if (target.neighbour) return s;
    switch (p) {
        case Position::top: s.y -= target.frame.height; break;
        case Position::left: s.x -= target.frame.width; break;
        case Position::right: s.x += target.frame.width; break;
        default: s.y += target.frame.height; break;
    }
    return s;
}

ScreenPoint slide_point(ScreenPoint from, ScreenPoint to, double t) {
    t = std::clamp(t, 0.0, 1.0);
    const double e = 1 - std::pow(1 - t, 3);
    return {to_physical(from.x + (to.x - from.x) * e, 1.0), to_physical(from.y + (to.y - from.y) * e, 1.0)};
}

std::pair<double, double> bounded_expanded_size(double width, double height, const Monitor& monitor, double scale) {
    if (!std::isfinite(width)) width = kDefaultWidth;
    if (!std::isfinite(height)) height = kDefaultHeight;
    if (!(scale > 0)) scale = 1;
    double max_w = std::max(monitor.width / scale - 16, kMinWidth);
    double max_h = std::max(monitor.height / scale - 48, kMinHeight);
    if (!std::isfinite(max_w)) max_w = std::numeric_limits<double>::max();
    if (!std::isfinite(max_h)) max_h = std::numeric_limits<double>::max();
    width = std::clamp(width, kMinWidth, max_w);
    height = std::clamp(height, kMinHeight, max_h);
    if (std::abs(width - kDefaultWidth) <= 35 && std::abs(height - kDefaultHeight) <= 35) {
        width = kDefaultWidth;
        height = kDefaultHeight;
    }
    return {width, height};
}

Position nearest_anchor(ScreenPoint pointer, const Monitor& m) {
    const std::int64_t L = m.left, T = m.top, W = m.width, H = m.height;
    const std::pair<Position, std::pair<std::int64_t, std::int64_t>> anchors[] = {
        {Position::top, {L + W / 2, T}},          {Position::left, {L, T + H / 2}},
        {Position::right, {L + W, T + H / 2}},    {Position::bottom, {L + W / 2, T + H}},
        {Position::bottom_left, {L, T + H}},      {Position::bottom_right, {L + W, T + H}},
    };
    Position best = Position::top;
    std::int64_t best_d = std::numeric_limits<std::int64_t>::max();
    for (const auto& [pos, pt] : anchors) {
        const std::int64_t dx = pointer.x - pt.first, dy = pointer.y - pt.second;
        const std::int64_t d = dx * dx + dy * dy;
        if (d < best_d) {
            best_d = d;
            best = pos;
        }
    }
    return best;
}

bool parse_switch(std::string_view text, bool fallback) {
    auto t = trimmed(text);
    if (t == "1" || t == "true") return true;
    if (t == "0" || t == "false") return false;
    return fallback;
}

std::optional<std::pair<double, double>> parse_chat_size(std::string_view text) {
    auto x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto w = parse_number(text.substr(0, x));
    auto h = parse_number(text.substr(x + 1));
    if (!w || !h) return std::nullopt;
    return std::make_pair(std::clamp(*w, kMinWidth, 4000.0), std::clamp(*h, kMinHeight, 3000.0));
}

std::string format_chat_size(double width, double height) { return fmt::format("{:.0f}x{:.0f}", width, height); }

ProximityWatcher::Decision ProximityWatcher::step(const ProximitySample& s, bool grace, Clock::time_point now) {
    Decision d;
    if (s.state == SlideState::peek) d.raise = true;
    if (s.state != SlideState::expanded) typed_dwell_.reset();
    if (s.state == SlideState::card || s.dragging || s.state == SlideState::hidden) hover_opened_ = false;
    if (!hover_opened_) hover_watch_until_.reset();
    if (s.state == SlideState::card || s.dragging) {
        d.raise = s.state == SlideState::card;
        peek_dwell_.reset();
        retract_dwell_.reset();
        grace_timer_.reset();
        return d;
    }
    const Monitor& m = s.pointer_monitor;
    const double sc = m.scale;
    auto [lw, lh] = logical_panel_size(s.sizes);
    const double w = lw * sc, h = lh * sc;
    const double x = s.pointer.x, y = s.pointer.y;
    const int L = m.left, T = m.top, W = m.width, H = m.height;
    double lateral = 0, half = 0, dist = 0;
    switch (s.position) {
        case Position::top: lateral = std::abs(x - (L + W / 2)), half = w / 2, dist = y - T; break;
        case Position::bottom: lateral = std::abs(x - (L + W / 2)), half = w / 2, dist = T + H - y; break;
        case Position::left: lateral = std::abs(y - (T + H / 2)), half = h / 2, dist = x - L; break;
        case Position::right: lateral = std::abs(y - (T + H / 2)), half = h / 2, dist = L + W - x; break;
        case Position::bottom_left: lateral = x - L, half = w, dist = T + H - y; break;
        case Position::bottom_right: lateral = L + W - x, half = w, dist = T + H - y; break;
    }
    const bool narrow = lateral <= half + 40 * sc;
    const bool wide = lateral <= half + 64 * sc;
    bool hovering = false;
    if (s.window) {
        const auto& r = *s.window;
        hovering = s.pointer.x >= r.x - 28 && s.pointer.x <= r.x + r.width + 28 && s.pointer.y >= r.y - 28 &&
                   s.pointer.y <= r.y + r.height + 28;
    }

    if (s.state == SlideState::hidden || s.state == SlideState::peek) d.near = narrow && dist <= 22 * sc;
    if (s.state == SlideState::hidden) {
        peek_dwell_.reset();
        if (narrow && dist <= 22 * sc) d.slide = SlideState::peek;
    } else if (s.state == SlideState::peek) {
        hover_opened_ = false;
        if (narrow && dist < 2 && s.hover_open && !s.typed_since_pointer_moved) {
            bool open = !s.peek_auto_hide;
            if (s.peek_auto_hide) {
                if (!peek_dwell_) peek_dwell_ = now;
                open = now - *peek_dwell_ >= std::chrono::milliseconds(280);
            }
            if (open) {
                d.slide = SlideState::expanded;
                hover_opened_ = true;
                hover_watch_until_ = now + kHoverWatch;
                peek_dwell_.reset();
                retract_dwell_.reset();
            }
        } else {
            peek_dwell_.reset();
            if (s.peek_auto_hide && !s.peek_beat_running && (!wide || dist > 34 * sc)) d.slide = SlideState::hidden;
        }
    } else if (s.state == SlideState::expanded) {
        if (!grace) {
            grace_timer_.reset();
        } else if (!grace_timer_) {
            grace_timer_ = now;
            if (hovering) d.clear_grace = true;
        } else if (hovering || now - *grace_timer_ >= std::chrono::seconds(3)) {
            d.clear_grace = true;
        }
        const bool grace_now = grace && !d.clear_grace;
        const bool held = s.pinned || s.chat_active || s.panel_is_foreground || grace_now;
        if (held) hover_opened_ = false;
        // Opened by the pointer resting at the edge and the user types on in
        // their program: the panel goes back at once, pointer or not.
        // (A click into the panel gives it the keyboard a moment later: the
        // typing has to last 200 ms with the keyboard elsewhere.)
        const bool typed_over = hover_opened_ && s.typed_since_pointer_moved;
        if (!typed_over || held) typed_dwell_.reset();
        if (!held && typed_over) {
            if (!typed_dwell_) typed_dwell_ = now;
            if (now - *typed_dwell_ >= std::chrono::milliseconds(200)) {
                d.slide = s.nudge_card ? SlideState::card : s.peek_auto_hide ? SlideState::hidden : SlideState::peek;
                hover_opened_ = false;
                typed_dwell_.reset();
                retract_dwell_.reset();
            }
        } else if (!held && !hovering) {
            if (!retract_dwell_) retract_dwell_ = now;
            if (now - *retract_dwell_ >= std::chrono::milliseconds(350)) {
                d.slide = s.nudge_card ? SlideState::card : s.peek_auto_hide ? SlideState::hidden : SlideState::peek;
                retract_dwell_.reset();
            }
        } else {
            retract_dwell_.reset();
        }
    }
    if (!hover_opened_ || (hover_watch_until_ && now >= *hover_watch_until_)) hover_watch_until_.reset();
    return d;
}

std::chrono::milliseconds proximity_period(SlideState state, int still_passes) {
    if (state != SlideState::hidden) return kProximityPeriod;
    return still_passes >= 16 ? kRestingProximityPeriod : kProximityPeriod;
}

std::chrono::milliseconds resting_watch(SlideState state, bool window) {
    if (!window) return kWindowRecheck;
    return state == SlideState::hidden || state == SlideState::peek ? kParkedWatch : kRestingWatch;
}

}  // namespace tarnwick::gui::companion_panel
