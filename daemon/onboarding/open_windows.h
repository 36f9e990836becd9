// The windows open at seeding time as seed snapshots: every visible,
// unowned top-level window with a title, named by its process's program;
// with more than 40 open, only the frontmost.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "daemon/onboarding/seed.h"

namespace tarnwick::platform {
class Desktop;
}

namespace tarnwick::open_windows {

inline constexpr std::size_t SWEEP_WINDOW_LIMIT = 40;

// (app stem, title) of each window worth seeding, front to back.
std::vector<std::pair<std::string, std::string>> enumerate(platform::Desktop& desktop);
Result<std::uint64_t> sweep(db::Db& db, const onboarding::ScreeningContext& ctx, platform::Desktop& desktop,
                            std::int64_t now);

}  // namespace tarnwick::open_windows
