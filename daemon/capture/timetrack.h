// Foreground time: how long each window is in front, booked per UTC hour
// against its application, site and title in `time_ledger`. The capture loop
// drives the tracker (ticks, observations, flushes, walk-away trims); the
// tracker never samples anything itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "daemon/db/timetrack.h"

namespace tarnwick::db {
class Connection;
class Db;
}  // namespace tarnwick::db

namespace tarnwick::capture {

// Monotonic time of the capture loop and wall-clock microseconds.
using Mono = std::chrono::nanoseconds;
using WallMicros = std::int64_t;

struct TrackSubject {
    std::string app;
    std::string title;
    std::optional<std::string> domain;
};

class ForegroundTracker {
public:
    static std::shared_ptr<ForegroundTracker> create() { return std::make_shared<ForegroundTracker>(); }

    // Credits the gap since the previous tick to the open interval when its
    // window is still in front (gaps over 300 s are dropped).
    void tick(Mono now, WallMicros wall_now, std::optional<std::int64_t> foreground);
    // After a capture cycle: a counted capture opens (replaces) the interval,
    // anything else closes it.
    void observe(std::optional<std::int64_t> window, const std::optional<TrackSubject>& subject);
    void requeue(const std::vector<timetrack::LedgerRow>& rows);
    // Both under one lock (pause and closed capture window).
    bool reset_and_take(Mono now);

    std::optional<std::int64_t> last_window() const;
    std::vector<timetrack::LedgerRow> pending() const;

private:
    friend void flush_foreground(ForegroundTracker&, db::Db&, Mono, Mono, bool);
    friend bool walk_away_trim(ForegroundTracker&, db::Db&, double, WallMicros);
    friend void flush_foreground_at_shutdown(ForegroundTracker&, db::Db&);
    friend struct LedgerWrite;

    struct Interval {
        std::int64_t window;
        TrackSubject subject;
    };
    using Key = std::tuple<std::int64_t, std::string, std::string, std::string>;
    template <class F>
    void walk_hours(WallMicros from, WallMicros to, F&& on_piece) const REQUIRES(mu_);
    std::vector<timetrack::LedgerRow> take_pending_locked() REQUIRES(mu_);

    mutable Mutex mu_;
    std::optional<std::int64_t> last_window_ GUARDED_BY(mu_);
    std::optional<Interval> interval_ GUARDED_BY(mu_);
    std::optional<Mono> last_tick_ GUARDED_BY(mu_);
    Mono last_flush_ GUARDED_BY(mu_){0};
    // When seconds were first staged since the stage was last folded into
    // the ledger.
    std::optional<Mono> staged_since_ GUARDED_BY(mu_);
    std::map<Key, double> pending_ GUARDED_BY(mu_);
};

// The seconds in front reach the disk staged (see `timetrack::stage_ledger`)
// and are folded into the ledger once the first staged ones are
// `kLedgerStageSpan` old, and at shut-down.
inline constexpr Mono kLedgerStageSpan = std::chrono::seconds(120);

// One write of the pending seconds, which another write may carry in its
// own transaction: `take` empties the pending seconds (none: nothing to
// write), `write` stages them and folds the stage when due, `done` tells
// the tracker how it went (on a failure the rows go back).
struct LedgerWrite {
    std::vector<timetrack::LedgerRow> rows;
    bool fold = false;
    Mono at{0};
    static std::optional<LedgerWrite> take(ForegroundTracker& t, Mono now, bool fold_now = false);
    Result<void> write(db::Connection& c) const;
    void done(ForegroundTracker& t, bool ok) const;
};

// Writes the pending seconds unless less than `min_interval` passed since the
// last flush (or `force`). Never fails: on an error the rows go back.
void flush_foreground(ForegroundTracker& t, db::Db& db, Mono now, Mono min_interval, bool force);
// Takes back up to 20 minutes of walk-away time (from pending first, the
// rest from the ledger) and closes the interval; true when one was open.
bool walk_away_trim(ForegroundTracker& t, db::Db& db, double idle_seconds, WallMicros wall_now);
Result<void> subtract_ledger_seconds(db::Connection& c, const std::vector<timetrack::LedgerRow>& rows);
void flush_foreground_at_shutdown(ForegroundTracker& t, db::Db& db);

}  // namespace tarnwick::capture
