#include "gui/inline/early_wisp.h"

#include "base/log.h"
#include "base/unicode.h"
#include "gui/inline/field_tests.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

const auto& wlog() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}

}  // namespace

bool WispState::show_if_undecided(std::uint64_t session, const std::function<void()>& show) {
    MutexLock l(mu_);
    if (kind_ != Kind::Undecided) return false;
    if (show) show();
    kind_ = Kind::Shown;
    session_ = session;
    shown_at_ = Clock::now();
    return true;
}

void WispState::decline() {
    MutexLock l(mu_);
    if (kind_ == Kind::Undecided) kind_ = Kind::Declined;
}

std::optional<std::pair<std::uint64_t, WispState::Clock::time_point>> WispState::take() {
    MutexLock l(mu_);
    const bool shown = kind_ == Kind::Shown;
    kind_ = Kind::Declined;
    read_stop_.request_stop();
    if (!shown) return std::nullopt;
    return std::pair{session_, shown_at_};
}

void run_early_wisp(const WispInputs& in) {
    auto gate = [&] {
        return !(in.cancel && in.cancel->cancelled()) && (!in.running_sessions || in.running_sessions() <= 1);
    };
    if (!gate() || !in.fast_read || !in.state) {
        if (in.state) in.state->decline();
        return;
    }
    auto read = in.fast_read(in.state->read_stop());
    if (!read) {
        wlog().info("early wisp: declined — fast read failed: {}", read.error().to_error().message());
        in.state->decline();
        return;
    }
    const auto& f = read->field;
    if (text::iequals_ascii(f.app, "tarnwick") || !is_text_entry_role(f.role, f.app, f.aria_label)) {
        wlog().info("early wisp: declined — app={} role={} not a rewrite target", f.app, f.role);
        in.state->decline();
        return;
    }
    if (!gate()) {
        in.state->decline();
        return;
    }
    // The caret counts only inside the field's own rectangle.
    std::optional<client::FieldRect> caret = read->caret_rect;
    if (caret && read->elem_rect) {
        const auto& e = *read->elem_rect;
        if (caret->x < e.x || caret->y < e.y || caret->x > e.x + e.w || caret->y > e.y + e.h) caret.reset();
    }
    const auto anchor = client::overlay_anchor(read->elem_rect, caret, false);
    in.state->show_if_undecided(in.session, [&] {
        if (in.show) in.show(in.session, anchor);
    });
}

}  // namespace tarnwick::gui::inline_rewrite
