// Integrity checks and checkpoints that work on one connection: the quick
// check with its fault classes, the truncating WAL checkpoint, and the
// full-text index self-repair.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

enum class FaultClass { transient, disk_io, read_only, corrupt };

// An error sorted into the class that decides what the open ladder does.
struct Fault {
    FaultClass cls;
    Error error;
};

// Class of an error by its SQLite primary result code; errors that did not
// come from SQLite are transient.
FaultClass classify(const Error& e);
// "context: message" as one error text, keeping the SQLite code.
Error with_text_context(const Error& e, std::string_view context);

// PRAGMA quick_check(1): passed, or a fault.
std::expected<void, Fault> quick_check(Connection& c);
// The verdict on the first row text of the quick check: "ok" passes, and
// every other text is sorted by what it names (its message shows the text as
// SQLite wrote it).
std::expected<void, Fault> quick_check_verdict(std::string_view row);

// PRAGMA wal_checkpoint(TRUNCATE): true when it completed, false when a busy
// reader kept it from finishing (logged).
Result<bool> wal_checkpoint_truncate(Connection& c);

// FTS5 'integrity-check' with rank 1 (also compares with the content table).
Result<bool> fts_integrity_check(Connection& c, std::string_view table);
// Checks every FTS5 table; rebuilds one that disagrees and checks it again.
Result<void> heal_fts(Connection& c);

}  // namespace tarnwick::db
