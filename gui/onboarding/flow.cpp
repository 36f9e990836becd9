#include "gui/onboarding/flow.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/fs.h"
#include "base/log.h"
#include "core/privacy/private_window.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::onboarding {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const auto& flow_log() {
    static const auto l = log::get("tarnwick_lib::onboarding");
    return l;
}

constexpr const char* kOnboardingLabel = "onboarding";
constexpr const char* kWildMarker = "first-wild-rewrite.done";
constexpr const char* kChatLabel = "companion-chat";
constexpr const char* kPeekUnlockEvent = "tarnwick:onboarding-peek-unlock";

int clamp_i32(double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int>(std::clamp(std::round(v), double(std::numeric_limits<int>::min()),
                                       double(std::numeric_limits<int>::max())));
}

}  // namespace

std::string key_label(const std::string& id) {
    if (id.empty() || id == "right_shift") return "right Shift";
    if (id == "fn") return "fn";
    if (id == "left_option") return "left Alt";
    if (id == "right_option") return "AltGr";
    if (id == "left_command") return "left Super";
    if (id == "right_command") return "right Super";
    if (id == "left_shift") return "left Shift";
    if (id == "left_control") return "left Ctrl";
    if (id == "right_control") return "right Ctrl";
    return "AltGr";
}

RewriteKeyWords rewrite_key_words(const std::string& key_id, bool keys_unseen) {
    // The same words as the rewrite's own notices use on such a session.
    if (keys_unseen) return {"your shortcut for tarnwick --rewrite", true};
    return {key_label(key_id), false};
}

Greeting finale_greeting(bool wild_landed, const client::AccessibilityStatus& ax, bool identity_known,
                         const std::string& key, bool shortcut) {
    if (wild_landed) return {"Hi! Nice to meet you. I'm Tarnwick.", "Hi Tarnwick! What can you do?"};
    if (!(ax.trusted && ax.working))
        return {"I can't remember anything yet. That starts once you allow screen access in Settings. ||| "
                "Meanwhile I'm a plain chat that's pretty good at writing, and " +
                    (shortcut ? key : "the " + key + " key") + " already works in every textbox.",
                std::nullopt};
    const std::string intro =
        identity_known ? "While you set me up I read a little of your history, so I'm not starting from zero. Ask "
                         "me what I know about you. I think you'll be surprised."
                       : "Give me a day and I'll have your first diary entry. You can always ask me: what do you "
                         "know about me?";
    return {"All set! I'm your little memory now, living right here on your computer. ||| " + intro +
                " ||| Go write something, anywhere. " + (shortcut ? "Press " : "Tap ") + key + " when you do.",
            "What do you know about me?"};
}

namespace {
constexpr const char* kAquariumBubble =
    "This is my aquarium. Chat with your full memory here. You can:\n- recall anything you've seen\n- summarize "
    "your week\n- schedule check-ins or reminders\n\nand much more!";
}

Greeting skip_greeting() {
    return {std::string("Hi! Nice to meet you. I'm Tarnwick. ||| ") + kAquariumBubble +
                " ||| If you ever want to try the onboarding again, you can find it under Settings → Tutorials → "
                "Onboarding.",
            std::nullopt};
}

Greeting aquarium_greeting() {
    return {"Welcome to the aquarium! ||| This is your control center: the chat with full context, for deeper "
            "questions and bigger asks.",
            "What do you know about me?"};
}

nlohmann::ordered_json first_exchange(const std::string& key, bool shortcut) {
    nlohmann::ordered_json j;
    j["question"] = "Hi Tarnwick! What can you do?";
    j["reply"] = "I remember what you work on, right here on your computer. And in any text box, " +
                 std::string(shortcut ? "press " : "tap ") + key +
                 " and I write for you, like you just practiced. ||| " + std::string(kAquariumBubble) +
                 " ||| Sometimes I will write to you first, with a reminder, a meeting brief, or a promise you "
                 "made. You can move my aquarium at any time. Drag it to another edge of the screen. So, what "
                 "are you working on today?";
    return j;
}

std::string skip_phase(const OnboardingState& s) {
    if (!s.signin) return "signin";
    if (!s.consent) return "consent";
    if (!s.rep) return "rep";
    if (!s.welcome) return "welcome";
    return "complete";
}

ScreenRect standard_onboarding_frame(const ScreenRect& wa, int scale_factor) {
    const double s = std::max(1, scale_factor);
    const double w = std::round(std::max(360 * s, std::min(460 * s, wa.width - 24 * s)));
    const double h = std::round(std::max(480 * s, std::min(700 * s, wa.height - 24 * s)));
    return ScreenRect{clamp_i32(wa.x + (wa.width - w) * 0.5), clamp_i32(wa.y + (wa.height - h) * 0.5),
                      static_cast<int>(w), static_cast<int>(h)};
}

OnboardingFlow::OnboardingFlow(FlowDeps deps) : deps_(std::move(deps)) {}

WindowControl* OnboardingFlow::windows() const { return deps_.host != nullptr ? deps_.host->windows() : nullptr; }

// ---------------------------------------------------------------------------
// Finishing, skipping, replays.

void OnboardingFlow::finish_onboarding() {
    if (deps_.end_position_pick) deps_.end_position_pick();
    deps_.store->mark_all_complete();
    if (deps_.show_companion) deps_.show_companion();
    hide_window();
    if (deps_.refresh_menu) deps_.refresh_menu();
    if (deps_.publish_active) deps_.publish_active();
    if (deps_.host) deps_.host->emit("tarnwick:onboarding-complete", json{{"source", "native"}});
}

void OnboardingFlow::finish_onboarding_v2(bool wild_landed) {
    const bool welcomed = deps_.store->get().welcome;
    if (wild_landed) {
        if (!deps_.app_data.empty()) {
            std::error_code ec;
            fs::create_directories(deps_.app_data, ec);
            (void)write_file_atomic(deps_.app_data / kWildMarker, "1");
        }
        json props{{"source", "onboarding_finale"}};
        if (auto id = deps_.store->get().attempt_id) props["attempt_id"] = *id;
        if (deps_.capture) deps_.capture("first_wild_rewrite", props);
    }
    deps_.store->mark_phase("rep");
    deps_.store->mark_phase("welcome");
    deps_.store->tutorial_active = false;
    if (deps_.end_position_pick) deps_.end_position_pick();
    pin_companion_chat();
    deps_.store->mark_all_complete();
    if (deps_.record_last_seen_version) deps_.record_last_seen_version();
    hide_window();
    if (deps_.refresh_menu) deps_.refresh_menu();
    if (deps_.publish_active) deps_.publish_active();
    if (deps_.host) deps_.host->emit("tarnwick:onboarding-complete", json{{"source", "v2"}});
    if (welcomed) {
        if (deps_.show_companion) deps_.show_companion();
    } else {
        start_finale(wild_landed);
    }
}

void OnboardingFlow::start_finale(bool wild_landed) {
    if (!deps_.spawn) return;
    deps_.spawn("onboarding finale", [this, wild_landed](std::stop_token st) {
        const auto key = rewrite_key_words(deps_.key_id ? deps_.key_id() : std::string(),
                                           deps_.keys_unseen && deps_.keys_unseen());
        client::AccessibilityStatus ax;
        bool identity = false;
        if (!wild_landed) {
            ax = deps_.accessibility ? deps_.accessibility() : client::AccessibilityStatus{};
            if (ax.trusted && ax.working && deps_.identity_known) identity = deps_.identity_known();
        }
        companion_arrival(st, finale_greeting(wild_landed, ax, identity, key.label, key.shortcut), wild_landed);
    });
}

void OnboardingFlow::start_arrival(Greeting greeting, bool after_tutorial) {
    if (!deps_.spawn) return;
    deps_.spawn("companion arrival", [this, greeting = std::move(greeting), after_tutorial](std::stop_token st) {
        companion_arrival(st, greeting, after_tutorial);
    });
}

void OnboardingFlow::companion_arrival(std::stop_token st, const Greeting& g, bool after_tutorial) {
    auto wait = [&](int ms) { return !deps_.sleep || deps_.sleep(st, std::chrono::milliseconds(ms)); };
    if (deps_.show_companion) deps_.show_companion();
    if (!wait(200)) return;
    if (after_tutorial) {
        if (!wait(950)) return;
        reset_guide();
    }
    if (deps_.expand_chat) {
        if (auto r = deps_.expand_chat(); !r)
            flow_log().warn("tutorial_finish: expand-to-chat failed: {}", r.error().message());
    }
    if (!after_tutorial && !wait(250)) return;
    if (deps_.post_message) deps_.post_message(g.message, "welcome");
    if (!wait(120)) return;
    if (!chat_page_listens(st, kPeekUnlockEvent)) return;
    if (deps_.host)
        deps_.host->emit(kPeekUnlockEvent,
                         json{{"unlocked", true}, {"prefill", g.prefill ? json(*g.prefill) : json(nullptr)}});
}

bool OnboardingFlow::chat_page_listens(std::stop_token st, const std::string& event) {
    // The panel's first open loads its page, which on a busy machine listens
    // only a while later; an event sent before then is heard by nobody, so
    // the composer would stay empty and locked. The greeting waits for that
    // page among the held messages; this waits for it the same way.
    auto* w = windows();
    if (deps_.host == nullptr || w == nullptr || !w->exists(kChatLabel)) return true;
    constexpr int kPolls = 1200;  // 50 ms apart: a minute
    for (int i = 0; i < kPolls; ++i) {
        if (deps_.host->listening_in(kChatLabel, event)) return true;
        if (deps_.sleep && !deps_.sleep(st, std::chrono::milliseconds(50))) return false;
    }
    flow_log().warn("companion arrival: the chat page does not listen to {}; sent anyway", event);
    return true;
}

void OnboardingFlow::skip_onboarding(const std::string& source) {
    const auto state = deps_.store->get();
    if (deps_.store->is_complete()) {
        // A replay of the tutorial: only the replay is put away.
        if (deps_.capture) deps_.capture("tutorial_replay_closed", json{{"source", source}});
        exit_tutorial_replay();
        return;
    }
    if (!state.signin || !state.consent) {
        flow_log().warn("skip_onboarding: refused before sign-in and consent (source={})", source);
        return;
    }
    const auto phase = skip_phase(state);
    const bool cinematic = deps_.store->cinematic_on_stage.exchange(false);
    if (deps_.capture)
        deps_.capture("onboarding_skipped", json{{"source", source}, {"phase", phase}, {"cinematic", cinematic}});
    const bool tutorial = deps_.store->tutorial_active.exchange(false);
    if (deps_.record_last_seen_version) deps_.record_last_seen_version();
    finish_onboarding();
    start_arrival(skip_greeting(), phase == "rep" && tutorial);
}

void OnboardingFlow::exit_tutorial_replay() {
    if (deps_.store->tutorial_active.exchange(false)) {
        if (deps_.refresh_menu) deps_.refresh_menu();
        if (deps_.publish_active) deps_.publish_active();
    }
    if (auto* w = windows(); w != nullptr && w->exists("companion")) (void)w->hide("companion");
    reset_guide();
    if (auto* w = windows(); w != nullptr && w->exists(kOnboardingLabel)) {
        (void)w->hide(kOnboardingLabel);
        reset_window();
    }
    if (deps_.host) deps_.host->emit("tarnwick:tutorial-replay-exit", json::object());
}

Result<void> OnboardingFlow::restart_onboarding() {
    deps_.store->reset();
    deps_.store->tutorial_active = false;
    if (deps_.publish_active) deps_.publish_active();
    if (auto* w = windows()) {
        for (const char* label : {"companion", "companion-chat"})
            if (w->exists(label)) (void)w->hide(label);
    }
    reset_guide();
    if (deps_.host) deps_.host->emit("tarnwick:onboarding-restart", nullptr);
    auto* w = windows();
    if (w == nullptr || !w->exists(kOnboardingLabel)) return fail("onboarding window not found");
    // The page starts over from its first beat: it forgets what it kept of
    // the last attempt when it hears the restart.
    reset_window();
    (void)w->show(kOnboardingLabel, true);
    if (deps_.refresh_menu) deps_.refresh_menu();
    return {};
}

Result<void> OnboardingFlow::start_tutorial_replay(const std::optional<std::string>& kind) {
    if (!deps_.store->is_complete()) return fail("onboarding not finished");
    exit_tutorial_replay();
    auto* w = windows();
    if (w == nullptr || !w->exists(kOnboardingLabel)) return fail("no window labelled onboarding");
    deps_.host->emit("tarnwick:tutorial-replay", json{{"kind", kind.value_or("linkedin")}}, std::string(kOnboardingLabel));
    return {};
}

void OnboardingFlow::set_tutorial_active(bool active) {
    deps_.store->tutorial_active.store(active, std::memory_order_release);
    if (deps_.refresh_menu) deps_.refresh_menu();
    if (deps_.publish_active) deps_.publish_active();
}

void OnboardingFlow::pin_companion_chat() {
    if (auto* w = windows(); w != nullptr && w->exists("companion-chat")) {
        (void)w->set_keep_above("companion-chat", true);
        (void)w->set_skip_taskbar("companion-chat", true);
    }
}

void OnboardingFlow::tutorial_finish() {
    deps_.store->tutorial_active = false;
    if (deps_.end_position_pick) deps_.end_position_pick();
    pin_companion_chat();
    deps_.store->mark_all_complete();
    if (deps_.record_last_seen_version) deps_.record_last_seen_version();
    hide_window();
    if (deps_.refresh_menu) deps_.refresh_menu();
    if (deps_.publish_active) deps_.publish_active();
    start_arrival(aquarium_greeting(), false);
}

void OnboardingFlow::cancel_onboarding(const json& props) {
    hide_window();
    if (deps_.close_surfaces) deps_.close_surfaces();
    if (auto* w = windows()) {
        for (const char* label : {"companion", "companion-chat"})
            if (w->exists(label)) (void)w->hide(label);
    }
    auto send = deps_.capture_before_exit ? deps_.capture_before_exit : deps_.capture;
    if (send) send("onboarding_cancelled", props);
    if (deps_.host) deps_.host->quit("onboarding_cancel");
}

Result<std::optional<MonitorInfo>> OnboardingFlow::companion_monitor() {
    auto* w = windows();
    if (w == nullptr || !w->exists("companion")) return std::optional<MonitorInfo>();
    auto current = w->current_monitor("companion");
    if (current) return *current;
    // The current monitor could not be asked: the primary one stands in
    // (none at all: nothing to place the window on).
    return w->primary_monitor();
}

Result<void> OnboardingFlow::cinematic_appear() {
    auto m = TW_TRY(companion_monitor());
    if (!m) return {};
    auto* w = windows();
    const int s = std::max(1, m->scale_factor);
    const int width = 480 * s, height = 400 * s;
    TW_TRY(w->set_size("companion", width, height, Units::physical));
    TW_TRY(w->set_position("companion",
                           ScreenPoint{m->bounds.x + (m->bounds.width - width) / 2, m->bounds.y + (m->bounds.height - height) / 2},
                           Units::physical));
    (void)w->set_keep_above("companion", true);
    (void)w->show("companion", true);
    return {};
}

Result<void> OnboardingFlow::cinematic_slide_corner() {
    auto m = TW_TRY(companion_monitor());
    if (!m) return {};
    auto* w = windows();
    const int s = std::max(1, m->scale_factor);
    const int width = 480 * s, height = 400 * s, margin = 48 * s;
    (void)w->set_size("companion", width, height, Units::physical);
    (void)w->set_position("companion",
                          ScreenPoint{m->bounds.x + m->bounds.width - width - margin,
                                      m->bounds.y + m->bounds.height - height - margin},
                          Units::physical);
    return {};
}

void OnboardingFlow::cinematic_end() {
    pin_companion_chat();
    hide_window();
}

void OnboardingFlow::set_cinematic(bool on_stage) {
    if (deps_.store->cinematic_on_stage.exchange(on_stage) != on_stage && deps_.refresh_menu) deps_.refresh_menu();
}

// ---------------------------------------------------------------------------
// The onboarding window.

void OnboardingFlow::show_window() {
    auto* w = windows();
    if (w == nullptr || !w->exists(kOnboardingLabel)) return;
    (void)w->show(kOnboardingLabel, true);
}

void OnboardingFlow::hide_window() {
    auto* w = windows();
    if (w == nullptr || !w->exists(kOnboardingLabel)) return;
    (void)w->hide(kOnboardingLabel);
}

void OnboardingFlow::raise_onboarding() {
    if (deps_.store->tutorial_active) {
        {
            MutexLock l(guide_.mu);
            guide_.active = true;
        }
        apply_guide_frame();
        if (deps_.host)
            deps_.host->emit("tarnwick:onboarding-guide-ready", json{{"source", "raise"}}, std::string(kOnboardingLabel));
        return;
    }
    auto* w = windows();
    if (w == nullptr || !w->exists(kOnboardingLabel)) return;
    const auto visible = deps_.window_visible ? deps_.window_visible(kOnboardingLabel) : std::nullopt;
    if (visible != true) reset_window();
    (void)w->show(kOnboardingLabel, true);
}

void OnboardingFlow::reset_window() {
    auto* w = windows();
    if (w == nullptr || !w->exists(kOnboardingLabel)) return;
    (void)w->set_keep_above(kOnboardingLabel, false);
    auto monitor = w->current_monitor(kOnboardingLabel);
    std::optional<MonitorInfo> m = monitor ? *monitor : std::nullopt;
    if (!m) m = w->primary_monitor();
    if (m && m->work_area.width > 0 && m->work_area.height > 0) {
        (void)w->set_frame(kOnboardingLabel, standard_onboarding_frame(m->work_area, m->scale_factor));
    } else {
        (void)w->set_size(kOnboardingLabel, 460, 700, Units::logical);
    }
}

Result<void> OnboardingFlow::prepare_outro() {
    auto* w = windows();
    if (w == nullptr || !w->exists(kOnboardingLabel)) return {};
    auto current = w->current_monitor(kOnboardingLabel);
    std::optional<MonitorInfo> m;
    if (current) {
        m = *current;
    } else {
        m = w->primary_monitor();
        if (!m) return fail(current.error().message());
    }
    if (!m) return {};
    // The whole monitor, panels included: the window is kept above them.
    TW_TRY(w->set_position(kOnboardingLabel, ScreenPoint{m->bounds.x, m->bounds.y}, Units::physical));
    TW_TRY(w->set_size(kOnboardingLabel, m->bounds.width, m->bounds.height, Units::physical));
    (void)w->set_keep_above(kOnboardingLabel, true);
    (void)w->take_keyboard_focus(kOnboardingLabel);
    return {};
}

void OnboardingFlow::set_workspace_frame(double width, double height, const std::optional<std::string>& dock) {
    auto* w = windows();
    if (w == nullptr || !w->exists(kOnboardingLabel)) return;
    const bool bottom_right = dock && *dock == "bottom-right";
    (void)w->set_keep_above(kOnboardingLabel, bottom_right);
    auto current = w->current_monitor(kOnboardingLabel);
    std::optional<MonitorInfo> m = current ? *current : w->primary_monitor();
    (void)w->set_size(kOnboardingLabel, clamp_i32(width), clamp_i32(height), Units::logical);
    if (m) {
        const double s = std::max(1, m->scale_factor);
        const double left = m->work_area.x / s, top = m->work_area.y / s;
        const double aw = m->work_area.width / s, ah = m->work_area.height / s;
        const double x = bottom_right ? left + aw - width - 24 : left + (aw - width) * 0.5;
        const double y = bottom_right ? top + ah - height - 24 : top + (ah - height) * 0.5;
        (void)w->set_position(kOnboardingLabel, ScreenPoint{clamp_i32(x), clamp_i32(y)}, Units::logical);
    }
    (void)w->take_keyboard_focus(kOnboardingLabel);
}

// ---------------------------------------------------------------------------
// The guide panel.

void OnboardingFlow::set_guide(const GuideRequest& request, bool visible) {
    if (!visible) {
        if (deps_.host) deps_.host->emit("tarnwick:onboarding-guide", json{{"active", false}}, std::string(kGuideLabel));
        {
            MutexLock l(guide_.mu);
            guide_.active = false;
        }
        hide_guide_window();
        return;
    }
    if (deps_.load_guide_page) deps_.load_guide_page();
    // The onboarding page moves its card before it asks; the placement reads
    // the window's frame once it has settled.
    if (!deps_.spawn) {
        place_guide_now(request);
        return;
    }
    deps_.spawn("guide placement", [this, request](std::stop_token st) {
        if (deps_.sleep && !deps_.sleep(st, std::chrono::milliseconds(280))) return;
        place_guide_now(request);
    });
}

void OnboardingFlow::place_guide_now(const GuideRequest& request) {
    auto* w = windows();
    if (w == nullptr || !w->exists(kOnboardingLabel)) return;
    auto frame = w->frame(kOnboardingLabel);
    if (!frame) return;
    auto scale = w->scale_factor(kOnboardingLabel);
    const double s = std::max(1, scale ? *scale : 1);
    const LogicalRect win{frame->x / s, frame->y / s, frame->width / s, frame->height / s};
    auto current = w->current_monitor(kOnboardingLabel);
    std::optional<MonitorInfo> m = current ? *current : std::nullopt;
    if (!m) m = w->primary_monitor();
    std::optional<LogicalRect> area;
    if (m) {
        const double ms = std::max(1, m->scale_factor);
        area = LogicalRect{m->work_area.x / ms, m->work_area.y / ms, m->work_area.width / ms, m->work_area.height / ms};
    }
    const auto p = place_guide(request, win, area);
    if (deps_.host)
        deps_.host->emit("tarnwick:onboarding-guide",
                         nlohmann::ordered_json{{"active", true}, {"align", p.align}, {"side", p.side}},
                         std::string(kGuideLabel));
    flow_log().info("onboarding guide placed: window x={} y={} w={} anchor=({}, {}) target=({}, {}) align={} side={}",
                    win.x, win.y, win.width, request.anchor_x ? std::to_string(*request.anchor_x) : "none",
                    request.anchor_y ? std::to_string(*request.anchor_y) : "none", p.target_x, p.target_y, p.align,
                    p.side);
    {
        MutexLock l(guide_.mu);
        guide_.target = std::make_pair(p.target_x, p.target_y);
        guide_.active = true;
    }
    apply_guide_frame();
}

void OnboardingFlow::apply_guide_frame() {
    auto* w = windows();
    if (w == nullptr || !w->exists(kGuideLabel)) return;
    std::optional<LogicalRect> frame;
    {
        MutexLock l(guide_.mu);
        if (!guide_.active) return;
        frame = guide_frame(guide_.target, guide_.content);
    }
    if (!frame) {
        hide_guide_window();
        return;
    }
    if (auto r = w->set_size(kGuideLabel, clamp_i32(frame->width), clamp_i32(frame->height), Units::logical); !r) {
        flow_log().warn("onboarding_guide: set frame failed: {}", r.error().message());
    } else if (auto p = w->set_position(kGuideLabel, ScreenPoint{clamp_i32(frame->x), clamp_i32(frame->y)}, Units::logical);
               !p) {
        flow_log().warn("onboarding_guide: set frame failed: {}", p.error().message());
    }
    // It floats above the program the user practises in and never takes
    // the keyboard from it: the window manager keeps it above (no guard
    // thread is needed for that here).
    (void)w->set_focusable(kGuideLabel, false);
    (void)w->set_keep_above(kGuideLabel, true);
    (void)w->set_skip_taskbar(kGuideLabel, true);
    (void)w->show(kGuideLabel, false);
}

void OnboardingFlow::hide_guide_window() {
    auto* w = windows();
    if (w == nullptr || !w->exists(kGuideLabel)) return;
    (void)w->hide(kGuideLabel);
}

void OnboardingFlow::guide_fit(std::optional<GuideContent> content) {
    {
        MutexLock l(guide_.mu);
        guide_.content = std::move(content);
    }
    apply_guide_frame();
}

void OnboardingFlow::guide_pressed() {
    ++guide_presses_;
    flow_log().info("onboarding guide pressed");
    if (deps_.host) deps_.host->emit("tarnwick:onboarding-guide-click", json::object());
}

bool OnboardingFlow::show_guide_for_test(const json& body) {
    const bool is_object = body.is_object();
    const bool visible = !(is_object && body.contains("visible") && body["visible"].is_boolean()) || body["visible"].get<bool>();
    GuideRequest r;
    if (is_object && body.contains("spot") && body["spot"].is_string()) r.spot = body["spot"].get<std::string>();
    set_guide(r, visible);
    if (visible && deps_.host) {
        const json message = is_object && body.contains("message") ? body["message"] : json::object();
        deps_.host->emit("tarnwick:onboarding-guide-msg", message, std::string(kGuideLabel));
    }
    return visible;
}

void OnboardingFlow::reset_guide() {
    {
        MutexLock l(guide_.mu);
        guide_.active = false;
    }
    hide_guide_window();
}

// ---------------------------------------------------------------------------
// Commands.

bool takes_practice_question(const api::FocusFrame& f, std::int32_t launched,
                             const std::function<std::int32_t(std::int32_t)>& parent_pid) {
    if (launched <= 0 || f.pid <= 0 || f.password || f.browser_chrome.value_or(false)) return false;
    if (!f.editable.value_or(false) || f.char_count.value_or(1) != 0) return false;
    // The field's process is the one started or one of its children (a
    // program's windows often live in a process its launcher started).
    std::int32_t p = f.pid;
    for (int depth = 0; depth < 16 && p > 1; ++depth) {
        if (p == launched) return true;
        if (!parent_pid) return false;
        p = parent_pid(p);
    }
    return false;
}

namespace {

// How long the opened program has to bring an empty field forward, and how
// often the focus is looked at meanwhile.
constexpr auto kAskWithin = std::chrono::seconds(15);
constexpr auto kAskPoll = std::chrono::milliseconds(250);

bool ask_in_opened_program(const FlowDeps& d, const std::string& app, std::int32_t pid, const std::string& prompt) {
    if (pid <= 0 || !d.focus_frame || !d.type_into || !d.sleep) return false;
    const auto deadline = std::chrono::steady_clock::now() + kAskWithin;
    std::stop_source never;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto f = d.focus_frame(); f && takes_practice_question(*f, pid, d.parent_pid)) {
            if (auto typed = d.type_into(f->pid, prompt + "\n"); !typed) {
                log::get("tarnwick_lib::onboarding").info("onboarding: the practice question was not typed into {}: {}", app,
                                                          typed.error().message());
                return false;
            }
            log::get("tarnwick_lib::onboarding").info("onboarding: asked {} the practice question", app);
            if (d.host) d.host->emit("tarnwick:onboarding-ai-send", json{{"app", app}, {"auto", true}});
            return true;
        }
        if (!d.sleep(never.get_token(), kAskPoll)) return false;
    }
    log::get("tarnwick_lib::onboarding").info("onboarding: no empty field of {} came forward; the question is the user's", app);
    return false;
}

}  // namespace

void register_onboarding_commands(CommandTable& t, std::shared_ptr<OnboardingFlow> flow, FlowDeps d) {
    OnboardingStore* store = d.store;
    auto refresh = d.refresh_menu ? d.refresh_menu : std::function<void()>([] {});
    auto publish = d.publish_active ? d.publish_active : std::function<void()>([] {});
    auto key_id = d.key_id ? d.key_id : std::function<std::string()>([] { return std::string(); });
    auto keys_unseen = d.keys_unseen ? d.keys_unseen : std::function<bool()>([] { return false; });

    register_command(t, "onboarding_state_get", [store](const json&, CommandContext&) -> Result<json> {
        return json::parse(serialize_state(store->get()));
    });
    register_command(t, "onboarding_is_done",
                     [store](const json&, CommandContext&) -> Result<json> { return store->is_complete(); });
    register_command(t, "onboarding_phase_mark", [store, refresh](const json& a, CommandContext& c) -> Result<json> {
        auto phase = TW_TRY(args::text(a, c, "phase"));
        store->mark_phase(phase);
        refresh();
        return nullptr;
    });
    register_command(t, "onboarding_seed_consent_set", [store](const json& a, CommandContext& c) -> Result<json> {
        store->set_seed_consent(TW_TRY(args::boolean(a, c, "consent")));
        return nullptr;
    });
    // The daemon's seeding waits for this marker; the answer in the
    // onboarding record above only remembers what the page showed.
    const auto marker =
        d.seed_consent_marker.empty() ? private_window::seed_consent_path() : d.seed_consent_marker;
    auto grant = [marker, granted = d.consent_granted]() -> Result<json> {
        std::error_code ec;
        std::filesystem::create_directories(marker.parent_path(), ec);
        if (ec) return fail(ec.message());
        if (auto w = write_file_atomic(marker, "1"); !w) return fail(w.error().message());
        if (granted) granted();
        return nullptr;
    };
    register_command(t, "grant_seed_consent", [grant](const json&, CommandContext&) { return grant(); });
    register_command(t, "seed_consent_set", [grant, marker](const json& a, CommandContext& c) -> Result<json> {
        if (TW_TRY(args::boolean(a, c, "granted"))) return grant();
        std::error_code ec;
        std::filesystem::remove(marker, ec);
        return nullptr;
    });
    register_command(t, "onboarding_attempt_id_get", [store](const json&, CommandContext&) -> Result<json> {
        return TW_TRY(store->attempt_id());
    });
    register_command(t, "mark_onboarding_done",
                     [store, publish, seen = d.record_last_seen_version](const json&, CommandContext&) -> Result<json> {
                         store->mark_all_complete();
                         if (seen) seen();
                         publish();
                         return nullptr;
                     });
    register_command(t, "finish_onboarding_v2", [flow](const json& a, CommandContext& c) -> Result<json> {
        flow->finish_onboarding_v2(TW_TRY(args::boolean(a, c, "wildLanded")));
        return nullptr;
    });
    register_command(t, "skip_onboarding_cmd", [flow](const json& a, CommandContext& c) -> Result<json> {
        auto source = TW_TRY(args::opt_text(a, c, "source"));
        flow->skip_onboarding(source.value_or("ui"));
        return nullptr;
    });
    register_command(t, "exit_tutorial_replay", [flow](const json&, CommandContext&) -> Result<json> {
        flow->exit_tutorial_replay();
        return nullptr;
    });
    register_command(t, "restart_onboarding", [flow](const json&, CommandContext&) -> Result<json> {
        TW_TRY(flow->restart_onboarding());
        return nullptr;
    });
    register_command(t, "start_tutorial_replay", [flow](const json& a, CommandContext& c) -> Result<json> {
        auto kind = TW_TRY(args::opt_text(a, c, "tutorial"));
        TW_TRY(flow->start_tutorial_replay(kind));
        return nullptr;
    });
    register_command(t, "tutorial_set_active", [flow](const json& a, CommandContext& c) -> Result<json> {
        flow->set_tutorial_active(TW_TRY(args::boolean(a, c, "active")));
        return nullptr;
    });
    register_command(t, "tutorial_finish", [flow](const json&, CommandContext&) -> Result<json> {
        flow->tutorial_finish();
        return nullptr;
    });
    register_command(t, "cancel_onboarding", [flow](const json& a, CommandContext& c) -> Result<json> {
        auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
        auto beat = TW_TRY(args::opt_text(a, c, "beat"));
        auto stage = TW_TRY(args::opt_text(a, c, "stage"));
        auto attempt = TW_TRY(args::opt_text(a, c, "attemptId"));
        flow->cancel_onboarding(
            json{{"source", "close_button"}, {"beat", opt(beat)}, {"stage", opt(stage)}, {"attempt_id", opt(attempt)}});
        return nullptr;
    });
    register_command(t, "welcome_cinematic_appear", [flow](const json&, CommandContext&) -> Result<json> {
        TW_TRY(flow->cinematic_appear());
        return nullptr;
    });
    register_command(t, "welcome_cinematic_slide_corner", [flow](const json& a, CommandContext& c) -> Result<json> {
        (void)TW_TRY(args::number(a, c, "durationS"));
        TW_TRY(flow->cinematic_slide_corner());
        return nullptr;
    });
    register_command(t, "welcome_cinematic_end", [flow](const json&, CommandContext&) -> Result<json> {
        flow->cinematic_end();
        return nullptr;
    });
    register_command(t, "onboarding_cinematic_set", [flow](const json& a, CommandContext& c) -> Result<json> {
        flow->set_cinematic(TW_TRY(args::boolean(a, c, "onStage")));
        return nullptr;
    });
    register_command(t, "show_onboarding_window", [flow](const json&, CommandContext&) -> Result<json> {
        flow->show_window();
        return nullptr;
    });
    register_command(t, "hide_onboarding_window", [flow](const json&, CommandContext&) -> Result<json> {
        flow->hide_window();
        return nullptr;
    });
    register_command(t, "reset_onboarding_window_cmd", [flow](const json&, CommandContext&) -> Result<json> {
        flow->reset_window();
        return nullptr;
    });
    register_command(t, "prepare_onboarding_outro", [flow](const json&, CommandContext&) -> Result<json> {
        TW_TRY(flow->prepare_outro());
        return nullptr;
    });
    register_command(t, "set_onboarding_workspace_frame", [flow](const json& a, CommandContext& c) -> Result<json> {
        const double width = TW_TRY(args::number(a, c, "width"));
        const double height = TW_TRY(args::number(a, c, "height"));
        auto dock = TW_TRY(args::opt_text(a, c, "dock"));
        (void)TW_TRY(args::opt_boolean(a, c, "animate"));
        flow->set_workspace_frame(width, height, dock);
        return nullptr;
    });
    register_command(t, "onboarding_guide", [flow](const json& a, CommandContext& c) -> Result<json> {
        GuideRequest r;
        r.anchor_x = TW_TRY(args::opt_number(a, c, "anchorX"));
        r.anchor_y = TW_TRY(args::opt_number(a, c, "anchorY"));
        r.spot = TW_TRY(args::opt_text(a, c, "spot"));
        const bool visible = TW_TRY(args::boolean(a, c, "visible"));
        flow->set_guide(r, visible);
        return nullptr;
    });
    register_command(t, "onboarding_guide_fit", [flow](const json& a, CommandContext& c) -> Result<json> {
        const json* value = a.is_object() && a.contains("content") ? &a.at("content") : nullptr;
        auto content = parse_guide_content(value);
        if (!content)
            return fail("invalid args `content` for command `" + c.command + "`: " + content.error().message());
        flow->guide_fit(*content);
        return nullptr;
    });
    register_command(t, "onboarding_guide_pressed", [flow](const json&, CommandContext&) -> Result<json> {
        flow->guide_pressed();
        return nullptr;
    });
    register_command(t, "onboarding_first_exchange", [key_id, keys_unseen](const json&, CommandContext&) -> Result<json> {
        const auto key = rewrite_key_words(key_id(), keys_unseen());
        return json(first_exchange(key.label, key.shortcut));
    });
    register_command(t, "physical_keyboard_is_jis", [jis = d.keyboard_is_jis](const json&, CommandContext&) -> Result<json> {
        return jis ? jis() : false;
    });
    register_command(t, "onboarding_ai_rep_watch", [](const json& a, CommandContext& c) -> Result<json> {
        (void)TW_TRY(args::boolean(a, c, "active"));
        return nullptr;
    });
    register_command(t, "ai_apps_installed", [apps = d.ai_apps](const json&, CommandContext&) -> Result<json> {
        json out = json::array();
        if (apps)
            for (const auto& a : apps()) out.push_back(a.name);
        return out;
    });
    // Opens the program the user pressed and asks it the practice's
    // question: typed, with Return, into its empty field once that holds
    // the focus. True when it was asked; false when the program opened but
    // no field of it came forward in time (the question is then the user's
    // to ask).
    register_command(t, "onboarding_ai_open_prompt", [d](const json& a, CommandContext& c) -> Result<json> {
        auto app = TW_TRY(args::text(a, c, "app"));
        auto prompt = TW_TRY(args::text(a, c, "prompt"));
        if (d.ai_apps && d.launch_entry)
            for (const auto& known : d.ai_apps())
                if (known.name == app) {
                    const std::int32_t pid = TW_TRY(d.launch_entry(known.entry));
                    return ask_in_opened_program(d, app, pid, prompt);
                }
        return fail(app + " is not an AI program found on this computer");
    });
}

}  // namespace tarnwick::gui::onboarding
