#include "daemon/onboarding/seeding.h"

// g++ 12 misreads Asio's recycling allocator for large coroutine frames as a
// mismatched new/delete pair; the frame is allocated and freed by the same
// class-specific operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdlib>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking.h"
#include "base/log.h"
#include "core/account/auth.h"
#include "core/settings/config.h"
#include "daemon/db/db.h"
#include "daemon/onboarding/open_windows.h"
#include "daemon/onboarding/windows_timeline.h"

namespace tarnwick::onboarding {

namespace fs = std::filesystem;

namespace {

const log::Logger& seeding_log() {
    static const log::Logger l = log::get("tarnwick_d::onboarding");
    return l;
}

// An error as the warnings show it: its outermost message only.
std::string outer(const Error& e) { return e.contexts().empty() ? e.message() : e.contexts().back(); }

}  // namespace

std::string_view readiness_name(SeedingReadiness r) {
    switch (r) {
    case SeedingReadiness::SignedOut: return "SignedOut";
    case SeedingReadiness::OnboardingBeforeSeedingStep: return "OnboardingBeforeSeedingStep";
    default: return "Ready";
    }
}

SeedingReadiness readiness(const SeedWait& gate) {
    if (!auth::parse_session_json(gate.session_path)) return SeedingReadiness::SignedOut;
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
    if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) s.local_app_data = fs::path(v);
    s.started_at = now_unix();
    return s;
}

void seed_from_os_activity(db::Db& db, const SeedSources& src) {
    const std::int64_t since = src.started_at > 0 ? src.started_at : std::numeric_limits<std::int64_t>::max();
    const auto count = db.write([since](db::Connection& c) -> Result<std::int64_t> {
        auto st = TW_TRY(c.prepare("SELECT COUNT(*) FROM snapshots WHERE captured_at < ?1"));
        TW_TRY(st.bind(1, since));
        if (!TW_TRY(st.step())) return 0;
        return st.int64(0);
    });
    if (count && *count > 0) return;
    seeding_log().info("Fresh install — seeding from OS activity and browser history");
    const auto& ctx = src.screening;
    const std::int64_t now = now_unix();

    if (src.recent_items) {
        if (auto n = import_recent_items(db, ctx, src.recent_items, now))
            seeding_log().info("Onboarding: {} entries from recently used files", *n);
        else
            seeding_log().warn("Onboarding: recently used files skipped: {}", outer(n.error()));
    }
    if (src.local_app_data) {
        if (auto n = windows::import_timeline(db, ctx, src.local_app_data, src.roots.temp, now))
            seeding_log().info("Onboarding: {} entries from Windows Timeline", *n);
        else
            seeding_log().warn("Onboarding: Windows Timeline skipped: {}", outer(n.error()));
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
        if (auto n = open_windows::sweep(db, ctx, *src.desktop, now))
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
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    std::chrono::seconds waited{0};
    for (;;) {
        if (readiness(task.gate) == SeedingReadiness::Ready) break;
        if (waited >= task.gate.give_up_after) {
            seeding_log().info(
                "Onboarding seeding skipped this boot — not signed in, or onboarding has not reached the seeding step "
                "readiness={} fresh_db={}",
                readiness_name(readiness(task.gate)), task.fresh_db);
            co_return Result<void>{};
        }
        timer.expires_after(task.gate.poll_every);
        co_await timer.async_wait(boost::asio::use_awaitable);
        waited += task.gate.poll_every;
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
