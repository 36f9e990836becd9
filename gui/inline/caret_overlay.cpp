#include "gui/inline/caret_overlay.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/unicode.h"
#include "gui/inline/text_measures.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

const auto& overlay_log() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}

std::string anchor_text(const CaretAnchor& a) {
    if (!a) return "Mouse";
    const auto& r = a->rect;
    const std::string rect = fmt::format("ScreenRect {{ x: {}, y: {}, w: {}, h: {} }}", r.x, r.y, r.w, r.h);
    if (a->kind == client::OverlayAnchor::Kind::Caret) return "Caret(" + rect + ")";
    return "Field { rect: " + rect + ", caret_at_end: " + (a->caret_at_end ? "true" : "false") + " }";
}

const MonitorInfo* monitor_holding(const std::vector<MonitorInfo>& monitors, double x, double y) {
    for (const auto& m : monitors)
        if (x >= m.bounds.x && x < m.bounds.x + m.bounds.width && y >= m.bounds.y && y < m.bounds.y + m.bounds.height)
            return &m;
    return nullptr;
}

int saturate(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

}  // namespace

std::optional<OverlaySpot> overlay_spot(const CaretAnchor& anchor, const std::vector<MonitorInfo>& monitors,
                                        int window_scale, std::optional<ScreenPoint> pointer) {
    double px = 0, py = 0;
    const double own = window_scale > 0 ? window_scale : 1.0;
    // At a caret the mark stands after it, never over the letters the user
    // just wrote (before the caret), or above the line where no room is
    // left after it.
    std::optional<double> caret_right, caret_top;
    if (!anchor) {
        if (!pointer) return std::nullopt;
        px = pointer->x;
        py = pointer->y;
    } else if (anchor->kind == client::OverlayAnchor::Kind::Caret) {
        px = anchor->rect.x + 0.5 * anchor->rect.w;
        py = anchor->rect.y + 0.5 * anchor->rect.h;
        caret_right = anchor->rect.x + anchor->rect.w;
        caret_top = anchor->rect.y;
    } else {
        const auto& r = anchor->rect;
        const auto* m = monitor_holding(monitors, r.x, r.y);
        const double s = m ? m->scale_factor : own;
        px = r.x + 12 * s;
        if (r.h < kOverlayHeight * s) py = r.y + 0.5 * r.h;
        else py = anchor->caret_at_end ? r.y + r.h - 16 * s : r.y + 15 * s;
    }
    const auto* m = monitor_holding(monitors, px, py);
    const double s = m ? m->scale_factor : own;
    double x = px - 23 * s, y = py - 22 * s;
    if (caret_right) {
        x = *caret_right + 2 * s;
        if (m && x > m->bounds.x + m->bounds.width - kOverlayWidth * s - 8 * s) {
            x = px - 23 * s;
            y = *caret_top - kOverlayHeight * s - 2 * s;
        }
    }
    if (m) {
        const double lo_x = m->bounds.x + 8 * s, hi_x = m->bounds.x + m->bounds.width - kOverlayWidth * s - 8 * s;
        const double lo_y = m->bounds.y + 8 * s, hi_y = m->bounds.y + m->bounds.height - kOverlayHeight * s - 8 * s;
        x = std::max(lo_x, std::min(x, hi_x));
        y = std::max(lo_y, std::min(y, hi_y));
    }
    return OverlaySpot{ScreenPoint{saturate(x), saturate(y)}, px, py, s, m != nullptr};
}

std::optional<std::string> overlay_status(std::string_view t) {
    while (t.starts_with("\xE2\x80\xA6")) t.remove_prefix(3);
    auto s = std::string(text::trim_ws(t));
    if (s.empty() || contains_text(s, "loading") || contains_text(s, "thinking")) return std::nullopt;
    std::size_t pos = 0;
    const char32_t first = text::next_code_point(s, pos);
    if (first >= U'a' && first <= U'z') {
        s[0] = static_cast<char>(s[0] - 'a' + 'A');
    } else if (first > 0xB4) {
        std::string one = s.substr(0, pos);
        s = text::to_upper(one) + s.substr(pos);
    }
    return s;
}

void CaretOverlay::prewarm() {
    std::string label;
    {
        MutexLock l(mu_);
        if (!slots_.empty()) return;
        label = "caret-" + std::to_string(next_window_++);
        slots_.push_back(Slot{std::nullopt, label});
    }
    if (!d_.create_window || !d_.create_window(label)) {
        overlay_log().warn("caret overlay: prewarm failed: the window could not be made");
        MutexLock l(mu_);
        std::erase_if(slots_, [&](const Slot& s) { return s.label == label; });
    }
}

void CaretOverlay::show(std::uint64_t session, const CaretAnchor& anchor, const std::string& status) {
    std::string label;
    bool is_new = false;
    const nlohmann::json init{{"session_id", session}, {"status", status}};
    {
        MutexLock l(mu_);
        auto it = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.session; });
        if (it != slots_.end()) {
            it->session = session;
            it->pending_init = init;
            it->fading = it->hidden = false;
            it->finish_cue_owed = true;
            label = it->label;
        } else {
            label = "caret-" + std::to_string(next_window_++);
            Slot slot{session, label, init};
            slot.finish_cue_owed = true;
            slots_.push_back(std::move(slot));
            is_new = true;
        }
    }
    if (d_.cue_start) d_.cue_start();
    overlay_log().info("caret overlay: show session={} label={} is_new={} anchor={}", session, label, is_new,
                       anchor_text(anchor));
    if (is_new && (!d_.create_window || !d_.create_window(label))) {
        overlay_log().warn("caret overlay: window create failed ({}): the window could not be made", label);
        if (d_.cue_finish) d_.cue_finish(false);
        MutexLock l(mu_);
        std::erase_if(slots_, [&](const Slot& s) { return s.label == label; });
        return;
    }
    std::optional<nlohmann::json> ready_init;
    {
        MutexLock l(mu_);
        for (auto& s : slots_)
            if (s.label == label && s.ready && s.pending_init) {
                ready_init = std::move(s.pending_init);
                s.pending_init.reset();
            }
    }
    if (ready_init && d_.emit) d_.emit("tarnwick:caret-init", *ready_init, label);
    place_and_show(label, anchor);
}

void CaretOverlay::place_and_show(const std::string& label, const CaretAnchor& anchor) {
    WindowControl* w = d_.windows ? d_.windows() : nullptr;
    if (!w || !w->exists(label)) return;
    const auto scale = w->scale_factor(label);
    const auto spot = overlay_spot(anchor, w->monitors(), scale ? *scale : 1, anchor ? std::nullopt : w->pointer());
    if (!spot) {
        overlay_log().debug("caret overlay: no caret point resolved for {} — showing at last position", label);
    } else {
        overlay_log().debug("caret overlay: positioning {} at ({},{}) phys (caret point ({},{}), scale {:.2f}, monitor {})",
                            label, spot->at.x, spot->at.y, spot->caret_x, spot->caret_y, spot->scale, spot->on_monitor);
        (void)w->set_position(label, spot->at, Units::physical);
    }
    if (auto r = w->show(label, false); !r) overlay_log().warn("caret overlay: show failed for {}: {}", label, r.error().message());
    // Where the window stands once shown, by its X window: what to look at
    // when a pill is reported missing.
    if (!overlay_log().enabled(log::Level::debug)) return;
    if (const auto native = w->native(label)) {
        const auto f = w->frame(label);
        overlay_log().debug("caret overlay: post-show {}: x11_window={:#x} rect={}", label, *native,
                            f ? fmt::format("({},{},{},{})", f->x, f->y, f->width, f->height) : std::string("none"));
    }
}

void CaretOverlay::hide(const std::string& label) {
    WindowControl* w = d_.windows ? d_.windows() : nullptr;
    if (w && w->exists(label)) (void)w->hide(label);
}

void CaretOverlay::move_to_caret(std::uint64_t session, const CaretAnchor& anchor, bool visible) {
    std::string label;
    {
        MutexLock l(mu_);
        auto it = std::find_if(slots_.begin(), slots_.end(),
                               [&](const Slot& s) { return s.session == session && !s.fading; });
        if (it == slots_.end()) return;
        const bool was_hidden = it->hidden;
        it->hidden = !visible;
        if (!visible && was_hidden) return;
        if (!visible) overlay_log().info("caret overlay: session {} target reported invisible — hiding wisp", session);
        label = it->label;
    }
    if (visible) place_and_show(label, anchor);
    else hide(label);
}

void CaretOverlay::fade_out(std::uint64_t session, bool delivered) {
    auto label = label_for_session(session);
    if (!label) return;
    auto task = [this, session, delivered, label = *label](std::stop_token stop) {
        if (label_for_session(session) != label) return;
        bool cue = false;
        {
            MutexLock l(mu_);
            auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.label == label; });
            if (it == slots_.end() || it->session != session || it->fading) return;
            it->fading = true;
            cue = std::exchange(it->finish_cue_owed, false);
        }
        if (cue && d_.cue_finish) d_.cue_finish(delivered);
        if (d_.emit) d_.emit("tarnwick:caret-fadeout", {{"session_id", session}, {"delivered", delivered}}, label);
        // At the quit the window goes with the host: no window call is made
        // then, each of which waits for a main thread that is busy quitting.
        if (!sleep_unless_stopped(stop, d_.fade_time)) return;
        if (label_for_session(session) != label) return;
        {
            MutexLock l(mu_);
            for (auto& s : slots_)
                if (s.session == session) {
                    s.session.reset();
                    s.pending_init.reset();
                    s.fading = s.hidden = false;
                }
        }
        hide(label);
    };
    if (!d_.workers || !d_.workers->spawn("caret fade-out", std::move(task))) return;
}

void CaretOverlay::set_status(std::uint64_t session, std::string_view text) {
    auto status = overlay_status(text);
    if (!status) return;
    auto label = label_for_session(session);
    if (label && d_.emit) d_.emit("tarnwick:caret-status", {{"session_id", session}, {"text", *status}}, *label);
}

void CaretOverlay::mark_ready(const std::string& label) {
    std::optional<nlohmann::json> init;
    {
        MutexLock l(mu_);
        auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.label == label; });
        if (it == slots_.end()) return;
        it->ready = true;
        init = std::move(it->pending_init);
        it->pending_init.reset();
    }
    if (init && d_.emit) d_.emit("tarnwick:caret-init", *init, label);
}

void CaretOverlay::cancel(std::uint64_t session) {
    overlay_log().info("caret overlay: cancel clicked for session {}", session);
    if (d_.cancel_session) d_.cancel_session(session);
    fade_out(session, false);
}

void CaretOverlay::follow(std::uint64_t session, std::uint64_t target, const TargetFrameSource& frame,
                          std::stop_token stop) {
    int failures = 0;
    std::optional<std::pair<client::FieldRect, bool>> last;  // the anchor's rectangle and visibility
    const auto differs = [](const client::FieldRect& a, const client::FieldRect& b) {
        return std::abs(a.x - b.x) > 0.5 || std::abs(a.y - b.y) > 0.5 || std::abs(a.w - b.w) > 0.5 ||
               std::abs(a.h - b.h) > 0.5;
    };
    while (sleep_unless_stopped(stop, d_.follow_period)) {
        {
            MutexLock l(mu_);
            const bool shown = std::any_of(slots_.begin(), slots_.end(),
                                           [&](const Slot& s) { return s.session == session && !s.fading; });
            if (!shown) return;
        }
        auto f = frame(target);
        if (!f) {
            if (++failures >= 3) return;
            continue;
        }
        failures = 0;
        if (!f->alive) return;
        CaretAnchor anchor;
        if (f->caret_rect) anchor = client::OverlayAnchor{client::OverlayAnchor::Kind::Caret, *f->caret_rect, false};
        else if (f->elem_rect) anchor = client::OverlayAnchor{client::OverlayAnchor::Kind::Field, *f->elem_rect, false};
        else continue;
        const bool move = !last || last->second != f->visible || differs(last->first, anchor->rect);
        last = std::pair{anchor->rect, f->visible};
        if (move) move_to_caret(session, anchor, f->visible);
    }
}

std::optional<std::string> CaretOverlay::label_for_session(std::uint64_t session) const {
    MutexLock l(mu_);
    for (const auto& s : slots_)
        if (s.session == session) return s.label;
    return std::nullopt;
}

}  // namespace tarnwick::gui::inline_rewrite
