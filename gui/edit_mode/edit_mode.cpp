#include "gui/edit_mode/edit_mode.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <thread>

#include "base/debug_text.h"
#include "base/log.h"
#include "base/unicode.h"
#include "gui/inline/failure.h"
#include "gui/inline/field_tests.h"

namespace tarnwick::gui::edit_mode {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

auto edit_log() { return log::get("tarnwick_lib::edit_mode"); }

// Physical pixels as the window system takes them: rounded half away from
// zero, kept within 32 bits, not-a-number as 0.
int to_pixel(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int>(std::clamp(std::round(v), double(INT_MIN), double(INT_MAX)));
}

double clamp_to(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

std::string rect_text(const std::optional<client::FieldRect>& r) {
    if (!r) return "none";
    return debug_rect(r->x, r->y, r->w, r->h);
}

bool moved(const std::optional<client::FieldRect>& base, const client::FieldRect& now) {
    if (!base) return true;
    return std::abs(base->x - now.x) > 1.0 || std::abs(base->y - now.y) > 1.0 || std::abs(base->w - now.w) > 1.0 ||
           std::abs(base->h - now.h) > 1.0;
}

// The caret is at the end when it stands within two units of the value's end.
bool caret_at_end(const client::FocusedField& f) {
    if (f.value.empty()) return false;
    if (!f.selection_offset) return true;
    const std::int64_t off = std::max<std::int64_t>(*f.selection_offset, 0);
    return off + 2 >= static_cast<std::int64_t>(text::utf16_len(f.value));
}

}  // namespace

PadPlacement place_pad(const std::optional<client::FieldRect>& field, const std::optional<client::OverlayAnchor>& anchor,
                       const std::optional<ScreenPoint>& pointer, const ScreenRect& wa, double s) {
    const double m = 8 * s, p = kPadHeight * s;
    const double x_lo = wa.x + m, x_hi = std::max(wa.x + wa.width - m - kPadWidth * s, x_lo);
    const double y_lo = wa.y + m, y_hi = std::max(wa.y + wa.height - m - p, y_lo);
    const auto fits = [&](double y) { return y >= y_lo && y <= y_hi; };
    const auto at = [&](double x, double y, bool up) {
        return PadPlacement{ScreenPoint{to_pixel(clamp_to(x, x_lo, x_hi)), to_pixel(clamp_to(y, y_lo, y_hi))}, up};
    };
    if (field) {
        const auto& f = *field;
        // The pad opens at the line the user is writing: under the caret's
        // line, else over it; a field that told no caret has the pad under
        // or over the whole field.
        if (anchor && anchor->kind == client::OverlayAnchor::Kind::Caret) {
            const auto& c = anchor->rect;
            if (const double below = c.y + c.h + m; fits(below)) return at(f.x, below, false);
            if (const double above = c.y - m - p; fits(above)) return at(f.x, above, true);
        }
        if (const double below = f.y + f.h + m; fits(below)) return at(f.x, below, false);
        if (const double above = f.y - m - p; fits(above)) return at(f.x, above, true);
        return at(f.x, std::max(f.y, y_lo) + m, false);
    }
    const double px = pointer ? pointer->x : wa.x + m, py = pointer ? pointer->y : wa.y + m;
    return at(px + 16 * s, py + 16 * s, false);
}

ScreenRect tank_frame(const ScreenRect& pad, const ScreenRect& wa, double s) {
    const int w = to_pixel(kTankWidth * s), h = to_pixel(kTankHeight * s), gap = to_pixel(kTankGap * s);
    int x = pad.x + pad.width + gap;
    if (x + w > wa.x + wa.width) x = std::max(pad.x - gap - w, wa.x);
    return ScreenRect{x, pad.y, w, h};
}

std::optional<ScreenRect> grown_pad_frame(const ScreenRect& pad, double logical, double s, bool grows_up,
                                          const std::optional<ScreenRect>& wa) {
    if (pad.width == 0 || pad.height == 0 || !std::isfinite(logical)) return std::nullopt;
    double n = clamp_to(logical * s, kPadHeight * s, kPadMaxHeight * s);
    if (std::abs(n - pad.height) < 1) return std::nullopt;
    const double y = pad.y, b = pad.y + pad.height;
    double t = grows_up ? b - n : y;
    if (wa) {
        const double m = 8 * s;
        const double top = wa->y + m;
        const double bottom = std::max(wa->y + wa->height - m, wa->y + m + kPadHeight * s);
        n = std::min(n, bottom - top);
        t = grows_up ? b - n : std::min(y, bottom - n);
        t = std::max(t, top);
    }
    return ScreenRect{pad.x, to_pixel(t), pad.width, to_pixel(n)};
}

std::string page_close_reason(std::string_view given) {
    for (std::string_view known : {"esc", "blur", "timeout", "quib_click", "option_tap", "empty_enter"})
        if (given == known) return std::string(known);
    return "webview";
}

bool EditMode::is_open() const {
    MutexLock l(mu_);
    return session_.has_value();
}

std::optional<std::uint64_t> EditMode::generation() const {
    MutexLock l(mu_);
    if (!session_) return std::nullopt;
    return session_->generation;
}

std::optional<client::FieldRect> EditMode::field_rect() const {
    MutexLock l(mu_);
    if (!session_) return std::nullopt;
    return session_->field_rect;
}

bool EditMode::closed_recently(std::chrono::milliseconds within) const {
    MutexLock l(mu_);
    return closed_at_ && Clock::now() - *closed_at_ < within;
}

bool EditMode::left_by_pad(std::chrono::milliseconds within) { return closed_recently(within) || hide_stale_pad(); }

void EditMode::emit(const std::string& label, const std::string& event, const nlohmann::json& payload) {
    if (d_.emit) d_.emit(label, event, payload);
}

void EditMode::open(const std::string& trigger) {
    if (is_open()) return;
    if (!d_.workers || !d_.workers->spawn("edit mode open", [this, trigger](std::stop_token stop) {
            open_now(trigger, stop);
        }))
        open_now(trigger, {});
}

void EditMode::open_now(const std::string& trigger, std::stop_token stop) {
    auto fail_with = [&](const std::string& why, const std::string& text) {
        edit_log().info("edit mode: open failed: {}", why);
        if (text.empty()) return;
        {
            MutexLock l(mu_);
            const auto now = Clock::now();
            if (failure_notice_at_ && now - *failure_notice_at_ < 15s) {
                edit_log().info("edit mode: open-failure message suppressed (within 15s of the last): {}", text);
                return;
            }
            failure_notice_at_ = now;
        }
        if (d_.notify) d_.notify(text);
    };
    const auto release = [&](const std::optional<std::uint64_t>& target) {
        if (target && d_.release_target) d_.release_target(*target);
    };
    std::optional<client::InlineRead> read;
    for (int retries = 0;;) {
        auto r = d_.read_field ? d_.read_field() : std::unexpected(client::ClientError::plain("no daemon client"));
        if (!r) {
            fail_with(r.error().message, d_.failure_text ? d_.failure_text(r.error()) : r.error().message);
            return;
        }
        // The focus is on one of this program's own windows (most often a
        // pad left from before): a moment later it is back with the other
        // program.
        if (text::to_lower_ascii(r->field.app) != "tarnwick") {
            read = std::move(*r);
            break;
        }
        release(r->target_id);
        if (retries > 3) {
            fail_with("the focus stayed on this program's own window",
                      keys_unseen() ? "Click into a text field first, then press " + inline_rewrite::shortcut_label("--edit") +
                                          " to edit with Tarnwick."
                                    : std::string("Click into a text field first, then double-tap to edit with Tarnwick."));
            return;
        }
        (void)hide_stale_pad();
        ++retries;
        if (!sleep_unless_stopped(stop, d_.timings.own_window_retry)) return;
    }
    const auto& f = read->field;
    if (!inline_rewrite::is_text_entry_role(f.role, f.app, f.aria_label) &&
        !inline_rewrite::is_google_docs_target(f.url, f.window_title)) {
        release(read->target_id);
        fail_with("not a text field (role " + f.role + ")",
                  keys_unseen() ? "The edit pad works inside a text field — click into your draft first, then press " +
                                      inline_rewrite::shortcut_label("--edit") + "."
                                : std::string("Double-tap works inside a text field — click into your draft first."));
        return;
    }
    const auto anchor = client::overlay_anchor(read->elem_rect, read->caret_rect, caret_at_end(f));
    const std::int32_t pid = f.pid > 0 ? f.pid : f.frontmost_pid;
    if (pid > 0 && d_.cancel_by_pid && d_.cancel_by_pid(pid))
        edit_log().info("edit mode: superseded in-flight rewrite session(s) for pid {}", pid);
    EditSession s;
    s.field_rect = read->elem_rect;
    s.target_id = read->target_id;  // the session holds it from now on
    s.selected_text = f.selected_text;
    s.generation = next_generation_.fetch_add(1);
    WindowControl* w = d_.windows ? d_.windows() : nullptr;
    if (w) s.target_window = w->foreground();
    if (pid > 0 && d_.window_of_pid) {
        // The window in front belongs to another process (or there is none):
        // the field's own window is the one to give the keyboard back to.
        const auto owner = s.target_window && d_.window_pid ? d_.window_pid(*s.target_window) : std::nullopt;
        if (!s.target_window || owner != pid)
            if (auto own = d_.window_of_pid(pid)) s.target_window = own;
    }
    s.field_chars = text::char_count(f.value);
    s.pid = f.pid;
    s.frontmost_pid = f.frontmost_pid;
    const auto generation = s.generation;
    {
        MutexLock l(mu_);
        session_ = std::move(s);
    }
    edit_log().info("edit mode: opened (trigger={}, app={}, pid={}, generation={})", trigger, f.app, f.pid, generation);
    if (d_.analytics)
        d_.analytics("edit_mode_opened", {{"edit_session_id", generation}, {"trigger", trigger}, {"app", f.app}});
    const auto counts = d_.pad_counts ? d_.pad_counts(*read) : std::pair<int, int>{0, 0};
    show_pad(generation, read->elem_rect, anchor, counts);
}

void EditMode::show_pad(std::uint64_t generation, std::optional<client::FieldRect> field,
                        std::optional<client::OverlayAnchor> anchor, std::pair<int, int> counts) {
    WindowControl* w = d_.windows ? d_.windows() : nullptr;
    if (!w || (!w->exists(kPadLabel) && (!d_.create_window || !d_.create_window()))) {
        edit_log().warn("edit mode: window create failed: {}", w ? "the window could not be made" : "no window control");
        MutexLock l(mu_);
        if (session_ && session_->generation == generation) session_.reset();
        return;
    }
    nlohmann::ordered_json init;
    {
        MutexLock l(mu_);
        if (!session_ || session_->generation != generation) return;
        init["generation"] = generation;
        init["glass"] = false;
        init["corrections"] = std::clamp(counts.first, 0, 8);
        init["priorRounds"] = std::clamp(counts.second, 0, 4);
        init["scope"] = session_->selected_text.empty() ? "This draft" : "Selected text";
    }
    const auto payload = nlohmann::json::parse(init.dump());
    if (page_ready_) {
        emit(kPadLabel, "tarnwick:edit-init", payload);
    } else {
        MutexLock l(mu_);
        pending_init_ = payload;
    }
    const bool tank = w->exists(kTankLabel) || (d_.create_tank_window && d_.create_tank_window());
    if (tank) {
        const nlohmann::json tank_init{{"generation", generation}};
        if (tank_ready_) {
            emit(kTankLabel, "tarnwick:tank-init", tank_init);
        } else {
            MutexLock l(mu_);
            pending_tank_init_ = tank_init;
        }
        // Only something to look at: clicks go through it.
        (void)w->set_ignore_pointer(kTankLabel, true);
    }
    place(field, anchor, true);
    (void)w->set_keep_above(kPadLabel, true);
    if (auto r = w->show(kPadLabel, true); !r) edit_log().warn("edit mode: show failed: {}", r.error().message());
    // A window manager places a window that takes the keyboard by its own
    // rule when it maps it: the pad is put back at the field.
    place(field, anchor, false);
    if (tank) {
        (void)w->set_keep_above(kTankLabel, true);
        if (auto r = w->show(kTankLabel, false); !r) edit_log().warn("edit mode: tank show failed: {}", r.error().message());
    }
    (void)w->hold_keyboard(kPadLabel);
}

void EditMode::place(const std::optional<client::FieldRect>& field, const std::optional<client::OverlayAnchor>& anchor,
                     bool reset_size) {
    WindowControl* w = d_.windows ? d_.windows() : nullptr;
    if (!w) return;
    if (reset_size) (void)w->set_size(kPadLabel, kPadWidth, kPadHeight, Units::logical);
    const auto pointer = w->pointer();
    std::vector<ScreenPoint> points;
    if (anchor && anchor->kind == client::OverlayAnchor::Kind::Caret)
        points.push_back({to_pixel(anchor->rect.x + anchor->rect.w / 2), to_pixel(anchor->rect.y + anchor->rect.h / 2)});
    if (field) {
        points.push_back({to_pixel(field->x + 1), to_pixel(field->y + 1)});
        points.push_back({to_pixel(field->x + field->w / 2), to_pixel(field->y + field->h / 2)});
    }
    if (pointer) points.push_back(*pointer);
    std::optional<MonitorInfo> mon;
    for (const auto& p : points)
        if ((mon = w->monitor_at(p))) break;
    if (!mon) mon = w->monitor_at({0, 0});
    if (!mon) mon = w->primary_monitor();
    if (!mon) {
        edit_log().warn("edit mode: no monitor to place the pad on");
        return;
    }
    const double s = std::max(mon->scale_factor, 1);
    const auto at = place_pad(field, anchor, pointer, mon->work_area, s);
    const auto& wa = mon->work_area;
    if (reset_size)
        edit_log().info("edit mode: pad at x={} y={} grows_up={} in work area {} (field_rect={})",
                        at.at.x, at.at.y, at.grows_up, debug_rect(wa.x, wa.y, wa.width, wa.height), rect_text(field));
    grows_up_ = at.grows_up;
    if (auto r = w->set_position(kPadLabel, at.at, Units::physical); !r)
        edit_log().warn("edit mode: the pad could not be placed: {}", r.error().message());
    if (w->exists(kTankLabel)) {
        const ScreenRect pad{at.at.x, at.at.y, to_pixel(kPadWidth * s), to_pixel(kPadHeight * s)};
        (void)w->set_frame(kTankLabel, tank_frame(pad, wa, s));
    }
}

void EditMode::mark_page_ready() {
    if (!page_ready_.exchange(true)) edit_log().info("edit mode: the pad's page is ready");
    std::optional<nlohmann::json> init;
    {
        MutexLock l(mu_);
        init = std::move(pending_init_);
        pending_init_.reset();
    }
    if (init) emit(kPadLabel, "tarnwick:edit-init", *init);
}

void EditMode::mark_tank_ready() {
    tank_ready_ = true;
    std::optional<nlohmann::json> init;
    {
        MutexLock l(mu_);
        init = std::move(pending_tank_init_);
        pending_tank_init_.reset();
    }
    if (init) emit(kTankLabel, "tarnwick:tank-init", *init);
}

void EditMode::set_content_height(double logical) {
    if (!is_open()) return;
    WindowControl* w = d_.windows ? d_.windows() : nullptr;
    if (!w || !w->exists(kPadLabel)) return;
    const auto frame = w->frame(kPadLabel);
    if (!frame) return;
    const double s = w->scale_factor(kPadLabel).value_or(1);
    // The pad fits the monitor's whole bounds: it floats above panels and
    // docks, as it was placed.
    std::optional<ScreenRect> bounds;
    if (auto m = w->monitor_at({frame->x + frame->width / 2, frame->y + 1})) bounds = m->bounds;
    if (auto grown = grown_pad_frame(*frame, logical, s, grows_up_, bounds)) (void)w->set_frame(kPadLabel, *grown);
}

// The page draws its own glass; the host has nothing to change for it.
void EditMode::set_glass_appearance(bool) {}

bool EditMode::submit(const std::string& instruction_in, const std::string& source,
                      std::optional<std::uint64_t> expected) {
    const std::string instruction(text::trim_ws(instruction_in));
    if (instruction.empty()) return false;
    inline_rewrite::EditRequest req;
    std::optional<NativeWindow> target;
    {
        MutexLock l(mu_);
        if (!session_ || (expected && *expected != session_->generation)) return false;
        if (session_->run_in_flight) {
            edit_log().info("edit mode: submit ignored — an edit run is already in flight");
            return false;
        }
        session_->run_in_flight = true;
        req.generation = session_->generation;
        req.selected_text = session_->selected_text;
        req.field_chars = session_->field_chars;
        req.pid = session_->pid;
        req.frontmost_pid = session_->frontmost_pid;
        target = session_->target_window;
    }
    req.instruction = instruction;
    req.spoken = source == "voice";
    emit(kPadLabel, "tarnwick:edit-state", {{"generation", req.generation}, {"state", "thinking"}});
    if (d_.cue_start) d_.cue_start();
    if (d_.analytics)
        d_.analytics("edit_mode_submitted",
                     {{"edit_session_id", req.generation}, {"source", source}, {"chars", text::char_count(instruction)}});
    auto job = [this, req, target](std::stop_token stop) { run_edit(req, target, stop); };
    if (!d_.workers || !d_.workers->spawn("edit mode run", job)) job({});
    return true;
}

void EditMode::confirm_focus(const inline_rewrite::EditRequest& req, std::stop_token stop) {
    const auto start = Clock::now();
    const auto ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    for (const auto delay : d_.timings.focus_probes) {
        if (delay.count() > 0 && !sleep_unless_stopped(stop, delay)) return;
        auto f = d_.read_focus();
        if (!f || text::to_lower_ascii(f->app) == "tarnwick" || (d_.own_pid > 0 && f->pid == d_.own_pid)) continue;
        const bool ours = req.pid > 0 ? f->pid == req.pid : req.frontmost_pid > 0 && f->frontmost_pid == req.frontmost_pid;
        if (ours) {
            edit_log().info("edit mode: target focus restored after {} ms", ms());
            return;
        }
    }
    edit_log().warn("edit mode: target focus not confirmed after {} ms — proceeding, pid guard will decide", ms());
}

void EditMode::run_edit(inline_rewrite::EditRequest req, std::optional<NativeWindow> target, std::stop_token stop) {
    refocus_target(target);
    if (d_.read_focus && (!d_.daemon_reachable || d_.daemon_reachable())) confirm_focus(req, stop);
    else if (!sleep_unless_stopped(stop, d_.timings.no_daemon_pause)) return;
    const EditOutcome out = d_.run_edit ? d_.run_edit(req) : EditOutcome{true, "the edit could not be run"};
    if (d_.cue_finish) d_.cue_finish(!out.failed);
    const std::optional<std::string> error = out.failed ? out.text : std::nullopt;
    if (error) edit_log().warn("edit mode: edit run failed: {}", *error);
    if (!sleep_unless_stopped(stop, d_.timings.after_run)) return;
    {
        MutexLock l(mu_);
        if (!session_ || session_->generation != req.generation) return;
        session_->run_in_flight = false;
    }
    emit(kPadLabel, "tarnwick:edit-state",
         {{"generation", req.generation},
          {"state", "idle"},
          {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)},
          {"instruction", req.instruction}});
    if (is_open())
        if (WindowControl* w = d_.windows ? d_.windows() : nullptr) {
            (void)w->hold_keyboard(kPadLabel);
            edit_log().info("edit mode: ready for the next instruction (generation={})", req.generation);
        }
    follow(req, stop);
}

void EditMode::follow(const inline_rewrite::EditRequest& req, std::stop_token stop) {
    if (!d_.target_frame && !d_.focus_frame) return;
    std::vector<std::int32_t> pids;
    if (req.pid > 0) pids.push_back(req.pid);
    if (req.frontmost_pid > 0 && req.frontmost_pid != req.pid) pids.push_back(req.frontmost_pid);
    // The held field, while the daemon still knows it (0: none).
    std::uint64_t target = 0;
    {
        MutexLock l(mu_);
        if (session_ && session_->generation == req.generation) target = session_->target_id.value_or(0);
    }
    if (target == 0 && pids.empty()) return;
    bool seen = false, changed = false;
    int unchanged = 0;
    for (int pass = 0; pass < 10; ++pass) {
        if (!sleep_unless_stopped(stop, d_.timings.follow_pass)) return;
        std::optional<client::FieldRect> base;
        {
            MutexLock l(mu_);
            if (!session_ || session_->generation != req.generation || session_->run_in_flight) return;
            base = session_->field_rect;
        }
        FieldGeometry g;
        if (target != 0 && d_.target_frame) {
            if (auto fr = d_.target_frame(target)) {
                if (!fr->alive) {
                    edit_log().info("edit mode: follow target {} is gone — falling back to the focus read", target);
                    target = 0;
                } else if (fr->elem_rect) {
                    g = FieldGeometry{fr->elem_rect, fr->caret_rect};
                }
            }
        }
        if (!g.elem_rect && d_.focus_frame)
            for (const auto p : pids)
                if (auto fr = d_.focus_frame(p); fr && fr->elem_rect) {
                    g = *fr;
                    break;
                }
        if (!g.elem_rect) continue;
        seen = true;
        const auto& r = *g.elem_rect;
        if (moved(base, r)) {
            changed = true;
            unchanged = 0;
            {
                MutexLock l(mu_);
                if (!session_ || session_->generation != req.generation) return;
                session_->field_rect = r;
            }
            edit_log().info("edit mode: field moved to x={:.0f} y={:.0f} w={:.0f} h={:.0f} — following", r.x, r.y, r.w, r.h);
            // The pad goes with its field, so that it stays beside it.
            place(r, client::overlay_anchor(g.elem_rect, g.caret_rect, false), false);
        } else if (changed && ++unchanged >= 2) {
            return;
        }
    }
    if (!seen) {
        std::string tried;
        for (const auto p : pids) tried += (tried.empty() ? "" : ", ") + std::to_string(p);
        edit_log().warn("edit mode: follow found no field geometry (target={}, pids tried: [{}])",
                        target != 0 ? std::to_string(target) : std::string("none"), tried);
    } else if (!changed) {
        edit_log().info("edit mode: follow ran, the field never changed size — bar left where it was");
    }
}

void EditMode::refocus_target(const std::optional<NativeWindow>& window) {
    WindowControl* w = d_.windows ? d_.windows() : nullptr;
    if (!w) return;
    if (window && w->force_foreground(*window)) return;
    // No window to bring forward (Wayland names none to the program), or
    // the request failed: the pad lets go of the keyboard, and the
    // compositor gives it back to the window the user had it in, the
    // field's.
    if (window) edit_log().warn("edit mode: bringing window {} to the front failed", *window);
    else edit_log().info("edit mode: no window to bring forward; the pad gives the keyboard back");
    if (auto r = w->give_keyboard_back(kPadLabel); !r)
        edit_log().warn("edit mode: the pad could not give the keyboard back: {}", r.error().message());
}

void EditMode::close(const std::string& reason) {
    std::optional<EditSession> was;
    {
        MutexLock l(mu_);
        was = std::move(session_);
        session_.reset();
    }
    if (!was) return;
    // A run under way is stopped: its rewrite ends without writing.
    if (was->run_in_flight && d_.cancel_by_pid) (void)d_.cancel_by_pid(was->pid > 0 ? was->pid : was->frontmost_pid);
    if (was->target_id && d_.release_target) d_.release_target(*was->target_id);
    edit_log().info("edit mode: closed (reason={}, generation={})", reason, was->generation);
    {
        MutexLock l(mu_);
        closed_at_ = Clock::now();
    }
    if (reason != "blur") refocus_target(was->target_window);
    if (d_.analytics) d_.analytics("edit_mode_closed", {{"edit_session_id", was->generation}, {"reason", reason}});
    emit(kPadLabel, "tarnwick:edit-fadeout", nlohmann::json::object());
    if (WindowControl* w = d_.windows ? d_.windows() : nullptr; w && w->exists(kTankLabel))
        emit(kTankLabel, "tarnwick:tank-fadeout", nlohmann::json::object());
    // The pages fade out first; a pad opened again meanwhile stays.
    auto hide_later = [this](std::stop_token stop) {
        if (!sleep_unless_stopped(stop, d_.timings.hide_after_close)) return;
        if (!is_open()) hide_windows();
    };
    if (!d_.workers || !d_.workers->spawn("edit mode hide", hide_later)) hide_windows();
}

void EditMode::hide_windows() {
    WindowControl* w = d_.windows ? d_.windows() : nullptr;
    if (!w) return;
    for (const char* label : {kPadLabel, kTankLabel})
        if (w->exists(label)) (void)w->hide(label);
}

bool EditMode::hide_stale_pad() {
    if (is_open()) return false;
    WindowControl* w = d_.windows ? d_.windows() : nullptr;
    if (!w || !w->exists(kPadLabel) || !d_.window_visible || !d_.window_visible(kPadLabel)) return false;
    edit_log().info("edit mode: stale visible panel with no session — hiding it");
    hide_windows();
    return true;
}

void EditMode::tap_as_enter() {
    if (!is_open()) return;
    if (!page_ready_) {
        close("option_tap");
        return;
    }
    // The letters typed just before the tap may still be on their way to
    // the page: the send goes behind them, or the pad would send a draft
    // without its last letters.
    if (d_.emit_behind_keys) d_.emit_behind_keys(kPadLabel, "tarnwick:edit-send", nlohmann::json::object());
}

}  // namespace tarnwick::gui::edit_mode
