// What every onboarding seeding source shares: the screen each seed
// snapshot passes (the capture blacklist and redaction, like captured
// text), the batch writer (one transaction per source), and the safe reading
// of another program's SQLite file through a copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "core/settings/blacklist.h"
#include "daemon/db/snapshot.h"

namespace tarnwick::redact {
class Redactor;
}
namespace tarnwick::db {
class Db;
class Statement;
}  // namespace tarnwick::db

namespace tarnwick::onboarding {

struct ScreeningContext {
    std::vector<blacklist::BlacklistRule> rules;
    std::shared_ptr<const redact::Redactor> redactor;  // null: nothing masked
    db::AttentionGate attention_gate;
};

// The upsert-failure warning of a source: its log target and its message
// template with one "{}".
struct SeedWarning {
    std::string_view target;
    std::string_view message;
};

// A seed snapshot with the conventions every source follows.
db::Snapshot seed_snapshot();

// Screens and stores the snapshots in one transaction; the number stored.
Result<std::uint64_t> write_seed_batch(db::Db& db, const ScreeningContext& ctx, std::vector<db::Snapshot> snapshots,
                                       SeedWarning warning);

// Copies a SQLite file with its "-shm" and "-wal" companions (stale copies
// at the destination removed first); "Cannot copy {source}" on failure.
Result<void> copy_sqlite_with_companions(const std::filesystem::path& source, const std::filesystem::path& dest);
void remove_sqlite_copy(const std::filesystem::path& path);

// The next row that reads cleanly as (text, text, integer); none at the end
// (a step failure ends the rows too).
std::optional<std::tuple<std::string, std::string, std::int64_t>> rows_next_text_text_int(db::Statement& st);

// The local date of a Unix time ("2026-01-01"); empty outside years 1-9999.
std::string local_day(std::int64_t ts);

}  // namespace tarnwick::onboarding
