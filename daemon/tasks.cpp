#include "daemon/tasks.h"

namespace tarnwick::boot {

std::vector<BackgroundTask> background_tasks() {
    std::vector<BackgroundTask> tasks;
    return tasks;
}

}  // namespace tarnwick::boot
