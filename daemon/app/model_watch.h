// The model settings the background work was started with, watched.
//
// The background tasks build their model clients once, from the settings of
// the start (a task with no model stops at once). A `byok.toml` written or
// changed later (as onboarding asks, after the first start) would otherwise
// reach them only at the next start, while the desktop program already uses
// it. The watch notices the change and has the daemon stop in order and
// start again in the same process, so every task starts over with the new
// endpoint; the supervisor sees the same process go on.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "base/result.h"
#include "core/settings/config.h"

namespace tarnwick::shutdown {
class Shutdown;
}

namespace tarnwick::model_watch {

// Whether two settings records build the same model clients: provider,
// address, key, models and the own endpoint's extras.
bool same_model_settings(const config::Config& a, const config::Config& b);

struct Options {
    // The files whose change may change the model settings.
    std::vector<std::filesystem::path> files;
    // Reads the settings as a start would.
    std::function<Result<config::Config>()> load;
    // Called once the settings differ from the start's, before the stop.
    std::function<void()> restart;
    // Called (on the blocking pool) each time the files changed and held
    // still, before the settings are read: a check of the edited files that
    // does not depend on the model settings changing.
    std::function<void()> on_change;
    std::chrono::steady_clock::duration period = std::chrono::seconds(2);
};

// Until shut-down: every period, the files' times and sizes; once they
// changed and then held still for a period (a file being written is not read
// half-way), the settings are read again and compared with `started`. A
// settings file that does not read changes nothing.
boost::asio::awaitable<Result<void>> watch(std::shared_ptr<const config::Config> started, Options o,
                                           std::shared_ptr<shutdown::Shutdown> shutdown, BlockingPool* blocking);

}  // namespace tarnwick::model_watch
