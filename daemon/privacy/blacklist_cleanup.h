// Blacklist clean-up: removes from the stored history what the capture
// exclusion decision now covers (snapshots and the rows hanging off them,
// hour chronicles built only from them, activity events and foreground-time
// rows). A one-time job per database, recorded by a `meta` stamp; a pass
// that fails or is interrupted runs again at the next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/settings/blacklist.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {
class Db;
}
namespace tarnwick::privacy {
struct VectorUpkeep;
}

namespace tarnwick::blacklist_cleanup {

inline constexpr std::int64_t kCleanupVersion = 1;

struct CleanupReport {
    std::uint64_t snapshots = 0;
    std::uint64_t events = 0;
    std::uint64_t time_ledger = 0;
    std::uint64_t hours = 0;
    bool cancelled = false;
};

struct LedgerKey {
    std::int64_t hour_ts = 0;
    std::string app;
    std::string domain;  // empty for none
    std::string title;
};

// Due while the stamp is missing, not an integer, or below the current
// version; a failed read counts as version 0.
bool is_due(db::Db& db);

struct RunOptions {
    // Removes the vectors of deleted snapshots and hour chronicles.
    const privacy::VectorUpkeep* vectors = nullptr;
    // Checked before each batch of snapshot and event deletions.
    std::function<bool()> stopping;
    // Pause after each snapshot batch, so live writers get the lock.
    std::chrono::milliseconds pause{25};
};

// One pass with the user's rules (a copy taken by the caller). Blocking.
Result<CleanupReport> run(db::Db& db, const std::vector<blacklist::BlacklistRule>& rules, const RunOptions& opts);

// At the user's yes when a rule is added: deletes now what `rules` cover,
// exactly as a pass does, whatever the stamp says, and leaves the stamp.
// Blocking; waits for a pass that is running.
Result<CleanupReport> forget(db::Db& db, const std::vector<blacklist::BlacklistRule>& rules, const RunOptions& opts);

Result<std::vector<LedgerKey>> scan_time_ledger(db::Db& db, const std::vector<blacklist::BlacklistRule>& rules);
Result<void> delete_time_ledger_rows(db::Connection& c, const std::vector<LedgerKey>& keys, CleanupReport& report);
Result<void> write_stamp(db::Connection& c);

}  // namespace tarnwick::blacklist_cleanup
