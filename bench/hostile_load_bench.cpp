// Load of local clients without the token against the real daemon: idle
// sockets that send nothing, slow senders that trickle a request head, and
// unauthenticated POST /health announcing 16 MiB and trickling its body.
// Reports how fast /health answers meanwhile and the daemon's RSS against
// its idle figure. Run by hand after a build:
//
//   build/bench/hostile_load_bench [path/to/tarnwick_d] [idle] [slow] [seconds]
//
// Defaults: build/daemon/tarnwick_d, 300 idle, 300 slow senders, 20 s.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// One GET /health on a fresh connection, which it asks the server to close
// after the answer: the time to the complete answer, or a negative time
// when none came within 10 s.
double health_ms(std::uint16_t port) {
    const auto t0 = Clock::now();
    const int fd = connect_to(port);
    if (fd < 0) return -1;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, std::size_t(n));
    ::close(fd);
    if (got.rfind("HTTP/1.1 200", 0) != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path daemon = argc > 1 ? argv[1] : "build/daemon/tarnwick_d";
    const int idle_n = argc > 2 ? std::atoi(argv[2]) : 300;
    const int slow_n = argc > 3 ? std::atoi(argv[3]) : 300;
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 20;
    if (!fs::exists(daemon)) {
        std::fprintf(stderr, "no daemon at %s: build it first\n", daemon.c_str());
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path home = fs::temp_directory_path() / ("tw-hostile-load-" + std::to_string(::getpid()));
    fs::create_directories(home);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TARNWICK_MCP_PORT", "0", 1);
        ::setenv("TARNWICK_E2E", "1", 1);
        ::setenv("TARNWICK_LOG", "warn", 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(daemon.c_str(), daemon.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::uint16_t port = 0;
    for (int i = 0; i < 600 && !port; ++i) {
        std::this_thread::sleep_for(100ms);
        std::ifstream in(home / ".tarnwick" / "effective-port");
        int p = 0;
        if (in >> p) port = static_cast<std::uint16_t>(p);
    }
    if (!port || health_ms(port) < 0) {
        std::fprintf(stderr, "the daemon did not come up\n");
        ::kill(pid, SIGTERM);
        return 1;
    }
    std::this_thread::sleep_for(2s);
    std::vector<double> baseline;
    for (int i = 0; i < 10; ++i) baseline.push_back(health_ms(port));
    const long idle_rss = rss_kib(pid);

    // The load: idle sockets, head tricklers and 16 MiB /health tricklers.
    std::vector<int> idle, slow;
    for (int i = 0; i < idle_n; ++i)
        if (int fd = connect_to(port); fd >= 0) idle.push_back(fd);
    for (int i = 0; i < slow_n; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) continue;
        const std::string start = i % 2 ? "GET /health HTTP/1.1\r\nX-Slow: "
                                        : "POST /health HTTP/1.1\r\nContent-Type: application/json\r\n"
                                          "Content-Length: 16777216\r\n\r\n";
        (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        slow.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            for (int fd : slow) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(1s);
        }
    });

    std::vector<double> loaded;
    long peak_rss = idle_rss;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        loaded.push_back(health_ms(port));
        peak_rss = std::max(peak_rss, rss_kib(pid));
        std::this_thread::sleep_for(200ms);
    }
    stop = true;
    trickle.join();
    for (int fd : idle) ::close(fd);
    for (int fd : slow) ::close(fd);

    auto summary = [](std::vector<double> v) {
        int failed = 0;
        std::vector<double> ok;
        for (double x : v) (x < 0 ? ++failed : (ok.push_back(x), 0));
        std::sort(ok.begin(), ok.end());
        std::ostringstream s;
        if (ok.empty()) {
            s << "no answers";
        } else {
            s << "median " << ok[ok.size() / 2] << " ms, max " << ok.back() << " ms";
        }
        s << ", " << v.size() << " probes, " << failed << " without an answer in 10 s";
        return s.str();
    };
    std::printf("connections opened: %zu idle, %zu slow senders\n", idle.size(), slow.size());
    std::printf("/health idle:    %s\n", summary(baseline).c_str());
    std::printf("/health loaded:  %s\n", summary(loaded).c_str());
    std::printf("daemon RSS: idle %ld KiB, peak under load %ld KiB (+%ld KiB)\n", idle_rss, peak_rss,
                peak_rss - idle_rss);

    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
