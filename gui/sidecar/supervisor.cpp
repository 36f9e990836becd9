#include "gui/sidecar/supervisor.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "core/account/api_token.h"
#include "base/allocator_settings.h"
#include "base/debug_text.h"
#include "base/log.h"
#include "core/desktop/markers.h"
#include "core/desktop/programs.h"
#include "gui/client/mcp_client.h"
#include "gui/sidecar/child.h"
#include "gui/sidecar/port.h"
#include "platform/known_folders.h"
#include "base/fs.h"

namespace tarnwick::gui::sidecar {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

log::Logger logger() { return log::get("tarnwick_lib::sidecar"); }

constexpr auto kMaxBackoff = 30s;
constexpr auto kUpdateHold = 300s;
constexpr auto kDbHoldSafetyNet = 3600s;
constexpr auto kLongLived = 30s;

std::string secs(std::chrono::milliseconds d) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::optional<fs::file_time_type> mtime(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return t;
}

std::optional<fs::file_time_type> latest(const std::vector<fs::path>& paths) {
    std::optional<fs::file_time_type> best;
    for (const auto& p : paths)
        if (auto t = mtime(p); t && (!best || *t > *best)) best = t;
    return best;
}

std::string slurp(const fs::path& p) { return try_read_file(p).value_or(std::string()); }

// Whether a line of the daemon's output or boot.log reports a failure.
bool is_error_line(std::string_view l) {
    return l.find("Error:") != std::string_view::npos || l.find("PANIC") != std::string_view::npos ||
           l.find("ERROR") != std::string_view::npos || l.find("error") != std::string_view::npos;
}

// The port the user asked the daemon to serve on with TARNWICK_MCP_PORT, read
// as the daemon reads it (digits with an optional "+", nothing around
// them): a value the daemon would not take is no port here either. Port 0,
// the system's choice, is one the daemon would take but this program could
// not find to watch, so the configured port stands then (said in the log).
std::optional<std::uint16_t> users_port() {
    const char* v = std::getenv("TARNWICK_MCP_PORT");
    if (!v) return std::nullopt;
    std::string_view t(v);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    const bool digits = !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
    const auto port = digits ? parse_port_text(t) : std::nullopt;
    if (!port || *port == 0) {
        static std::once_flag said;
        std::call_once(said, [&] {
            logger().warn("sidecar: TARNWICK_MCP_PORT={} is no port the daemon can be watched on; the configured "
                          "port is used",
                          v);
        });
        return std::nullopt;
    }
    return port;
}

// The daemon's own variables: its port, that it is supervised, and its
// allocator settings, so that it need not start itself again to take them.
std::map<std::string, std::string> daemon_environment(std::uint16_t port) {
    const char* tunables = std::getenv(allocator::kTunablesVariable);
    auto env = allocator::daemon_start_variables(tunables ? std::optional<std::string_view>(tunables) : std::nullopt);
    env.emplace("TARNWICK_MCP_PORT", std::to_string(port));
    env.emplace("TARNWICK_SUPERVISED", "1");
    return env;
}

}  // namespace

std::string_view phase_name(Phase p) {
    switch (p) {
        case Phase::Starting: return "starting";
        case Phase::UpdateHold: return "update_hold";
        case Phase::ConfigHold: return "config_hold";
        case Phase::Spawning: return "spawning";
        case Phase::Running: return "running";
        case Phase::BackingOff: return "backing_off";
        case Phase::DatabaseHold: return "database_hold";
        case Phase::CrashLoopHold: return "crash_loop_hold";
        case Phase::Ended: return "ended";
    }
    return "ended";
}

std::optional<fs::path> locate_daemon_program() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return programs::locate(self, programs::kDaemonProgram);
}

Supervisor::Supervisor(SupervisorOptions o) : opt_(std::move(o)) {
    if (!opt_.port) opt_.port = std::make_shared<client::DaemonPort>();
}

std::shared_ptr<Supervisor> Supervisor::start(SupervisorOptions options) {
    std::shared_ptr<Supervisor> s(new Supervisor(std::move(options)));
    s->thread_ = std::thread([raw = s.get()] { raw->run(); });
    return s;
}

Supervisor::~Supervisor() {
    shutdown();
    if (thread_.joinable()) thread_.join();
    notices_.stop_and_join();
}

nlohmann::json status_json(const SupervisorStatus& s) {
    return nlohmann::json{{"phase", phase_name(s.phase)},
                          {"error", s.last_daemon_error},
                          {"settings_file", config::config_path().string()}};
}

void Supervisor::set_phase(Phase p) {
    SupervisorStatus copy;
    {
        MutexLock l(state_mutex_);
        if (status_.phase == p) return;
        status_.phase = p;
        copy = status_;
    }
    if (opt_.on_status) opt_.on_status(copy);
}

void Supervisor::set_status(Phase p, std::string error) {
    SupervisorStatus copy;
    {
        MutexLock l(state_mutex_);
        if (status_.phase == p && status_.last_daemon_error == error) return;
        status_.phase = p;
        status_.last_daemon_error = std::move(error);
        copy = status_;
    }
    if (opt_.on_status) opt_.on_status(copy);
}

void Supervisor::config_hold(const Error& first) {
    std::string error = first.message();
    logger().error(
        "sidecar: can't load config ({}); daemon will not start until the settings file reads again (it is read "
        "every {}ms; the dashboard offers to reset it).",
        error, opt_.config_retry.count());
    report_once("config_load_failed", error);
    set_status(Phase::ConfigHold, error);
    if (opt_.notify)
        opt_.notify("Tarnwick's background service can't start: the settings file " + config::config_path().string() +
                    " has a problem (" + error +
                    "). Fix and save the file, or reset it from the dashboard; Tarnwick starts again by itself.");
    while (!shutdown_.load()) {
        sleep_for(opt_.config_retry);
        if (shutdown_.load()) return;
        // A restart asked for by the health loop or a page cannot help
        // while the file is bad; the next read below is the retry.
        restart_requested_.store(false);
        auto cfg = opt_.settings();
        if (cfg) break;
        if (cfg.error().message() != error) {
            error = cfg.error().message();
            logger().warn("sidecar: settings file still does not read ({})", error);
            set_status(Phase::ConfigHold, error);
        }
    }
    logger().info("sidecar: settings file reads again; starting the daemon");
    set_status(Phase::Starting, "");
}

void Supervisor::sleep_for(std::chrono::milliseconds d) {
    MutexLock l(sleep_mutex_);
    sleep_cv_.wait_for(sleep_mutex_, d, [&] { return shutdown_.load(); });
}

void Supervisor::report_once(const std::string& reason, const std::string& detail) {
    {
        MutexLock l(state_mutex_);
        if (!reported_.insert(reason).second) return;
    }
    if (opt_.report_failure) opt_.report_failure(reason, detail);
}

fs::path Supervisor::data_dir() const {
    if (opt_.data_dir) return *opt_.data_dir;
    return api_token::token_path().parent_path();
}

std::optional<LastDaemonExit> Supervisor::last_exit() const {
    MutexLock l(state_mutex_);
    return last_exit_;
}

SupervisorStatus Supervisor::status() const {
    MutexLock l(state_mutex_);
    return status_;
}

bool Supervisor::ended() const { return ended_.load(); }

void Supervisor::stop_daemon() {
    std::shared_ptr<DaemonChild> c;
    {
        MutexLock l(child_mutex_);
        c = child_;
    }
    if (!c) return;
    logger().info("sidecar: stopping tarnwick_d (pid {})", c->pid());
    c->kill();
}

void Supervisor::wait_for_port_free(const client::DaemonPort& ports, std::uint16_t configured_port,
                                    std::chrono::milliseconds timeout) {
    const std::uint16_t port = ports.effective(configured_port);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (Clock::now() >= deadline) {
            logger().warn("sidecar: port still bound after wait timeout port={} timeout={}", port, secs(timeout));
            return;
        }
        if (!port_is_bound(port)) return;
        std::this_thread::sleep_for(50ms);
    }
}

void Supervisor::request_restart() {
    if (shutdown_.load()) return;
    if (update_pause_.load()) {
        logger().info("sidecar: restart requested during an update pause; deferring to the updater");
        return;
    }
    if (opt_.note_restart) opt_.note_restart();
    restart_requested_.exchange(true);
    sleep_cv_.notify_all();
    stop_daemon();
    auto cfg = opt_.settings();
    if (cfg) wait_for_port_free(*opt_.port, cfg->mcp_port, 3s);
}

void Supervisor::begin_update_pause() {
    update_pause_.exchange(true);
    stop_daemon();
    if (opt_.note_restart) opt_.note_restart();
}

void Supervisor::release_update_pause() {
    if (!update_pause_.exchange(false)) return;
    logger().info("sidecar: update finished without restarting; releasing daemon pause");
    if (opt_.note_restart) opt_.note_restart();
}

void Supervisor::shutdown() {
    shutdown_.exchange(true);
    {
        MutexLock l(sleep_mutex_);
    }
    sleep_cv_.notify_all();
    stop_daemon();
}

bool Supervisor::db_problem_present(const config::Config& c) const {
    return markers::db_corrupt_marker_present(c.db_path) || markers::db_readonly_marker_present(c) ||
           markers::db_io_marker_present(c);
}

std::string Supervisor::last_error_text() const {
    {
        MutexLock l(state_mutex_);
        if (!last_stderr_error_.empty()) return last_stderr_error_;
    }
    std::optional<fs::path> boot = opt_.boot_log;
    if (!boot) {
        if (auto d = platform::roaming_appdata_dir(); d) boot = *d / "tarnwick" / "boot.log";
    }
    if (!boot) return {};
    const std::string text = slurp(*boot);
    std::string last;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (is_error_line(line)) last = line;
    return last;
}

void Supervisor::database_hold(const config::Config& c) {
    set_phase(Phase::DatabaseHold);
    logger().warn(
        "sidecar: DB problem marker present — holding respawn until the marker clears, the database files change, "
        "or a restart is requested (safety net {})",
        secs(kDbHoldSafetyNet));
    const auto start = Clock::now();
    std::vector<fs::path> marker_files;
    const bool beside_db = c.db_path.has_parent_path();
    const fs::path db_dir = c.db_path.parent_path();
    const fs::path id_dir = c.identity_path.parent_path();
    if (beside_db) marker_files.push_back(db_dir / ".db-corrupt");
    if (beside_db) marker_files.push_back(db_dir / ".db-readonly");
    marker_files.push_back(id_dir / ".db-readonly");
    if (beside_db) marker_files.push_back(db_dir / ".db-io");
    marker_files.push_back(id_dir / ".db-io");
    const auto marker_time = latest(marker_files);
    const fs::path db = c.db_path;
    std::string reason;
    for (;;) {
        if (shutdown_.load()) reason = "shutdown";
        else if (restart_requested_.exchange(false)) reason = "restart requested";
        else if (!db_problem_present(c)) reason = "marker cleared";
        else if (Clock::now() - start >= kDbHoldSafetyNet) reason = "hold safety net elapsed";
        else if (auto files = latest({db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm")});
                 files && marker_time && *files > *marker_time)
            reason = "database files changed since the marker";
        if (!reason.empty()) break;
        sleep_for(1s);
    }
    logger().info("sidecar: leaving DB-problem hold; respawning reason={}", reason);
}

void Supervisor::crash_loop_hold() {
    const std::string last = last_error_text();
    set_status(Phase::CrashLoopHold, last);
    logger().error("sidecar: tarnwick_d keeps exiting at start ({} times in a row); not respawning until a restart "
                   "is requested. Last error: {}",
                   opt_.crash_loop_limit, last.empty() ? "(none recorded)" : last);
    report_once("daemon_crash_loop", last);
    // The message says what happened and where to go; the service's own
    // error text is the dashboard card's detail, not a message's tail.
    if (opt_.notify)
        opt_.notify("Tarnwick's background service keeps stopping right after it starts. The dashboard shows why "
                    "and can try again.");
    while (!shutdown_.load() && !restart_requested_.exchange(false)) sleep_for(1s);
    set_status(Phase::Starting, "");
}

std::optional<std::uint16_t> Supervisor::resolve_daemon_port(std::uint16_t configured, std::uint16_t p) {
    client::DaemonPort& ports = *opt_.port;
    // The client calls the configured port unless told where the daemon is.
    struct {
        client::DaemonPort& ports;
        std::uint16_t configured;
        void move(std::uint16_t, std::uint16_t used) {
            if (used == configured) ports.clear();
            else ports.move(configured, used);
        }
    } moved{ports, configured};
    const fs::path dir = data_dir();
    std::optional<std::uint16_t> leftover;
    if (auto l = read_port_file(dir / "effective-port"); l && *l != p) leftover = l;
    const bool leftover_bound = leftover && port_is_bound(*leftover);
    if (!port_is_bound(p) && !leftover_bound) {
        moved.move(p, p);
        return p;
    }
    // A daemon of ours still serving on the port it last wrote: start no
    // second one beside it (it holds the data folder's lock); let the
    // client follow it while it lives.
    if (leftover_bound && !port_is_bound(p) && probe_port_owner(*leftover).kind == PortOwner::Kind::Ours) {
        logger().warn("sidecar: a tarnwick_d not started by this program serves on port {}; not starting a second "
                      "one beside it",
                      *leftover);
        moved.move(p, *leftover);
        return std::nullopt;
    }
    const PortOwner first = port_is_bound(p) ? probe_port_owner(p) : PortOwner{};
    logger().warn("sidecar: MCP port bound at supervise entry — waiting for it to clear port={} listener={}", p,
                  first.text());
    // Nothing is killed here: the only daemon this program may end is its
    // own child, which is not running during the port step.
    const auto deadline = Clock::now() + 3s;
    while (Clock::now() < deadline) {
        const bool p_held = first.kind != PortOwner::Kind::Foreign && port_is_bound(p);
        const bool l_held = leftover_bound && port_is_bound(*leftover);
        if (!p_held && !l_held) break;
        std::this_thread::sleep_for(50ms);
    }
    if (!port_is_bound(p)) {
        logger().info("sidecar: port freed; spawning fresh daemon port={}", p);
        moved.move(p, p);
        return p;
    }
    const PortOwner second = probe_port_owner(p);
    if (second.kind != PortOwner::Kind::Foreign) {
        const std::string holder = "not checked on this platform";
        logger().warn("sidecar: port still bound after reap; backing off port={} listener={} holder={}", p,
                      second.text(), holder);
        report_once("mcp_port_stuck", fmt::format("port {} still bound after reap ({}; holder {})", p, second.text(),
                                                  holder));
        return std::nullopt;
    }
    std::optional<std::uint16_t> fallback;
    for (std::uint32_t c = std::uint32_t(p) + 1; c <= std::uint32_t(p) + 20 && c <= 65535; ++c)
        // Free means nothing answers there and the daemon could bind it.
        if (!port_is_bound(static_cast<std::uint16_t>(c)) && port_can_be_bound(static_cast<std::uint16_t>(c))) {
            fallback = static_cast<std::uint16_t>(c);
            break;
        }
    if (!fallback) {
        logger().warn("sidecar: another program holds the MCP port and no fallback port is free port={}", p);
        report_once("mcp_port_stuck", fmt::format("port {} held by another program; no free fallback", p));
        return std::nullopt;
    }
    const std::uint16_t f = *fallback;
    logger().warn(
        "sidecar: another program holds the MCP port; starting the daemon on a fallback port configured={} port={} "
        "fingerprint={}",
        p, f, second.text());
    moved.move(p, f);
    {
        MutexLock l(state_mutex_);
        if (conflict_reported_port_ == f) return f;
        conflict_reported_port_ = f;
    }
    if (opt_.analytics) {
        nlohmann::json props{{"configured_port", p},
                             {"port", f},
                             {"foreign_status", second.fingerprint.status},
                             {"foreign_server", nullptr},
                             {"foreign_powered_by", nullptr}};
        if (second.fingerprint.server) props["foreign_server"] = *second.fingerprint.server;
        if (second.fingerprint.powered_by) props["foreign_powered_by"] = *second.fingerprint.powered_by;
        opt_.analytics("daemon_port_conflict", props);
    }
    const auto now_s = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count());
    const fs::path record = dir / "port-conflict-notice";
    if (!conflict_notice_suppressed(slurp(record), p, f, now_s)) {
        notices_.spawn("port conflict notice", [this, record, p, f, now_s, delay = opt_.conflict_notice_delay,
                                                 notify = opt_.notify] {
            sleep_for(delay);
            if (shutdown_.load()) return;
            if (notify)
                notify(fmt::format("Another app on this computer is using port {}, so Tarnwick moved to port {}.", p,
                                   f));
            std::ofstream out(record, std::ios::binary | std::ios::trunc);
            out << fmt::format("{} {} {}\n", p, f, now_s);
            if (!out)
                logger().warn("sidecar: could not record the port-conflict notice: {}", "write failed");
        });
    }
    return f;
}

void Supervisor::run() {
    auto delay = std::chrono::milliseconds(1s);
    int short_exits = 0;
    auto grow = [&] { delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxBackoff); };
    auto end = [&] {
        set_phase(Phase::Ended);
        ended_.store(true);
    };
    while (!shutdown_.load()) {
        // 1. Update hold.
        if (update_pause_.load()) {
            set_phase(Phase::UpdateHold);
            logger().info("sidecar: update in progress — holding daemon respawn");
            const auto deadline = Clock::now() + kUpdateHold;
            for (;;) {
                if (!update_pause_.load()) {
                    logger().info("sidecar: update pause cleared; resuming daemon supervision");
                    break;
                }
                if (shutdown_.load()) break;
                if (Clock::now() >= deadline) {
                    update_pause_.store(false);
                    logger().warn(
                        "sidecar: update pause exceeded {} without a resume; respawning the daemon anyway (updater "
                        "task likely died mid-install)",
                        secs(kUpdateHold));
                    report_once("update_pause_timeout", "no resume within " + secs(kUpdateHold));
                    break;
                }
                sleep_for(250ms);
            }
            delay = 1s;
            continue;
        }
        // 2. Settings.
        auto cfg = opt_.settings();
        if (!cfg) {
            config_hold(cfg.error());
            delay = 1s;
            short_exits = 0;
            continue;
        }
        // 3. Port step.
        auto port = resolve_daemon_port(cfg->mcp_port, users_port().value_or(cfg->mcp_port));
        if (!port) {
            set_phase(Phase::BackingOff);
            sleep_for(delay);
            grow();
            continue;
        }
        // 4. Spawn.
        set_phase(Phase::Spawning);
        std::error_code ec;
        if (!fs::is_regular_file(opt_.daemon_program, ec)) {
            const std::string why = opt_.daemon_program.string() + " not found";
            logger().warn("sidecar: couldn't locate tarnwick_d ({}); supervisor exiting", why);
            report_once("sidecar_binary_missing", why);
            set_status(Phase::Ended, "The program " + why + ".");
            end();
            return;
        }
        const auto spawned_at = Clock::now();
        auto self_weak = weak_from_this();
        const bool forward = opt_.forward_output;
        {
            MutexLock l(state_mutex_);
            last_stderr_error_.clear();
        }
        auto sink = [self_weak, forward](bool is_stderr, const std::string& line) {
            if (forward) {
                std::FILE* f = is_stderr ? stderr : stdout;
                std::fwrite(line.data(), 1, line.size(), f);
                std::fputc('\n', f);
            }
            if (is_stderr && is_error_line(line))
                if (auto self = self_weak.lock()) {
                    MutexLock l(self->state_mutex_);
                    self->last_stderr_error_ = line;
                }
        };
        // The daemon watches its input pipe and ends when this program is
        // gone, however it ended.
        auto spawned = DaemonChild::spawn(opt_.daemon_program, daemon_environment(*port), sink);
        if (!spawned) {
            logger().warn("sidecar: spawn failed ({}); retrying in {}", spawned.error().message(), secs(delay));
            report_once("daemon_spawn_failed", spawned.error().message());
            set_phase(Phase::BackingOff);
            sleep_for(delay);
            grow();
            continue;
        }
        std::shared_ptr<DaemonChild> child(std::move(*spawned));
        const pid_t pid = child->pid();
        logger().info("sidecar: tarnwick_d spawned (pid {}, port {})", pid, *port);
        {
            MutexLock l(child_mutex_);
            child_ = child;
        }
        {
            MutexLock l(state_mutex_);
            status_.pid = pid;
            status_.port = *port;
        }
        set_phase(Phase::Running);
        // 5./6. Running until the child ends; the slot is emptied before the
        // reap, so a concurrent stop can never signal a reused process id.
        child->wait_for_end();
        child->wait_for_output(std::chrono::milliseconds(500));
        {
            MutexLock l(child_mutex_);
            child_.reset();
        }
        const auto code = child->reap();
        child.reset();
        const auto lifetime =
            std::max(std::chrono::milliseconds(0),
                     std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - spawned_at));
        {
            MutexLock l(state_mutex_);
            last_exit_ = LastDaemonExit{code, lifetime, Clock::now()};
            status_.pid.reset();
        }
        const std::string exit_text = debug_text(code);
        if (shutdown_.load()) {
            logger().info("sidecar: supervisor exiting (shutdown requested)");
            end();
            return;
        }
        if (update_pause_.load()) {
            logger().info("sidecar: daemon stopped for update pid={} lifetime={}ms", pid, lifetime.count());
            short_exits = 0;
            continue;
        }
        if (restart_requested_.exchange(false)) {
            logger().info("sidecar: restart requested; respawning pid={} lifetime={}ms", pid, lifetime.count());
            short_exits = 0;
            delay = 1s;
            sleep_for(100ms);
            continue;
        }
        std::string last_error;
        {
            MutexLock l(state_mutex_);
            last_error = last_stderr_error_;
        }
        logger().warn("sidecar: tarnwick_d exited unexpectedly; respawning pid={} lifetime={}ms exit_code={}{}", pid,
                      lifetime.count(), exit_text, last_error.empty() ? "" : " last_error=" + last_error);
        if (db_problem_present(*cfg)) {
            database_hold(*cfg);
            short_exits = 0;
            delay = 1s;
            continue;
        }
        if (lifetime >= kLongLived) {
            delay = 1s;
            short_exits = 0;
        } else if (++short_exits >= opt_.crash_loop_limit) {
            crash_loop_hold();
            short_exits = 0;
            delay = 1s;
            continue;
        }
        set_phase(Phase::BackingOff);
        sleep_for(delay);
        grow();
    }
    end();
}

}  // namespace tarnwick::gui::sidecar
