#include "daemon/inline/cancel.h"

#include <fmt/format.h>

#include "daemon/inline/process.h"
#include "daemon/a11y/a11y.h"

namespace tarnwick::inline_cancel {

namespace pf = tarnwick::platform;
using namespace std::chrono_literals;
using inline_windows::ilog;

std::vector<std::int32_t> runtime_id(pf::Element& e) {
    auto v = pf::as_int_list(e.current(pf::ElementProperty::runtime_id));
    if (!v || v->size() > 64) return {};
    return *v;
}

void arm(Runtime& rt) {
    auto& c = rt.cancel();
    c.armed_at_ms.store(rt.wall_ms());
    std::int32_t pid = 0;
    if (auto s = rt.services(); s && s->desktop) {
        pid = inline_windows::foreground_pid(*s->desktop);
        if (pid > 0 && inline_windows::is_own_program_name(inline_windows::process_info(*s->desktop, pid).name)) pid = 0;
    }
    c.target_pid.store(pid);
    {
        MutexLock lk(c.ids_mu);
        c.focused_id.clear();
        c.field_id.clear();
    }
    c.generation.fetch_add(1);
    c.reason.store(0);
    c.cancelled.store(false);
    rt.ensure_watcher();
}

void set_target_field(Runtime& rt, std::int32_t pid, pf::Element* focused, pf::Element* field) {
    auto& c = rt.cancel();
    if (pid > 0) {
        auto s = rt.services();
        if (s && s->desktop && !inline_windows::is_own_program_name(inline_windows::process_info(*s->desktop, pid).name))
            c.target_pid.store(pid);
    }
    auto a = focused ? runtime_id(*focused) : std::vector<std::int32_t>{};
    auto b = field ? runtime_id(*field) : std::vector<std::int32_t>{};
    MutexLock lk(c.ids_mu);
    c.focused_id = std::move(a);
    c.field_id = std::move(b);
}

bool is_requested(Runtime& rt) { return rt.cancel().cancelled.load(); }

bool escape_held(Runtime& rt) {
    auto s = rt.services();
    return s && s->input && s->input->is_key_down(pf::Key::escape);
}

void begin_synthetic_input(Runtime& rt) { rt.cancel().in_flight.fetch_add(1); }

std::int64_t end_synthetic_input(Runtime& rt) {
    const std::int64_t prev = rt.cancel().last_synthetic_ms.exchange(rt.wall_ms());
    rt.cancel().in_flight.fetch_sub(1);
    return prev;
}

std::int64_t note_synthetic_input(Runtime& rt) { return rt.cancel().last_synthetic_ms.exchange(rt.wall_ms()); }

InlineError cancel_error(Runtime& rt, std::string_view stage) {
    auto& c = rt.cancel();
    const bool latched = c.cancelled.load();
    const std::string reason = !latched ? "esc_held" : (c.reason.load() == 2 ? "backspace" : "esc");
    const std::int64_t end = latched ? c.cancelled_at_ms.load() : rt.wall_ms();
    const std::int64_t ms = std::max<std::int64_t>(0, end - c.armed_at_ms.load());
    const char* bucket = ms <= 999 ? "lt1s" : ms <= 2999 ? "1-3s" : ms <= 9999 ? "3-10s" : "gt10s";
    ilog().info("inline cancel: {} {} ms after arm, {}", reason, ms, stage);
    return InlineError{"cancelled", fmt::format("user requested cancel {} ({}, {} ms after arm)", stage, reason, ms),
                       fmt::format("{}:{}", reason, bucket)};
}

IResult<void> check(Runtime& rt, std::string_view stage) {
    if (is_requested(rt) || escape_held(rt)) return std::unexpected(cancel_error(rt, stage));
    return {};
}

namespace {
void latch(Runtime& rt, std::uint8_t reason) {
    auto& c = rt.cancel();
    if (!c.cancelled.exchange(true)) {
        c.reason.store(reason);
        c.cancelled_at_ms.store(rt.wall_ms());
    }
}
}  // namespace

std::chrono::milliseconds poll_once(Runtime& rt, WatchMemory& m) {
    auto& c = rt.cancel();
    auto s = rt.services();
    if (!s || !s->input) return 200ms;
    const std::int64_t since = std::max<std::int64_t>(0, rt.wall_ms() - c.armed_at_ms.load());
    if (c.armed_at_ms.load() == 0 || since >= 60000) return 200ms;
    const std::uint64_t gen = c.generation.load();
    const pf::KeyState esc = s->input->key_state(pf::Key::escape);
    const bool esc_active = esc.down || esc.pressed_since_last;
    if (gen != m.generation) {
        m.generation = gen;
        m.escape_was_up = !esc.down;
        m.backspace_was_up = false;
        m.backspace_handled = false;
    } else if (!esc_active) {
        m.escape_was_up = true;
    } else {
        if (m.escape_was_up) latch(rt, 1);
        else m.escape_was_up = !esc.down;
    }
    const pf::KeyState back = s->input->key_state(pf::Key::backspace);
    if (!back.down && !back.pressed_since_last) {
        m.backspace_handled = false;
        m.backspace_was_up = true;
    } else if (!m.backspace_was_up || m.backspace_handled) {
        const bool old_up = m.backspace_was_up;
        if (!back.down) m.backspace_was_up = true;
        m.backspace_handled = old_up;
    } else {
        if (!back.down) m.backspace_was_up = true;
        m.backspace_handled = true;
        if (!c.cancelled.load()) {
            const bool delivering = c.in_flight.load() != 0;
            const bool synth_grace = std::max<std::int64_t>(0, rt.wall_ms() - c.last_synthetic_ms.load()) < 80;
            const std::int32_t target = c.target_pid.load();
            if (target > 0 && !delivering && !synth_grace) {
                std::int32_t focused_pid = 0;
                std::vector<std::int32_t> rid;
                if (auto client = a11y::create_automation(*s->automation)) {
                    if (auto f = (*client)->focused_element(); f && *f) {
                        focused_pid = inline_windows::element_pid(**f);
                        rid = runtime_id(**f);
                    }
                }
                const std::int32_t fg = inline_windows::foreground_pid(*s->desktop);
                const bool fg_target = inline_windows::same_application(*s->desktop, target, fg) ||
                                       inline_windows::same_application(*s->desktop, target, focused_pid);
                const char* field = "Unknown";
                {
                    MutexLock lk(c.ids_mu);
                    if (!rid.empty() && !(c.focused_id.empty() && c.field_id.empty()))
                        field = (rid == c.focused_id || rid == c.field_id) ? "Same" : "Different";
                }
                const bool cancel = fg_target && std::string_view(field) != "Different";
                ilog().trace(
                    "inline cancel: backspace seen, target pid {}, focused pid {}, BackspaceFacts {{ delivering: {}, "
                    "synth_grace: {}, foreground_is_target_app: {}, field: {} }} -> {}",
                    target, focused_pid, delivering, synth_grace, fg_target, field, cancel);
                if (cancel) latch(rt, 2);
            }
        }
    }
    return 12ms;
}

}  // namespace tarnwick::inline_cancel
