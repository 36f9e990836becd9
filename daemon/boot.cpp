#include "daemon/boot.h"

// g++ 12 misreads Asio's recycling allocator for large coroutine frames as a
// mismatched new/delete pair; the frame is allocated and freed by the same
// class-specific operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "daemon/boot_log.h"
#include "daemon/boot_progress.h"
#include "daemon/port_gate.h"
#include "daemon/reset.h"
#include "daemon/shutdown.h"
#include "daemon/tasks.h"
#include "daemon/telemetry.h"
#include "daemon/version.h"
#include "daemon/watchdog.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace tarnwick::boot {

namespace {

const log::Logger& logger() {
    static const auto l = log::get("tarnwick_d");
    return l;
}

std::int64_t ms_since(steady_clock::time_point t0) {
    auto d = steady_clock::now() - t0;
    return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Whether the program answering on 127.0.0.1:port is a Tarnwick daemon: its
// /health names the service. Blocking, with short time-outs; used only when
// our own bind found the port taken.
bool port_held_by_tarnwick(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            for (ssize_t n; reply.size() < 65536 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                reply.append(buf, size_t(n));
        }
    }
    ::close(fd);
    auto body = reply.find("\r\n\r\n");
    if (body == std::string::npos) return false;
    auto doc = nlohmann::json::parse(reply.substr(body + 4), nullptr, false);
    return doc.is_object() && doc.value("service", "") == "tarnwick_d";
}

// The first end of an essential task, kept for the final wait's log line.
struct TaskEnds {
    std::mutex mu;
    std::optional<std::string> first;
    void record(std::string line) {
        std::lock_guard lock(mu);
        if (!first) first = std::move(line);
    }
    std::optional<std::string> get() {
        std::lock_guard lock(mu);
        return first;
    }
};

std::string describe_outcome(std::exception_ptr ep, const Result<void>& r) {
    if (ep) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            return fmt::format("panicked: {}", e.what());
        } catch (...) {
            return "panicked";
        }
    }
    if (r) return "Ok(())";
    return fmt::format("Err({})", r.error().to_string());
}

void start_task(const BackgroundTask& task, const TaskContext& ctx, std::shared_ptr<TaskEnds> ends,
                std::shared_ptr<shutdown::Shutdown> stop) {
    auto name = task.name;
    bool essential = task.essential;
    asio::co_spawn(*ctx.io, task.run(ctx),
                   [name, essential, ends, stop](std::exception_ptr ep, Result<void> r) {
                       auto outcome = describe_outcome(ep, r);
                       if (ep) boot_log::record_panic(name, outcome);
                       if (!essential) {
                           if (ep || !r) logger().warn("{} ended: {}", name, outcome);
                           return;
                       }
                       ends->record(fmt::format("{} exited: {}", name, outcome));
                       stop->request();
                   });
}

asio::awaitable<void> forward_request(std::shared_ptr<shutdown::Shutdown> from,
                                      std::shared_ptr<shutdown::Shutdown> to) {
    co_await from->wait();
    to->request();
}

// Step 8: at most one reset, a pending "Delete all data" first. Returns
// false when a shut-down ended the pending reset's retries.
asio::awaitable<Result<bool>> run_resets(const StartOptions& o, shutdown::Shutdown& shutdown) {
    reset::WipePaths paths{o.db_path, o.identity_path, o.data_dir};
    if (o.pending_reset) {
        logger().info("Delete all data requested — wiping persisted state; daemon will start as if fresh");
        boot_progress::set_phase("resetting", "deleting all data");
        auto backoff = std::chrono::seconds(1);
        for (int attempts = 1;; ++attempts) {
            Result<void> outcome;
            if (auto w = reset::wipe_state(paths); !w) {
                outcome = fail(std::move(w).error());
            } else {
                std::error_code ec;
                fs::remove(*o.pending_reset, ec);
                if (ec && ec != std::errc::no_such_file_or_directory)
                    outcome = fail(fmt::format("could not clear the reset request {}: {}",
                                               o.pending_reset->string(), ec.message()));
            }
            if (outcome) {
                if (attempts >= 2)
                    logger().warn("reset: Delete all data finished after retrying attempts={}", attempts);
                co_return true;
            }
            if (attempts == 1)
                logger().warn("reset: Delete all data could not finish ({}); holding boot and retrying until it does",
                              outcome.error().to_string());
            else
                logger().debug("reset: still failing: {} attempts={}", outcome.error().to_string(), attempts);
            boot_progress::touch_boot_heartbeat();
            if (co_await shutdown.wait_for(backoff)) {
                logger().info("shutdown requested before Delete all data finished — the request stays pending");
                boot_progress::clear();
                co_return false;
            }
            backoff = std::min<std::chrono::seconds>(backoff * 2, std::chrono::seconds(30));
        }
    }
    if (o.reset_db) {
        logger().info("--reset-db given — wiping persisted state; daemon will start as if fresh");
        auto w = reset::wipe_state(paths);
        if (!w) co_return fail(std::move(w).error());
        co_return true;
    }
    if (o.reset_identity) {
        logger().info("--reset-identity given — removing identity file so it regenerates from current signals");
        std::vector<fs::path> files = {o.identity_path};
        files.push_back(o.identity_path.has_parent_path() ? o.identity_path.parent_path() / "digest.txt"
                                                          : fs::path("digest.txt"));
        for (const auto& f : files) {
            std::error_code ec;
            if (fs::remove(f, ec)) {
                logger().info("reset-identity: removed file={}", f.string());
            } else if (!ec || ec == std::errc::no_such_file_or_directory) {
                logger().info("reset-identity: nothing to remove file={}", f.string());
            } else {
                co_return fail(fmt::format("failed to remove {}: {}", f.string(), ec.message()));
            }
        }
    }
    co_return true;
}

}  // namespace

asio::awaitable<Result<void>> run(Runtime rt, StartOptions o) {
    // 1. Timing, the shut-down signal and its listener.
    const auto t_boot = steady_clock::now();
    auto shutdown = shutdown::Shutdown::create();
    asio::co_spawn(*rt.io, shutdown::listen_for_ctrl_c(shutdown), asio::detached);
    logger().info("Project Tarnwick starting version={}", daemon::kVersion);

    // 3-4. Port override and port gate.
    const std::uint16_t wanted_port = port_gate::effective_port(o.mcp_port);
    auto bound = port_gate::bind_loopback(wanted_port);
    if (!bound) co_return fail(std::move(bound).error());
    if (!*bound) {
        if (o.replace_inferred_work)
            co_return fail("close the Tarnwick app before applying a reviewed work rebuild; live memory was not changed");
        if (!port_held_by_tarnwick(wanted_port))
            co_return fail(fmt::format(
                "MCP port {} is held by another program; free it or start the daemon on another port "
                "(TARNWICK_MCP_PORT)",
                wanted_port));
        logger().warn(
            "another tarnwick_d already holds the MCP port — exiting without touching the database "
            "(supervisor will retry once it's free) port={}",
            wanted_port);
        co_return Result<void>{};
    }
    port_gate::Listener listener = std::move(**bound);
    const std::uint16_t port = listener.port();

    // 5. Instance lock.
    auto lock = port_gate::take_instance_lock(o.db_path);
    if (lock.outcome == port_gate::LockOutcome::held_by_other)
        co_return fail(fmt::format("another tarnwick_d holds the instance lock of {} on a different port",
                                   o.db_path.parent_path().string()));

    // 6. Effective port.
    if (auto r = port_gate::write_effective_port(o.data_dir, port); !r)
        logger().warn("could not record the effective MCP port: {}", r.error().to_string());

    auto stop = shutdown::Shutdown::create();
    auto ends = std::make_shared<TaskEnds>();
    // Ctrl-C (or a damaged database found later) stops the final wait too.
    asio::co_spawn(*rt.io, forward_request(shutdown, stop), asio::detached);

    // 8. Resets.
    auto resets = co_await run_resets(o, *shutdown);
    if (!resets) co_return fail(std::move(resets).error());
    if (!*resets) co_return Result<void>{};

    // 22. The shared capture state.
    auto app = state::AppState::restore(o.state);

    TaskContext ctx;
    ctx.io = rt.io;
    ctx.blocking = rt.blocking;
    ctx.config = o.config;
    ctx.state = app;
    ctx.shutdown = shutdown;

    auto tasks = background_tasks();
    auto start_stage = [&](Stage stage) {
        for (const auto& t : tasks)
            if (t.stage == stage && (!t.wanted || t.wanted(ctx))) start_task(t, ctx, ends, stop);
    };

    // 23-25. Tasks around the publication of the shared state.
    start_stage(Stage::before_publish);
    start_stage(Stage::after_publish);

    // 26-28. Boot report.
    boot_progress::clear();
    const auto total_ms = ms_since(t_boot);
    logger().info("All tasks started. Tarnwick is running. MCP server on http://127.0.0.1:{} total_ms={}", port,
                  total_ms);
    telemetry::capture("daemon_boot", {{"total_ms", std::to_string(total_ms)}});

    // 29. Runtime-stall watchdog.
    if (o.boot_log_folder) {
        watchdog::report_previous_stall(*o.boot_log_folder);
        watchdog::spawn(rt.io->get_executor(), *o.boot_log_folder);
    }

    // 30. Conditional maintenance jobs.
    start_stage(Stage::maintenance);

    // 31. Wait for an essential task to end or a shut-down request.
    co_await stop->wait();
    auto ended = ends->get();
    if (ended)
        logger().error("{}", *ended);
    else
        logger().info("Shutdown signal received — flushing database before exit");

    // 32. Orderly shut-down.
    app.reset();
    listener = port_gate::Listener();
    lock.lock.reset();
    if (ended) co_return fail(*ended);
    co_return Result<void>{};
}

}  // namespace tarnwick::boot
