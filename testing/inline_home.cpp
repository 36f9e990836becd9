#include "testing/inline_home.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>

#include "core/settings/config.h"
#include "testing/scoped_env.h"

namespace tarnwick::testing {

namespace fs = std::filesystem;

namespace {

// Whether a program could listen on the loopback port now (as the daemon
// binds: reusing a port whose last connections wait out their close).
bool loopback_port_bindable(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::uint16_t kernel_chosen_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        a.sin_port = 0;
    ::close(fd);
    return ntohs(a.sin_port);
}

// The lowest port the kernel hands out by itself.
unsigned first_ephemeral_port() {
    unsigned low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    return low;
}

}  // namespace

// The port is bound by a program the test starts later, seconds after
// this: meanwhile it must stay free. A port the kernel chooses comes from
// the range it also gives outgoing connections (a browser's, another
// test's daemon), which could take it in between; so the port is one
// below that range, and a lock file per port keeps the other test
// processes of this machine off it while this one lives (the lock is not
// handed to the programs the test starts, and goes with this process).
std::uint16_t free_loopback_port() {
    static std::mutex mu;
    std::lock_guard l(mu);
    constexpr unsigned kFirst = 20000;
    const unsigned end = first_ephemeral_port();
    if (end <= kFirst + 100) return kernel_chosen_port();
    const fs::path dir = fs::temp_directory_path() / "tarnwick-test-ports";
    std::error_code ec;
    fs::create_directories(dir, ec);
    const unsigned span = end - kFirst;
    const unsigned start = static_cast<unsigned>(std::random_device{}()) % span;
    for (unsigned i = 0; i < span; ++i) {
        const auto port = static_cast<std::uint16_t>(kFirst + (start + i) % span);
        const int fd = ::open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return kernel_chosen_port();
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && loopback_port_bindable(port)) return port;  // fd kept: the lock
        ::close(fd);
    }
    return kernel_chosen_port();
}

InlineHome::InlineHome(const std::string& model_base) {
    runtime = home.tmp.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    ScopedEnv e;
    e.set("HOME", home.tmp.path().string());
    e.set("XDG_DATA_HOME", std::nullopt);
    auto cfg = config::Config::defaults();
    cfg.mcp_port = port;
    fs::create_directories(home.data());
    if (!config::save_at(cfg, home.data() / "config.toml")) throw std::runtime_error("config.toml not written");
    fs::create_directories(cfg.db_path.parent_path());
    std::ofstream(cfg.db_path);  // an empty file is an empty database
    std::ofstream(home.data() / "byok.toml")
        << "base_url = \"" << model_base << "/v1\"\napi_key = \"k\"\nchat_model = \"m\"\n";
    const auto app_data = home.tmp.path() / ".local/share/com.velto.tarnwick";
    fs::create_directories(app_data);
    std::ofstream(app_data / "onboarding-state.json")
        << R"({"record_version":1,"signin":true,"consent":true,"rep":true,"welcome":true})";
    // The one-time hint of a first miss is not what these runs look at.
    std::ofstream(app_data / "miss-hint.done") << "1";
    use_control_token(control, home.data() / "e2e-control-token");
}

std::map<std::string, std::string> InlineHome::env(const DesktopSession& s) const {
    auto e = s.env();
    e.erase("HOME");
    e["XDG_RUNTIME_DIR"] = runtime.string();
    e["TARNWICK_LOG"] = "info";
    e["TARNWICK_E2E_CONTROL_PORT"] = std::to_string(control);
    return e;
}

nlohmann::json InlineHome::sessions() const {
    auto body = http_get(control, "/inline");
    auto j = nlohmann::json::parse(body.value_or(""), nullptr, false);
    return j.is_object() && j.contains("sessions") ? j["sessions"] : nlohmann::json::array();
}

nlohmann::json InlineHome::key_counts() const {
    auto j = nlohmann::json::parse(http_get(control, "/health").value_or(""), nullptr, false);
    if (!j.is_object()) return nullptr;
    nlohmann::json out = nlohmann::json::object();
    for (const char* k : {"taps_seen", "suppressed_releases", "last_seq"}) out[k] = j.value(k, nlohmann::json());
    return out;
}

}  // namespace tarnwick::testing
