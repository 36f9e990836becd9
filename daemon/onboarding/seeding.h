// The onboarding seeding task: on every start it waits until the user is
// signed in and the desktop program's onboarding has reached its seeding
// step; then it seeds a database created by this start from the OS activity
// timeline, the browsers' history and the open windows, and writes a first
// identity profile when the identity file holds none.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "daemon/onboarding/browser.h"
#include "daemon/onboarding/identity.h"
#include "daemon/onboarding/open_windows.h"
#include "daemon/onboarding/recent_files.h"
#include "daemon/onboarding/seed.h"
#include "daemon/onboarding/seed_wait.h"

namespace tarnwick {
class BlockingPool;
}
namespace tarnwick::platform {
class Desktop;
}

namespace tarnwick::onboarding {

enum class SeedingReadiness { SignedOut, OnboardingBeforeSeedingStep, Ready };
std::string_view readiness_name(SeedingReadiness r);
SeedingReadiness readiness(const SeedWait& gate);

struct SeedSources {
    ScreeningContext screening;
    std::shared_ptr<platform::Desktop> desktop;  // null: no desktop to sweep
    // Tells a private window by more than its title (see
    // open_windows::enumerate). Null: titles and process arguments only.
    open_windows::PrivateWindowCheck private_window;
    browser::BrowserRoots roots;
    // This desktop's own record of recent activity: its recently used
    // files. Empty: no such record is read.
    RecentItemsReader recent_items;
    // When this start of the daemon began (Unix seconds). Snapshots captured
    // since then do not make the database "already seeded": activity capture
    // runs while the seeding waits for sign-in, and its first snapshots must
    // not cancel the seeding of a fresh database. 0 counts every snapshot.
    std::int64_t started_at = 0;
};
SeedSources default_sources(ScreeningContext screening, std::shared_ptr<platform::Desktop> desktop);

// Seeds an empty `snapshots` table from every source in turn; each source's
// failure is one warning and the next source still runs.
void seed_from_os_activity(db::Db& db, const SeedSources& sources);

struct SeedingTask {
    SeedWait gate;
    std::shared_ptr<db::Db> db;
    std::shared_ptr<const config::Config> config;
    bool fresh_db = false;
    BlockingPool* blocking = nullptr;
    SeedSources sources;
    IdentityDeps identity;
};

boost::asio::awaitable<Result<void>> seeding_task(SeedingTask task);

// Waits until `readiness(gate)` is Ready (true) or `give_up_after` has
// passed (false). A change in the folders of the two files wakes it, so it
// does nothing while nothing changes there; where the folders cannot be
// watched it looks every `poll_every`.
boost::asio::awaitable<bool> wait_for_seeding_readiness(SeedWait gate);

}  // namespace tarnwick::onboarding
