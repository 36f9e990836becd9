// tarnwick_d: the daemon's process entry.
//
// Builds the multi-threaded runtime (one worker per processor) and the
// blocking pool, runs the asynchronous entry to completion and turns its
// outcome into the exit status: 0 on success, 1 with "Error: <message>" on
// standard error for an error, 70 (EX_SOFTWARE) when the entry itself
// crashed.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <utility>  // this Boost's Asio uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/blocking.h"
#include "base/log.h"
#include "core/privacy/redact.h"
#include "base/log_filter.h"
#include "core/account/analytics_id.h"
#include "core/account/api_token.h"
#include "core/settings/config.h"
#include "core/settings/diag.h"
#include "daemon/app/allocator.h"
#include "daemon/app/boot.h"
#include "daemon/db/pool.h"
#include "daemon/db/schema.h"
#include "core/desktop/app_version.h"
#include "daemon/app/boot_log.h"
#include "daemon/db/disk_space.h"
#include "base/private_data.h"
#include "daemon/app/storage_check.h"
#include "daemon/app/telemetry.h"
#include "daemon/app/version.h"
#include "daemon/app/diagnostics_wiring.h"
#include "daemon/commands/byok_check.h"
#include "daemon/commands/cache_probe.h"
#include "daemon/commands/scorecard.h"
#include "daemon/commands/cli.h"
#include "base/thread_name.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace tarnwick {
namespace {

// The words of --version for a store a newer build already updated: read
// from the file the settings name (or the default place), without writing
// anything, not even the settings' first-run defaults.
std::optional<std::string> version_store_notice() {
    std::filesystem::path db_file = config::app_dir() / "tarnwick.db";
    std::error_code ec;
    if (const auto file = config::config_path(); std::filesystem::is_regular_file(file, ec)) {
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (auto cfg = config::parse_config_text(text)) db_file = cfg->db_path;
    }
    const auto schema = db::store_schema_at(db_file);
    if (!schema) return std::nullopt;
    return app_version::older_than_store_notice(*schema);
}

// Name of the environment variable holding the log filter.
constexpr const char* kLogFilterEnv = "TARNWICK_LOG";

// ", because <folder> <why>" when the folder cannot be written, so that the
// message says what the user can change; "" otherwise.
std::string unwritable_because(const fs::path& folder) {
    fs::path at = folder;
    std::error_code ec;
    while (!at.empty() && !fs::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
    if (auto why = db::read_only_reason(at))
        return fmt::format(" — the folder {} cannot be written: {}. Tarnwick keeps its logs and history in its data "
                           "folder and needs it writable (or set log_dir and db_path to a writable folder)",
                           at.string(), *why);
    return {};
}

Result<void> setup_logging(const config::Config& cfg) {
    std::error_code ec;
    fs::create_directories(cfg.log_dir, ec);
    if (ec)
        return fail(fmt::format("cannot create the log folder {}: {}{}", cfg.log_dir.string(), ec.message(),
                                unwritable_because(cfg.log_dir)));
    std::optional<std::string_view> env;
    if (const char* v = std::getenv(kLogFilterEnv)) env = v;
    log::Options opts;
    opts.filter = effective_log_filter(env);
    opts.colour = !log::no_color_requested();
    opts.dir = cfg.log_dir;
    opts.file_prefix = "tarnwick.log";
    opts.keep = 7;
    // Log lines carry titles, addresses and queries from the screen: secrets
    // in them are masked as in the store, whatever the switch says.
    opts.mask = [](std::string_view m) {
        return redact::redact_text(*redact::Redactor::shared(true), m);
    };
    if (auto r = log::init(opts); !r)
        return fail(fmt::format("failed to initialise rolling log appender: {}{}", r.error().to_string(),
                                unwritable_because(cfg.log_dir)));
    return {};
}

// Files left readable by other accounts (by an earlier version, or by hand)
// are made owner-only, with one line saying so.
void tighten_data_files(const config::Config& cfg) {
    std::vector<fs::path> trees = {config::data_dir(), config::app_dir()};
    std::vector<fs::path> files = {config::config_path(), cfg.log_dir};
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        fs::path p = cfg.db_path;
        p += suffix;
        files.push_back(p);
    }
    // The log folder may be one of the user's own folders: only our logs in it.
    std::error_code ec;
    for (fs::directory_iterator it(cfg.log_dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("tarnwick.log")) files.push_back(it->path());
    auto t = private_data::tighten(trees, files);
    if (t.any())
        log::get("tarnwick_d").info("made {} files and {} folders of the data folders private to this user "
                                    "(other accounts could read them)",
                                    t.files, t.folders);
}

void setup_telemetry(const config::Config& cfg, telemetry::Client& client) {
    if (config::is_e2e_mode()) {
        boot_log::append_line("posthog telemetry disabled: TARNWICK_E2E set — product telemetry stays local");
        return;
    }
    auto [host, key] = telemetry::read_analytics_keys(config::config_path());
    client.configure({host, key, analytics::id_file(cfg), telemetry::os_description()});
}

asio::awaitable<Result<void>> async_main(boot::Runtime rt, std::vector<std::string> args,
                                         std::shared_ptr<std::atomic<bool>> restart_to_repair) {
    auto opts = cli::parse(args);
    if (opts.action == cli::Action::accessibility_check) {
        std::fputs("true\n", stdout);
        co_return Result<void>{};
    }

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    boot_log::append_line(fmt::format("boot pid={} args={}", ::getpid(),
                                      boot_log::format_args(static_cast<int>(argv.size()), argv.data())));
    boot_log::install_terminate_handler();

    if (opts.action == cli::Action::help) {
        std::fwrite(cli::help_text().data(), 1, cli::help_text().size(), stdout);
        co_return Result<void>{};
    }

    // The one-shot checks run before logging exists and speak only through
    // their own output; library log lines would garble it.
    if (opts.action == cli::Action::byok_check || opts.action == cli::Action::cache_probe ||
        opts.action == cli::Action::scorecard) {
        log::Options quiet;
        quiet.filter = "off";
        quiet.console = false;
        if (auto r = log::init(quiet); !r) co_return r;
    }

    auto loaded = config::load_config();
    if (!loaded) co_return fail(std::move(loaded).error());
    auto cfg = std::make_shared<const config::Config>(std::move(*loaded));

    switch (opts.action) {
        case cli::Action::scorecard:
            co_return scorecard::run(cfg->db_path, std::cout);
        case cli::Action::cache_probe:
            co_return cache_probe::run(*cfg, std::cout);
        case cli::Action::byok_check: {
            byok_check::Options check;
            check.byok_path = config::config_path().replace_filename("byok.toml");
            co_return byok_check::run(*cfg, check, std::cout);
        }
        default:
            break;
    }

    std::optional<fs::path> pending_reset;
    if (cfg->identity_path.has_parent_path()) {
        auto marker = cfg->identity_path.parent_path() / ".reset-pending";
        std::error_code ec;
        if (fs::exists(marker, ec)) pending_reset = marker;
    }

    if (auto r = setup_logging(*cfg); !r) co_return r;
    // A key of the settings file that nothing reads is most likely a typo:
    // said, with the nearest real key, instead of being ignored in silence.
    for (const auto& line : config::unknown_key_sentences(config::config_path()))
        log::get("tarnwick_d::settings").warn("{}", line);
    tighten_data_files(*cfg);
    auto events = std::make_shared<telemetry::Client>();
    setup_telemetry(*cfg, *events);
    events->install_error_output();
    auto diagnostics = std::make_shared<app::DiagnosticsRecord>();
    app::start_diagnostics(*diagnostics);
    diag::set_process_label("daemon");
    storage_check::check_storage_location(cfg->db_path);

    boot::StartOptions start;
    start.config = cfg;
    start.db_path = cfg->db_path;
    start.identity_path = cfg->identity_path;
    start.data_dir = api_token::token_path().parent_path();
    start.mcp_port = cfg->mcp_port;
    start.enable_vector_search = cfg->enable_vector_search;
    start.state.windows = state::CaptureWindows::from_texts(
        cfg->capture_window_weekday_mode, cfg->capture_window_weekday_start, cfg->capture_window_weekday_end,
        cfg->capture_window_weekend_mode, cfg->capture_window_weekend_start, cfg->capture_window_weekend_end);
    start.state.blacklist = cfg->capture_blacklist;
    start.state.redact_sensitive = cfg->redact_sensitive;
    start.state.nudges_enabled = cfg->nudges_enabled;
    start.state.clipboard_capture_enabled = cfg->clipboard_capture_enabled;
    start.state.meeting_briefs_enabled = cfg->meeting_briefs_enabled;
    start.state.pause_file =
        (cfg->identity_path.has_parent_path() ? cfg->identity_path.parent_path() : fs::path(".")) /
        "capture-pause.json";
    start.pending_reset = pending_reset;
    start.reset_db = opts.reset_db;
    start.reset_identity = opts.reset_identity;
    start.replace_inferred_work = opts.replace_inferred_work;
    if (!opts.plan_file_missing && opts.replace_inferred_work) start.plan_file = opts.plan_file;
    start.boot_log_folder = boot_log::folder();
    start.e2e_mode = config::is_e2e_mode();
    if (const char* scene = std::getenv("TARNWICK_SIM_SCENE"); scene && *scene) start.sim_scene = fs::path(scene);
    start.telemetry = events;
    start.diagnostics = diagnostics;
    start.restart_to_repair = restart_to_repair;

    auto outcome = co_await boot::run(rt, std::move(start));
    // The last events get 3 s; a send still running then is given up.
    events->drain_and_stop(std::chrono::seconds(3));
    co_return outcome;
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
    using namespace tarnwick;
    // The version is printed before anything else runs: it starts nothing,
    // and makes no folder, log or token in the caller's HOME.
    const auto early = cli::parse(std::vector<std::string>(argv, argv + argc)).action;
    if (early == cli::Action::version) {
        std::fprintf(stdout, "tarnwick_d %.*s\n", static_cast<int>(app::kVersion.size()), app::kVersion.data());
        // A store that a newer build already updated is said here too: the
        // first place a user looks when the program seems to lack something.
        if (auto notice = version_store_notice()) std::fprintf(stdout, "%s\n", notice->c_str());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // So is the usage: asking how to run the program changes nothing on
    // disk, not even the boot log.
    if (early == cli::Action::help) {
        std::fwrite(cli::help_text().data(), 1, cli::help_text().size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // Before any thread: the allocator's settings (see allocator.h).
    allocator::run_with_daemon_settings(argv);
    // Before the first connection: SQLite takes it only then, and nothing
    // has opened one yet.
    (void)db::reserve_page_cache_blocks();
    // Before anything is created: the captured history is for this user alone.
    private_data::restrict_new_files();
    std::vector<std::string> args(argv, argv + argc);

    // Two I/O threads for the daemon's own tasks (the API server runs on
    // threads of its own). Every blocking step goes to the pool, so the I/O
    // threads only move bytes and build answers; more of them cost each
    // hand-off, since every handler posted wakes an idle one, which wakes the
    // next.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned workers = 2;
    asio::io_context io(static_cast<int>(workers));
    BlockingPool blocking(std::max(8u, cores * 2));

    // Keeps the runtime alive while the entry waits on its own signals.
    auto work = asio::make_work_guard(io);
    std::optional<Result<void>> outcome;
    std::exception_ptr crashed;
    auto restart_to_repair = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(io, async_main(boot::Runtime{&io, &blocking}, std::move(args), restart_to_repair),
                   [&](std::exception_ptr ep, Result<void> r) {
                       if (ep)
                           crashed = ep;
                       else
                           outcome = std::move(r);
                       io.stop();
                   });
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i)
        threads.emplace_back([&] {
            name_this_thread("io");
            io.run();
        });
    io.run();
    for (auto& t : threads) t.join();

    int status = 0;
    if (crashed) {
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(crashed);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        boot_log::record_uncaught_exception("main", what);
        status = 70;
    } else if (outcome && !*outcome) {
        std::fprintf(stderr, "Error: %s\n", outcome->error().to_string().c_str());
        status = 1;
    }
    std::fflush(stdout);
    log::shutdown();
    // Damage found after the start, or new model settings: the orderly stop
    // is done (final checkpoint, lock and port released), and the same
    // program starts again in this process, whose open repairs the file and
    // whose tasks build their model clients anew. The supervisor sees the
    // same process go on.
    if (status == 0 && restart_to_repair->load()) {
        boot_log::append_line(fmt::format("restart pid={} in the same process", ::getpid()));
        std::fflush(stderr);
        ::execv("/proc/self/exe", argv);
        std::fprintf(stderr, "Error: could not start again: %s\n", std::strerror(errno));
        status = 1;
    }
    // The boot closed the blocking pool and the database for writing before
    // its final checkpoint; a job that outlived the drain budget, and the
    // tasks' coroutines still suspended on the runtime, are not waited for.
    std::_Exit(status);
}
