#include "daemon/commands/reviewed_plan.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "daemon/db/pool.h"

namespace tarnwick::reviewed_plan {

Result<work_rebuild::RebuildReport> apply_reviewed_plan(db::Db& db, const work_rebuild::Plan& plan,
                                                        const Clock& clock) {
    return db.write([&](db::Connection& conn) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
        return work_rebuild::replace_inferred_work(conn, plan, now);
    });
}

Result<std::string> run(db::Db& db, const std::optional<std::filesystem::path>& plan_file, const Clock& clock) {
    if (!plan_file) return fail("missing reviewed work plan");
    auto bytes = TW_TRY(read_file(*plan_file));
    auto plan = TW_TRY(work_rebuild::Plan::from_json(bytes));
    auto report = TW_TRY(apply_reviewed_plan(db, plan, clock));
    try {
        return report.to_json().dump() + "\n";
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace tarnwick::reviewed_plan
