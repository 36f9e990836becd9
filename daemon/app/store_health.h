// What /health tells about the history file beyond "the daemon serves": a
// disk too full to write on, and a repair at this start that had to rebuild
// the file (how much it kept, and where the copy of the damaged file is).
// Each comes with a notice text the desktop program can show the user.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "daemon/db/disk_space.h"
#include "daemon/db/salvage_report.h"

namespace tarnwick::store_health {

struct StoreCondition {
    // The salvage the open of this start ran, if any.
    std::optional<db::SalvageReport> salvage;
    // The free space of the database's disk, read now; none when unreadable.
    std::optional<db::FreeSpace> space;
    // A capture write failed for lack of room and none has succeeded since.
    bool writes_failing_for_room = false;
    std::string db_folder;
};

// The salvage report of this start: set by the boot's open, read by /health
// on the server's threads.
class SalvageRecord {
public:
    void set(db::SalvageReport r) {
        MutexLock lock(mu_);
        report_ = std::move(r);
    }
    std::optional<db::SalvageReport> get() const {
        MutexLock lock(mu_);
        return report_;
    }

private:
    mutable Mutex mu_;
    std::optional<db::SalvageReport> report_ GUARDED_BY(mu_);
};

// "The disk that holds Tarnwick's history is full ..." with the free space.
std::string disk_full_notice(const std::optional<db::FreeSpace>& space, const std::string& folder);
// How much a repair kept and where the damaged copy is.
std::string repair_notice(const db::SalvageReport& r);

// The members the health body gains while there is something to tell:
// "storage" ({"full", "folder", "free_bytes", "total_bytes", "notice"})
// while the disk is full, and "repair" (the salvage's figures, the
// quarantine folder and a "notice") after a salvage at this start. An empty
// object when all is well.
nlohmann::json health_members(const StoreCondition& c);

}  // namespace tarnwick::store_health
