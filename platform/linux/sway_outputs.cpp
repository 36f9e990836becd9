#include "platform/linux/sway_outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/thread_name.h"
#include "platform/linux/sway_ipc.h"

namespace tarnwick::platform::linux_backend {

std::optional<Rect> focused_output_in(const std::string& reply) {
    const auto outputs = nlohmann::json::parse(reply, nullptr, false);
    if (!outputs.is_array()) return std::nullopt;
    for (const auto& o : outputs) {
        if (!o.is_object() || !o.value("active", false) || !o.value("focused", false)) continue;
        if (!o.contains("rect") || !o["rect"].is_object()) continue;
        const auto& r = o["rect"];
        const Rect out{r.value("x", 0.0), r.value("y", 0.0), r.value("width", 0.0), r.value("height", 0.0)};
        if (out.w <= 0 || out.h <= 0) continue;
        return out;
    }
    return std::nullopt;
}

namespace {

using namespace std::chrono_literals;
using sway_ipc::Ipc;

class SwayFocusedOutput final : public FocusedOutput {
public:
    static Result<std::unique_ptr<SwayFocusedOutput>> open(const std::string& path, std::function<void()> on_change) {
        auto events = Ipc::connect(path);
        if (!events) return std::unexpected(events.error());
        auto asks = Ipc::connect(path);
        if (!asks) return std::unexpected(asks.error());
        // A move to another output is a workspace's focus (sway 1.7 has no
        // output events; an output that goes moves its workspaces, which
        // are workspace events too).
        auto ok = events->ask(sway_ipc::kSubscribe, R"(["workspace"])");
        if (!ok || nlohmann::json::parse(*ok, nullptr, false).value("success", false) != true)
            return fail("sway did not take the workspace events' subscription", std::string(errc::unavailable));
        std::unique_ptr<SwayFocusedOutput> s(new SwayFocusedOutput(std::move(*events), std::move(*asks),
                                                                   std::move(on_change)));
        if (!s->read_outputs()) return fail("sway did not give its outputs", std::string(errc::unavailable));
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("no wake pipe for sway's events", std::string(errc::unavailable));
        s->wake_read_ = pipe_fds[0];
        s->wake_write_ = pipe_fds[1];
        s->thread_ = std::thread([raw = s.get()] {
            name_this_thread("sway-outputs");
            raw->run();
        });
        return s;
    }

    ~SwayFocusedOutput() override {
        if (thread_.joinable()) {
            const char b = 'q';
            (void)!write(wake_write_, &b, 1);
            thread_.join();
        }
        if (wake_read_ >= 0) close(wake_read_);
        if (wake_write_ >= 0) close(wake_write_);
    }

    std::optional<Rect> focused() const override {
        MutexLock l(mu_);
        return focused_;
    }

private:
    SwayFocusedOutput(Ipc events, Ipc asks, std::function<void()> on_change)
        : events_(std::move(events)), asks_(std::move(asks)), on_change_(std::move(on_change)) {}

    // Whether sway answered; the focused output is then what it said.
    // Tells the listener when it is another place than before.
    bool read_outputs() {
        auto reply = asks_.ask(sway_ipc::kGetOutputs, "");
        if (!reply) return false;
        auto now = focused_output_in(*reply);
        bool changed = false;
        {
            MutexLock l(mu_);
            const auto same = [](const std::optional<Rect>& a, const std::optional<Rect>& b) {
                return a.has_value() == b.has_value() &&
                       (!a || (a->x == b->x && a->y == b->y && a->w == b->w && a->h == b->h));
            };
            changed = !same(focused_, now);
            focused_ = now;
        }
        if (changed && started_ && on_change_) on_change_();
        return true;
    }

    void run() {
        started_ = true;
        for (;;) {
            pollfd p[2] = {{events_.fd(), POLLIN, 0}, {wake_read_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            auto m = events_.receive(5s);
            if (!m) return;
            // Any workspace event may move the focus to another output: the
            // outputs tell where it is.
            if (m->first == sway_ipc::kWorkspaceEvent && !read_outputs()) return;
        }
    }

    Ipc events_, asks_;
    std::function<void()> on_change_;
    int wake_read_ = -1, wake_write_ = -1;
    std::thread thread_;
    // Set on the watch's thread before its first event: the reading at the
    // opening tells no one.
    std::atomic<bool> started_{false};
    mutable Mutex mu_;
    std::optional<Rect> focused_ GUARDED_BY(mu_);
};

}  // namespace

Result<std::unique_ptr<FocusedOutput>> open_sway_focused_output(const std::string& socket_path,
                                                                std::function<void()> on_change) {
    auto s = SwayFocusedOutput::open(socket_path, std::move(on_change));
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<FocusedOutput>(std::move(*s));
}

}  // namespace tarnwick::platform::linux_backend
