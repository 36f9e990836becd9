#include "platform/linux/sway_windows.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/thread_name.h"
#include "platform/errors.h"
#include "platform/linux/focused_window.h"
#include "platform/linux/sway_ipc.h"

namespace tarnwick::platform::linux_backend {

namespace {

using namespace std::chrono_literals;

using sway_ipc::Ipc;
using sway_ipc::kGetTree;
using sway_ipc::kSubscribe;
using sway_ipc::kWindowEvent;
using sway_ipc::kWorkspaceEvent;

struct View {
    std::int64_t id = 0;
    std::string name, app;
    ProcessId pid = 0;
    Rect rect;
};

// The view of a container as sway writes it; none for a container that is
// no window (a workspace, a split).
std::optional<View> view_of(const nlohmann::json& n) {
    if (!n.is_object() || !n.contains("id") || !n["id"].is_number_integer()) return std::nullopt;
    const std::string type = n.value("type", "");
    if (type != "con" && type != "floating_con") return std::nullopt;
    if (!n.contains("pid") || !n["pid"].is_number_integer()) return std::nullopt;
    View v;
    v.id = n["id"].get<std::int64_t>();
    v.pid = static_cast<ProcessId>(n["pid"].get<std::int64_t>());
    if (n.contains("name") && n["name"].is_string()) v.name = n["name"].get<std::string>();
    if (n.contains("app_id") && n["app_id"].is_string()) v.app = n["app_id"].get<std::string>();
    else if (n.contains("window_properties") && n["window_properties"].is_object())
        v.app = n["window_properties"].value("class", "");
    if (n.contains("rect") && n["rect"].is_object()) {
        const auto& r = n["rect"];
        v.rect = Rect{r.value("x", 0.0), r.value("y", 0.0), r.value("width", 0.0), r.value("height", 0.0)};
    }
    return v;
}

std::optional<View> focused_in(const nlohmann::json& n) {
    if (!n.is_object()) return std::nullopt;
    if (n.value("focused", false)) return view_of(n);
    for (const char* k : {"nodes", "floating_nodes"})
        if (n.contains(k) && n[k].is_array())
            for (const auto& c : n[k])
                if (auto v = focused_in(c)) return v;
    return std::nullopt;
}

class SwayWindows final : public FocusedWindowDesktop {
public:
    static Result<std::shared_ptr<SwayWindows>> open(const std::string& path) {
        auto events = Ipc::connect(path);
        if (!events) return std::unexpected(events.error());
        auto asks = Ipc::connect(path);
        if (!asks) return std::unexpected(asks.error());
        auto ok = events->ask(kSubscribe, R"(["window","workspace"])");
        if (!ok || nlohmann::json::parse(*ok, nullptr, false).value("success", false) != true)
            return fail("sway did not take the window events' subscription", std::string(errc::unavailable));
        auto s = std::shared_ptr<SwayWindows>(new SwayWindows(std::move(*events), std::move(*asks)));
        if (!s->read_tree()) return fail("sway did not give its window tree", std::string(errc::unavailable));
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("no wake pipe for sway's events", std::string(errc::unavailable));
        s->wake_read_ = pipe_fds[0];
        s->wake_write_ = pipe_fds[1];
        s->thread_ = std::thread([raw = s.get()] {
            name_this_thread("sway-windows");
            raw->run();
        });
        return s;
    }

    ~SwayWindows() override {
        if (thread_.joinable()) {
            const char b = 'q';
            (void)!write(wake_write_, &b, 1);
            thread_.join();
        }
        if (wake_read_ >= 0) close(wake_read_);
        if (wake_write_ >= 0) close(wake_write_);
    }

protected:
    std::optional<FocusedView> focused_view() override {
        MutexLock l(mu_);
        if (!focused_) return std::nullopt;
        return FocusedView{static_cast<WindowHandle>(focused_->id), focused_->name, focused_->app, focused_->pid,
                           focused_->rect};
    }
    std::optional<std::string> gone_reason() const override {
        if (gone_) return std::string("sway's socket closed");
        return std::nullopt;
    }

private:
    SwayWindows(Ipc events, Ipc asks)
        : FocusedWindowDesktop("sway"), events_(std::move(events)), asks_(std::move(asks)) {}

    // The focus from the whole tree (none when no window has it: an empty
    // workspace, a layer surface, a locked screen).
    bool read_tree() {
        auto tree = asks_.ask(kGetTree, "");
        if (!tree) return false;
        auto v = focused_in(nlohmann::json::parse(*tree, nullptr, false));
        MutexLock l(mu_);
        focused_ = std::move(v);
        return true;
    }

    void run() {
        for (;;) {
            pollfd p[2] = {{events_.fd(), POLLIN, 0}, {wake_read_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (p[1].revents) return;
            auto m = events_.receive(5s);
            if (!m) break;
            on_event(m->first, m->second);
        }
        gone_ = true;
    }

    void on_event(std::uint32_t type, const std::string& payload) {
        const auto e = nlohmann::json::parse(payload, nullptr, false);
        if (!e.is_object()) return;
        const std::string change = e.value("change", "");
        if (type == kWindowEvent && e.contains("container")) {
            auto v = view_of(e["container"]);
            if (!v) return;
            MutexLock l(mu_);
            const bool is_focused = focused_ && focused_->id == v->id;
            if (change == "focus") {
                focused_ = std::move(v);
                return;
            }
            if (change == "close" && is_focused) {
                focused_.reset();
            } else if (is_focused) {
                // A new title, a move, a change of size: the same window.
                focused_ = std::move(v);
                return;
            } else {
                return;
            }
        } else if (type != kWorkspaceEvent) {
            return;
        }
        // The focus may have left every window: the tree tells.
        (void)read_tree();
    }

    Ipc events_, asks_;
    int wake_read_ = -1, wake_write_ = -1;
    std::thread thread_;
    std::atomic<bool> gone_{false};
    Mutex mu_;
    std::optional<View> focused_ GUARDED_BY(mu_);
};

}  // namespace

Result<std::shared_ptr<Desktop>> open_sway_windows(const std::string& socket_path) {
    auto s = SwayWindows::open(socket_path);
    if (!s) return std::unexpected(s.error());
    return std::shared_ptr<Desktop>(*s);
}

}  // namespace tarnwick::platform::linux_backend
