#include "testing/daemon_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/fs.h"

namespace fs = std::filesystem;

namespace tarnwick::testing {

std::string slurp(const fs::path& p) { return try_read_file(p).value_or(std::string()); }

std::optional<std::uint16_t> DaemonHome::port() const {
    // The daemon replaces the file whole; a missing line end means it is
    // not there yet.
    const std::string text = slurp(data() / "effective-port");
    if (text.empty() || text.back() != '\n') return std::nullopt;
    try {
        const int n = std::stoi(text);
        if (n <= 0 || n > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(n);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string DaemonHome::token() const {
    std::string t = slurp(data() / "api-token");
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    return t;
}

std::string DaemonHome::logs() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app() / "logs", ec)) all += slurp(e.path());
    return all;
}

namespace {
std::atomic<int> run_counter{0};
}

DaemonProcess::DaemonProcess(const fs::path& program, const fs::path& home, std::vector<std::string> args,
                             const std::map<std::string, std::string>& env, bool input_pipe) {
    const int n = run_counter++;
    program_name_ = program.filename().string();
    out_ = home / ("out-" + std::to_string(n) + ".txt");
    err_ = home / ("err-" + std::to_string(n) + ".txt");
    std::vector<std::string> envs = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "NO_COLOR=1"};
    // Test mode unless the caller says otherwise (a run outside test mode
    // sets TARNWICK_E2E=0).
    if (!env.contains("TARNWICK_E2E")) envs.push_back("TARNWICK_E2E=1");
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);

    std::string prog = program.string();
    std::vector<char*> argv{prog.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int in[2] = {-1, -1};
    if (input_pipe && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (input_pipe)
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = ::posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (input_pipe) {
        ::close(in[0]);
        input_ = in[1];
    }
    if (rc != 0) {
        close_input();
        throw std::runtime_error("cannot start " + prog);
    }
}

void DaemonProcess::close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

DaemonProcess::~DaemonProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    close_input();
}

namespace {

// Where each thread of a process stands, by gdb, for the failure output of a
// process that would not end: a hang is then seen where it is.
std::string thread_stacks(pid_t pid) {
    if (::access("/usr/bin/gdb", X_OK) != 0) return "(no gdb to show its threads)\n";
    const std::string cmd = "timeout 60 /usr/bin/gdb -p " + std::to_string(pid) +
                            " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt 30' 2>&1";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

}  // namespace

std::optional<int> DaemonProcess::wait(std::chrono::milliseconds patience) {
    eventually([&] { return !running(); }, patience);
    if (!status_)
        std::fprintf(stderr, "\n==== %s (pid %d) is still running after %lld ms; its threads:\n%s====\n",
                     program_name_.c_str(), static_cast<int>(pid_), static_cast<long long>(patience.count()),
                     thread_stacks(pid_).c_str());
    return status_;
}

bool DaemonProcess::running() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

void DaemonProcess::signal(int sig) {
    if (!status_) ::kill(pid_, sig);
}

namespace {

// Sends one request on a fresh loopback connection and reads the reply to
// the end: the daemon closes the connection after one reply, so the body is
// everything after the head.
std::optional<HttpReply> send_request(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
    }
    ::close(fd);
    const auto body = reply.find("\r\n\r\n");
    if (body == std::string::npos || !reply.starts_with("HTTP/1.1 ")) return std::nullopt;
    HttpReply r;
    try {
        r.status = std::stoi(reply.substr(9, 3));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    r.body = reply.substr(body + 4);
    return r;
}

std::mutex control_tokens_m;
std::map<std::uint16_t, std::filesystem::path>& control_tokens() {
    static std::map<std::uint16_t, std::filesystem::path> m;
    return m;
}

// The token given, else the one of a test-control listener on that port.
std::string token_for(std::uint16_t port, const std::string& token) {
    if (!token.empty()) return token;
    std::filesystem::path file;
    {
        std::lock_guard l(control_tokens_m);
        auto it = control_tokens().find(port);
        if (it == control_tokens().end()) return token;
        file = it->second;
    }
    std::string t = slurp(file);
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
}

std::string head(const char* method, std::uint16_t port, const std::string& path, const std::string& given) {
    const std::string token = token_for(port, given);
    return std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\n" + (token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n");
}

}  // namespace

void use_control_token(std::uint16_t port, std::filesystem::path token_file) {
    std::lock_guard l(control_tokens_m);
    control_tokens()[port] = std::move(token_file);
}

std::optional<HttpReply> http_get_reply(std::uint16_t port, const std::string& path, const std::string& token) {
    return send_request(port, head("GET", port, path, token) + "\r\n");
}

std::optional<HttpReply> http_post_reply(std::uint16_t port, const std::string& path, const std::string& token,
                                         const std::string& json_body) {
    return send_request(port, head("POST", port, path, token) + "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(json_body.size()) + "\r\n\r\n" + json_body);
}

std::optional<std::string> http_get(std::uint16_t port, const std::string& path, const std::string& token) {
    auto r = http_get_reply(port, path, token);
    if (!r) return std::nullopt;
    return std::move(r->body);
}

std::optional<nlohmann::json> health(std::uint16_t port) {
    auto body = http_get(port, "/health");
    if (!body) return std::nullopt;
    auto doc = nlohmann::json::parse(*body, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

ProcessMemory process_memory(pid_t pid) {
    ProcessMemory m;
    std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string key;
    double kb = 0;
    while (status >> key) {
        if (key == "VmRSS:" && status >> kb) m.rss = kb / 1024;
        else if (key == "RssAnon:" && status >> kb) m.anon = kb / 1024;
        else if (key == "RssFile:" && status >> kb) m.file = kb / 1024;
    }
    return m;
}

std::optional<std::uint16_t> wait_until_serving(const DaemonHome& home, DaemonProcess& daemon) {
    std::optional<std::uint16_t> port;
    const bool ok = eventually([&] {
        if (!daemon.running()) return true;
        port = home.port();
        if (!port) return false;
        auto h = health(*port);
        return h && h->is_object() && h->value("status", "") == "ok";
    });
    if (!ok || !daemon.running()) return std::nullopt;
    return port;
}

bool rewrite_key_followed(std::uint16_t control_port) {
    const auto body = http_get(control_port, "/inline");
    if (!body) return false;
    const auto doc = nlohmann::json::parse(*body, nullptr, false);
    return doc.is_object() && doc.value("key_poll", false);
}

}  // namespace tarnwick::testing
