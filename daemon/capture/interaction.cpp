#include "daemon/capture/interaction.h"

#include <atomic>
#include <future>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "core/privacy/redact.h"
#include "core/text/snapshot_key.h"
#include "daemon/capture/dedup.h"
#include "daemon/a11y/a11y.h"
#include "daemon/capture/walk.h"
#include "daemon/capture/windows.h"
#include "daemon/db/db.h"
#include "base/thread_name.h"

namespace tarnwick::interaction {

namespace pf = tarnwick::platform;

namespace {
const log::Logger& logger() {
    static const log::Logger l = log::get("tarnwick_d::capture::interaction");
    return l;
}
std::optional<std::string> non_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}
}  // namespace

struct InteractionHook::Running {
    std::int64_t session = 0;
    Mutex mu;
    CondVar cv;
    std::deque<ClickEvent> clicks GUARDED_BY(mu);
    bool closed GUARDED_BY(mu) = false;
    std::atomic<bool> hook_done{false};
    pf::ThreadId hook_thread_id = 0;
    // Set by the hook thread once its hook is in place (or has failed).
    std::shared_future<pf::ThreadId> ready;
    std::thread hook_thread;
    std::thread worker;

    void push(const ClickEvent& c) {
        {
            MutexLock g(mu);
            if (closed) return;
            clicks.push_back(c);
        }
        cv.notify_one();
    }
    void close() {
        {
            MutexLock g(mu);
            closed = true;
        }
        cv.notify_all();
    }
    std::optional<ClickEvent> pop() {
        MutexLock l(mu);
        cv.wait(mu, [&]() REQUIRES(mu) { return closed || !clicks.empty(); });
        if (clicks.empty()) return std::nullopt;
        ClickEvent c = clicks.front();
        clicks.pop_front();
        return c;
    }
};

const char* button_of(const pf::PointerEvent& e) {
    if (e.action != pf::PointerAction::press) return nullptr;
    switch (e.button) {
        case pf::pointer_button::left: return "left";
        case pf::pointer_button::right: return "right";
        case pf::pointer_button::middle: return "middle";
        default: return nullptr;
    }
}

bool is_own_app(std::string_view app) {
    std::string l = text::to_lower_ascii(app);
    return l == "tarnwick" || l == "tarnwick_d" || l == "tarnwick-mcp";
}

Result<void> insert_recording_event(db::Connection& c, const RecordingEvent& e) {
    auto st = TW_TRY(c.cached(
        "INSERT INTO recording_events (session_started_at, ts_ms, kind, button, element_name, element_role, "
        "element_path, app, window_title) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    TW_TRY(st.bind_all(e.session_started_at, e.ts_ms, e.kind, e.button, e.element_name, e.element_role,
                       e.element_path, e.app, e.window_title));
    TW_TRY(st.run());
    return {};
}

std::optional<std::string> privacy_gate(state::AppState& state, const RecordingEvent& e) {
    if (state.capture_paused_until() != 0) return "paused";
    if (!state.capture_window_open()) return "outside capture window";
    if (e.private_window) return "private window";
    std::string app = e.app.value_or("");
    std::string title = e.window_title.value_or("");
    if (state.is_blacklisted(app, title, std::nullopt, snapshot_key::site_key(std::nullopt, app))) return "blacklisted";
    return std::nullopt;
}

InteractionHook::InteractionHook(std::shared_ptr<db::Db> db, pf::Services services,
                                 std::shared_ptr<state::AppState> state, std::shared_ptr<const Clock> clock)
    : db_(std::move(db)), services_(std::move(services)), state_(state), clock_(std::move(clock)) {}

InteractionHook::~InteractionHook() { uninstall(); }

bool InteractionHook::installed() const {
    MutexLock g(mu_);
    return running_ != nullptr;
}

void InteractionHook::install(std::int64_t session_started_at) {
    MutexLock g(mu_);
    if (running_) return;
    auto r = std::make_shared<Running>();
    r->session = session_started_at;
    r->worker = std::thread([this, r] {
        name_this_thread("click-worker");
        run_worker(r);
    });
    auto ready = std::make_shared<std::promise<pf::ThreadId>>();
    r->ready = ready->get_future().share();
    auto input = services_.input;
    auto clock = clock_;
    r->hook_thread = std::thread([input, r, ready, clock] {
        name_this_thread("click-hook");
        auto proc = [r, clock](const pf::PointerEvent& ev) {
            const char* b = button_of(ev);
            if (!b) return;
            auto now = clock ? clock->now() : std::chrono::system_clock::now();
            r->push(ClickEvent{b, unix_ms(now), ev.x, ev.y});
        };
        // Ready is reported once the hook is set, so that every click after
        // install returns is seen.
        auto ok = input->watch_pointer(proc);
        ready->set_value(input->current_thread_id());
        if (!ok) {
            logger().warn("pointer click watch (XInput2 raw events) failed: {}", ok.error().to_string());
            r->hook_done = true;
            return;
        }
        input->run_pointer_watch();
        input->unwatch_pointer();
        r->hook_done = true;
    });
    if (r->ready.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        logger().warn("Interaction hook install failed: Hook thread did not initialize within 2s");
        r->close();
        abandoned_.push_back(std::move(r));
        return;
    }
    r->hook_thread_id = r->ready.get();
    logger().info("Interaction hook installed session_started_at={}", session_started_at);
    running_ = std::move(r);
}

void InteractionHook::stop_running(Running& r) {
    // A hook thread that had not reported ready at install is waited for
    // first: only then is its thread known.
    r.hook_thread_id = r.ready.get();
    // Ask the hook thread to end its pointer watch; until it has a queue
    // the request fails, so keep asking until it has ended.
    while (!r.hook_done.load()) {
        if (services_.input->end_pointer_watch(r.hook_thread_id)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (r.hook_thread.joinable()) r.hook_thread.join();
    r.close();
    if (r.worker.joinable()) r.worker.join();
}

void InteractionHook::uninstall() {
    MutexLock g(mu_);
    for (auto& a : abandoned_) stop_running(*a);
    abandoned_.clear();
    if (!running_) return;
    auto r = std::move(running_);
    running_.reset();
    stop_running(*r);
    logger().info("Interaction hook uninstalled");
}

RecordingEvent InteractionHook::look_up(pf::Automation* client, const ClickEvent& c, std::int64_t session) {
    RecordingEvent e;
    e.button = c.button;
    e.session_started_at = session;
    e.ts_ms = c.ts_ms;
    if (client) {
        auto el = client->element_from_point(c.x, c.y);
        if (!el || !*el) {
            logger().debug("AT-SPI accessible at point ({},{}) failed: {}", c.x, c.y,
                           el ? std::string("no element") : el.error().to_string());
        } else {
            auto& x = **el;
            if (auto n = pf::as_string(x.current(pf::ElementProperty::name))) e.element_name = non_empty(std::string(text::trim_ws(*n)));
            // The role in AT-SPI's words ("push button", "entry"), as the
            // desktop's own tools name it.
            if (auto r = pf::as_int(x.current(pf::ElementProperty::role)))
                e.element_role = non_empty(std::string(pf::role_name(static_cast<pf::Role>(*r))));
            if (auto walker = client->tree_walker(pf::TreeView::control); walker && *walker) {
                std::vector<std::string> kept;
                pf::ElementPtr cur = *el;
                for (int i = 0; i < 3; ++i) {
                    auto p = (*walker)->parent(*cur);
                    if (!p || !*p) break;
                    auto n = pf::as_string((*p)->current(pf::ElementProperty::name));
                    if (!n) break;
                    std::string_view t = text::trim_ws(*n);
                    if (!t.empty() && !capture::is_ui_chrome_label(t)) kept.emplace_back(t);
                    cur = *p;
                }
                if (!kept.empty()) e.element_path = nlohmann::json(std::vector<std::string>(kept.rbegin(), kept.rend())).dump();
            }
        }
    }
    auto& desktop = *services_.desktop;
    if (auto fg = desktop.foreground_window(); fg && *fg != pf::no_window) {
        if (auto t = capture::read_window_title(desktop, *fg); t && !t->empty()) e.window_title = *t;
        if (auto name = capture::window_app_name(desktop, *fg); name && *name != "unknown") {
            e.app = non_empty(snapshot_key::app_name_from_exe(*name));
            e.private_window = capture::private_window_shown(services_, *fg, *name, client);
        }
    }
    return e;
}

void InteractionHook::run_worker(std::shared_ptr<Running> r) {
    std::shared_ptr<pf::Automation> client;
    if (services_.automation) {
        auto c = a11y::create_automation(*services_.automation);
        if (c) client = *c;
        else logger().warn("Interaction worker: no accessibility client (AT-SPI): {}", c.error().to_string());
    }
    while (auto click = r->pop()) {
        RecordingEvent e = look_up(client.get(), *click, r->session);
        if (e.app && is_own_app(*e.app)) {
            logger().debug("Dropped self-click from recording app={}", *e.app);
            continue;
        }
        auto state = state_.lock();
        if (!state) continue;
        if (auto why = privacy_gate(*state, e)) {
            logger().debug("Click not recorded: {}", *why);
            continue;
        }
        if (auto red = state->redactor(); red->enabled()) {
            if (e.element_name) e.element_name = redact::redact_text(*red, *e.element_name);
            if (e.window_title) e.window_title = redact::redact_text(*red, *e.window_title);
            if (e.element_path) {
                auto path = nlohmann::json::parse(*e.element_path);
                redact::redact_json(*red, path);
                e.element_path = path.dump();
            }
        }
        auto ok = db_->write([&](db::Connection& c) { return insert_recording_event(c, e); });
        if (!ok) logger().warn("recording_events insert failed: {}", ok.error().to_string());
    }
}

}  // namespace tarnwick::interaction
