// The windows open at seeding time as seed snapshots: every visible,
// unowned top-level window with a title, named by its process's program;
// with more than 40 open, only the frontmost.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "daemon/onboarding/seed.h"
#include "platform/types.h"

namespace tarnwick::platform {
class Desktop;
}

namespace tarnwick::open_windows {

inline constexpr std::size_t SWEEP_WINDOW_LIMIT = 40;

// Whether a window of the program `app` (its image's stem) is a private
// one by what the window shows beyond its title: the capture's own check,
// handed in by the wiring.
using PrivateWindowCheck = std::function<bool(platform::WindowHandle, std::string_view app)>;

// (app stem, title) of each window worth seeding, front to back. A window
// of a program started private as a whole, or one `is_private` names, is
// left out before its title is kept; without `is_private` only titles (at
// the seeding's screening) and process arguments tell.
std::vector<std::pair<std::string, std::string>> enumerate(platform::Desktop& desktop,
                                                           const PrivateWindowCheck& is_private = {});
Result<std::uint64_t> sweep(db::Db& db, const onboarding::ScreeningContext& ctx, platform::Desktop& desktop,
                            std::int64_t now, const PrivateWindowCheck& is_private = {});

}  // namespace tarnwick::open_windows
