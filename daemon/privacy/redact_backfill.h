// Redaction backfill: rows stored before the current redaction rules are
// walked table by table, every captured or derived text column is redacted
// again, changed rows are written back (and their vectors refreshed), the
// identity file is masked, and the `meta` stamp records the finished pass so
// later starts skip it. An interrupted or failed pass runs again next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::redact {
class Redactor;
}
namespace tarnwick::db {
class Db;
}
namespace tarnwick::privacy {
struct VectorUpkeep;
}

namespace tarnwick::redact_backfill {

inline constexpr std::int64_t kVersion = 3;
inline constexpr std::string_view kMetaKey = "redact_backfill_v";

enum class ColumnKind { text, url, json };

struct BackfillTable {
    std::string_view name;
    std::vector<std::pair<std::string_view, ColumnKind>> text_columns;
    std::vector<std::string_view> extra_columns;  // read, never written
    std::string_view extra_set;                   // appended to the SET clause
};

// Every table that holds captured or derived text, in processing order.
const std::vector<BackfillTable>& tables();

struct BackfillRow {
    std::int64_t rowid = 0;
    // The text columns, then the extra columns, in list order.
    std::vector<std::optional<std::string>> values;
};

struct BackfillReport {
    std::uint64_t scanned = 0;
    std::uint64_t changed = 0;
    std::uint64_t snapshots = 0;
    std::uint64_t chronicles = 0;
    bool identity = false;
    bool interrupted = false;
};

// Due while the stamp is missing, not an integer, or below the current
// version; a failed read counts as missing.
bool is_due(db::Db& db);

// Column 0 is the rowid, then `columns` optional texts.
Result<std::vector<BackfillRow>> read_batch(db::Statement& st, std::size_t columns);

// The redacted form of a stored value, or nothing when it does not change.
std::optional<std::string> redacted_value(const redact::Redactor& r, ColumnKind kind, std::string_view stored);

struct RunOptions {
    // Refreshes the vectors of changed snapshots and chronicle entries.
    const privacy::VectorUpkeep* vectors = nullptr;
    std::filesystem::path identity_path;
    // Checked before each table, each batch and the stamp.
    std::function<bool()> stopping;
    // Pause after each batch that wrote rows, so live writers get the lock.
    std::chrono::milliseconds pause{50};
};

// One whole pass. Blocking: runs on a blocking thread.
Result<BackfillReport> run(db::Db& db, const redact::Redactor& redactor, const RunOptions& opts);

}  // namespace tarnwick::redact_backfill
