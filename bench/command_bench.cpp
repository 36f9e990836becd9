// One forwarded command round trip on loopback against the real daemon:
// the page's message → dispatcher → capture_status handler → daemon route →
// reply, next to the route alone over a bare socket, so the difference is
// the desktop program's own overhead. Prints p50/p95 in microseconds.
//
// Run: build/bench/command_bench [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/config.h"
#include "gui/commands/dispatcher.h"
#include "gui/handlers/daemon_commands.h"
#include "testing/daemon_process.h"
#include "testing/scoped_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwick::testing::DaemonHome;
using tarnwick::testing::DaemonProcess;

struct Percentiles {
    double p50, p95;
};

template <class F>
Percentiles measure(int n, F f) {
    std::vector<double> us;
    us.reserve(n);
    for (int i = 0; i < 20; ++i) f();  // warm-up
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 95 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 500;
    DaemonHome home;
    const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "daemon" / "tarnwick_d";
    DaemonProcess daemon(program, home.tmp.path(), {}, {{"TARNWICK_MCP_PORT", "0"}});
    auto port = tarnwick::testing::wait_until_serving(home, daemon);
    if (!port) {
        std::fprintf(stderr, "daemon did not start\n");
        return 1;
    }
    tarnwick::testing::ScopedEnv env;
    env.set("HOME", home.tmp.path().string());
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) env.set(v, std::nullopt);
    (void)tarnwick::config::update([p = *port](tarnwick::config::Config& c) { c.mcp_port = p; });
    const std::string token = home.token();

    tarnwick::gui::CommandTable table;
    tarnwick::gui::handlers::register_daemon_commands(table, {});
    tarnwick::gui::Dispatcher dispatcher(table, tarnwick::gui::Grants({{{"settings"}, {"capture_status"}}}), nullptr);

    const auto route = measure(n, [&] {
        auto r = tarnwick::testing::http_get_reply(*port, "/capture/status", token);
        if (!r || r->status != 200) std::abort();
    });
    const auto handler = measure(n, [&] {
        tarnwick::gui::CommandContext ctx{"capture_status", "settings", nullptr};
        auto r = (*table.find("capture_status"))(nlohmann::json::object(), ctx);
        if (!r) std::abort();
    });
    const auto full = measure(n, [&] {
        std::promise<bool> done;
        dispatcher.dispatch("settings", R"({"id":1,"cmd":"capture_status","args":{}})",
                            [&](const nlohmann::json&, bool ok, const nlohmann::json&) { done.set_value(ok); });
        if (!done.get_future().get()) std::abort();
    });
    std::printf("iterations: %d\n", n);
    std::printf("route alone (bare socket GET /capture/status): p50 %.0f us, p95 %.0f us\n", route.p50, route.p95);
    std::printf("handler (settings + token + client + route):   p50 %.0f us, p95 %.0f us\n", handler.p50, handler.p95);
    std::printf("page message -> dispatcher -> handler -> route: p50 %.0f us, p95 %.0f us\n", full.p50, full.p95);
    std::printf("own overhead beyond the route: p50 %.0f us, p95 %.0f us\n", full.p50 - route.p50, full.p95 - route.p95);
    return 0;
}
