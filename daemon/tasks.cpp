#include "daemon/tasks.h"

#include "daemon/db/open.h"
#include "daemon/maintenance.h"

namespace tarnwick::boot {

std::vector<BackgroundTask> background_tasks() {
    std::vector<BackgroundTask> tasks;

    tasks.push_back({"Periodic WAL checkpoint", Stage::after_publish, false, nullptr,
                     [](TaskContext ctx) { return maintenance::checkpoint_loop(ctx.db, ctx.blocking); }});

    tasks.push_back({"Deferred integrity check", Stage::maintenance, false,
                     [](const TaskContext& ctx) { return ctx.integrity_deferred; },
                     [](TaskContext ctx) {
                         auto db = ctx.db;
                         return maintenance::deferred_integrity_check(
                             [db] { return db::deferred_integrity_check(db); }, ctx.blocking, ctx.shutdown);
                     }});
    return tasks;
}

}  // namespace tarnwick::boot
