#include "gui/aquarium/aquarium.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "base/fs.h"
#include "base/log.h"
#include "gui/aquarium/pointer_x11.h"

namespace tarnwick::gui::aquarium {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

const auto& aquarium_log() {
    static const auto l = log::get("tarnwick_lib::aquarium");
    return l;
}
const auto& aquarium_window_log() {
    static const auto l = log::get("tarnwick_lib::aquarium::window::win");
    return l;
}

nlohmann::json coordinate(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

nlohmann::json point_json(double x, double y) { return {{"x", coordinate(x)}, {"y", coordinate(y)}}; }

nlohmann::json optional_text(const std::optional<std::string>& s) {
    return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

// The monitor whose bounds hold the point, with its place in the list.
std::optional<std::pair<std::size_t, MonitorInfo>> monitor_holding(const std::vector<MonitorInfo>& ms, ScreenPoint p) {
    for (std::size_t i = 0; i < ms.size(); ++i)
        if (ms[i].bounds.contains(p)) return std::make_pair(i, ms[i]);
    return std::nullopt;
}

// A glass item of the page: {"id","x","y","w","h","r","alpha","lens"?} or
// the same seven or eight values as a list.
struct GlassItem {
    double x = 0, y = 0, w = 0, h = 0, alpha = 0;
    bool lens = false;
};

Result<GlassItem> parse_glass_item(const nlohmann::json& j) {
    GlassItem g;
    if (j.is_array()) {
        if (j.size() != 7 && j.size() != 8) return fail("a glass item given as a list needs seven or eight values");
        if (!j[0].is_string()) return fail("a glass item's id must be text");
        for (std::size_t i = 1; i < 7; ++i)
            if (!j[i].is_number()) return fail("a glass item's x, y, w, h, r and alpha must be numbers");
        if (j.size() == 8 && !j[7].is_boolean()) return fail("a glass item's lens must be true or false");
        g = {j[1].get<double>(), j[2].get<double>(), j[3].get<double>(), j[4].get<double>(), j[6].get<double>(),
             j.size() == 8 && j[7].get<bool>()};
        return g;
    }
    if (!j.is_object()) return fail("a glass item must be an object");
    auto id = j.find("id");
    if (id == j.end() || !id->is_string()) return fail("a glass item needs an \"id\" text");
    auto num = [&](const char* k) -> Result<double> {
        auto it = j.find(k);
        if (it == j.end() || !it->is_number()) return fail(std::string("a glass item needs a number \"") + k + "\"");
        return it->get<double>();
    };
    g.x = TW_TRY(num("x"));
    g.y = TW_TRY(num("y"));
    g.w = TW_TRY(num("w"));
    g.h = TW_TRY(num("h"));
    (void)TW_TRY(num("r"));
    g.alpha = TW_TRY(num("alpha"));
    if (auto it = j.find("lens"); it != j.end()) {
        if (!it->is_boolean()) return fail("a glass item's \"lens\" must be true or false");
        g.lens = it->get<bool>();
    }
    return g;
}

}  // namespace

nlohmann::ordered_json open_payload(const OpenRequest& r) {
    nlohmann::ordered_json j;
    j["prefill"] = r.prefill ? nlohmann::ordered_json(*r.prefill) : nlohmann::ordered_json(nullptr);
    j["autoSend"] = r.auto_send;
    j["attachment"] = r.attachment ? nlohmann::ordered_json(*r.attachment) : nlohmann::ordered_json(nullptr);
    j["attachmentPrivate"] = r.attachment_private;
    j["source"] = r.source ? nlohmann::ordered_json(*r.source) : nlohmann::ordered_json(nullptr);
    return j;
}

// The watcher's own state, kept for its whole life.
struct Aquarium::Watch {
    int prev_x = std::numeric_limits<int>::min(), prev_y = std::numeric_limits<int>::min();
    bool prev_down = false;
    // The pointer was over one of the drop's regions at the last look.
    bool prev_in_hit = false;
    bool fast = false;
    // A timer of the watcher runs (the hand-back, the away count, the grace
    // after the menu): it looks again soon even without input.
    bool timer_due = false;
    Clock::time_point last_screen_check{};
    // The server said the screen may have changed since it was looked at.
    bool screen_news = true;
    std::vector<MonitorInfo> monitors;
    NativeWindow drop = 0, chat = 0;
    std::optional<ScreenRect> chat_frame;
};

Aquarium::Aquarium(AquariumDeps deps)
    : deps_(std::move(deps)), watch_(std::make_unique<Watch>()), notes_(deps_.tell_user) {
    if (!deps_.sample) {
        auto source = x_pointer_source();
        deps_.sample = std::move(source.sample);
        deps_.wait_input = std::move(source.wait);
        deps_.wake_input = std::move(source.interrupt);
        deps_.screen_news = std::move(source.screen_news);
    }
    watch_->last_screen_check = deps_.now();
}

void Aquarium::poll_once() { watch_cycle(*watch_); }

Aquarium::~Aquarium() { stop(); }

Result<void> Aquarium::check_active() const {
    if (!active_.load()) return fail(kNotRunning);
    return {};
}

fs::path Aquarium::folder() const { return deps_.app_data ? deps_.app_data() : fs::path(); }

void Aquarium::emit(const std::string& event, const nlohmann::json& payload, const char* label) {
    if (deps_.host != nullptr) deps_.host->emit(event, payload, std::string(label));
}

std::optional<DropGeometry> Aquarium::geometry() const {
    MutexLock lock(geometry_mu_);
    return geometry_;
}

Result<void> Aquarium::install(bool hidden_at_start, bool signed_out_at_start) {
    auto* w = deps_.windows;
    if (w == nullptr || !w->exists(kDropWindow)) return fail("the drop's window does not exist");
    (void)w->set_keep_above(kDropWindow, true);
    (void)w->set_skip_taskbar(kDropWindow, true);
    (void)w->set_focusable(kDropWindow, false);
    // Click-through everywhere until the page declares where it draws.
    (void)w->set_hit_rects(kDropWindow, std::vector<ScreenRect>{});
    screen_changed();
    surface_hidden_ = hidden_at_start;
    signed_out_ = signed_out_at_start;
    active_ = true;
    if (deps_.workers != nullptr &&
        !deps_.workers->spawn("aquarium-pointer", [this](std::stop_token st) { watch_loop(st); }))
        aquarium_log().warn("aquarium: pointer poll not started: the program is shutting down");
    refresh_visibility();
    return {};
}

std::optional<DropGeometry> Aquarium::choose_monitor(std::optional<ScreenPoint> pointer) {
    if (deps_.windows == nullptr) return std::nullopt;
    const auto monitors = deps_.windows->monitors();  // the primary one first
    std::optional<std::size_t> chosen;
    {
        MutexLock lock(monitor_mu_);
        if (monitors.empty()) return std::nullopt;
        for (std::size_t i = 0; i < monitors.size() && pinned_; ++i)
            if (geometry_of(monitors[i], i).monitor == *pinned_) chosen = i;
        if (!chosen && pointer)
            if (auto m = monitor_holding(monitors, *pointer)) chosen = m->first;
        if (!chosen) chosen = 0;
        const auto name = geometry_of(monitors[*chosen], *chosen).monitor;
        if (!pinned_ || *pinned_ != name) {
            aquarium_log().info("aquarium: the drop lives on monitor {}", name);
            pinned_ = name;
            candidate_.reset();
        }
    }
    // Read afresh at every measurement, outside the lock: the reading may
    // wait for the main thread.
    const auto& m = monitors[*chosen];
    return geometry_of(m, *chosen, deps_.text_scale ? deps_.text_scale() : 1.0);
}

bool Aquarium::screen_changed() {
    if (deps_.windows == nullptr) return false;
    auto g = choose_monitor(deps_.windows->pointer());
    if (!g) return false;
    bool changed = false, text_changed = false;
    {
        MutexLock lock(geometry_mu_);
        changed = !geometry_ || !(*geometry_ == *g);
        text_changed = !geometry_ || geometry_->text != g->text;
        geometry_ = g;
    }
    const ScreenRect want{g->x, g->y, g->w, g->h};
    auto now = deps_.windows->frame(kDropWindow);
    if (!now || !(*now == want)) (void)deps_.windows->set_frame(kDropWindow, want);
    // The page's units follow the text size: the input shape made of its
    // rectangles grows with it.
    if (text_changed && shown_.load()) apply_input_shape();
    return changed;
}

void Aquarium::apply_input_shape() {
    if (deps_.windows == nullptr) return;
    if (capture_.load()) {
        (void)deps_.windows->set_hit_rects(kDropWindow, std::nullopt);
        return;
    }
    const auto g = geometry();
    const double text = g ? g->text : 1.0;
    std::vector<ScreenRect> shape;
    {
        MutexLock lock(rects_mu_);
        for (const auto& r : hit_rects_) shape.push_back(to_window_pixels(r, text));
    }
    (void)deps_.windows->set_hit_rects(kDropWindow, shape);
}

void Aquarium::apply_focusable() {
    if (deps_.windows != nullptr) (void)deps_.windows->set_focusable(kDropWindow, wants_key_ || menu_open_);
}

void Aquarium::set_shown(bool show) {
    if (deps_.windows == nullptr || !deps_.windows->exists(kDropWindow)) return;
    if (show) {
        if (screen_changed()) emit("aquarium:screen", nullptr);
        apply_input_shape();
        apply_focusable();
        (void)deps_.windows->show(kDropWindow, false);
        (void)deps_.windows->set_keep_above(kDropWindow, true);
        shown_ = true;
        wake_watcher();
    } else {
        shown_ = false;
        (void)deps_.windows->hide(kDropWindow);
    }
    if (deps_.glass.apply) {
        GlassLens lens;
        {
            MutexLock lock(glass_mu_);
            lens = lens_;
        }
        deps_.glass.apply(lens, show);
    }
}

void Aquarium::refresh_visibility() {
    if (!active_.load()) return;
    const bool onboarded = deps_.onboarding_done ? deps_.onboarding_done() : true;
    const bool visible = !surface_hidden_.load() && onboarded && !signed_out_.load();
    if (!visible) close_window_hand_back();
    set_shown(visible);
}

void Aquarium::open(const OpenRequest& r) {
    const bool onboarded = deps_.onboarding_done ? deps_.onboarding_done() : true;
    if (surface_hidden_.load() || !onboarded || signed_out_.load()) {
        aquarium_log().info(
            "aquarium: open ignored while the drop is off screen (onboarding not done, hidden or signed out)");
        return;
    }
    if (deps_.host == nullptr || !deps_.windows || !deps_.windows->exists(kDropWindow)) {
        aquarium_log().warn("aquarium: open event failed: no window labelled aquarium");
        return;
    }
    emit("aquarium:open", nlohmann::json::parse(open_payload(r).dump()));
}

void Aquarium::open_chat(const OpenRequest& r) {
    if (!active_.load()) return;
    surface_hidden_ = false;
    refresh_visibility();
    open(r);
}

void Aquarium::close_surfaces() {
    if (!active_.load()) return;
    surface_hidden_ = true;
    refresh_visibility();
    emit("aquarium:close", nullptr);
    if (deps_.windows != nullptr && deps_.windows->exists(kQuibWindow)) (void)deps_.windows->hide(kQuibWindow);
    // And the chat surface's own "hidden", as every other closer of the
    // chat gives it: the same flag, the same event once more.
    surface_state("hidden");
}

void Aquarium::surface_state(const std::string& state) {
    if (!active_.load()) return;
    surface_hidden_ = state == "hidden";
    refresh_visibility();
    if (state == "expanded")
        open({});
    else
        emit("aquarium:close", nullptr);
}

void Aquarium::signed_out() {
    close_surfaces();
    signed_out_ = true;
    refresh_visibility();
}

void Aquarium::scale_changed(int scale) {
    aquarium_log().info("aquarium: overlay scale changed to {}", scale);
    if (deps_.workers == nullptr) return;
    // The window system settles the new scale before the measure.
    (void)deps_.workers->spawn("aquarium scale", [this](std::stop_token st) {
        if (!sleep_unless_stopped(st, milliseconds(300)) || stopping_.load()) return;
        screen_update();
    });
}

void Aquarium::screen_update() {
    screen_changed();
    emit("aquarium:screen", nullptr);
}

void Aquarium::signed_in() {
    signed_out_ = false;
    surface_hidden_ = false;
    refresh_visibility();
}

// --- the page's declarations -------------------------------------------------

Result<void> Aquarium::set_hit_rects(const std::vector<HitRect>& rects) {
    TW_TRY(check_active());
    const auto g = geometry();
    const double text = g ? g->text : 1.0;
    auto accepted = accept_hit_rects(rects, page_area(g));
    bool same = false;
    {
        MutexLock lock(rects_mu_);
        same = accepted.size() == hit_rects_.size() &&
               std::equal(accepted.begin(), accepted.end(), hit_rects_.begin(), [text](const HitRect& a, const HitRect& b) {
                   return to_window_pixels(a, text) == to_window_pixels(b, text);
               });
        hit_rects_ = std::move(accepted);
    }
    // The page reports its rectangles as it animates: the window's input
    // shape changes only when a whole pixel of it does.
    if (!same && shown_.load()) {
        apply_input_shape();
        wake_watcher();
    }
    if (auto g = geometry(); g && deps_.windows)
        if (auto p = deps_.windows->pointer()) {
            auto [qx, qy] = page_point(*g, p->x, p->y);
            MutexLock lock(rects_mu_);
            takes_mouse_ = capture_.load() || any_contains(hit_rects_, qx, qy);
        }
    return {};
}

Result<void> Aquarium::set_watch_rects(std::vector<HitRect> rects) {
    TW_TRY(check_active());
    if (rects.size() > kMaxWatchRects) rects.resize(kMaxWatchRects);
    {
        MutexLock lock(rects_mu_);
        watch_rects_ = std::move(rects);
    }
    wake_watcher();
    return {};
}

Result<void> Aquarium::set_capture(bool on) {
    TW_TRY(check_active());
    const bool was = capture_.exchange(on);
    if (on) takes_mouse_ = true;
    if (on && !was) ++captures_;
    if (was != on) apply_input_shape();
    wake_watcher();
    return {};
}

Result<void> Aquarium::set_chat_open(bool open) {
    TW_TRY(check_active());
    chat_open_ = open;
    return {};
}

bool Aquarium::within_focus_grace() const {
    if (menu_open_.load()) return true;
    MutexLock lock(timers_mu_);
    return menu_closed_at_ && deps_.now() - *menu_closed_at_ < milliseconds(250);
}

void Aquarium::hand_back(NativeWindow preferred) {
    if (deps_.windows == nullptr) return;
    const NativeWindow target = preferred != 0 ? preferred : last_foreign_.load();
    if (target != 0 && !deps_.windows->force_foreground(target))
        aquarium_log().info("aquarium: the keyboard could not go back to {:#x}", target);
}

Result<void> Aquarium::set_menu_open(bool open) {
    TW_TRY(check_active());
    auto* w = deps_.windows;
    if (open) {
        NativeWindow ret = 0;
        if (auto fg = w ? w->foreground() : std::nullopt)
            ret = w->is_own_window(*fg) ? key_return_.load() : *fg;
        menu_return_ = ret;
        menu_open_ = true;
        apply_focusable();
        wake_watcher();
        return {};
    }
    menu_open_ = false;
    {
        MutexLock lock(timers_mu_);
        menu_closed_at_ = deps_.now();
    }
    apply_focusable();
    const NativeWindow ret = menu_return_.exchange(0);
    if (w && !wants_key_.load()) {
        auto fg = w->foreground();
        auto drop = w->native(kDropWindow);
        if (fg && drop && *fg == *drop) hand_back(ret);
    }
    return {};
}

Result<void> Aquarium::focus() {
    TW_TRY(check_active());
    wants_key_ = true;
    wake_watcher();
    auto* w = deps_.windows;
    if (w == nullptr) return {};
    if (auto fg = w->foreground(); fg && !w->is_own_window(*fg)) key_return_ = *fg;
    apply_focusable();
    if (shown_.load()) (void)w->take_keyboard_focus(kDropWindow);
    // The window manager may hand the keyboard back to the program the user
    // came from: ask again a little later, three times.
    if (deps_.workers != nullptr)
        deps_.workers->spawn("aquarium refocus", [this](std::stop_token st) {
            for (int ms : {120, 260, 520}) {
                if (!sleep_unless_stopped(st, milliseconds(ms)) || !wants_key_.load() || stopping_.load()) return;
                if (shown_.load()) (void)deps_.windows->take_keyboard_focus(kDropWindow);
            }
        });
    return {};
}

Result<void> Aquarium::blur(bool return_focus) {
    TW_TRY(check_active());
    wants_key_ = false;
    held_key_ = false;
    wake_watcher();
    const NativeWindow ret = key_return_.exchange(0);
    apply_focusable();
    auto* w = deps_.windows;
    if (return_focus && w) {
        auto fg = w->foreground();
        auto drop = w->native(kDropWindow);
        if (fg && drop && *fg == *drop) hand_back(ret);
    }
    return {};
}

// --- screens ----------------------------------------------------------------

Result<nlohmann::json> Aquarium::follow(bool now) {
    TW_TRY(check_active());
    auto* w = deps_.windows;
    if (w == nullptr) return nlohmann::json(nullptr);
    const auto pointer = w->pointer();
    const auto monitors = w->monitors();
    std::optional<std::string> target;
    {
        MutexLock lock(monitor_mu_);
        if (now) {
            if (pointer)
                if (auto m = monitor_holding(monitors, *pointer)) {
                    auto name = geometry_of(m->second, m->first).monitor;
                    if (!pinned_ || *pinned_ != name) target = name;
                }
        } else if (candidate_ && deps_.now() - candidate_since_ >= milliseconds(350)) {
            target = candidate_;
        }
        if (target) {
            pinned_ = target;
            candidate_.reset();
        }
    }
    if (away_.exchange(false)) emit("aquarium:away", {{"away", false}});
    if (!target) return nlohmann::json(nullptr);
    screen_changed();
    emit("aquarium:screen", nullptr);
    auto g = geometry();
    if (!g) return nlohmann::json(nullptr);
    return nlohmann::json::parse(drop_screen(*g).dump());
}

Result<nlohmann::json> Aquarium::screen() {
    TW_TRY(check_active());
    auto g = choose_monitor(deps_.windows ? deps_.windows->pointer() : std::nullopt);
    if (!g) g = geometry();
    if (!g) return nlohmann::json::parse(drop_screen(DropGeometry{"", 1.0, 0, 0, 0, 0}).dump());
    aquarium_log().info("aquarium: screen {}x{} at ({}, {}) physical, scale {} | page {}x{}", g->w, g->h, g->x, g->y,
                        g->scale, g->w / g->scale, g->h / g->scale);
    return nlohmann::json::parse(drop_screen(*g).dump());
}

Result<bool> Aquarium::elsewhere() {
    TW_TRY(check_active());
    if (deps_.windows == nullptr) return false;
    auto p = deps_.windows->pointer();
    if (!p) return false;
    auto m = monitor_holding(deps_.windows->monitors(), *p);
    if (!m) return false;
    MutexLock lock(monitor_mu_);
    return !pinned_ || geometry_of(m->second, m->first).monitor != *pinned_;
}

// --- files ------------------------------------------------------------------

Result<nlohmann::json> Aquarium::dock_get() {
    TW_TRY(check_active());
    auto j = read_json_file(folder() / kDockFile);
    return j ? *j : nlohmann::json(nullptr);
}

Result<void> Aquarium::dock_set(const nlohmann::json& dock) {
    TW_TRY(check_active());
    const std::string bytes = dock.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return write_file_atomic(folder() / kDockFile, bytes);
}

Result<nlohmann::json> Aquarium::notes_get() {
    TW_TRY(check_active());
    return notes_.read(folder());
}

Result<void> Aquarium::notes_set(const nlohmann::json& notes) {
    TW_TRY(check_active());
    const auto number = notes_.next_number();
    auto r = notes_.save(folder(), notes, number);
    if (!r) aquarium_log().warn("aquarium: {}", r.error().to_string());
    return r;
}

// --- the glass layer ----------------------------------------------------------

Result<void> Aquarium::glass(const nlohmann::json& items) {
    if (!items.is_array()) return fail("\"items\" must be a list of glass items");
    std::vector<GlassItem> parsed;
    for (const auto& j : items) parsed.push_back(TW_TRY(parse_glass_item(j)));
    TW_TRY(check_active());
    if (!deps_.glass.apply) return {};
    auto g = geometry();
    if (!g) return {};
    GlassLens lens;
    for (const auto& it : parsed) {
        if (!it.lens || !(it.w >= 1 && it.w <= 256) || !(it.h >= 1 && it.h <= 256) || !(it.alpha >= 0.01)) continue;
        if (!std::isfinite(it.x) || !std::isfinite(it.y) || !std::isfinite(it.h) || !std::isfinite(it.alpha)) continue;
        lens = {true,
                static_cast<float>(g->x + g->scale * it.x),
                static_cast<float>(g->y + g->scale * it.y),
                static_cast<float>(it.w),
                static_cast<float>(it.h),
                static_cast<float>(g->scale),
                static_cast<float>(std::min(it.alpha, 1.0))};
        break;
    }
    {
        MutexLock lock(glass_mu_);
        lens_ = lens;
    }
    deps_.glass.apply(lens, shown_.load());
    return {};
}

Result<nlohmann::json> Aquarium::glass_supported() {
    TW_TRY(check_active());
    bool lens = false;
    if (deps_.glass.started) {
        const auto until = Clock::now() + std::chrono::seconds(2);
        for (;;) {
            auto s = deps_.glass.started();
            if (s || Clock::now() >= until) {
                lens = s.value_or(false);
                break;
            }
            std::this_thread::sleep_for(milliseconds(25));
        }
    }
    return nlohmann::json{{"lens", lens}, {"bubbles", false}};
}

// --- the floating chat window --------------------------------------------------

Result<void> Aquarium::window_open(std::optional<std::string> thread, std::optional<HitRect> anchor) {
    TW_TRY(check_active());
    ++window_asks_;
    auto* w = deps_.windows;
    if (w == nullptr) return {};
    NativeWindow from = last_foreign_.load();
    if (auto fg = w->foreground(); fg && !w->is_own_window(*fg)) from = *fg;
    window_return_ = from;
    if (!w->exists(kChatWindow)) {
        {
            MutexLock lock(pending_mu_);
            pending_show_ = thread;
        }
        if (!window_creating_.exchange(true) && deps_.workers != nullptr) {
            const bool started = deps_.workers->spawn("aquarium window", [this, anchor] {
                auto made = deps_.make_chat_window ? deps_.make_chat_window()
                                                   : Result<void>(fail("this program has no chat window"));
                window_creating_ = false;
                if (!made) {
                    aquarium_window_log().warn("aquarium window: could not be created: {}", made.error().to_string());
                    return;
                }
                show_chat_window(anchor);
            });
            if (!started) window_creating_ = false;
        }
        return {};
    }
    const bool was_visible = deps_.visible ? deps_.visible(kChatWindow).value_or(false) : false;
    show_chat_window(anchor);
    if (!was_visible || thread) {
        MutexLock lock(pending_mu_);
        if (window_page_ready_.load())
            emit("aquarium-window:show", {{"thread", optional_text(thread)}}, kChatWindow);
        else
            pending_show_ = thread;
    }
    return {};
}

void Aquarium::show_chat_window(const std::optional<HitRect>& anchor) {
    auto* w = deps_.windows;
    if (w == nullptr || stopping_.load()) return;
    const bool visible = deps_.visible ? deps_.visible(kChatWindow).value_or(false) : false;
    if (!visible) {
        std::optional<ScreenRect> at;
        if (auto text = try_read_file(folder() / kFrameFile))
            if (auto f = parse_frame(*text)) at = usable_frame(*f, w->monitors());
        if (!at)
            if (auto g = geometry()) at = place_by_anchor(*g, anchor);
        if (at) (void)w->set_frame(kChatWindow, *at);
        (void)w->show(kChatWindow, true);
        (void)w->set_keep_above(kChatWindow, true);
    }
    if (minimized_to_taskbar_.exchange(false)) (void)w->set_skip_taskbar(kChatWindow, true);
    window_shown_ = true;
    (void)w->take_keyboard_focus(kChatWindow);
    emit("aquarium:window", true);
}

Result<nlohmann::json> Aquarium::window_ready() {
    TW_TRY(check_active());
    std::optional<std::optional<std::string>> taken;
    {
        MutexLock lock(pending_mu_);
        window_page_ready_ = true;
        taken.swap(pending_show_);
    }
    if (!taken) return nlohmann::json(nullptr);
    return nlohmann::json{{"thread", optional_text(*taken)}};
}

Result<void> Aquarium::window_focus() {
    TW_TRY(check_active());
    auto* w = deps_.windows;
    if (w == nullptr || !deps_.visible || !deps_.visible(kChatWindow).value_or(false)) return {};
    NativeWindow from = last_foreign_.load();
    if (auto fg = w->foreground(); fg && !w->is_own_window(*fg)) from = *fg;
    window_return_ = from;
    if (minimized_to_taskbar_.exchange(false)) (void)w->set_skip_taskbar(kChatWindow, true);
    (void)w->take_keyboard_focus(kChatWindow);
    emit("aquarium:window", true);
    return {};
}

void Aquarium::restore_skip_taskbar() {
    auto* w = deps_.windows;
    if (w == nullptr || !w->exists(kChatWindow) || !minimized_to_taskbar_.load()) return;
    const auto minimized = deps_.minimized ? deps_.minimized(kChatWindow) : std::nullopt;
    // Still minimised, or it cannot be told: the next change tries again.
    if (minimized != false) return;
    minimized_to_taskbar_ = false;
    (void)w->set_skip_taskbar(kChatWindow, true);
}

Result<void> Aquarium::window_minimize() {
    TW_TRY(check_active());
    auto* w = deps_.windows;
    if (w == nullptr) return {};
    auto native = w->native(kChatWindow);
    if (!native) return {};
    const auto fg = w->foreground();
    save_frame();
    minimized_to_taskbar_ = true;
    // A minimised window needs a taskbar entry to come back from.
    (void)w->set_skip_taskbar(kChatWindow, false);
    if (deps_.minimize) (void)deps_.minimize(kChatWindow);
    if (fg && *fg == *native) hand_back(window_return_.load());
    return {};
}

Result<void> Aquarium::window_close() {
    TW_TRY(check_active());
    close_window_hand_back();
    return {};
}

void Aquarium::close_window_hand_back() {
    auto* w = deps_.windows;
    if (w == nullptr || !w->exists(kChatWindow)) return;
    auto native = w->native(kChatWindow);
    const auto fg = w->foreground();
    save_frame();
    (void)w->hide(kChatWindow);
    window_shown_ = false;
    emit("aquarium:window", false);
    const NativeWindow ret = window_return_.exchange(0);
    if (native && fg && *fg == *native) hand_back(ret);
}

Result<void> Aquarium::window_drag() {
    TW_TRY(check_active());
    if (deps_.begin_move)
        if (auto r = deps_.begin_move(kChatWindow); !r)
            aquarium_window_log().warn("aquarium window: drag failed: {}", r.error().to_string());
    return {};
}

Result<bool> Aquarium::window_visible() {
    TW_TRY(check_active());
    return deps_.visible ? deps_.visible(kChatWindow).value_or(false) : false;
}

void Aquarium::save_frame() {
    auto* w = deps_.windows;
    if (w == nullptr || !deps_.visible || !deps_.visible(kChatWindow).value_or(false)) return;
    if (deps_.minimized && deps_.minimized(kChatWindow).value_or(false)) return;
    auto f = w->frame(kChatWindow);
    if (!f) return;
    const FrameRect r{double(f->x), double(f->y), double(f->width), double(f->height)};
    if (auto wr = write_file_atomic(folder() / kFrameFile, frame_text(r)); !wr) {
        aquarium_window_log().warn("aquarium window: frame not saved: {}", wr.error().to_string());
        return;
    }
    MutexLock lock(frame_mu_);
    frame_saved_ = *f;
    frame_seen_ = *f;
}

// The window manager moves and resizes the floating window without telling
// the page: its frame is saved once it has stayed put for a second.
void Aquarium::check_frame_save() {
    if (!window_shown_.load() || deps_.windows == nullptr) return;
    auto f = deps_.windows->frame(kChatWindow);
    if (!f) return;
    bool save = false;
    {
        MutexLock lock(frame_mu_);
        save = frame_seen_ && *frame_seen_ == *f && (!frame_saved_ || !(*frame_saved_ == *f));
        frame_seen_ = *f;
    }
    if (save) save_frame();
}

// --- the pointer watcher ---------------------------------------------------------

void Aquarium::wake_watcher() {
    if (deps_.wake_input) deps_.wake_input();
    MutexLock lock(wake_mu_);
    wake_cv_.notify_all();
}

// How long after the last look the screen is looked at again. Where the
// server reports the changes of the monitors, the work area and the DPI, a
// report is followed within a second and a change it failed to report
// within ten; where nobody can say, and while the floating window shows
// (its frame is saved once it stayed put for a second), every second.
Clock::duration Aquarium::screen_check_interval(const Watch& w) const {
    if (!deps_.screen_news || w.screen_news || window_shown_.load()) return std::chrono::seconds(1);
    return std::chrono::seconds(10);
}

bool Aquarium::wait_for_change(std::stop_token st, Watch& w) {
    if (!sleep_unless_stopped(st, milliseconds(w.fast ? 12 : 40))) return false;
    if (!deps_.wait_input || w.timer_due) return true;
    const auto since = deps_.now() - w.last_screen_check;
    const auto left = std::chrono::duration_cast<milliseconds>(screen_check_interval(w) - since);
    (void)deps_.wait_input(std::clamp(left, milliseconds(0), milliseconds(10'000)));
    return !st.stop_requested();
}

void Aquarium::watch_loop(std::stop_token st) {
    // Named, so that its cost can be told apart from the program's.
    pthread_setname_np(pthread_self(), "aq-pointer");
    Watch& w = *watch_;
    std::stop_callback on_stop(st, [this] { wake_watcher(); });
    while (!st.stop_requested() && !stopping_.load()) {
        if (shown_.load()) {
            if (!wait_for_change(st, w)) return;
        } else {
            MutexLock lock(wake_mu_);
            wake_cv_.wait_for(wake_mu_, st, milliseconds(1000), [this] { return shown_.load() || stopping_.load(); });
            if (st.stop_requested()) return;
        }
        if (!shown_.load()) {
            takes_mouse_ = false;
            w.fast = false;
            w.prev_down = false;
            w.prev_in_hit = false;
            continue;
        }
        watch_cycle(w);
    }
}

void Aquarium::watch_cycle(Watch& w) {
    auto* win = deps_.windows;
    if (win == nullptr || !deps_.sample) return;
    const auto now = deps_.now();
    // The screen, at most once a second: a monitor that went away, a changed
    // work area or scale moves the drop and tells the page.
    if (deps_.screen_news && deps_.screen_news()) w.screen_news = true;
    if (now - w.last_screen_check >= screen_check_interval(w) || w.monitors.empty()) {
        w.last_screen_check = now;
        w.screen_news = false;
        w.monitors = win->monitors();
        w.drop = win->native(kDropWindow).value_or(0);
        if (window_shown_.load()) {
            w.chat = win->native(kChatWindow).value_or(0);
            auto f = win->frame(kChatWindow);
            w.chat_frame = f ? std::optional<ScreenRect>(*f) : std::nullopt;
            check_frame_save();
        } else {
            w.chat_frame.reset();
        }
        auto fresh = choose_monitor(win->pointer());
        if (fresh && !(fresh == geometry())) {
            screen_changed();
            emit("aquarium:screen", nullptr);
        }
    }
    const auto sample = deps_.sample();
    const auto g = geometry();
    if (!sample || !g) return;

    // Away: the pointer has stayed on another monitor for 350 ms.
    bool away = false;
    if (auto m = monitor_holding(w.monitors, {sample->x, sample->y})) {
        const auto name = geometry_of(m->second, m->first).monitor;
        MutexLock lock(monitor_mu_);
        if (pinned_ && *pinned_ == name) {
            candidate_.reset();
        } else {
            if (!candidate_ || *candidate_ != name) {
                candidate_ = name;
                candidate_since_ = now;
            }
            away = now - candidate_since_ >= milliseconds(350);
        }
    } else {
        MutexLock lock(monitor_mu_);
        candidate_.reset();
    }
    if (away_.exchange(away) != away) emit("aquarium:away", {{"away", away}});

    const NativeWindow fg = sample->foreground;
    const bool own = fg != 0 && (fg == w.drop || (w.chat != 0 && fg == w.chat));
    const bool foreign = fg != 0 && !own;
    if (foreign) last_foreign_ = fg;
    const auto [qx, qy] = page_point(*g, sample->x, sample->y);

    // The keyboard: the drop keeps it only while its text field wants it.
    if (wants_key_.load()) {
        MutexLock lock(timers_mu_);
        held_since_.reset();
    }
    if (wants_key_.load()) {
        if (fg != 0 && fg == w.drop) {
            held_key_ = true;
        } else if (foreign && held_key_.exchange(false) && !within_focus_grace()) {
            emit("aquarium:outside", point_json(qx, qy));
        }
    } else {
        held_key_ = false;
        const bool holding = fg != 0 && fg == w.drop && !within_focus_grace();
        bool hand = false;
        {
            MutexLock lock(timers_mu_);
            if (!holding) {
                held_since_.reset();
            } else if (!held_since_) {
                held_since_ = now;
            } else if (now - *held_since_ >= milliseconds(300)) {
                held_since_.reset();
                hand = true;
            }
        }
        if (hand) {
            const NativeWindow target = last_foreign_.load();
            const bool ok = target != 0 && win->force_foreground(target);
            aquarium_log().info("aquarium: the overlay held the foreground without the text field; handed back: {}",
                                ok ? "true" : "false");
        }
    }

    const bool down = sample->left || sample->other_button;
    if (!sample->left && capture_.exchange(false)) {
        emit("aquarium:pointer-up", point_json(qx, qy));
        apply_input_shape();
    }

    std::vector<HitRect> hits, watches;
    {
        MutexLock lock(rects_mu_);
        hits = hit_rects_;
        watches = watch_rects_;
    }
    const bool in_hit = any_contains(hits, qx, qy);
    // A press outside the drop's regions, on another program or on nothing.
    if (down && !w.prev_down && !within_focus_grace() && !in_hit) {
        const bool on_chat = w.chat_frame && w.chat_frame->contains({sample->x, sample->y});
        if (!on_chat) emit("aquarium:outside", point_json(qx, qy));
    }
    takes_mouse_ = capture_.load() || in_hit;
    // The page hears of a pointer leaving only through its window, which
    // takes the pointer over these regions alone: a pointer that went on to
    // another program can look to the page as if it stayed where it left.
    // While the page holds the pointer for a drag it is the drop's wherever
    // it is; let go off the regions, it has gone.
    if (!capture_.load()) {
        if (w.prev_in_hit && !in_hit) emit("aquarium:pointer-gone", point_json(qx, qy));
        w.prev_in_hit = in_hit;
    }

    w.prev_down = down;
    const bool moved = sample->x != w.prev_x || sample->y != w.prev_y;
    const bool inside_watch = any_contains(watches, qx, qy);
    const bool was_near = near_.exchange(inside_watch);
    if (inside_watch && (moved || !was_near))
        emit("aquarium:near", {{"near", true}, {"x", coordinate(qx)}, {"y", coordinate(qy)}});
    else if (!inside_watch && was_near)
        emit("aquarium:near", {{"near", false}, {"x", coordinate(qx)}, {"y", coordinate(qy)}});

    auto close_to = [&](const std::vector<HitRect>& rs) {
        return std::any_of(rs.begin(), rs.end(), [&](const HitRect& r) { return within(r, qx, qy, 160); });
    };
    w.fast = inside_watch || down || wants_key_.load() || capture_.load() || takes_mouse_.load() || close_to(hits) ||
             close_to(watches);
    {
        MutexLock lock(timers_mu_);
        w.timer_due = held_since_.has_value() ||
                      (menu_closed_at_ && now - *menu_closed_at_ < milliseconds(250));
    }
    {
        MutexLock lock(monitor_mu_);
        if (candidate_ && !away) w.timer_due = true;
    }
    w.prev_x = sample->x;
    w.prev_y = sample->y;
}

void Aquarium::stop() {
    stopping_ = true;
    wake_watcher();
}

// --- the debug state ---------------------------------------------------------------

namespace {

// A number of the report: one that is not finite is written as null.
nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

nlohmann::json rect_list(const std::vector<HitRect>& rects) {
    auto out = nlohmann::json::array();
    for (const auto& r : rects)
        out.push_back({{"x", finite_or_null(r.x)}, {"y", finite_or_null(r.y)}, {"w", finite_or_null(r.w)},
                       {"h", finite_or_null(r.h)}});
    return out;
}

}  // namespace

nlohmann::json Aquarium::overlay_state() {
    auto* w = deps_.windows;
    nlohmann::json out;
    out["shown"] = shown_.load();
    const auto g = geometry();
    out["cover"] = g ? nlohmann::json{{"display", g->monitor}, {"x", g->x}, {"y", g->y},
                                      {"w", g->w},             {"h", g->h}, {"scale", g->scale}}
                     : nlohmann::json(nullptr);
    std::optional<ScreenRect> frame;
    if (w != nullptr && w->exists(kDropWindow))
        if (auto f = w->frame(kDropWindow)) frame = *f;
    out["frame"] = frame ? nlohmann::json{{"x", frame->x}, {"y", frame->y}, {"w", frame->width}, {"h", frame->height}}
                         : nlohmann::json(nullptr);
    {
        MutexLock lock(rects_mu_);
        out["rects"] = rect_list(hit_rects_);
    }
    {
        MutexLock lock(rects_mu_);
        out["watch"] = rect_list(watch_rects_);
    }
    out["near"] = near_.load();
    out["takes_mouse"] = takes_mouse_.load();
    // The window takes the pointer only inside its hit rectangles, unless
    // the page captured it whole.
    out["click_through"] = active_.load() && !capture_.load();
    out["no_activate"] = !(wants_key_.load() || menu_open_.load());
    out["wants_keyboard"] = wants_key_.load();
    std::string fg = "none";
    if (w != nullptr)
        if (auto front = w->foreground()) {
            const auto drop = w->exists(kDropWindow) ? w->native(kDropWindow) : std::nullopt;
            fg = drop && *drop == *front ? "overlay" : w->is_own_window(*front) ? "tarnwick" : "other";
        }
    out["foreground"] = fg;
    nlohmann::json glass;
    glass["panes"] = nlohmann::json::array();
    {
        MutexLock lock(glass_mu_);
        glass["lens"] = lens_.active ? nlohmann::json{{"x", finite_or_null(lens_.x)},
                                                      {"y", finite_or_null(lens_.y)},
                                                      {"width", finite_or_null(lens_.w)},
                                                      {"height", finite_or_null(lens_.h)},
                                                      {"scale", finite_or_null(lens_.scale)},
                                                      {"alpha", finite_or_null(lens_.alpha)}}
                                     : nlohmann::json(nullptr);
    }
    glass["overlay_hidden_from_capture"] = deps_.glass.hidden_from_capture ? deps_.glass.hidden_from_capture() : false;
    glass["renderer"] = deps_.glass.status ? deps_.glass.status() : nlohmann::json(nullptr);
    out["glass"] = std::move(glass);
    return out;
}

nlohmann::json Aquarium::debug_state() {
    auto* w = deps_.windows;
    std::vector<HitRect> hits;
    {
        MutexLock lock(rects_mu_);
        hits = hit_rects_;
    }
    const auto g = geometry();
    nlohmann::json window;
    window["visible"] = shown_.load();
    bool key = false;
    if (w != nullptr && active_.load())
        if (auto drop = w->native(kDropWindow))
            if (auto fg = w->foreground()) key = *fg == *drop;
    window["key"] = key;
    window["wants_key"] = wants_key_.load();
    window["ignoring_mouse"] = active_.load() && shown_.load() && !takes_mouse_.load();
    window["frame"] = g ? nlohmann::json{{"x", g->x}, {"y", g->y}, {"w", g->w}, {"h", g->h}} : nlohmann::json(nullptr);
    window["hit_rects"] = nlohmann::json::array();
    if (g)
        for (const auto& r : hits) {
            auto p = to_physical(r, *g);
            window["hit_rects"].push_back({{"x", p.x}, {"y", p.y}, {"w", p.width}, {"h", p.height}});
        }
    nlohmann::json out;
    out["active"] = active_.load();
    out["chat_open"] = chat_open_.load();
    out["window"] = std::move(window);
    out["window_open"] = deps_.visible ? deps_.visible(kChatWindow).value_or(false) : false;
    out["window_asks"] = window_asks_.load();
    out["overlay"] = overlay_state();
    {
        MutexLock lock(glass_mu_);
        out["lens"] = {{"active", lens_.active}, {"x", lens_.x},         {"y", lens_.y},
                       {"w", lens_.w},           {"h", lens_.h},         {"alpha", lens_.alpha},
                       {"shown", shown_.load()}};
        out["captures"] = captures_.load();
    }
    out["notes"] = notes_.read(folder());
    return out;
}

}  // namespace tarnwick::gui::aquarium
