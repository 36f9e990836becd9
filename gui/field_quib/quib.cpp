#include "gui/field_quib/quib.h"

#include <cmath>

#include "base/log.h"

namespace tarnwick::gui::field_quib {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

auto quib_log() { return log::get("tarnwick_lib::field_quib"); }

}  // namespace

const char* press_name(QuibPress p) {
    switch (p) {
        case QuibPress::Tap: return "Tap";
        case QuibPress::Hold: return "Hold";
        case QuibPress::Pen: return "Pen";
    }
    return "Tap";
}

// ---------------------------------------------------------------------------
// The loop.

void FieldQuib::wake() {
    {
        MutexLock l(wake_mu_);
        wake_pending_ = true;
    }
    wake_cv_.notify_all();
}

bool FieldQuib::wait_or_wake(std::stop_token& stop, std::chrono::milliseconds d) {
    MutexLock l(wake_mu_);
    const bool woke = wake_cv_.wait_for(wake_mu_, stop, d, [this]() REQUIRES(wake_mu_) { return wake_pending_; });
    if (woke) wake_pending_ = false;
    return woke && !stop.stop_requested();
}

// Whether a model can be used, asked of the account at most every 5 s until
// it says yes, then kept: reading the account (its files) twice a round
// was most of what a resting loop cost. A no is asked again, so that the
// user who signs in or writes an endpoint gets the quib without a restart.
bool FieldQuib::model_access() {
    if (!d_.model_access || model_access_ok_) return true;
    const auto now = this->now();
    if (model_access_asked_ && now - *model_access_asked_ < 5s) return false;
    model_access_asked_ = now;
    model_access_ok_ = d_.model_access();
    return model_access_ok_;
}

bool FieldQuib::gated() {
    if (d_.onboarding_complete && !d_.onboarding_complete()) return true;
    if (!model_access()) return true;
    if (d_.edit_open && d_.edit_open()) return true;
    if (d_.rewrite_running && d_.rewrite_running()) return true;
    MutexLock l(mu_);
    return suppressed_until_ && *suppressed_until_ > now();
}

void FieldQuib::update_dictation_shape() {
    bool on = false;
    {
        MutexLock l(mu_);
        const auto now = this->now();
        if (d_.dictation_active && d_.dictation_active()) {
            dictation_seen_ = now;
            on = true;
        } else if (dictation_seen_) {
            on = now - *dictation_seen_ < 1400ms;
        }
    }
    if (dictation_shape_.exchange(on) == on) return;
    if (on) {
        hovered_ = false;
        ++dictation_shapes_;
    }
    quib_log().info("field quib: dictation shape {}", on ? "on (bubbles, click-through)" : "off");
    if (WindowControl* w = d_.windows ? d_.windows() : nullptr; w && w->exists(kWindowLabel))
        (void)w->set_ignore_pointer(kWindowLabel, on);
}

bool FieldQuib::own_window_in_front() {
    WindowControl* w = d_.windows ? d_.windows() : nullptr;
    if (!w) return false;
    const auto front = w->foreground();
    return front && w->is_own_window(*front);
}

std::chrono::milliseconds FieldQuib::round(std::stop_token stop) {
    if (!enabled_) {
        dismiss_pending(false);
        return 2500ms;
    }
    if (gated()) {
        dismiss_pending(true);
        return 450ms;
    }
    const bool own_front = own_window_in_front();
    if (own_front && aquarium_.load()) {
        // The drop in front: with focus events heard, the move to another
        // program wakes the loop, which otherwise asked for the front
        // window twice a second for as long as the drop stayed there.
        dismiss_pending(true);
        return focus_heard_ ? kFocusEventRest : 450ms;
    }
    update_dictation_shape();
    if (own_front) {
        // This program's windows hold no field for the quib: the daemon
        // answers an empty frame for them. Asking anyway has the daemon read
        // our own accessibility tree, two dozen calls into this program's
        // main thread and its web pages' at every look.
        // With focus events heard, the move to another program's field
        // wakes the loop (so do keys and buttons after a rest): nothing
        // here needs a look before the end of a long rest.
        last_reply_.reset();
        decide(std::nullopt);
        return focus_heard_ ? kFocusEventRest : 600ms;
    }
    auto reply = d_.probe ? d_.probe(std::move(stop)) : fail("no daemon");
    if (!reply) {
        // One warning per outage, saying which step failed.
        if (!warned_ && reply.error().is(kClientUnavailable))
            quib_log().warn("field quib: daemon client unavailable: {}", reply.error().message());
        else if (!warned_)
            quib_log().warn("field quib: focus probe failed (daemon down?): {}", reply.error().message());
        warned_ = true;
        last_reply_.reset();
        dismiss_pending(false);
        return 2500ms;
    }
    warned_ = false;
    if (!enabled_ || gated()) {
        dismiss_pending(true);
        return 450ms;
    }
    // The same answer as last time gives the same placement: no decoding
    // and no look-up of the monitor.
    if (!last_reply_ || *last_reply_ != *reply) {
        const auto frame = api::read_focus_frame(*reply);
        double scale = 1.0;
        if (frame.elem_rect)
            if (WindowControl* w = d_.windows ? d_.windows() : nullptr)
                if (auto m = monitor_at(*w, frame.elem_rect->x, frame.elem_rect->y)) scale = std::max(m->scale_factor, 1);
        last_placement_ = eligible_placement(frame, scale);
        last_reply_ = std::move(*reply);
    }
    const auto p = last_placement_;
    decide(p);
    if (p && d_.prewarm) d_.prewarm();
    // Each look is a call to the daemon, which reads the focused program
    // over the accessibility bus (a dozen calls into that program's main
    // thread, this one's when nothing else holds the focus): with no field
    // focused, a focus event (or a key or button after a rest) says when to
    // look again, and the end of a long rest at the latest. A look every 5 s was
    // most of what the idle program woke for.
    if (!p) return focus_heard_ ? rest_without_field() : 600ms;
    fieldless_front_.reset();
    return 300ms;
}

// A program that has just come to the front often shows its accessibility
// tree a moment after its window: the focus event of its field went out
// before the program was on the bus, and is never heard. So a window newly
// in front without a field is looked at again for a while; only then does
// the loop wait for a focus event (or a key or button after a rest).
std::chrono::milliseconds FieldQuib::rest_without_field() {
    WindowControl* w = d_.windows ? d_.windows() : nullptr;
    const auto front = w ? w->foreground() : std::nullopt;
    const auto now = this->now();
    if (front != fieldless_front_) {
        fieldless_front_ = front;
        fieldless_since_ = now;
    }
    if (front && now - fieldless_since_ < kNewFrontLooks) return 600ms;
    return kFocusEventRest;
}

void FieldQuib::decide(const std::optional<QuibPlacement>& p) {
    enum class Act { none, move, confirm, show, hide_fast, hide_slow } act = Act::none;
    {
        MutexLock l(mu_);
        if (p) {
            const bool same = same_field(placement_, *p);
            const bool had = placement_.has_value();
            const bool unchanged = had && *placement_ == *p && placed_grown_ == (dictation_shape_ || hovered_);
            placement_ = *p;
            if (same && shown_) {
                // Where it stands already, at the size it has: nothing to do
                // but to see that the window got there.
                if (!unchanged) act = Act::move;
                else if (unconfirmed_) act = Act::confirm;
            } else if (same || !had) {
                // A first field, or the same one again.
                shown_ = true;
                act = Act::show;
            } else if (shown_) {
                // A jump to another field: the quib leaves the old one at
                // once and shows at the new one next round, once that field
                // proved to hold the focus.
                shown_ = false;
                act = Act::hide_fast;
            }
            // Another field while hidden: shown at the next round.
        } else {
            placement_.reset();
            if (shown_) {
                shown_ = false;
                act = Act::hide_slow;
            }
        }
    }
    switch (act) {
        case Act::move: place(*p, true); break;
        case Act::confirm: confirm_frame(); break;
        case Act::show: show(*p); break;
        case Act::hide_fast: hide(true); break;
        case Act::hide_slow: hide(false); break;
        case Act::none: break;
    }
}

void FieldQuib::confirm_frame() {
    WindowControl* w = d_.windows ? d_.windows() : nullptr;
    if (!w) return;
    std::optional<ScreenRect> want;
    {
        MutexLock l(mu_);
        want = unconfirmed_;
    }
    if (!want) return;
    const auto seen = w->frame(kWindowLabel);
    const bool there = seen && *seen == *want;
    {
        MutexLock l(mu_);
        if (unconfirmed_ != want) return;  // placed anew meanwhile
        if (there || ++confirm_looks_ >= 5) unconfirmed_.reset();
    }
    if (!there) {
        quib_log().debug("field quib: the window is not where it was put — placed again");
        (void)w->set_frame(kWindowLabel, *want);
    }
}

bool rests_longer(std::optional<std::chrono::milliseconds> idle, bool dictating,
                  std::chrono::steady_clock::duration since_wait) {
    return !dictating && idle && *idle >= 30s && since_wait < 3s;
}

void FieldQuib::track(std::stop_token stop) {
    // After a wake-up the next look comes 120 ms later instead of after the
    // round's wait: the focus event may come before the desktop's focus
    // settled, and a user moving between fields sees the quib follow.
    bool woken = false;
    while (!stop.stop_requested()) {
        auto w = round(stop);
        // The dictation shape outlives its session by a moment: the look
        // that ends it must come then, not after a long rest.
        if (dictation_shape_) w = std::min(w, std::chrono::milliseconds(300));
        if (wait_or_wake(stop, woken ? 120ms : w)) {
            woken = true;
            continue;
        }
        if (stop.stop_requested()) return;
        woken = false;
        wait_ended_at_ = Clock::now();
        // An idle user: a probe about every round's wait plus 3 s, unless
        // the focus moves or a key or button is pressed (both wake the
        // loop). The idle time is asked once per rest, not while it lasts:
        // each ask is a round trip to the X server.
        for (;;) {
            const bool dictating = dictation_shape_ || (d_.dictation_active && d_.dictation_active());
            const auto idle = d_.idle_for ? d_.idle_for() : std::nullopt;
            const auto since = Clock::now() - wait_ended_at_;
            if (!rests_longer(idle, dictating, since)) break;
            if (wait_or_wake(stop, std::chrono::ceil<std::chrono::milliseconds>(3s - since))) {
                woken = true;
                break;
            }
            if (stop.stop_requested()) return;
        }
    }
}

// ---------------------------------------------------------------------------
// The window.

std::optional<MonitorInfo> FieldQuib::monitor_at(WindowControl& w, double x, double y) const {
    if (auto m = w.monitor_at(ScreenPoint{static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y))})) return m;
    return w.primary_monitor();
}

void FieldQuib::place(const QuibPlacement& p, bool reposition_only) {
    if (d_.rewrite_running && d_.rewrite_running()) return;
    WindowControl* w = d_.windows ? d_.windows() : nullptr;
    if (!w || !w->exists(kWindowLabel)) return;
    const auto monitor = monitor_at(*w, p.anchor_x, p.anchor_y);
    double e = p.scale;
    if (monitor) e = std::max(monitor->scale_factor, 1);
    else if (auto s = w->scale_factor(kWindowLabel)) e = *s;
    const bool grow = dictation_shape_ || hovered_;
    const auto f = quib_frame(p, monitor, e, grow);
    const ScreenRect rect{f.at.x, f.at.y, f.width, f.height};
    (void)w->set_frame(kWindowLabel, rect);
    {
        MutexLock l(mu_);
        center_ = std::pair{f.center_x, f.center_y};
        placed_grown_ = grow;
        unconfirmed_ = rect;
        confirm_looks_ = 0;
    }
    if (!reposition_only) {
        if (auto r = w->show(kWindowLabel, false); !r) quib_log().warn("field quib: show failed: {}", r.error().message());
        // A hidden window mapped again comes back where it was last shown,
        // whatever it was moved to while hidden (the toolkit's remembered
        // place): the frame is set again on the shown window, so that the
        // quib stands where the loop and the snapshot say, under the
        // pointer that reaches for it. The page is still faded out here.
        (void)w->set_frame(kWindowLabel, rect);
        (void)w->set_keep_above(kWindowLabel, true);
    }
}

void FieldQuib::show(const QuibPlacement& p) {
    if (d_.rewrite_running && d_.rewrite_running()) {
        dismiss_pending(true);
        return;
    }
    ++hide_generation_;
    place(p, false);
    bool send = false;
    {
        MutexLock l(mu_);
        if (!shown_ || (d_.rewrite_running && d_.rewrite_running())) return;
        if (page_ready_) send = true;
        else show_pending_ = true;
    }
    visible_ = true;
    if (send && d_.emit) d_.emit("tarnwick:field-quib-show", nullptr);
}

void FieldQuib::hide(bool fast) {
    std::uint64_t generation;
    auto delay = fast ? 130ms : 260ms;
    {
        MutexLock l(mu_);
        show_pending_ = false;
        if (press_until_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*press_until_ - now());
            delay = std::max(delay, std::max(left, 0ms) + 60ms);
        }
    }
    visible_ = false;
    hovered_ = false;
    generation = hide_generation_.load();
    if (d_.emit) d_.emit("tarnwick:field-quib-hide", {{"fast", fast}});
    // The page fades the quib out first; the window itself goes after that,
    // and not while a rewrite the quib started runs (at most 20 s), so that
    // further clicks on the spot reach the quib and are swallowed.
    auto finish = [this, delay, generation](std::stop_token stop) {
        if (!sleep_unless_stopped(stop, delay + 40ms)) return;
        const auto deadline = Clock::now() + 20s;
        while (runs_.load() > 0 && hide_generation_.load() == generation && Clock::now() < deadline)
            if (!sleep_unless_stopped(stop, 80ms)) return;
        if (hide_generation_.load() != generation) return;
        if (WindowControl* w = d_.windows ? d_.windows() : nullptr; w && w->exists(kWindowLabel)) (void)w->hide(kWindowLabel);
    };
    if (d_.workers) d_.workers->spawn("field quib hide", std::move(finish));
}

void FieldQuib::dismiss_pending(bool fast) {
    bool was = false;
    {
        MutexLock l(mu_);
        was = shown_;
        shown_ = false;
        placement_.reset();
    }
    if (was) hide(fast);
}

// ---------------------------------------------------------------------------
// The page's commands.

void FieldQuib::mark_ready() {
    bool send = false;
    {
        MutexLock l(mu_);
        const bool pending = show_pending_;
        page_ready_ = true;
        show_pending_ = false;
        send = pending && shown_;
    }
    if (send && !(d_.rewrite_running && d_.rewrite_running()) && d_.emit) d_.emit("tarnwick:field-quib-show", nullptr);
}

void FieldQuib::set_hover(bool hovering) {
    std::optional<QuibPlacement> p;
    {
        MutexLock l(mu_);
        if (shown_ && visible_) p = placement_;
    }
    if (hovering) {
        if (!p) return;
        const bool now = !dictation_shape_;
        if (hovered_.exchange(now) == now) return;
        place(*p, true);
        if (d_.emit) d_.emit("tarnwick:field-quib-hover", now);
        return;
    }
    if (!hovered_.exchange(false)) return;
    if (p) place(*p, true);
    if (d_.emit) d_.emit("tarnwick:field-quib-hover", false);
}

void FieldQuib::handle_press(QuibPress press) {
    const char* kind = press_name(press);
    if (d_.edit_open && d_.edit_open()) {
        quib_log().info("field quib: {} ignored — edit mode is open", kind);
        return;
    }
    if (d_.dictation_active && d_.dictation_active()) {
        quib_log().info("field quib: {} ignored — dictation in progress", kind);
        return;
    }
    const auto now = this->now();
    std::int32_t pid = 0;
    {
        MutexLock l(mu_);
        const bool in_window = press_until_ && *press_until_ > now;
        if (runs_.load() > 0 && !in_window) {
            const auto n = ++swallowed_;
            quib_log().info("field quib: {} swallowed — rewrite in flight (shielded {})", kind, n);
            return;
        }
        if (shown_) {
            pid = placement_ ? placement_->pid : 0;
        } else {
            const auto until = press_until_;
            press_until_.reset();
            if (!until || *until <= now) return;
            pid = press_pid_;
        }
        suppressed_until_ = now + 1500ms;
        if (press == QuibPress::Tap) {
            press_until_ = now + 450ms;
            press_pid_ = pid;
        } else {
            press_until_.reset();
        }
    }
    quib_log().info("field quib: {} (pid {})", kind, pid);
    if (press == QuibPress::Tap) taps_.fetch_add(1);
    dismiss_pending(true);
    if (d_.analytics)
        d_.analytics(press == QuibPress::Tap ? "field_quib_click" : press == QuibPress::Hold ? "field_quib_hold" : "field_quib_pen_click");
    if (d_.hand_over) d_.hand_over(press, pid);
}

void FieldQuib::snooze() {
    quib_log().info("field quib: hidden for this session via context menu");
    if (d_.analytics) d_.analytics("field_quib_snoozed");
    enabled_ = false;
    dismiss_pending(true);
}

void FieldQuib::dismiss() {
    quib_log().info("field quib: dismissed via right-click");
    if (d_.analytics) d_.analytics("field_quib_dismissed");
    enabled_ = false;
    dismiss_pending(true);
}

void FieldQuib::set_enabled(bool on) {
    enabled_ = on;
    if (!on) dismiss_pending(true);
    wake();
}

void FieldQuib::quib_run_started() {
    if (runs_.fetch_add(1) == 0) swallowed_ = 0;
}

void FieldQuib::quib_run_ended() {
    if (runs_.load() > 0) --runs_;
}

nlohmann::ordered_json FieldQuib::test_snapshot() const {
    MutexLock l(mu_);
    nlohmann::json center = nullptr;
    if (placement_) {
        const auto c = center_.value_or(std::pair{placement_->anchor_x, placement_->anchor_y});
        auto num = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); };
        center = nlohmann::json::array({num(c.first), num(c.second)});
    }
    const double s = placement_ ? placement_->scale : 1.0;
    nlohmann::ordered_json out;
    out["show"] = shown_ && placement_.has_value();
    out["center"] = center;
    out["size"] = {kQuibWidth * s, kQuibHeight * s};
    // The pointer rests on it and its window has grown for the pen: what
    // a press on it needs first.
    out["hovered"] = hovered_.load() && placed_grown_;
    // Its page listens: a pointer resting on the quib from now on is seen.
    out["page_ready"] = page_ready_;
    out["run_active"] = runs_.load() > 0;
    out["shield_clicks"] = swallowed_.load();
    out["activated_tarnwick"] = false;
    // What a harness waits on rather than on the log: whether the quib may
    // show (snooze and dismiss turn it off), and the taps handed over.
    out["enabled"] = enabled_.load();
    out["taps"] = taps_.load();
    // Whether it has its dictation shape now, and how often it took it.
    out["dictation_shape"] = dictation_shape_.load();
    out["dictation_shapes"] = dictation_shapes_.load();
    return out;
}

}  // namespace tarnwick::gui::field_quib
