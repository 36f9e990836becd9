#include "gui/companion/panel.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/unicode.h"

namespace tarnwick::gui::companion_panel {

namespace fs = std::filesystem;

namespace {

const log::Logger& win_log() {
    static const auto l = log::get("tarnwick_lib::companion_panel::win");
    return l;
}
const log::Logger& panel_log() {
    static const auto l = log::get("tarnwick_lib::companion_panel");
    return l;
}

constexpr const char* kOpenChatEvent = "tarnwick:open-chat";

Monitor from_info(const MonitorInfo& m, double fallback_scale) {
    return {m.bounds.x, m.bounds.y, m.bounds.width, m.bounds.height,
            m.scale_factor > 0 ? static_cast<double>(m.scale_factor) : fallback_scale};
}

std::int64_t distance2(const ScreenRect& r, ScreenPoint p) {
    const std::int64_t dx = p.x < r.x ? r.x - p.x : (p.x >= r.x + r.width ? p.x - (r.x + r.width - 1) : 0);
    const std::int64_t dy = p.y < r.y ? r.y - p.y : (p.y >= r.y + r.height ? p.y - (r.y + r.height - 1) : 0);
    return dx * dx + dy * dy;
}

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Counts a thread inside the panel's window work while it lives.
struct Panel::Busy {
    explicit Busy(std::atomic<int>& n) : n_(n) { ++n_; }
    ~Busy() { --n_; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    std::atomic<int>& n_;
};

Panel::Panel(PanelDeps deps) : deps_(std::move(deps)) {}

Panel::~Panel() { stop(); }

void Panel::stop() {
    stopping_ = true;
    proximity_running_ = false;
    wake_watcher();
    ++moves_;  // a running slide ends at its next step
    MutexLock l(jobs_mu_);
    done_ += jobs_.size();
    jobs_.clear();
    jobs_cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Settings and start-up.

Result<void> Panel::write_setting(const std::string& name, const std::string& text) {
    if (!deps_.app_data) return fail("the application data folder is not known");
    const fs::path dir = deps_.app_data();
    if (dir.empty()) return fail("the application data folder is not known");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    if (!out) return fail(fmt::format("writing {}: cannot open the file", (dir / name).string()));
    out << text;
    out.close();
    if (!out) return fail(fmt::format("writing {}: the write failed", (dir / name).string()));
    return {};
}

void Panel::load_settings() {
    if (!deps_.app_data) return;
    const fs::path dir = deps_.app_data();
    if (auto t = read_file(dir / "chat-size"))
        if (auto size = parse_chat_size(*t)) {
            expanded_w_ = size->first;
            expanded_h_ = size->second;
        }
    if (auto t = read_file(dir / "hover-open")) hover_open_ = parse_switch(*t, true);
    if (auto t = read_file(dir / "peek-auto-hide")) peek_auto_hide_ = parse_switch(*t, true);
    if (auto t = read_file(dir / "panel-position")) {
        std::string w = *t;
        while (!w.empty() && std::isspace(static_cast<unsigned char>(w.back()))) w.pop_back();
        while (!w.empty() && std::isspace(static_cast<unsigned char>(w.front()))) w.erase(w.begin());
        if (auto p = parse_screen_anchor(w)) position_ = static_cast<std::uint8_t>(*p);
    }
}

void Panel::set_up() {
    load_settings();
    WindowControl* wc = deps_.windows;
    if (wc == nullptr || !chat_window_exists()) {
        win_log().warn("companion(window): chat window '{}' not found", kChatWindow);
        return;
    }
    const double scale = window_scale();
    const Monitor m = user_monitor(scale);
    const double mw = m.width / m.scale - 16, mh = m.height / m.scale - 48;
    if (mw > 0 && mh > 0 && std::isfinite(mw) && std::isfinite(mh)) {
        max_w_ = mw;
        max_h_ = mh;
    }
    (void)wc->set_skip_taskbar(kChatWindow, true);
    (void)wc->set_keep_above(kChatWindow, true);
    auto [w, h] = panel_size({expanded_w_, expanded_h_, max_w_, max_h_}, m.scale);
    (void)wc->set_frame(kChatWindow, {m.left + (m.width - w) / 2, m.top - (h - to_physical(4, m.scale)), w, h});
    (void)wc->hide(kChatWindow);
    state_ = static_cast<std::uint8_t>(SlideState::hidden);
    // The places the panel can go show while it is dragged, so the picker's
    // window is there from the start (hidden and click-through).
    (void)ensure_position_overlay();
}

std::pair<double, double> Panel::expanded_size() const {
    return logical_panel_size({expanded_w_, expanded_h_, max_w_, max_h_});
}

// ---------------------------------------------------------------------------
// Looking at the desktop.

double Panel::window_scale() {
    if (deps_.windows == nullptr) return 1;
    auto s = deps_.windows->scale_factor(kChatWindow);
    return s && *s > 0 ? static_cast<double>(*s) : 1.0;
}

Monitor Panel::monitor_at(ScreenPoint p, double fallback_scale) {
    WindowControl* wc = deps_.windows;
    if (wc == nullptr) return {0, 0, 0, 0, fallback_scale};
    if (auto m = wc->monitor_at(p)) return from_info(*m, fallback_scale);
    // The nearest monitor when the point lies on none.
    std::optional<MonitorInfo> best;
    std::int64_t best_d = std::numeric_limits<std::int64_t>::max();
    for (const auto& m : wc->monitors()) {
        auto d = distance2(m.bounds, p);
        if (d < best_d) best_d = d, best = m;
    }
    if (best) return from_info(*best, fallback_scale);
    return {0, 0, 0, 0, fallback_scale};
}

Monitor Panel::pointer_monitor(double fallback_scale) {
    if (reference_valid_) return monitor_at({reference_x_, reference_y_}, fallback_scale);
    return user_monitor(fallback_scale);
}

Monitor Panel::user_monitor(double fallback_scale) {
    if (deps_.working_monitor)
        if (auto m = deps_.working_monitor()) return from_info(*m, fallback_scale);
    ScreenPoint p = deps_.windows ? deps_.windows->pointer().value_or(ScreenPoint{}) : ScreenPoint{};
    return monitor_at(p, fallback_scale);
}

bool Panel::has_neighbour(ScreenPoint probe) { return deps_.windows && deps_.windows->monitor_at(probe).has_value(); }

bool Panel::is_visible() {
    if (!deps_.visible) return false;
    return deps_.visible().value_or(false);
}

void Panel::emit(const std::string& event, const nlohmann::json& payload) {
    if (deps_.host) deps_.host->emit(event, payload);
}

// The drag's state goes to every page. The position picker's page loads the
// first time the picker shows, at the first drag: while that page does not
// listen yet, the state waits for it as well (the last one).
void Panel::emit_drag(const nlohmann::json& payload) {
    constexpr const char* kDragEvent = "tarnwick:position-drag";
    if (!deps_.host) return;
    deps_.host->emit(kDragEvent, payload);
    if (deps_.windows != nullptr && deps_.windows->exists(kOverlayWindow) &&
        !deps_.host->listening_in(kOverlayWindow, kDragEvent))
        deps_.host->emit_when_heard(kDragEvent, payload, std::string(kOverlayWindow));
}

// A request for the chat goes to the chat window alone: the quib's window
// also acts on it, and would grow into a second chat beside the panel. Only
// without the chat window does it go to every window. The chat's page loads
// when the panel first opens, so a request may come before the page
// listens: it waits for the page (the last one).
void Panel::emit_open_chat(const nlohmann::json& payload) {
    if (!deps_.host) return;
    if (deps_.windows != nullptr && chat_window_exists())
        deps_.host->emit_when_heard(kOpenChatEvent, payload, std::string(kChatWindow));
    else
        deps_.host->emit(kOpenChatEvent, payload);
}

bool Panel::allowed() {
    const bool done = !deps_.onboarding_done || deps_.onboarding_done();
    const bool in = !deps_.signed_in || deps_.signed_in();
    return done && in;
}

SlideState Panel::retract_target() const {
    if (nudge_card_) return SlideState::card;
    return peek_auto_hide_ ? SlideState::hidden : SlideState::peek;
}

// ---------------------------------------------------------------------------
// Slide states.

bool Panel::chat_window_exists() {
    if (chat_window_seen_) return true;
    if (deps_.windows == nullptr || !deps_.windows->exists(kChatWindow)) return false;
    chat_window_seen_ = true;
    return true;
}

void Panel::post(std::function<void()> job) {
    if (stopping_) return;
    MutexLock l(jobs_mu_);
    if (!worker_started_ && deps_.workers != nullptr) {
        worker_started_ = deps_.workers->spawn("companion-apply", [this](std::stop_token st) {
            for (;;) {
                std::function<void()> next;
                {
                    MutexLock l(jobs_mu_);
                    if (!jobs_cv_.wait(jobs_mu_, st, [&]() REQUIRES(jobs_mu_) { return !jobs_.empty(); })) {
                        // Shut-down: the jobs that were not run count as done.
                        done_ = posted_;
                        jobs_.clear();
                        jobs_cv_.notify_all();
                        return;
                    }
                    next = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                {
                    Busy b(busy_);
                    if (!stopping_) next();
                }
                MutexLock l(jobs_mu_);
                ++done_;
                jobs_cv_.notify_all();
            }
        });
    }
    if (!worker_started_) {
        // No worker (a run without threads, or shutting down): run it here.
        ++posted_;
        l.unlock();
        job();
        l.lock();
        ++done_;
        return;
    }
    ++posted_;
    jobs_.push_back(std::move(job));
    jobs_cv_.notify_all();
}

void Panel::drain() {
    MutexLock l(jobs_mu_);
    const auto target = posted_;
    jobs_cv_.wait(jobs_mu_, [&]() REQUIRES(jobs_mu_) { return done_ >= target; });
}

void Panel::slide_to(SlideState state, bool focus) { slide_to(state, focus, false); }

void Panel::slide_to(SlideState state, bool focus, bool strip) {
    if (state != SlideState::hidden && !allowed()) {
        win_log().info("companion(window): state {} coerced to hidden — onboarding not done or signed out",
                       static_cast<int>(state));
        state = SlideState::hidden;
    }
    const auto prev = static_cast<SlideState>(state_.exchange(static_cast<std::uint8_t>(state)));
    if (prev == SlideState::expanded && state != SlideState::expanded) emit("tarnwick:will-retract", nullptr);
    post([this, state, prev, focus, strip] { apply(state, prev, focus, strip); });
    wake_watcher();
}

void Panel::place(const ScreenRect& r) {
    WindowControl* wc = deps_.windows;
    if (auto cur = wc->frame(kChatWindow); cur && *cur == r) return;
    (void)wc->set_frame(kChatWindow, r);
}

void Panel::show_no_activate() { (void)deps_.windows->show(kChatWindow, false); }

void Panel::hide_window() { (void)deps_.windows->hide(kChatWindow); }

void Panel::apply(SlideState next, SlideState prev, bool focus, bool strip_only) {
    WindowControl* wc = deps_.windows;
    if (wc == nullptr || !chat_window_exists()) return;
    const std::uint64_t g = ++moves_;
    const double fallback = window_scale();
    const Position pos = position();
    const PanelSizes sizes{expanded_w_, expanded_h_, max_w_, max_h_};
    auto frame_on = [&](SlideState s, const Monitor& m) {
        auto [w, h] = panel_size(sizes, m.scale);
        return panel_frame(s, pos, m, sizes, has_neighbour(probe_point(pos, m, w, h)));
    };

    if (next == SlideState::card) {
        const Monitor m = pointer_monitor(fallback);
        const ScreenRect f = card_frame(pos, m);
        win_log().info("companion(window): card window {}x{} at ({},{}) prev_state={} anchor={}", f.width, f.height, f.x,
                       f.y, static_cast<int>(prev), position_word(pos));
        place(f);
        show_no_activate();
        (void)wc->set_keep_above(kChatWindow, true);
        emit("tarnwick:win-slide", "card");
        return;
    }
    if (prev == SlideState::card) {
        // The panel's own size back before anything else.
        const Monitor m = pointer_monitor(fallback);
        auto [w, h] = panel_size(sizes, m.scale);
        ScreenPoint corner = wc->pointer().value_or(ScreenPoint{});
        if (auto cur = wc->frame(kChatWindow)) corner = {cur->x, cur->y};
        (void)wc->set_frame(kChatWindow, {corner.x, corner.y, w, h});
        if (next == SlideState::peek) {
            const PanelFrame f = frame_on(SlideState::peek, m);
            emit("tarnwick:win-slide", "closed");
            if (f.blocked) {
                hide_window();
            } else {
                place(f.frame);
                show_no_activate();
            }
            return;
        }
        if (next == SlideState::hidden) {
            hide_window();
            emit("tarnwick:win-slide", "closed");
            return;
        }
    }
    if (next == SlideState::peek || next == SlideState::expanded) {
        (void)wc->set_keep_above(kChatWindow, true);
        Monitor m;
        if (next == SlideState::expanded) {
            m = user_monitor(fallback);
            const auto c = m.centre();
            reference_x_ = c.x;
            reference_y_ = c.y;
            reference_valid_ = true;
        } else {
            m = pointer_monitor(fallback);
        }
        const PanelFrame f = frame_on(next, m);
        const bool visible = is_visible();
        bool same_monitor = false;
        if (auto cm = wc->current_monitor(kChatWindow); cm && *cm) {
            const auto& b = (*cm)->bounds;
            same_monitor = b.x == m.left && b.y == m.top && b.width == m.width && b.height == m.height;
        }
        if (f.blocked && !(prev != SlideState::hidden && visible)) {
            hide_window();
            emit("tarnwick:win-slide", "closed");
            return;
        }
        ScreenPoint start = slide_in_start(pos, f);
        auto cur = wc->frame(kChatWindow);
        if (cur && same_monitor && visible && prev != SlideState::hidden) start = {cur->x, cur->y};
        place({start.x, start.y, f.frame.width, f.frame.height});
        // The first peek of a start shows only the strip, which the window
        // draws itself until the user comes near it: the page (the chat's
        // whole script and its heap) is not loaded for a user who never
        // reaches for the chat.
        const bool strip = next == SlideState::peek && strip_only && !page_asked_ && deps_.show_strip &&
                           deps_.show_strip();
        if (!strip) {
            if (focus) {
                (void)wc->show(kChatWindow, true);
                (void)wc->take_keyboard_focus(kChatWindow);
            } else {
                show_no_activate();
            }
        }
        emit("tarnwick:win-slide", next == SlideState::expanded ? "open" : "closed");
        const ScreenPoint to{f.frame.x, f.frame.y};
        const bool hide_at_end = f.blocked;
        if (deps_.workers == nullptr ||
            !deps_.workers->spawn("companion-slide", [this, start, to, g, hide_at_end] {
                slide_window(start, to, g, hide_at_end);
            }))
            slide_window(start, to, g, hide_at_end);
        return;
    }
    // Hidden.
    if (prev == SlideState::hidden || !is_visible()) {
        hide_window();
        return;
    }
    const Monitor m = pointer_monitor(fallback);
    const PanelFrame f = frame_on(SlideState::peek, m);
    emit("tarnwick:win-slide", "closed");
    ScreenPoint corner{f.frame.x, f.frame.y};
    if (auto cur = wc->frame(kChatWindow)) corner = {cur->x, cur->y};
    place({corner.x, corner.y, f.frame.width, f.frame.height});
    const ScreenPoint to{f.frame.x, f.frame.y};
    if (deps_.workers == nullptr ||
        !deps_.workers->spawn("companion-slide", [this, corner, to, g] { slide_window(corner, to, g, true); }))
        slide_window(corner, to, g, true);
}

void Panel::slide_window(ScreenPoint from, ScreenPoint to, std::uint64_t generation, bool hide_at_end) {
    Busy b(busy_);
    WindowControl* wc = deps_.windows;
    const auto start = std::chrono::steady_clock::now();
    const auto stop = deps_.workers ? deps_.workers->token() : std::stop_token{};
    for (;;) {
        if (moves_.load() != generation || stopping_) return;
        const double t = std::min(
            1.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                     std::chrono::duration<double>(kSlideDuration).count());
        (void)wc->set_position(kChatWindow, slide_point(from, to, t), Units::physical);
        if (t >= 1) break;
        if (!sleep_unless_stopped(stop, kSlideStep)) return;
    }
    if (hide_at_end && moves_.load() == generation) hide_window();
}

// ---------------------------------------------------------------------------
// The page's requests.

bool Panel::to_drop(const DropRequest& r) {
    if (!deps_.drop.runs || !deps_.drop.runs()) return false;
    if (deps_.drop.open) deps_.drop.open(r);
    return true;
}

Result<void> Panel::apply_state(const std::string& state) {
    if (deps_.drop.runs && deps_.drop.runs()) {
        if (deps_.drop.surface_state) deps_.drop.surface_state(state);
        return {};
    }
    if (state == "peek" || state == "preview") {
        slide_to(retract_target(), false);
    } else if (state == "hidden") {
        slide_to(SlideState::hidden, false);
    } else if (state == "expanded") {
        slide_to(SlideState::expanded, true);
    } else {
        return fail(fmt::format("unknown notch state '{}'", state));
    }
    return {};
}

Result<void> Panel::come_out_to_greet() {
    if (quib_chat_open_) {
        panel_log().info("companion_panel: the greeting waits in the panel; the user is in the quib's chat");
        return {};
    }
    return apply_state("expanded");
}

void Panel::make_chat_key() {
    WindowControl* wc = deps_.windows;
    if (wc == nullptr || !chat_window_exists()) return;
    // Only the open chat takes the keyboard. Its page opens a thread by
    // itself too (the welcome that arrives after onboarding, a thread left
    // unread), and asks for the keyboard as it does: while the panel rests
    // at its edge, that would take the keys from where the user types (the
    // quib's chat just clicked, another program) into a window that is
    // hidden again a moment later, and they would reach nothing.
    if (state() != SlideState::expanded) return;
    if (!is_visible()) (void)wc->show(kChatWindow, false);
    (void)wc->take_keyboard_focus(kChatWindow);
}

void Panel::open_chat(const std::optional<std::string>& attachment, bool attachment_private,
                      const std::string& source) {
    if (to_drop({std::nullopt, false, attachment, attachment_private, source})) return;
    const std::size_t count = attachment ? tarnwick::text::char_count(*attachment) : 0;
    grace_ = true;
    // The roll-down runs on the apply worker, after the slide it posts.
    slide_to(SlideState::expanded, true);
    post([this] { make_chat_key(); });
    nlohmann::json payload = {{"attachment", attachment ? nlohmann::json(*attachment) : nlohmann::json(nullptr)},
                              {"attachment_private", attachment_private},
                              {"source", source}};
    if (deps_.windows == nullptr || !chat_window_exists())
        panel_log().warn("companion_panel::open_chat: chat window not found, fanning out via app emit");
    else
        panel_log().info("companion_panel::open_chat: emitted (source={}, attachment_chars={})", source, count);
    emit_open_chat(payload);
}

void Panel::open_chat_prefill(const std::string& text, const std::string& source) {
    if (to_drop({text, true, std::nullopt, false, source})) return;
    const std::size_t count = tarnwick::text::char_count(text);
    grace_ = true;
    slide_to(SlideState::expanded, true);
    nlohmann::json payload = {
        {"prefill", text}, {"auto_send", true}, {"attachment", nullptr}, {"source", source}};
    if (deps_.windows == nullptr || !chat_window_exists())
        panel_log().warn("companion_panel::open_chat_prefill: chat window not found, fanning out via app emit");
    else
        panel_log().info("companion_panel::open_chat_prefill: emitted (source={}, text_chars={})", source, count);
    emit_open_chat(payload);
}

void Panel::open_focused() {
    if (to_drop({})) return;
    grace_ = true;
    slide_to(SlideState::expanded, true);
    emit_open_chat({{"attachment", nullptr}, {"source", "quib-tap"}});
}

void Panel::scale_changed(int scale) {
    win_log().info("companion(window): chat window scale changed to {}", scale);
    if (dragging_ || deps_.workers == nullptr) return;
    const std::uint64_t seen = moves_.load();
    deps_.workers->spawn("companion-dpi", [this, seen](std::stop_token st) {
        if (!sleep_unless_stopped(st, std::chrono::milliseconds(300))) return;
        // A drag places the window itself; a placement since made this one moot.
        if (dragging_ || moves_.load() != seen) return;
        post([this] { replace_after_scale_change(); });
    });
}

void Panel::replace_after_scale_change() {
    WindowControl* wc = deps_.windows;
    const SlideState s = state();
    if (wc == nullptr || !chat_window_exists() || s == SlideState::hidden || !is_visible()) return;
    ++moves_;  // a slide still running stops
    const Monitor m = pointer_monitor(window_scale());
    const Position pos = position();
    if (s == SlideState::card) {
        place(card_frame(pos, m));
        return;
    }
    const PanelSizes sizes{expanded_w_, expanded_h_, max_w_, max_h_};
    auto [w, h] = panel_size(sizes, m.scale);
    const PanelFrame f = panel_frame(s, pos, m, sizes, has_neighbour(probe_point(pos, m, w, h)));
    if (f.blocked) {
        hide_window();
        return;
    }
    place(f.frame);
    win_log().info("companion(window): re-placed state {} at ({},{}) {}x{} after a scale change", static_cast<int>(s),
                   f.frame.x, f.frame.y, f.frame.width, f.frame.height);
}

void Panel::working_output_changed() {
    post([this] { follow_working_output(); });
}

void Panel::follow_working_output() {
    WindowControl* wc = deps_.windows;
    if (wc == nullptr || dragging_ || state() != SlideState::expanded || !deps_.working_monitor ||
        !chat_window_exists() || !is_visible())
        return;
    const auto info = deps_.working_monitor();
    if (!info) return;
    const Monitor m = from_info(*info, window_scale());
    const auto now = wc->frame(kChatWindow);
    if (!now) return;
    const ScreenPoint c{now->x + now->width / 2, now->y + now->height / 2};
    if (c.x >= m.left && c.x < m.left + m.width && c.y >= m.top && c.y < m.top + m.height) return;
    const Position pos = position();
    const PanelSizes sizes{expanded_w_, expanded_h_, max_w_, max_h_};
    auto [w, h] = panel_size(sizes, m.scale);
    const PanelFrame f = panel_frame(SlideState::expanded, pos, m, sizes, has_neighbour(probe_point(pos, m, w, h)));
    if (f.blocked) return;
    ++moves_;  // a slide still running stops
    const auto centre = m.centre();
    reference_x_ = centre.x;
    reference_y_ = centre.y;
    reference_valid_ = true;
    place(f.frame);
    win_log().info("companion(window): the open panel went with the user to the output at ({},{}): ({},{}) {}x{}",
                   m.left, m.top, f.frame.x, f.frame.y, f.frame.width, f.frame.height);
}

void Panel::set_nudge_card_active(bool active) {
    nudge_card_ = active;
    wake_watcher();
    const auto s = state();
    win_log().info("companion(window): nudge card active={} state={} dragging={} onboarding_done={}", active,
                   static_cast<int>(s), dragging_.load(), deps_.onboarding_done ? deps_.onboarding_done() : true);
    if (active) {
        if (s != SlideState::expanded && !dragging_) slide_to(SlideState::card, false);
    } else if (s == SlideState::card) {
        slide_to(peek_auto_hide_ ? SlideState::hidden : SlideState::peek, false);
    }
}

Result<void> Panel::set_position(Position p) {
    if (auto w = write_setting("panel-position", std::string(position_word(p))); !w) return w;
    const auto old = position_.exchange(static_cast<std::uint8_t>(p));
    if (position_from_byte(old) != p) emit("tarnwick:panel-position", std::string(position_word(p)));
    const auto s = state();
    if (s == SlideState::peek || s == SlideState::expanded) slide_to(s, false);
    return {};
}

Result<void> Panel::set_peek_auto_hide(bool on) {
    if (auto w = write_setting("peek-auto-hide", on ? "1" : "0"); !w) return w;
    const bool old = peek_auto_hide_.exchange(on);
    if (old == on) return {};
    const auto s = state();
    if (on && s == SlideState::peek) slide_to(SlideState::hidden, false);
    if (!on && s == SlideState::hidden) slide_to(SlideState::peek, false);
    return {};
}

Result<void> Panel::set_hover_open(bool on) {
    if (auto w = write_setting("hover-open", on ? "1" : "0"); !w) return w;
    hover_open_ = on;
    wake_watcher();
    return {};
}

Result<void> Panel::resize_expanded(double width, double height, bool commit) {
    WindowControl* wc = deps_.windows;
    if (wc == nullptr || !chat_window_exists()) return fail("resize_expanded: chat window missing");
    const double scale = window_scale();
    ScreenPoint probe = wc->pointer().value_or(ScreenPoint{});
    if (auto f = wc->frame(kChatWindow)) probe = {f->x + f->width / 2, f->y + f->height / 2};
    const Monitor m = monitor_at(probe, scale);
    auto [w, h] = bounded_expanded_size(width, height, m, scale);
    expanded_w_ = w;
    expanded_h_ = h;
    emit("tarnwick:chat-size", {{"width", w}, {"height", h}});
    if (state() == SlideState::expanded) {
        ++moves_;
        const int cx = to_physical(w, scale), cy = to_physical(h, scale);
        const auto at = expanded_corner(position(), m, cx, cy);
        (void)wc->set_frame(kChatWindow, {at.x, at.y, cx, cy});
    } else {
        (void)wc->set_size(kChatWindow, static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h)),
                           Units::logical);
        if (state() == SlideState::peek) slide_to(SlideState::peek, false);
    }
    if (commit)
        if (auto r = write_setting("chat-size", format_chat_size(w, h)); !r) return r;
    return {};
}

void Panel::drag_start() {
    if (dragging_.exchange(true)) return;
    wake_watcher();
    drag_nearest_ = 255;
    ++moves_;
    WindowControl* wc = deps_.windows;
    if (wc == nullptr || !chat_window_exists()) return;
    const double s = window_scale();
    const int pw = to_physical(150, s), ph = to_physical(34, s);
    const ScreenPoint p = wc->pointer().value_or(ScreenPoint{});
    (void)wc->set_frame(kChatWindow, {p.x - pw / 2, p.y - ph / 2, pw, ph});
    show_no_activate();
    // The places it can go show under the pill (the overlay stays
    // click-through: the pressed button belongs to the pill), the pill
    // above them. Without the overlay the drag works all the same.
    (void)show_position_overlay();
    (void)wc->raise(kChatWindow);
    if (deps_.workers == nullptr) return;
    deps_.workers->spawn("companion-drag", [this, s](std::stop_token st) {
        Busy b(busy_);
        WindowControl* wc = deps_.windows;
        PointerEvents events = deps_.pointer_events ? deps_.pointer_events() : PointerEvents{};
        while (sleep_unless_stopped(st, std::chrono::milliseconds(12)) && dragging_ && !stopping_) {
            // The release ends the drag here too: the page may never see it
            // (the toolkit can take the pointer from the web view mid-drag),
            // and a drag nobody ends leaves the pill and the overlay up.
            if (events.left_down && events.left_down() == false) {
                (void)finish_drag(std::nullopt);
                return;
            }
            auto f = wc->frame(kChatWindow);
            if (!f) continue;
            std::optional<ScreenPoint> at = events.pointer ? events.pointer() : std::nullopt;
            const ScreenPoint p = at ? *at : wc->pointer().value_or(ScreenPoint{});
            (void)wc->set_position(kChatWindow, {p.x - f->width / 2, p.y - f->height / 2}, Units::physical);
            const auto nearest = static_cast<std::uint8_t>(nearest_anchor(p, monitor_at(p, s)));
            if (drag_nearest_.exchange(nearest) != nearest)
                emit_drag({{"active", true}, {"nearest", std::string(position_word(static_cast<Position>(nearest)))}});
        }
    });
}

Result<Position> Panel::finish_drag(std::optional<Position> given) {
    if (!dragging_.exchange(false)) return position();
    wake_watcher();
    WindowControl* wc = deps_.windows;
    if (wc != nullptr && wc->exists(kOverlayWindow)) (void)wc->hide(kOverlayWindow);
    emit_drag({{"active", false}});
    const auto nearest = drag_nearest_.exchange(255);
    const Position final_pos = given ? *given : nearest != 255 ? static_cast<Position>(nearest) : position();
    if (auto w = write_setting("panel-position", std::string(position_word(final_pos))); !w) return fail(w.error());
    if (position_from_byte(position_.exchange(static_cast<std::uint8_t>(final_pos))) != final_pos)
        emit("tarnwick:panel-position", std::string(position_word(final_pos)));
    if (wc != nullptr && chat_window_exists()) {
        const Monitor m = monitor_at(wc->pointer().value_or(ScreenPoint{}), window_scale());
        const auto c = m.centre();
        reference_x_ = c.x;
        reference_y_ = c.y;
        reference_valid_ = true;
        const PanelSizes sizes{expanded_w_, expanded_h_, max_w_, max_h_};
        const auto f = panel_frame(SlideState::expanded, final_pos, m, sizes, false);
        ++moves_;
        place(f.frame);
        show_no_activate();
        state_ = static_cast<std::uint8_t>(SlideState::expanded);
        grace_ = true;
        wake_watcher();
        emit("tarnwick:win-slide", "open");
    }
    return final_pos;
}

// ---------------------------------------------------------------------------
// The position picker.

bool Panel::ensure_position_overlay() {
    WindowControl* wc = deps_.windows;
    if (wc == nullptr) return false;
    if (wc->exists(kOverlayWindow)) return true;
    if (!deps_.make_overlay || !deps_.make_overlay() || !wc->exists(kOverlayWindow)) {
        win_log().warn("companion(window): position overlay create failed: {}", "this build has no position picker page");
        return false;
    }
    // Until a pick starts, the overlay lets every click through.
    (void)wc->set_ignore_pointer(kOverlayWindow, true);
    (void)wc->set_keep_above(kOverlayWindow, true);
    (void)wc->set_skip_taskbar(kOverlayWindow, true);
    return true;
}

bool Panel::show_position_overlay() {
    WindowControl* wc = deps_.windows;
    if (wc == nullptr || !wc->exists(kOverlayWindow)) return false;
    const Monitor m = monitor_at(wc->pointer().value_or(ScreenPoint{}), 1);
    const ScreenRect r{m.left, m.top, std::max(1, m.width), std::max(1, m.height)};
    if (!wc->set_frame(kOverlayWindow, r)) return false;
    if (!wc->show(kOverlayWindow, false)) return false;
    (void)wc->set_keep_above(kOverlayWindow, true);
    // Both are kept above the other windows; the chat goes above the overlay.
    if (chat_window_exists()) (void)wc->raise(kChatWindow);
    return true;
}

Result<void> Panel::start_position_pick() {
    if (!ensure_position_overlay()) return fail("the position picker window could not be built");
    WindowControl* wc = deps_.windows;
    picking_ = true;
    (void)wc->set_ignore_pointer(kOverlayWindow, false);
    if (!show_position_overlay()) {
        picking_ = false;
        (void)wc->set_ignore_pointer(kOverlayWindow, true);
        return fail("the position picker window could not be shown");
    }
    // While the user picks, the overlay is the top window: the panel under
    // it takes no click meant for a place.
    (void)wc->raise(kOverlayWindow);
    if (deps_.host)
        deps_.host->emit("tarnwick:position-pick",
                         {{"active", true}, {"current", std::string(position_word(position()))}, {"top_inset", 0.0}},
                         std::string(kOverlayWindow));
    return {};
}

Result<Position> Panel::finish_position_pick(std::optional<Position> given) {
    if (!picking_.exchange(false)) return position();
    Result<void> saved{};
    if (given) saved = set_position(*given);
    WindowControl* wc = deps_.windows;
    if (wc != nullptr && wc->exists(kOverlayWindow)) {
        (void)wc->hide(kOverlayWindow);
        (void)wc->set_ignore_pointer(kOverlayWindow, true);
    }
    // The pages hear the end also when the choice could not be saved: they
    // then see the position that stayed.
    if (deps_.host) deps_.host->emit("tarnwick:position-pick", {{"active", false}}, std::string(kOverlayWindow));
    emit("tarnwick:position-picked",
         {{"position", std::string(position_word(position()))}, {"chosen", given.has_value()}});
    if (!saved) return fail(saved.error());
    return position();
}

// ---------------------------------------------------------------------------
// The proximity watcher.

void Panel::start_proximity_poll() {
    if (deps_.onboarding_done && !deps_.onboarding_done()) return;
    if (state() == SlideState::hidden) {
        slide_to(SlideState::peek, false, true);
        if (peek_auto_hide_ && !peek_beat_running_.exchange(true) && deps_.workers != nullptr) {
            if (!deps_.workers->spawn("companion-peek-beat", [this](std::stop_token st) {
                    const bool waited = sleep_unless_stopped(st, kPeekBeat);
                    peek_beat_running_ = false;
                    if (waited && peek_auto_hide_ && state() == SlideState::peek) slide_to(SlideState::hidden, false);
                    wake_watcher();
                }))
                peek_beat_running_ = false;
        }
    }
    if (deps_.workers == nullptr || proximity_running_.exchange(true)) return;
    const auto generation = ++proximity_generation_;
    if (deps_.workers->spawn("companion-proximity",
                             [this, generation](std::stop_token st) { proximity_loop(st, generation); }))
        win_log().info("companion(window): proximity poll started");
    else
        proximity_running_ = false;  // a later start tries again
}

void Panel::stop_proximity_poll() {
    proximity_running_ = false;
    wake_watcher();
}

void Panel::wake_watcher() {
    MutexLock l(watcher_mu_);
    if (watcher_wake_) watcher_wake_();
}

void Panel::proximity_loop(std::stop_token st, std::uint64_t generation) {
    Busy b(busy_);
    WindowControl* wc = deps_.windows;
    if (wc == nullptr) return;
    const double fallback = window_scale();
    ProximityWatcher watcher;
    // The pointer off the main thread, and a sleep until it moves: a panel
    // at rest under a pointer at rest wakes nobody. Without pointer events
    // (an X server without XInput 2) the watcher looks at a fixed pace.
    PointerEvents events = deps_.pointer_events ? deps_.pointer_events() : PointerEvents{};
    if (events.interrupt) {
        MutexLock l(watcher_mu_);
        watcher_wake_ = events.interrupt;
        watcher_wake_generation_ = generation;
    }
    struct Unpublish {
        Panel& p;
        std::uint64_t generation;
        ~Unpublish() {
            MutexLock l(p.watcher_mu_);
            if (p.watcher_wake_generation_ == generation) p.watcher_wake_ = nullptr;
        }
    } unpublish{*this, generation};
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (events.interrupt) on_stop.emplace(st, events.interrupt);
    // Every window call is a trip to the main thread: the monitors and the
    // window's existence are read again at most every 2 s, on a pass.
    std::vector<MonitorInfo> monitors;
    bool window = false;
    std::optional<std::chrono::steady_clock::time_point> looked;
    std::optional<ScreenPoint> last_pointer;
    std::optional<std::chrono::steady_clock::time_point> pointer_moved;
    int still_passes = 0;
    bool waits = true;  // the pointer events can be waited for (until they fail once)
    for (bool first = true;; first = false) {
        if (!proximity_running_ || stopping_ || proximity_generation_ != generation) return;
        if (!first) {
            // At least one period between passes: a moving pointer is looked
            // at as often as ever; a resting one, with nothing being timed,
            // not again until it moves or the panel's state changes.
            const bool by_events = waits && static_cast<bool>(events.wait);
            if (!sleep_unless_stopped(st, by_events ? kProximityPeriod : proximity_period(state(), still_passes)))
                return;
            if (by_events && !watcher.timing()) waits = events.wait(resting_watch(state(), window));
            if (st.stop_requested()) return;
        }
        if (stopping_) continue;
        const auto now = std::chrono::steady_clock::now();
        if (!looked || now - *looked >= kWindowRecheck) {
            looked = now;
            window = chat_window_exists();
            monitors = wc->monitors();
        }
        if (!window) continue;
        ProximitySample s;
        s.state = state();
        s.position = position();
        s.dragging = dragging_;
        if (s.state != SlideState::card && !s.dragging) {
            std::optional<ScreenPoint> at = events.pointer ? events.pointer() : std::nullopt;
            s.pointer = at ? *at : wc->pointer().value_or(ScreenPoint{});
            still_passes = last_pointer && *last_pointer == s.pointer ? still_passes + 1 : 0;
            last_pointer = s.pointer;
            if (still_passes == 0 || !pointer_moved) pointer_moved = now;
            // Input after the pointer came to rest (the idle time is shorter
            // than the pointer's rest, with room for the pass's own delay)
            // was keys or clicks: the user works where they are.
            if (deps_.idle_for)
                if (const auto idle = deps_.idle_for())
                    s.typed_since_pointer_moved = *idle + std::chrono::milliseconds(150) < now - *pointer_moved;
            s.pointer_monitor = {0, 0, 0, 0, fallback};
            std::int64_t best = std::numeric_limits<std::int64_t>::max();
            for (const auto& m : monitors)
                if (auto d = distance2(m.bounds, s.pointer); d < best) best = d, s.pointer_monitor = from_info(m, fallback);
            if (s.state != SlideState::hidden)
                if (auto f = wc->frame(kChatWindow)) s.window = *f;
            if (s.state == SlideState::expanded) {
                auto fg = wc->foreground();
                auto own = wc->native(kChatWindow);
                s.panel_is_foreground = fg && own && *fg == *own;
            }
        }
        s.sizes = {expanded_w_, expanded_h_, max_w_, max_h_};
        s.peek_auto_hide = peek_auto_hide_;
        s.hover_open = hover_open_;
        s.pinned = pinned_;
        s.chat_active = chat_active_;
        s.nudge_card = nudge_card_;
        s.peek_beat_running = peek_beat_running_;
        const auto d = watcher.step(s, grace_, now);
        if (d.clear_grace) grace_ = false;
        if (d.raise) (void)wc->set_keep_above(kChatWindow, true);
        if (d.near && !page_asked_.exchange(true) && deps_.load_page) deps_.load_page();
        if (d.slide) slide_to(*d.slide, false);
    }
}

}  // namespace tarnwick::gui::companion_panel
