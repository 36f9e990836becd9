// Rewriting one column set of most rows of a big store as a new file built
// beside it, instead of in place: in place, every changed page goes once to
// the write-ahead log and once to the file, and a rewrite of most rows hands
// the disk well over the store's size again; a new file built with its log
// off is written once.
//
// The way it runs, with everything else using the store all along:
//   1. the new file's tables are made (no rows, no indexes yet);
//   2. on the writer, for an instant: temporary triggers on every table with
//      rowids log the rowid of each row written from now on, and the
//      builder's read transaction opens at that very point;
//   3. off every lane: the builder copies its snapshot of every table into
//      the new file, the full-text index's own tables row for row with their
//      rowids, the rewritten table's rows with their new values; then the
//      indexes, triggers and views; the new file is synced;
//   4. on the writer's ordinary holds, in short passes: the logged rows
//      carried over by rowid (an update where the row is there, so that no
//      cascade fires, an insert where it is not, a delete where it is gone;
//      the full-text rows follow by the new file's own triggers, a cascade
//      of the store's own reaches the new file as the rows it deleted);
//   5. every lane held (Db::swap_file): the last logged rows carried, the
//      tables without rowids copied whole, and the new file put in the
//      store's place.
// A start after a kill at any moment finds the store whole: before the
// rename the store is the old file, untouched; after it the new file, synced
// before it was renamed. `clear_unfinished_swap` removes what is left
// beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

class Db;

// The names the new file and the store's second name have while a swap is
// under way.
std::filesystem::path new_file_path(const std::filesystem::path& store);
std::filesystem::path old_file_path(const std::filesystem::path& store);

// Removes a new file a killed rewrite left half built (or built and not
// swapped in) and the store's second name, with their sidecar files; the
// store itself is never touched. Called at every start before the store is
// opened. Returns what it removed.
std::vector<std::filesystem::path> clear_unfinished_swap(const std::filesystem::path& store);

using Value = std::variant<std::monostate, std::int64_t, std::string>;
using ColumnIndex = std::map<std::string, int, std::less<>>;

struct RowRewrite {
    // The table whose rows change on the way, and the columns that change.
    std::string table;
    std::vector<std::string> columns;
    // Called for each row of the table in rowid order, on the builder (its
    // read transaction of the point the new file is taken at) with the row
    // read whole: `at` names each column's place in `row`. Answers the new
    // values of `columns`, in their order, or none to keep the row as it is.
    std::function<Result<std::optional<std::vector<Value>>>(Connection& builder, Statement& row, const ColumnIndex& at)>
        rewrite;
};

struct NewFileReport {
    std::int64_t rows = 0;           // rows of the rewritten table copied
    std::int64_t rewritten = 0;      // of them, rows given new values
    std::int64_t carried = 0;        // rows written meanwhile and carried in passes
    std::int64_t carried_at_swap = 0;  // and within the swap
};

// Builds the new file and swaps it in. `step` hears each step by its number
// as it is reached: 1 the new file's tables made, 2 the point taken,
// 3 the rewritten table copied, 4 the copy committed, 5 the new file synced,
// 6 the passes carried, then the swap's own steps as 7 to 12
// (Db::swap_file's 1 to 6), 13 the second name removed.
// A failure leaves the store as it was and removes the new file; when the
// store was open in another process at the swap, the error's code is
// Db::kStoreInUseCode.
Result<NewFileReport> rewrite_as_new_file(Db& db, const RowRewrite& plan, const std::function<void(int)>& step = {});

}  // namespace tarnwick::db
