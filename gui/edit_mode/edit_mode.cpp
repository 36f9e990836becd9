#include "gui/edit_mode/edit_mode.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/log.h"
#include "base/unicode.h"

namespace tarnwick::gui::edit_mode {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

auto edit_log() { return log::get("tarnwick_lib::edit_mode"); }

}  // namespace

ScreenPoint pad_position(const client::FieldRect& f, const ScreenRect& wa, double s) {
    const double m = 8 * s, p = kPadHeight * s, w = kPadWidth * s;
    double top = f.y + f.h + m;
    if (top + p > wa.y + wa.height - m) top = f.y - m - p;
    top = std::clamp(top, wa.y + m, std::max(wa.y + m, wa.y + wa.height - m - p));
    const double left = std::clamp(f.x, wa.x + m, std::max(wa.x + m, wa.x + wa.width - m - w));
    return ScreenPoint{static_cast<int>(std::lround(left)), static_cast<int>(std::lround(top))};
}

std::string page_close_reason(std::string_view given) {
    for (std::string_view known : {"esc", "blur", "timeout", "quib_click", "option_tap", "empty_enter"})
        if (given == known) return std::string(known);
    return "webview";
}

bool EditMode::is_open() const {
    std::lock_guard l(mu_);
    return session_.has_value();
}

void EditMode::open(const std::string& trigger) {
    if (is_open()) return;
    if (!d_.workers || !d_.workers->spawn("edit mode open", [this, trigger] { open_now(trigger); })) open_now(trigger);
}

void EditMode::open_now(const std::string& trigger) {
    auto fail_with = [&](const std::string& why, const std::string& text) {
        edit_log().info("edit mode: open failed: {}", why);
        {
            std::lock_guard l(mu_);
            const auto now = Clock::now();
            if (failure_notice_at_ && now - *failure_notice_at_ < 15s) {
                edit_log().info("edit mode: open-failure message suppressed (within 15s of the last): {}", text);
                return;
            }
            failure_notice_at_ = now;
        }
        if (d_.notify) d_.notify(text);
    };
    std::optional<client::InlineRead> read;
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto r = d_.read_field ? d_.read_field() : std::unexpected(client::ClientError::plain("no daemon"));
        if (!r) {
            fail_with(r.error().message, "Click into a text field first, then double-tap to edit with Tarnwick.");
            return;
        }
        if (r->target_id && d_.release_target) d_.release_target(*r->target_id);
        // The focus is on one of this program's own windows (a pad left from
        // before): a moment later it is back with the other program.
        if (text::to_lower_ascii(text::trim_ws(r->field.app)) == "tarnwick") {
            std::this_thread::sleep_for(150ms);
            continue;
        }
        read = std::move(*r);
        break;
    }
    if (!read) {
        fail_with("the focus stayed on this program", "Click into a text field first, then double-tap to edit with Tarnwick.");
        return;
    }
    const auto& f = read->field;
    if (f.role.find("Text") == std::string::npos && f.role != "ComboBox" && f.role != "SearchField") {
        fail_with("not a text field (role " + f.role + ")", "Double-tap works inside a text field — click into your draft first.");
        return;
    }
    const std::int32_t pid = f.pid > 0 ? f.pid : f.frontmost_pid;
    EditSession s;
    s.field_rect = read->elem_rect;
    if (!s.field_rect && d_.focused_rect) s.field_rect = d_.focused_rect();
    s.selected_text = f.selected_text;
    s.generation = next_generation_.fetch_add(1);
    s.pid = f.pid;
    if (WindowControl* w = d_.windows ? d_.windows() : nullptr) s.target_window = w->foreground();
    const auto generation = s.generation;
    {
        std::lock_guard l(mu_);
        session_ = std::move(s);
    }
    edit_log().info("edit mode: opened (trigger={}, app={}, pid={}, generation={})", trigger, f.app, pid, generation);
    if (d_.analytics)
        d_.analytics("edit_mode_opened", {{"edit_session_id", generation}, {"trigger", trigger}, {"app", f.app}});
    show_pad(generation);
}

void EditMode::show_pad(std::uint64_t generation) {
    WindowControl* w = d_.windows ? d_.windows() : nullptr;
    if (!w) return;
    if (!w->exists(kPadLabel) && (!d_.create_window || !d_.create_window())) {
        edit_log().warn("edit mode: window create failed: the window could not be made");
        std::lock_guard l(mu_);
        session_.reset();
        return;
    }
    std::optional<client::FieldRect> field;
    nlohmann::ordered_json init;
    {
        std::lock_guard l(mu_);
        if (!session_ || session_->generation != generation) return;
        field = session_->field_rect;
        init["generation"] = generation;
        init["glass"] = false;
        init["corrections"] = 0;
        init["priorRounds"] = 0;
        init["scope"] = session_->selected_text.empty() ? "This draft" : "Selected text";
    }
    const auto payload = nlohmann::json::parse(init.dump());
    if (page_ready_) {
        if (d_.emit) d_.emit("tarnwick:edit-init", payload);
    } else {
        std::lock_guard l(mu_);
        pending_init_ = payload;
    }
    std::optional<MonitorInfo> mon;
    if (field) mon = w->monitor_at(ScreenPoint{static_cast<int>(field->x + 1), static_cast<int>(field->y + 1)});
    if (!mon) mon = w->primary_monitor();
    const double scale = mon ? std::max(mon->scale_factor, 1) : 1;
    (void)w->set_size(kPadLabel, kPadWidth, kPadHeight, Units::logical);
    std::optional<ScreenPoint> at;
    if (mon && field) at = pad_position(*field, mon->work_area, scale);
    else if (!mon) edit_log().warn("edit mode: no monitor to place the pad on");
    if (at) {
        if (auto r = w->set_position(kPadLabel, *at, Units::physical); !r)
            edit_log().warn("edit mode: the pad could not be placed: {}", r.error().message());
        else
            edit_log().debug("edit mode: pad at ({}, {})", at->x, at->y);
    } else {
        edit_log().info("edit mode: the field's place is unknown — the pad shows where it was");
    }
    (void)w->set_keep_above(kPadLabel, true);
    if (auto r = w->show(kPadLabel, true); !r) edit_log().warn("edit mode: show failed: {}", r.error().message());
    // A window manager places a window that takes the keyboard by its own
    // rule when it maps it: the pad is put back at the field.
    if (at) (void)w->set_position(kPadLabel, *at, Units::physical);
    (void)w->take_keyboard_focus(kPadLabel);
}

void EditMode::mark_page_ready() {
    page_ready_ = true;
    std::optional<nlohmann::json> init;
    {
        std::lock_guard l(mu_);
        init = std::move(pending_init_);
        pending_init_.reset();
    }
    if (init && d_.emit) d_.emit("tarnwick:edit-init", *init);
}

void EditMode::set_content_height(double logical) {
    WindowControl* w = d_.windows ? d_.windows() : nullptr;
    if (!w || !w->exists(kPadLabel) || !std::isfinite(logical)) return;
    const int h = static_cast<int>(std::clamp(std::ceil(logical), double(kPadHeight), 400.0));
    (void)w->set_size(kPadLabel, kPadWidth, h, Units::logical);
}

Result<void> EditMode::submit(const std::string& instruction_in, const std::string& source) {
    const std::string instruction(text::trim_ws(instruction_in));
    if (instruction.empty()) return fail("edit mode: the instruction is empty");
    std::uint64_t generation = 0;
    std::optional<NativeWindow> target;
    std::int32_t pid = 0;
    {
        std::lock_guard l(mu_);
        if (!session_) return fail("edit mode: no edit session is open");
        if (session_->run_in_flight) return fail("edit mode: an instruction is already being applied");
        session_->run_in_flight = true;
        generation = session_->generation;
        target = session_->target_window;
        pid = session_->pid;
    }
    edit_log().info("edit mode: submit (source={}, generation={}, instruction_chars={})", source, generation,
                    text::char_count(instruction));
    if (d_.emit) d_.emit("tarnwick:edit-state", {{"generation", generation}, {"state", "running"}});
    auto run = [this, instruction, generation, target, pid](std::stop_token stop) {
        // The keyboard goes back to the program of the field; the rewrite
        // starts only once its field holds the focus again.
        if (WindowControl* w = d_.windows ? d_.windows() : nullptr) {
            (void)w->hide(kPadLabel);
            if (target) (void)w->force_foreground(*target);
        }
        bool back = false;
        for (int i = 0; i < 40 && !back; ++i) {
            back = pid > 0 && d_.focused_pid && d_.focused_pid() == pid;
            if (!back && !sleep_unless_stopped(stop, 50ms)) return;
        }
        if (!back) {
            edit_log().info("edit mode: the field did not take the focus back — instruction not applied");
            if (d_.notify) d_.notify("The text field lost the focus, so the instruction was not applied. Click into it and try again.");
            finish(generation, false);
            return;
        }
        const bool ok = d_.run_edit && d_.run_edit(instruction);
        finish(generation, ok);
    };
    if (!d_.workers || !d_.workers->spawn("edit mode run", std::move(run))) {
        finish(generation, false);
        return fail("edit mode: the instruction could not be started");
    }
    return {};
}

void EditMode::finish(std::uint64_t generation, bool ok) {
    if (d_.emit) d_.emit("tarnwick:edit-state", {{"generation", generation}, {"state", ok ? "done" : "error"}});
    {
        std::lock_guard l(mu_);
        if (!session_ || session_->generation != generation) return;
    }
    close(ok ? "applied" : "failed");
}

void EditMode::close(const std::string& reason) {
    std::optional<EditSession> was;
    {
        std::lock_guard l(mu_);
        was = std::move(session_);
        session_.reset();
    }
    if (!was) return;
    edit_log().info("edit mode: closed (reason={}, generation={})", reason, was->generation);
    if (d_.emit) d_.emit("tarnwick:edit-fadeout", nullptr);
    if (WindowControl* w = d_.windows ? d_.windows() : nullptr; w && w->exists(kPadLabel)) {
        (void)w->hide(kPadLabel);
        // Closed from the pad: the keyboard goes back to where the user was.
        if (!was->run_in_flight && was->target_window) (void)w->force_foreground(*was->target_window);
    }
    if (d_.analytics) d_.analytics("edit_mode_closed", {{"edit_session_id", was->generation}, {"reason", reason}});
}

void EditMode::tap_as_enter() {
    if (!is_open()) return;
    if (!page_ready_) {
        close("option_tap");
        return;
    }
    if (d_.emit) d_.emit("tarnwick:edit-send", nlohmann::json::object());
}

}  // namespace tarnwick::gui::edit_mode
