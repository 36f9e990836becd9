#include "gui/rewrite/recovery_loop.h"

#include "base/workers.h"

namespace tarnwick::gui::rewrite {

int run_succession_recovery(const std::filesystem::path& data_folder, RecoveryDeps& deps,
                            const std::function<bool()>& daemon_ready, std::stop_token stop, RecoveryPacing pacing) {
    int passes = 0;
    if (!sleep_unless_stopped(stop, pacing.first_wait)) return passes;
    for (int look = 0; look < pacing.looks; ++look) {
        const auto files = list_succession_recovery_files(data_folder);
        if (files.empty()) return passes;
        if (daemon_ready()) {
            ++passes;
            if (recover_successions(files, deps) == 0) return passes;
        }
        if (!sleep_unless_stopped(stop, pacing.between)) return passes;
    }
    return passes;
}

}  // namespace tarnwick::gui::rewrite
