// The series an earlier run left open, closed against the daemon in the
// background: the daemon may still be on its way (an earlier daemon can hold
// the port for a while after a crash), so the files it could not take are
// tried again for a few minutes before they wait for the next start. A pass
// runs only against a daemon that answers ready, so a daemon on its way costs
// no repeated attempts (or their log lines).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "gui/rewrite/recovery.h"

namespace tarnwick::gui::rewrite {

struct RecoveryPacing {
    std::chrono::milliseconds first_wait{8000};
    std::chrono::milliseconds between{5000};
    int looks = 36;
};

// Looks for recovery files in `data_folder` until none is left, every file
// was taken, `pacing.looks` looks went by, or a stop. The passes that ran.
int run_succession_recovery(const std::filesystem::path& data_folder, RecoveryDeps& deps,
                            const std::function<bool()>& daemon_ready, std::stop_token stop, RecoveryPacing pacing = {});

}  // namespace tarnwick::gui::rewrite
