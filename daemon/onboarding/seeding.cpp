#include "daemon/onboarding/seeding.h"

// g++ 12 misreads Asio's recycling allocator for large coroutine frames as a
// mismatched new/delete pair; the frame is allocated and freed by the same
// class-specific operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.h"
#include "base/blocking.h"
#include "base/log.h"
#include "core/account/auth.h"
#include "core/settings/config.h"
#include "daemon/db/db.h"
#include "daemon/db/snapshot_reads.h"
#include "daemon/onboarding/open_windows.h"

namespace tarnwick::onboarding {

namespace fs = std::filesystem;

namespace {

const log::Logger& seeding_log() {
    static const log::Logger l = log::get("tarnwick_d::onboarding");
    return l;
}

// An error as the warnings show it: its outermost message only.
std::string outer(const Error& e) { return e.contexts().empty() ? e.message() : e.contexts().back(); }

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

asio::awaitable<bool> poll_readiness(const SeedWait& gate, SteadyTime deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (readiness(gate) == SeedingReadiness::Ready) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(gate.poll_every,
                                                                          deadline - std::chrono::steady_clock::now()));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// The watch of the folders and the give-up timer that ends it; shared with
// the timer's handler, which may run after the watch has returned.
struct FolderWatch {
    FolderWatch(const asio::any_io_executor& ex, int fd) : events(ex, fd) {}
    asio::posix::stream_descriptor events;
    bool gave_up = false;
};

// Runs on a strand: the descriptor and the timer are only ever touched
// from it.
asio::awaitable<bool> watch_readiness(SeedWait gate, int fd, SteadyTime deadline) {
    const auto ex = co_await asio::this_coro::executor;
    auto watch = std::make_shared<FolderWatch>(ex, fd);
    asio::steady_timer give_up(ex, deadline);
    give_up.async_wait([watch](boost::system::error_code ec) {
        if (ec) return;
        watch->gave_up = true;
        watch->events.cancel();
    });
    alignas(inotify_event) char buf[4096];
    for (;;) {
        // Looked at before every wait: a file written before the watch
        // began is seen as well.
        if (readiness(gate) == SeedingReadiness::Ready) {
            give_up.cancel();
            co_return true;
        }
        if (watch->gave_up) co_return false;
        boost::system::error_code ec;
        co_await watch->events.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec && !watch->gave_up) {
            seeding_log().warn("Onboarding seeding: watching the data folder failed, looking every {} s: {}",
                               gate.poll_every.count(), ec.message());
            give_up.cancel();
            co_return co_await poll_readiness(gate, deadline);
        }
    }
}

}  // namespace

asio::awaitable<bool> wait_for_seeding_readiness(SeedWait gate) {
    const SteadyTime deadline = std::chrono::steady_clock::now() + gate.give_up_after;
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0) {
        // A sign-in writes the session file and the consent step its marker,
        // each in a folder of its own or the same one.
        const std::set<fs::path> folders{gate.session_path.parent_path(), gate.consent_path.parent_path()};
        for (const auto& folder : folders) {
            if (::inotify_add_watch(fd, folder.c_str(),
                                    IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF) < 0) {
                ::close(fd);
                fd = -1;
                break;
            }
        }
    }
    if (fd < 0) co_return co_await poll_readiness(gate, deadline);
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, watch_readiness(std::move(gate), fd, deadline), asio::use_awaitable);
}

std::string_view readiness_name(SeedingReadiness r) {
    switch (r) {
    case SeedingReadiness::SignedOut: return "SignedOut";
    case SeedingReadiness::OnboardingBeforeSeedingStep: return "OnboardingBeforeSeedingStep";
    default: return "Ready";
    }
}

SeedingReadiness readiness(const SeedWait& gate) {
    if (!auth::parse_session_json(gate.session_path) && !(gate.own_endpoint && gate.own_endpoint()))
        return SeedingReadiness::SignedOut;
    std::error_code ec;
    const auto st = fs::status(gate.consent_path, ec);
    const bool present = !ec && fs::exists(st);
    return present ? SeedingReadiness::Ready : SeedingReadiness::OnboardingBeforeSeedingStep;
}

SeedSources default_sources(ScreeningContext screening, std::shared_ptr<platform::Desktop> desktop) {
    SeedSources s;
    s.screening = std::move(screening);
    s.desktop = std::move(desktop);
    s.roots = browser::default_roots();
    s.started_at = unix_now();
    return s;
}

void seed_from_os_activity(db::Db& db, const SeedSources& src) {
    const std::int64_t since = src.started_at > 0 ? src.started_at : std::numeric_limits<std::int64_t>::max();
    const auto count = db.write([since](db::Connection& c) { return db::count_snapshots_before(c, since); });
    if (count && *count > 0) return;
    seeding_log().info("Fresh install — seeding from OS activity and browser history");
    const auto& ctx = src.screening;
    const std::int64_t now = unix_now();

    if (src.recent_items) {
        if (auto n = import_recent_items(db, ctx, src.recent_items, now))
            seeding_log().info("Onboarding: {} entries from recently used files", *n);
        else
            seeding_log().warn("Onboarding: recently used files skipped: {}", outer(n.error()));
    }

    for (const auto& [path, name] : browser::chromium_history_files(src.roots)) {
        if (auto n = browser::import_chromium_history(db, ctx, path, name, src.roots, now))
            seeding_log().info("Onboarding: {} entries from {}", *n, name);
        else
            seeding_log().warn("Onboarding: {} skipped: {}", name, outer(n.error()));
    }
    if (auto places = browser::newest_firefox_places(src.roots)) {
        if (auto n = browser::import_firefox_history(db, ctx, *places, src.roots, now))
            seeding_log().info("Onboarding: {} entries from Firefox", *n);
        else
            seeding_log().warn("Onboarding: Firefox skipped: {}", outer(n.error()));
    }
    if (src.desktop) {
        if (auto n = open_windows::sweep(db, ctx, *src.desktop, now, src.private_window))
            seeding_log().info("Onboarding: imported {} open windows", *n);
        else
            seeding_log().warn("Onboarding: open-windows sweep skipped: {}", outer(n.error()));
    } else {
        seeding_log().info("Onboarding: no desktop session — the open-windows sweep is off");
    }
}

boost::asio::awaitable<Result<void>> seeding_task(SeedingTask task) {
    auto r = readiness(task.gate);
    if (r != SeedingReadiness::Ready)
        seeding_log().info("Onboarding seeding waits for sign-in and the onboarding seeding step readiness={} fresh_db={}",
                      readiness_name(r), task.fresh_db);
    if (!co_await wait_for_seeding_readiness(task.gate)) {
        seeding_log().info(
            "Onboarding seeding skipped this boot — not signed in, or onboarding has not reached the seeding step "
            "readiness={} fresh_db={}",
            readiness_name(readiness(task.gate)), task.fresh_db);
        co_return Result<void>{};
    }
    if (task.fresh_db) {
        seeding_log().info("Fresh database — signed in and onboarding reached the seeding step; seeding in background");
        auto db = task.db;
        auto sources = task.sources;
        try {
            auto job = [db, sources] { seed_from_os_activity(*db, sources); };
            co_await run_blocking(*task.blocking, job);
        } catch (const std::exception& e) {
            seeding_log().warn("Onboarding seeding task threw an exception: {}", e.what());
        }
    }
    auto db = task.db;
    auto cfg = task.config;
    auto deps = task.identity;
    Result<void> identity;
    try {
        auto job = [db, cfg, deps] { return generate_initial_identity(*db, *cfg, deps); };
        identity = co_await run_blocking(*task.blocking, job);
    } catch (const std::exception& e) {
        identity = fail(e.what());
    }
    if (!identity) seeding_log().warn("Initial identity generation failed: {}", identity.error().to_string());
    co_return Result<void>{};
}

}  // namespace tarnwick::onboarding
