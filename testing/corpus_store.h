// The generated corpus (testing/corpus.h) written into a daemon's database:
// the store the search, boot and capture benchmarks run on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/result.h"

namespace tarnwick::testing {

// Appends snapshots 0 to n-1 of the corpus named by `seed` to the `snapshots`
// table of the database file `db_file`, whose schema a first start of the
// daemon made (the daemon stopped meanwhile), in transactions of 20,000 rows;
// `progress` hears the count written after each. Browser snapshots get the
// host of their address as domain. Ends with a truncating checkpoint.
Result<void> write_generated_snapshots(const std::filesystem::path& db_file, std::uint64_t seed, std::size_t n,
                                       const std::function<void(std::size_t)>& progress = {});

}  // namespace tarnwick::testing
