// Small typed helpers over the `meta` key-value table, the daily budgets of
// background jobs kept in it, and when the memory digest and the identity
// text were last generated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

Result<void> meta_set_i64(Connection& c, std::string_view key, std::int64_t value);
// The stored integer; nothing when there is no row or the value is not a
// signed 64-bit decimal integer (surrounding white space allowed).
Result<std::optional<std::int64_t>> meta_get_i64(Connection& c, std::string_view key);

// Grants one use of the kind's daily budget (UTC days): true when granted
// and counted, false when the day's uses are spent (nothing written).
Result<bool> take_background_budget(Connection& c, std::string_view kind, std::int64_t now_unix, std::int64_t limit);

inline constexpr std::int64_t kBudgetLoops = 24;
inline constexpr std::int64_t kBudgetPromises = 12;
inline constexpr std::int64_t kBudgetAttention = 96;

enum class MemoryArtefact { digest, identity };
struct GenerationTime {
    MemoryArtefact kind;
    bool generated = false;
    std::int64_t at = 0;  // Unix seconds when generated
};

// For each requested artefact, in order: when it was last generated (the
// stored meta time, else the file's modification time), or not generated
// when its file is missing.
Result<std::vector<GenerationTime>> memory_generation_times(
    Connection& c, const std::vector<std::pair<MemoryArtefact, std::filesystem::path>>& artefacts);

}  // namespace tarnwick::db
