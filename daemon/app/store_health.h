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
    // Why the database's folder cannot be written (a read-only filesystem,
    // no permission); none when it can.
    std::optional<std::string> read_only;
};

// The salvage report of this start: set by the boot's open, read by /health
// on the server's threads.
class SalvageRecord {
public:
    void set(db::SalvageReport r) {
        MutexLock lock(mu_);
        report_ = std::move(r);
        ++sets_;
    }
    std::optional<db::SalvageReport> get() const {
        MutexLock lock(mu_);
        return report_;
    }
    // How many reports were set so far: a body made from an earlier count
    // tells an older report.
    std::uint64_t sets() const {
        MutexLock lock(mu_);
        return sets_;
    }

private:
    mutable Mutex mu_;
    std::optional<db::SalvageReport> report_ GUARDED_BY(mu_);
    std::uint64_t sets_ GUARDED_BY(mu_) = 0;
};

// The last "ok" body of /health made while the disk had room, with the
// count of salvage reports it tells: every probe of a daemon whose store is
// well asked for the same body, and building its JSON (and parsing and
// writing it again to add the members) was most of what a probe cost
// beyond the network. A full disk is told afresh at every probe.
class KeptReadyBody {
public:
    std::optional<std::string> find(std::uint64_t salvage_sets) const {
        MutexLock lock(mu_);
        if (!body_ || sets_ != salvage_sets) return std::nullopt;
        return body_;
    }
    void keep(std::uint64_t salvage_sets, std::string body) {
        MutexLock lock(mu_);
        sets_ = salvage_sets;
        body_ = std::move(body);
    }

private:
    mutable Mutex mu_;
    std::uint64_t sets_ GUARDED_BY(mu_) = 0;
    std::optional<std::string> body_ GUARDED_BY(mu_);
};

// "The disk that holds Tarnwick's history is full ..." with the free space.
std::string read_only_notice(const std::string& reason, const std::string& folder);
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
