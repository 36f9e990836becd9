// The field quib in the real desktop program, in a private X session with
// accessibility: how soon after a focus change the quib stands at the new
// field (focus moved between two fields of the GTK test program, the quib's
// place read through the test-control listener), and the program's CPU while
// a field is focused and the user does nothing: the follow loop's own
// thread and the whole program.
//
//   build/bench/field_quib_bench [changes=40] [idle_seconds=40]
//
// The latency is measured from just before the key helper starts to the
// first look that finds the quib's centre at the other field, so it also
// holds the helper's start (a few milliseconds).
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/config.h"
#include "testing/daemon_process.h"
#include "testing/desktop_session.h"
#include "testing/fake_model_server.h"
#include "testing/scoped_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// CPU seconds of a process, from its stat file (or a thread's).
double cpu_seconds_of(const fs::path& stat) {
    std::ifstream f(stat);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    const auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string cur;
    for (char c : s.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // utime and stime are fields 14 and 15 of the line, 12 and 13 here.
    if (fields.size() < 13) return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of the program's threads named `name` (a worker's thread
// carries its job's name, cut to 15 bytes).
double thread_cpu_seconds(pid_t pid, const std::string& name) {
    double total = 0;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(t.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n != name) continue;
        total += cpu_seconds_of(t.path() / "stat");
    }
    return total;
}

double cpu_seconds(pid_t pid) { return cpu_seconds_of("/proc/" + std::to_string(pid) + "/stat"); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::min<double>(v.size() - 1, p * (v.size() - 1) + 0.5));
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    const int changes = argc > 1 ? std::atoi(argv[1]) : 40;
    const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 40;
    if (auto m = testing::DesktopSession::missing_program()) {
        std::fprintf(stderr, "field_quib_bench: %s is not installed\n", m->c_str());
        return 1;
    }
    // build/bench/field_quib_bench -> build/
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    const std::string xdo = (bin / "testing/tarnwick_xdo").string();
    testing::DesktopSession session;
    testing::FakeModelServer model;
    testing::DaemonHome home;
    const auto runtime = home.tmp.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::uint16_t port = free_port(), control = free_port();
    {
        testing::ScopedEnv env;
        env.set("HOME", home.tmp.path().string());
        env.set("XDG_DATA_HOME", std::nullopt);
        auto cfg = config::Config::defaults();
        cfg.mcp_port = port;
        fs::create_directories(home.data());
        (void)config::save_at(cfg, home.data() / "config.toml");
        fs::create_directories(cfg.db_path.parent_path());
        std::ofstream(cfg.db_path);
        std::ofstream(home.data() / "byok.toml")
            << "base_url = \"" << model.base_url() << "/v1\"\napi_key = \"k\"\nchat_model = \"m\"\n";
        const auto app_data = home.tmp.path() / ".local/share/com.velto.tarnwick";
        fs::create_directories(app_data);
        std::ofstream(app_data / "onboarding-state.json")
            << R"({"record_version":1,"signin":true,"consent":true,"rep":true,"welcome":true})";
    }
    auto env = session.env();
    env.erase("HOME");
    env["XDG_RUNTIME_DIR"] = runtime.string();
    env["TARNWICK_LOG"] = "warn";
    env["TARNWICK_E2E_CONTROL_PORT"] = std::to_string(control);
    testing::use_control_token(control, home.data() / "e2e-control-token");
    session.run({xdo, "wait-wm", "20"});
    testing::DaemonProcess app(bin / "gui/tarnwick", home.tmp.path(), {}, env);
    if (!testing::wait_until_serving(home, app)) {
        std::fprintf(stderr, "field_quib_bench: the daemon did not come up\n");
        return 1;
    }
    const auto pad = home.tmp.path() / "draftpad";
    fs::copy_file(bin / "testing/tarnwick_gtk_probe", pad);
    session.start({pad.string(), "--title", "Draft Pad", "--entry", "hi ann", "--notes", "a note", "--at", "300,200"});
    session.run({xdo, "wait-window", "Draft Pad", "60"}, 70s);
    session.run({xdo, "activate", "Draft Pad"});

    auto center_y = [&]() -> std::optional<double> {
        auto j = nlohmann::json::parse(testing::http_get(control, "/quib").value_or(""), nullptr, false);
        if (!j.is_object() || j["show"] != true || !j["center"].is_array() || !j["center"][1].is_number()) return std::nullopt;
        return j["center"][1].get<double>();
    };
    if (!testing::eventually([&] { return center_y().has_value(); }, 30s)) {
        std::fprintf(stderr, "field_quib_bench: the quib never showed\n");
        return 1;
    }
    std::vector<double> ms;
    for (int i = 0; i < changes; ++i) {
        const double before = center_y().value_or(-1);
        std::this_thread::sleep_for(700ms);
        const bool forward = i % 2 == 0;
        const auto t0 = Clock::now();
        session.run({xdo, "keys", forward ? "Tab" : "Control_L+Shift_L+Tab", "10"});
        std::optional<double> seen;
        while (Clock::now() - t0 < 5s) {
            auto y = center_y();
            if (y && std::abs(*y - before) > 10) {
                seen = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        if (seen) ms.push_back(*seen);
    }
    std::printf("quib placement after a focus change: %zu/%d seen, p50 %.1f ms, p95 %.1f ms, max %.1f ms (goal p95 < 100 ms)\n",
                ms.size(), changes, percentile(ms, 0.5), percentile(ms, 0.95), ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));

    // Idle: a field focused, the quib shown, no input at all.
    std::this_thread::sleep_for(5s);
    const char* kLoop = "field quib trac";  // the follow loop's thread
    const double c0 = cpu_seconds(app.pid()), l0 = thread_cpu_seconds(app.pid(), kLoop);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double c1 = cpu_seconds(app.pid()), l1 = thread_cpu_seconds(app.pid(), kLoop);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("follow loop at rest with the quib shown: %.3f %% of a core over %.0f s (goal < 0.3 %%)\n",
                100.0 * (l1 - l0) / wall, wall);
    std::printf("whole desktop program at rest with the quib shown: %.3f %% of a core\n", 100.0 * (c1 - c0) / wall);
    app.signal(SIGTERM);
    (void)app.wait(30s);
    return 0;
}
