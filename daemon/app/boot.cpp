#include "daemon/app/boot.h"

// g++ 12 misreads Asio's recycling allocator for large coroutine frames as a
// mismatched new/delete pair; the frame is allocated and freed by the same
// class-specific operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/exception_text.h"
#include "base/log.h"
#include "base/mutex.h"
#include "core/account/api_token.h"
#include "core/settings/config.h"
#include "daemon/app/boot_jobs.h"
#include "daemon/app/desktop_scene.h"
#include "daemon/app/boot_log.h"
#include "daemon/app/boot_progress.h"
#include "daemon/app/boot_tasks.h"
#include "daemon/app/db_reports.h"
#include "daemon/app/identity_state.h"
#include "daemon/app/maintenance.h"
#include "daemon/app/port_gate.h"
#include "daemon/app/route_setup.h"
#include "daemon/app/telemetry.h"
#include "daemon/app/version.h"
#include "daemon/app/watchdog.h"
#include "daemon/db/disk_space.h"
#include "daemon/capture/process.h"
#include "daemon/capture/sightings.h"
#include "daemon/capture/timetrack.h"
#include "daemon/commands/reset.h"
#include "daemon/commands/reviewed_plan.h"
#include "daemon/db/open.h"
#include "daemon/db/open_watch.h"
#include "daemon/db/pool.h"
#include "daemon/db/schema.h"
#include "core/desktop/app_version.h"
#include "daemon/runtime/shutdown.h"
#include "daemon/inline/runtime.h"
#include "daemon/capture/walk.h"
#include "daemon/body/field_context.h"
#include "daemon/app/shared.h"
#include "daemon/app/store_health.h"
#include "daemon/capture/live.h"
#include "daemon/capture/windows.h"
#include "daemon/search/boot.h"
#include "daemon/search/model_hub.h"
#include "daemon/search/unsaved.h"
#include "daemon/server/app_state_cell.h"
#include "daemon/server/clients.h"
#include "daemon/server/server.h"
#include "daemon/server/serving.h"
#include "platform/platform.h"
#include "platform/open/open_desktop.h"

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

// The first end of an essential task, kept for the final wait's log line.
struct TaskEnds {
    Mutex mu;
    std::optional<std::string> first GUARDED_BY(mu);
    void record(std::string line) {
        MutexLock lock(mu);
        if (!first) first = std::move(line);
    }
    std::optional<std::string> get() {
        MutexLock lock(mu);
        return first;
    }
};

std::string describe_outcome(std::exception_ptr ep, const Result<void>& r) {
    if (ep) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            return fmt::format("threw an exception: {}", e.what());
        } catch (...) {
            return "threw an unknown exception";
        }
    }
    if (r) return "ended without error";
    return fmt::format("failed: {}", r.error().to_string());
}

// A task ended by the shut-down itself: its blocking job was refused by the
// closed pool, or its write by the closed database (both are closed only at
// shut-down).
bool ended_by_shutdown(std::exception_ptr ep) {
    if (!ep) return false;
    try {
        std::rethrow_exception(ep);
    } catch (const BlockingPool::Closed&) {
        return true;
    } catch (const db::Db::WritesClosed&) {
        return true;
    } catch (...) {
        return false;
    }
}

void start_task(const BackgroundTask& task, const TaskContext& ctx, std::shared_ptr<TaskEnds> ends,
                std::shared_ptr<shutdown::Shutdown> stop) {
    auto name = task.name;
    bool essential = task.essential;
    asio::co_spawn(*ctx.io, task.run(ctx),
                   [name, essential, ends, stop](std::exception_ptr ep, Result<void> r) {
                       if (ended_by_shutdown(ep)) {
                           logger().debug("{} stopped at shut-down", name);
                           return;
                       }
                       auto outcome = describe_outcome(ep, r);
                       if (ep) boot_log::record_uncaught_exception(name, outcome);
                       if (!essential) {
                           if (ep || !r) logger().warn("{} ended: {}", name, outcome);
                           return;
                       }
                       ends->record(fmt::format("{} exited: {}", name, outcome));
                       stop->request();
                   });
}

// At shut-down the blocking jobs already running get this long to finish
// before the final checkpoint; a job still running then finds the database
// closed for writing.
constexpr std::chrono::milliseconds kBlockingDrainBudget{3000};

asio::awaitable<void> forward_request(std::shared_ptr<shutdown::Shutdown> from,
                                      std::shared_ptr<shutdown::Shutdown> to) {
    co_await from->wait();
    to->request();
}

// The open failure's report, chosen by the marker files the ladder left.
void report_open_failure(const StartOptions& o, const Error& err, bool recovery_gave_up) {
    std::vector<fs::path> folders;
    if (o.db_path.has_parent_path()) folders.push_back(o.db_path.parent_path());
    if (o.identity_path.has_parent_path()) folders.push_back(o.identity_path.parent_path());
    auto marker = [&](std::string_view name) {
        std::error_code ec;
        for (const auto& f : folders)
            if (fs::exists(f / name, ec)) return true;
        return false;
    };
    const auto e = err.to_string();
    const auto db = o.db_path.string();
    if (marker(".db-readonly"))
        logger().error(
            "fatal: could not open database: {}. The database file or its folder is read-only — a permissions, "
            "antivirus, or backup hold. Restore write access to the folder; do NOT reset, wiping data cannot fix a "
            "read-only filesystem. db={}",
            e, db);
    else if (err.code() == db::kDbPathIsFolderCode)
        logger().error(
            "fatal: could not open database: {}. No database is damaged: do NOT reset, a reset cannot make a folder "
            "a database. db={}",
            e, db);
    else if (err.code() == "disk_full")
        logger().error(
            "fatal: could not open database: {}. The disk is full: free some space on it, or move the database to a "
            "disk with room (the db_path setting); do NOT reset, wiping data cannot make room. db={}",
            e, db);
    else if (marker(".db-io"))
        logger().error(
            "fatal: could not open database: {}. A disk I/O fault — a failing disk, a backup hold, or a "
            "cloud-synced or network database folder (Dropbox, Nextcloud, an NFS or FUSE mount) that cannot "
            "deliver the file. Move the store to a local volume or wait for the disk to recover; do NOT reset, "
            "wiping data cannot fix a bad disk. db={}",
            e, db);
    else if (recovery_gave_up)
        logger().warn(
            "could not open database: {}. Recovery already gave up on this file (marker present); holding the "
            "lock-screen. Reset from there to start fresh, or replace the file — a clean open clears the marker. "
            "db={}",
            e, db);
    else
        logger().error(
            "fatal: could not open database: {}. If this persists across restarts, use the Reset option on the "
            "health lock-screen to wipe and start fresh. db={}",
            e, db);
}

// The resets asked for before the database opens: at most one, a pending
// "Delete all data" first. Returns false when a shut-down ended the pending
// reset's retries.
asio::awaitable<Result<bool>> run_resets(const StartOptions& o, shutdown::Shutdown& shutdown,
                                         boot_progress::BootProgress& progress) {
    reset::WipePaths paths{o.db_path, o.identity_path, o.data_dir};
    if (o.pending_reset) {
        logger().info("Delete all data requested — wiping persisted state; daemon will start as if fresh");
        progress.set_phase("resetting", "deleting all data");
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
                // The log lines written so far carry captured titles and
                // addresses: the files are emptied, the lines written first.
                log::flush();
                if (auto n = reset::empty_log_files(o.config ? o.config->log_dir : fs::path()); !n)
                    logger().warn("reset: the log files could not all be emptied: {}", n.error().to_string());
                else
                    logger().info("reset: Delete all data emptied {} log files", *n);
                if (attempts >= 2)
                    logger().warn("reset: Delete all data finished after retrying attempts={}", attempts);
                co_return true;
            }
            if (attempts == 1)
                logger().warn("reset: Delete all data could not finish ({}); holding boot and retrying until it does",
                              outcome.error().to_string());
            else
                logger().debug("reset: still failing: {} attempts={}", outcome.error().to_string(), attempts);
            progress.touch();
            if (co_await shutdown.wait_for(backoff)) {
                logger().info("shutdown requested before Delete all data finished — the request stays pending");
                progress.clear();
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

// The desktop services the capture reads: the simulated desktop of the scene
// file when one is named, otherwise the desktop session the daemon runs in,
// if any. Without one the daemon runs without capture. `holder` keeps the
// desktop alive for as long as the boot runs. Under end-to-end testing a
// simulated desktop's scene replacement goes to `scene` for its route.
std::shared_ptr<const platform::Services> desktop_services(const StartOptions& o, std::shared_ptr<void>& holder,
                                                           app::DesktopScene& scene) {
    // The desktop types into browsers for the program only after the
    // user's yes, kept by the desktop program in the data folder.
    platform::DesktopOptions desk;
    desk.typing_allowed = [] {
        std::error_code ec;
        return std::filesystem::exists(config::desktop_typing_yes_file(config::data_dir()), ec);
    };
    desk.typing_ended = [] {
        logger().warn("the desktop ended Tarnwick's typing into browsers; it asks again the next time a field needs it");
    };
    auto opened = platform::open_desktop(o.sim_scene, desk);
    if (!opened) {
        if (o.sim_scene)
            logger().error("capture is off: could not load the simulated desktop scene {}: {}", o.sim_scene->string(),
                           opened.error().to_string());
        else
            logger().info("capture is off: no desktop services are available: {}", opened.error().message());
        return nullptr;
    }
    if (!opened->warning.empty()) logger().warn("{}", opened->warning);
    logger().info("capture reads {}", opened->description);
    holder = opened->owner;
    if (o.e2e_mode && opened->replace_scene) scene.attach(std::move(opened->replace_scene));
    return opened->services;
}

// Hands inline field access the desktop and what it reads of the capture:
// the latest captured frame and a capture of the foreground window now.
void attach_inline(inline_windows::Runtime& inl, const std::shared_ptr<const platform::Services>& services,
                   std::shared_ptr<capture::CaptureLive> live, std::shared_ptr<state::AppState> app,
                   BlockingPool* blocking) {
    if (!services) return;
    inl.attach(*services, nullptr, nullptr, true);
    auto view = [](const capture::CaptureFrame& f) {
        return inline_windows::FrameView{f.app, f.url, f.content, f.captured_at};
    };
    auto source = std::make_shared<capture::PlatformSource>(*services, live->walk_warnings,
                                                            [app] { return app->redactor(); });
    inline_windows::ContextSources src;
    src.recent_frame = [view, live](std::chrono::seconds max_age) -> std::optional<inline_windows::FrameView> {
        auto f = live->latest.if_fresh(std::chrono::system_clock::now(), max_age);
        if (!f) return std::nullopt;
        return view(*f);
    };
    src.capture_frame_now = [source, view]() -> Result<inline_windows::FrameView> {
        auto f = source->read_frame();
        if (!f) return std::unexpected(f.error());
        return view(*f);
    };
    src.pool = blocking;
    src.read_sheet_cells = [](platform::Element& grid) {
        auto read = capture::read_spreadsheet_cells(grid);
        return inline_windows::SheetCells{std::move(read.cells), std::move(read.selected)};
    };
    src.sheet_rows = [](const inline_windows::SheetCells& sheet, std::uint32_t column, std::uint32_t row,
                        std::string_view marker) {
        return capture::format_spreadsheet_rows(sheet.cells, capture::ActiveCell{column, row, std::string(marker)});
    };
    inl.set_context_sources(std::move(src));
}

}  // namespace

asio::awaitable<Result<void>> run(Runtime rt, StartOptions o) {
    // The boot's start time (for the boot report) and the shut-down signal,
    // listened for at once so that Ctrl-C during a slow boot is honoured.
    const auto t_boot = steady_clock::now();
    auto shutdown = shutdown::Shutdown::create();
    asio::co_spawn(*rt.io, shutdown::listen_for_ctrl_c(shutdown), asio::detached);
    if (const char* sup = std::getenv("TARNWICK_SUPERVISED"); sup && std::string_view(sup) == "1")
        asio::co_spawn(*rt.io, shutdown::listen_for_supervisor_exit(shutdown), asio::detached);
    logger().info("Project Tarnwick starting version={}", app::kVersion);

    // Bind the API port before anything else: a second daemon must find the
    // port taken and leave without touching the database.
    const std::uint16_t wanted_port = port_gate::effective_port(o.mcp_port);
    auto bound = port_gate::bind_loopback(wanted_port);
    if (!bound) co_return fail(std::move(bound).error());
    if (!*bound) {
        if (o.replace_inferred_work)
            co_return fail("close the Tarnwick app before applying a reviewed work rebuild; live memory was not changed");
        // Only a listener that proves it holds our token is another daemon
        // of ours; a program that merely answers like one is reported.
        const auto holder = port_gate::identify_port_holder(wanted_port, api_token::load_or_create());
        if (!holder.ours)
            co_return fail(fmt::format(
                "MCP port {} is held by another program ({}); free it or start the daemon on another port "
                "(TARNWICK_MCP_PORT)",
                wanted_port, holder.why));
        logger().warn(
            "another tarnwick_d already holds the MCP port — exiting without touching the database "
            "(supervisor will retry once it's free) port={}",
            wanted_port);
        co_return Result<void>{};
    }
    port_gate::Listener listener = std::move(**bound);
    const std::uint16_t port = listener.port();

    // The instance lock on the data folder catches a second daemon that
    // listens on another port.
    auto lock = port_gate::take_instance_lock(o.db_path);
    if (lock.outcome == port_gate::LockOutcome::held_by_other && o.replace_inferred_work)
        co_return fail("close the Tarnwick app before applying a reviewed work rebuild; live memory was not changed");
    if (lock.outcome == port_gate::LockOutcome::held_by_other)
        co_return fail(fmt::format("another tarnwick_d holds the instance lock of {} on a different port",
                                   o.db_path.parent_path().string()));

    // Record the port actually bound, so the desktop program and the bridge
    // find the daemon even when it runs on an override.
    if (auto r = port_gate::write_effective_port(o.data_dir, port); !r)
        logger().warn("could not record the effective MCP port: {}", r.error().to_string());

    auto stop = shutdown::Shutdown::create();
    auto ends = std::make_shared<TaskEnds>();
    // The objects several routes and tasks share, owned by this boot.
    auto shared = app::make_shared_objects(o.telemetry, o.diagnostics);
    // Inline field access: its routes are registered now, its desktop is
    // handed over once the desktop services are open.
    auto inline_rt = shared->inline_runtime;
    if (auto events = o.telemetry)
        inline_rt->set_event_sink([events](std::string_view event, std::vector<std::pair<std::string, std::string>> p) {
            events->capture(event, std::move(p));
        });
    // Ctrl-C (or a damaged database found later) stops the final wait too.
    asio::co_spawn(*rt.io, forward_request(shutdown, stop), asio::detached);

    // Start the HTTP server early so the supervisor sees /health while the
    // database opens; every other route waits until the shared state is
    // published.
    // What the boot is doing, for /health until the boot is done.
    auto progress = std::make_shared<boot_progress::BootProgress>();
    // One model pause for every background model task, those the routes
    // start among them.
    auto gateway_pause = std::make_shared<runtime::GatewayPause>();
    auto cell = std::make_shared<server::AppStateCell>();
    // A read's context texts lose the boilerplate learned for their surface;
    // a surface without a fresh dictionary is warmed in the background for
    // the next read.
    inline_rt->set_refiner([cell, blocking = rt.blocking, body_state = shared->body](
                               const std::string& app, const std::optional<std::string>& domain,
                               const std::string& local_context, const std::string& context) {
        auto r = body::refine_read_context(*body_state, app, domain, local_context, context);
        if (r.freshness != "fresh" && blocking)
            if (auto db = cell->db())
                blocking->post([db, app, domain, body_state] {
                    try {
                        body::warm_dictionary(*body_state, *db, app, domain);
                    } catch (...) {
                        logger().warn("body dictionary warm-up threw an exception: {}", exception_text(std::current_exception()));
                    }
                });
        return std::optional<inline_windows::Refined>(
            inline_windows::Refined{std::move(r.local_context), std::move(r.context), std::move(r.freshness)});
    });
    auto serving = server::ServingSignal::create();
    auto salvage = std::make_shared<store_health::SalvageRecord>();
    // The store's schema when a newer build wrote it (0 otherwise): set once
    // the schema was checked, told in /health for the dashboard's banner.
    auto newer_store = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::optional<server::ServerHandle> server;
    {
        auto routes = app::build_route_table(shared, {gateway_pause, o.telemetry});
        Result<server::ServerHandle> started = routes ? Result<server::ServerHandle>() : fail(routes.error());
        if (routes) {
            server::ServerConfig sc;
            sc.listen_fd = listener.release();
            sc.port = port;
            sc.load_token = [] { return api_token::load_or_create(); };
            sc.state = cell;
            sc.routes = std::make_shared<const server::RouteTable>(std::move(*routes));
            sc.settings = o.config;
            sc.health_starting = [progress] { return boot_progress::starting_body(*progress); };
            // Served once the state is published: the disk's room and this
            // start's repair, if any, ride along with "ok".
            sc.health_ok = [salvage, newer_store, db_path = o.db_path, live = shared->capture,
                            room = std::make_shared<db::KeptFreeSpace>(o.db_path, db::free_space),
                            kept = std::make_shared<store_health::KeptReadyBody>()] {
                store_health::StoreCondition c;
                const std::uint64_t sets = salvage->sets();
                c.space = room->get(std::chrono::steady_clock::now());
                c.writes_failing_for_room = live && live->health.storage_full();
                c.read_only = db::read_only_reason(db_path);
                const bool room_told =
                    c.writes_failing_for_room || (c.space && db::is_full(*c.space)) || c.read_only.has_value();
                if (!room_told)
                    if (auto body = kept->find(sets)) return std::move(*body);
                c.salvage = salvage->get();
                c.db_folder = db_path.has_parent_path() ? db_path.parent_path().string() : db_path.string();
                auto members = store_health::health_members(c);
                if (const auto schema = newer_store->load(); schema > 0) {
                    if (!members.is_object()) members = nlohmann::json::object();
                    members["store_newer"] = {{"store_schema", schema},
                                              {"schema", db::schema::SCHEMA_VERSION},
                                              {"version", std::string(app::kVersion)},
                                              {"message", app_version::older_than_store_notice(schema).value_or("")}};
                }
                std::string body = boot_progress::ready_body(members);
                if (!room_told) kept->keep(sets, body);
                return body;
            };
            sc.version = std::string(app::kVersion);
            sc.e2e_mode = o.e2e_mode;
            sc.blocking = rt.blocking;
            sc.clients = std::make_shared<server::ClientRecords>();
            // A server that stops serving after its start ends the daemon
            // like any essential task.
            sc.on_ended = [ends, stop](std::string outcome) {
                ends->record(fmt::format("MCP server exited: {}", outcome));
                stop->request();
            };
            started = server::start_server(*rt.io, std::move(sc));
        }
        if (started) serving->fire(); else serving->drop();
        if (started) {
            server = std::move(*started);
        } else {
            // The server ended before it served anything; the boot goes on to
            // its final wait, which then shuts down in order.
            ends->record(fmt::format("MCP server exited: failed: {}", started.error().to_string()));
            stop->request();
        }
    }

    // Tasks that need only the server (the MCP client registration).
    TaskContext ctx;
    ctx.io = rt.io;
    ctx.blocking = rt.blocking;
    ctx.config = o.config;
    ctx.shutdown = shutdown;
    ctx.serving = serving;
    ctx.replace_inferred_work = o.replace_inferred_work;
    ctx.telemetry = o.telemetry;
    ctx.gateway_pause = gateway_pause;
    ctx.shared = shared;
    auto tasks = background_tasks();
    auto start_stage = [&](Stage stage) {
        for (const auto& t : tasks)
            if (t.stage == stage && (!t.wanted || t.wanted(ctx))) start_task(t, ctx, ends, stop);
    };
    start_stage(Stage::server_started);

    // Resets run before the database opens, so nothing holds the files they
    // remove.
    auto resets = co_await run_resets(o, *shutdown, *progress);
    if (!resets) co_return fail(std::move(resets).error());
    if (!*resets) co_return Result<void>{};

    // Open the database (with its recovery ladder); a shut-down requested
    // meanwhile ends the boot here, after a checkpoint.
    logger().info("Opening database db={}", o.db_path.string());
    progress->set_phase("opening-db", "opening the history file");
    const bool recovery_gave_up = db::corrupt_marker_is_terminal(o.db_path);
    std::error_code size_ec;
    const bool fresh_db = !fs::exists(o.db_path, size_ec);
    const auto t_open = steady_clock::now();
    db::OpenOptions open_opts;
    open_opts.profile_data_dir = o.data_dir;
    // Repair stages, migration steps and the heartbeat reach /health; the
    // open check, damage and repairs reach analytics.
    open_opts.hooks = app::db_report_hooks(progress, o.telemetry);
    db::OpenWatch watch;
    watch.on_salvage = [salvage](const db::SalvageReport& r) {
        salvage->set(r);
        logger().warn("{}", store_health::repair_notice(r));
    };
    auto opened = db::open(o.db_path, open_opts, watch);
    if (!opened) {
        report_open_failure(o, opened.error(), recovery_gave_up);
        co_return fail(std::move(opened).error());
    }
    std::shared_ptr<db::Db> pool = std::move(*opened);
    const auto open_ms = ms_since(t_open);

    auto end_early = [&](std::string_view why) {
        logger().info("{}", why);
        maintenance::close_storage(rt.blocking, *pool, kBlockingDrainBudget);
        progress->clear();
    };
    if (shutdown->requested()) {
        end_early("shutdown requested during database open — exiting cleanly before starting services");
        co_return Result<void>{};
    }

    // A one-shot reviewed work rebuild needs the open database but no
    // services: apply the plan, print the report, end.
    if (o.replace_inferred_work) {
        auto report = reviewed_plan::run(*pool, o.plan_file);
        maintenance::close_storage(rt.blocking, *pool, kBlockingDrainBudget);
        progress->clear();
        if (!report) co_return fail(std::move(report).error());
        std::fwrite(report->data(), 1, report->size(), stdout);
        std::fflush(stdout);
        co_return Result<void>{};
    }

    // Bring the schema up to date before any task reads or writes it.
    progress->set_phase("migrating", "checking the schema");
    const auto t_migrate = steady_clock::now();
    if (auto m = db::migrate_logged(*pool); !m) co_return fail(report_migration_failure(std::move(m).error()));
    if (auto v = db::store_schema(*pool); v && *v > db::schema::SCHEMA_VERSION) newer_store->store(*v);
    const auto migrate_ms = ms_since(t_migrate);
    if (shutdown->requested()) {
        end_early("shutdown requested during schema migration — exiting cleanly before starting services");
        co_return Result<void>{};
    }

    // Stated writing rules: drop stored checks that contradict their own rule
    // and demote rules that have gone unused, before any rewrite reads them.
    // Failures are logged and never stop the boot.
    run_stated_rule_jobs(*pool,
                         std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count(),
                         o.telemetry.get());

    // Only announced here: the identity rebuild itself runs in the
    // onboarding seeding task.
    if (o.reset_identity && !fresh_db)
        logger().info("Rebuilding identity from existing snapshots and system signals");

    // Load the vector index (seeding its label map when it is new) and make
    // the search handle that routes and tasks share.
    progress->set_phase("loading-index", "loading the vector index");
    auto searching = search::start_search(
        *rt.blocking, pool,
        {o.db_path, o.enable_vector_search,
         search::vector::model_hub({.base_url = o.config ? config::model_hub_base_url(*o.config) : std::string(),
                            .cache_dir = search::vector::model_cache_dir(o.data_dir)})});
    const auto index_ms = searching.index_ms;

    // The shared runtime state (capture windows, pause, blacklist), the
    // identity record, the foreground-time tracker and the desktop services
    // that the tasks and routes are handed.
    auto app = state::AppState::restore(o.state);
    auto identity = identity_state::load(o.identity_path);
    auto tracker = capture::ForegroundTracker::create();
    const std::uint64_t flush_ms = o.config ? o.config->flush_interval_ms : config::Config{}.flush_interval_ms;
    auto sightings = std::make_shared<capture::Sightings>(std::chrono::milliseconds(flush_ms));
    std::shared_ptr<void> desktop_owner;
    auto services = desktop_services(o, desktop_owner, *shared->desktop_scene);

    ctx.db = pool;
    ctx.state = app;
    ctx.search = searching.handle;
    // Search finds text typed a moment ago, which the capture holds until
    // its next write of that snapshot.
    if (searching.handle)
        searching.handle->unsaved->set_source(
            [held = std::weak_ptr<capture::Sightings>(sightings)]() -> std::optional<search::UnsavedText::Held> {
                auto s = held.lock();
                if (!s) return std::nullopt;
                auto t = s->unwritten_text();
                if (!t) return std::nullopt;
                return search::UnsavedText::Held{std::move(t->snapshot_id), std::move(t->text)};
            });
    ctx.identity = identity;
    ctx.tracker = tracker;
    ctx.sightings = sightings;
    ctx.services = services;
    attach_inline(*inline_rt, services, shared->capture, app, rt.blocking);
    ctx.integrity_deferred = pool->integrity_state() == db::IntegrityState::unverified;
    ctx.fresh_db = fresh_db;
    ctx.restart_to_repair = o.restart_to_repair;

    // Some tasks must run before routes can reach the shared state, others
    // only after; publishing the state opens every route of the HTTP server.
    start_stage(Stage::before_publish);
    if (!cell->publish(app, pool, searching.handle)) logger().warn("app_state was already published — ignoring duplicate set");
    start_stage(Stage::after_publish);

    // The boot report: the status line the supervisor and the tests wait
    // for, with the timings, and the same figures as a telemetry event.
    progress->clear();
    const auto total_ms = ms_since(t_boot);
    const std::string integrity_check = ctx.integrity_deferred ? "deferred" : "checked";
    std::error_code ec;
    auto db_bytes = fs::file_size(o.db_path, ec);
    const std::uint64_t db_mb = ec ? 0 : (db_bytes >> 20);
    logger().info(
        "All tasks started. Tarnwick is running. MCP server on http://127.0.0.1:{} open_ms={} migrate_ms={} "
        "index_ms={} total_ms={} integrity_check={} db_mb={}",
        port, open_ms, migrate_ms, index_ms, total_ms, integrity_check, db_mb);
    if (o.telemetry) o.telemetry->capture("daemon_boot", {{"clean_start_reason", pool->clean_start_reason()},
                                       {"open_ms", std::to_string(open_ms)},
                                       {"migrate_ms", std::to_string(migrate_ms)},
                                       {"index_ms", std::to_string(index_ms)},
                                       {"total_ms", std::to_string(total_ms)},
                                       {"integrity_check", integrity_check},
                                       {"db_mb", std::to_string(db_mb)},
                                       {"fresh_db", fresh_db ? "true" : "false"}});

    // Report a stall of the previous run, then watch this one for an I/O
    // thread that stops answering.
    watchdog::Watchdog stall_watch;
    if (o.boot_log_folder) {
        watchdog::report_previous_stall(*o.boot_log_folder, o.telemetry.get());
        stall_watch.start(rt.io->get_executor(), *o.boot_log_folder);
    }

    // Maintenance jobs (periodic checkpoint, deferred integrity check) start
    // last, once the daemon is serving.
    start_stage(Stage::maintenance);

    // Run until an essential task ends or a shut-down is requested.
    co_await stop->wait();
    // An essential task that ended stops the daemon as a shut-down does:
    // the tasks waiting on the shut-down (the capture loop resting while the
    // user is idle) end their waits now, not at the pool's drain budget.
    shutdown->request();
    auto ended = ends->get();
    if (ended)
        logger().error("{}", *ended);
    else
        logger().info("Shutdown signal received — flushing database before exit");

    // Shut down in order: no new request is taken, the click recorder and
    // the stall watch stop, the blocking pool closes (every task ends at its
    // next blocking job; jobs not started never run, running ones get the
    // drain budget), the pending foreground time is credited, then the
    // database is checkpointed and closed for writing, so nothing is written
    // after the final checkpoint.
    if (server) server->stop();
    app->set_recording_listener(nullptr);  // a click recorder stores what it saw and ends its threads
    stall_watch.stop();
    searching.loader.stop();
    maintenance::close_storage(rt.blocking, *pool, kBlockingDrainBudget, [&] {
        capture::flush_foreground_at_shutdown(*tracker, *pool);
        if (auto f = sightings->flush(*pool, o.config ? o.config->working_memory_capacity
                                                      : capture::ProcessOptions{}.activity_capacity);
            !f)
            logger().warn("capture: shutdown flush of the last-seen time failed: {}", f.error().to_string());
        inline_rt->shutdown();  // its watcher ends, pending clipboard restores are done now
    });
    // An essential task's end shuts down like Ctrl-C: the daemon leaves in
    // order and with success, the supervisor starts it again.
    app.reset();
    lock.lock.reset();
    co_return Result<void>{};
}

}  // namespace tarnwick::boot
