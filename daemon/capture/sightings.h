// Sightings of a window whose text did not change, held in memory between
// flushes. A window in front is read several times a second; when a reading
// adds nothing, only its last-seen time, its duration and the extension of
// its activity event change, and committing those each time would cost a
// full sync per reading. They reach the disk when the flush interval has
// passed, before anything else is stored, and at shut-down, so a crash
// loses at most one interval of last-seen time and never a snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "daemon/capture/store.h"

namespace tarnwick::db {
class Connection;
class Db;
}  // namespace tarnwick::db

namespace tarnwick::capture {

class Sightings {
public:
    explicit Sightings(std::chrono::milliseconds flush_interval) : interval_(flush_interval) {}

    // The last reading of a snapshot was stored and changed nothing:
    // `rec` is the activity record it wrote (its body included), `contained`
    // the coalescer's verdict, `content` the snapshot's stored text.
    void note_unchanged(const ActivityRecord& rec, bool contained, const std::string& content);
    // Anything else was stored: the next reading is compared afresh.
    void forget();
    // Whether a reading with this record and verdict repeats the last
    // unchanged one exactly, so that storing it would change nothing but
    // the bookkeeping. On a repeat, the stored text is handed back.
    const std::string* repeats(const ActivityRecord& rec, bool contained) const;
    // Adds one repeated reading at `t` (seconds) lasting `duration_s`.
    void add(const ActivityRecord& rec, std::int64_t t, double duration_s, std::chrono::steady_clock::time_point now);

    // Whether the held sightings are older than the flush interval.
    bool due(std::chrono::steady_clock::time_point now) const;
    // Writes the held sightings on `c` in one transaction of their own (one
    // sync, and never half of them) and lets go of what it wrote once that
    // committed; readings added meanwhile stay held. Nothing held: nothing
    // is written. `c` must not be inside a transaction.
    Result<void> store_pending(db::Connection& c, std::uint64_t activity_capacity);
    // The same on the database's writer.
    Result<void> flush(db::Db& db, std::uint64_t activity_capacity);

private:
    struct Pending {
        ActivityRecord rec;
        double duration_s = 0;
        std::chrono::steady_clock::time_point since;
        std::uint64_t readings = 0;
    };
    const std::chrono::milliseconds interval_;
    mutable std::mutex mu_;
    std::optional<ActivityRecord> last_;
    bool last_contained_ = false;
    std::string last_content_;
    std::optional<Pending> pending_;
};

}  // namespace tarnwick::capture
