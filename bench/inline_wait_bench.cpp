// The inline rewrite as the user waits for it, through the real desktop
// program and its daemon in a private desktop session (Xvfb, openbox, a
// session bus with accessibility), typing into the project's GTK program:
//
//   release   from the release of the rewrite key (a right-Shift tap sent
//             through XTest) to the model request arriving at the model;
//   delivery  from the model's answer to the new text in the field (the
//             GTK program stamps every change of its entry).
//
// Both legs include the daemon's field read or delivery and the program's
// own work; the model's thinking is not in them. Fields of 2 KB and 50 KB;
// p50 and p95 over the rounds.
//
//   inline_wait_bench [ROUNDS] [--logs]   (default 12 rounds per size;
//                                         --logs prints the daemon's
//                                         inline log lines at the end)
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/daemon_process.h"
#include "testing/desktop_session.h"
#include "testing/fake_model_server.h"
#include "testing/inline_home.h"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The build folder: this program is in its bench/ folder.
const std::filesystem::path kBuild = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
const std::string kProgram = (kBuild / "gui" / "tarnwick").string();
const std::string kProbe = (kBuild / "testing" / "tarnwick_gtk_probe").string();
const std::string kXdo = (kBuild / "testing" / "tarnwick_xdo").string();

std::string field_text(std::size_t bytes, int version) {
    std::string v = "Version " + std::to_string(version) + ". ";
    for (int i = 0; v.size() < bytes; ++i)
        v += "Part " + std::to_string(i) + ": we could meet on Monday at ten, if that works for the team. ";
    v.resize(bytes);
    while (!v.empty() && v.back() == ' ') v.back() = '.';
    return v;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The first "entry-at:" stamp of the probe after `from` with that length.
std::optional<Clock::time_point> stamp_after(const std::string& out, Clock::time_point from, std::size_t length) {
    for (std::size_t at = out.find("entry-at: "); at != std::string::npos; at = out.find("entry-at: ", at + 1)) {
        long long ns = 0;
        std::size_t len = 0;
        if (std::sscanf(out.c_str() + at, "entry-at: %lld %zu", &ns, &len) != 2) continue;
        const Clock::time_point t{std::chrono::nanoseconds(ns)};
        if (t >= from && len == length) return t;
    }
    return std::nullopt;
}

struct Model {
    std::mutex mu;
    std::string marker;  // the text the request to time carries
    std::string answer;
    std::optional<Clock::time_point> requested, answered;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;
    const bool logs = argc > 2 && std::string(argv[2]) == "--logs";
    if (auto m = testing::DesktopSession::missing_program()) {
        std::fprintf(stderr, "inline_wait_bench: %s is missing\n", m->c_str());
        return 1;
    }
    testing::DesktopSession session;
    if (session.run({kXdo, "wait-wm", "20"}) != 0) return 1;
    Model model;
    testing::FakeModelServer server;
    server.set_text_chooser([&](const testing::RecordedRequest& r) -> std::optional<std::string> {
        std::lock_guard l(model.mu);
        if (r.method != "POST" || model.marker.empty() || r.body.find(model.marker) == std::string::npos)
            return std::nullopt;
        if (!model.requested) model.requested = Clock::now();
        model.answered = Clock::now();
        return model.answer;
    });
    testing::InlineHome h(server.base_url());
    testing::DaemonProcess app(kProgram, h.home.tmp.path(), {}, h.env(session));
    if (!testing::wait_until_serving(h.home, app)) {
        std::fprintf(stderr, "inline_wait_bench: the daemon did not serve\n%s\n", app.err().c_str());
        return 1;
    }
    if (!testing::eventually([&] { return app.err().find("configurable modifier-key poll") != std::string::npos ||
                                          app.out().find("configurable modifier-key poll") != std::string::npos; }))
        return 1;
    auto dump_logs = [&] {
        if (!logs) return;
        const auto all = h.home.logs() + app.out() + app.err();
        for (std::size_t at = 0; at < all.size();) {
            const auto end = std::min(all.find('\n', at), all.size());
            const auto line = all.substr(at, end - at);
            // The latency marks in full: they hold no text of the field.
            if (line.find("inline") != std::string::npos)
                std::printf("%s\n", line.substr(0, line.find("inline latency") != std::string::npos ? 2000 : 300).c_str());
            at = end + 1;
        }
    };
    session.enter();
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    const KeyCode shift_r = XKeysymToKeycode(d, XK_Shift_R);

    std::printf("%-6s %8s %9s %9s %9s %9s   (milliseconds)\n", "field", "rounds", "rel p50", "rel p95", "del p50",
                "del p95");
    for (std::size_t size : {std::size_t{2 * 1024}, std::size_t{50 * 1024}}) {
        const auto probe = session.start({kProbe, "--title", "Wait Pad", "--stamp", "1", "--entry", field_text(size, 0)});
        if (session.run({kXdo, "wait-window", "Wait Pad", "60"}, 70s) != 0 || session.run({kXdo, "activate", "Wait Pad"}) != 0)
            return 1;
        std::this_thread::sleep_for(1s);
        std::vector<double> release, delivery;
        int version = 0, unfinished = 0;
        for (int i = 0; i < rounds; ++i) {
            const std::string current = field_text(size, version), next = field_text(size, version + 1);
            {
                std::lock_guard l(model.mu);
                model.marker = current.substr(0, 24);
                model.answer = next;
                model.requested.reset();
                model.answered.reset();
            }
            const auto before = h.sessions().size();
            XTestFakeKeyEvent(d, shift_r, True, CurrentTime);
            XSync(d, False);
            std::this_thread::sleep_for(100ms);
            XTestFakeKeyEvent(d, shift_r, False, CurrentTime);
            XSync(d, False);
            const auto released = Clock::now();
            std::optional<Clock::time_point> landed;
            testing::eventually([&] {
                if (h.sessions().size() <= before) return false;
                std::lock_guard l(model.mu);
                if (model.answered) landed = stamp_after(session.out(probe), *model.answered, next.size());
                return landed.has_value() || !model.answered;
            }, 90s);
            std::lock_guard l(model.mu);
            if (!model.requested || !landed) {
                // The field keeps its text; the next round starts from it.
                ++unfinished;
                const auto all = h.sessions();
                std::fprintf(stderr, "round %d of %zu bytes did not finish: %s\n", i, size,
                             all.empty() ? "no session" : all.back().value("error", std::string("no error")).c_str());
                continue;
            }
            ++version;
            release.push_back(ms(*model.requested - released));
            delivery.push_back(ms(*landed - *model.answered));
            std::this_thread::sleep_for(300ms);
        }
        session.stop(probe);
        std::printf("%-6s %8d %9.1f %9.1f %9.1f %9.1f   (%d of %d rounds did not finish)\n",
                    size == 2048 ? "2 KB" : "50 KB", static_cast<int>(release.size()),
                    percentile(release, 0.5), percentile(release, 0.95), percentile(delivery, 0.5),
                    percentile(delivery, 0.95), unfinished, rounds);
        std::fflush(stdout);
    }
    XCloseDisplay(d);
    dump_logs();
    return 0;
}
