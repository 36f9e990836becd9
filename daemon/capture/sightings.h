// Readings of the window being recorded, held in memory between writes. A
// window in front is read several times a second; committing each reading
// would rewrite its snapshot row, the indexes over its times, its activity
// row and, when the text changed, its full-text index row, with a sync each
// time. Instead the readings of the snapshot whose stored text is known are
// folded together here:
// - readings that change nothing move only the last-seen time, the duration
//   and the activity row's extent. At the flush interval these reach the
//   disk in one small row of `capture_progress` (one page rewritten), and
//   the rows they belong to (the snapshot, its activity record and
//   working-memory mark, with the indexes over their times) take them at
//   most every `kProgressSpan` (while a typed change is held, with that
//   text's write, at the latest after `kLongestHold`), with another write
//   and the shut-down; a visit that ends or begins writes only its
//   activity row; a start after an unclean end adds a
//   row left there to them (`recover`);
// - a reading that changes the text (merged in memory with what the store
//   holds) is written into its rows at most once per `hold_for` its size
//   (the flush interval per 1 KB, at most `kLongestHold`): at once when
//   nothing was written for that long, else once neither the text nor the
//   focused field's text has changed for the flush interval (typing
//   paused: while the user types, the window is read whole only every few
//   seconds and its field in between, so an unchanged text alone does not
//   tell a pause), and at the latest that
//   long after the first held change. Each write rewrites the whole text
//   and its full-text entry. A change of a text of up to 64 KB that differs
//   from the stored one by up to 768 bytes (typing into a field, also
//   amid the text, which the merge moves to its end) rides in the progress row
//   as a splice of the stored text, and is written into its rows at the
//   latest `kTypingHoldIntervals` flush intervals after the first held
//   change, if its hold is not longer; the next start writes a splice left
//   there into its snapshot. Search finds the held text meanwhile
//   (`unwritten_text`). Its time stays held as for readings that change
//   nothing;
// - anything else stored (another snapshot) writes the held readings
//   first, and so does the shut-down.
// While the user types on (a changed text is held) the progress row is
// written at most once per `kTypingProgressIntervals` flush intervals; the
// typed text reaches its rows as before when typing pauses for an
// interval, when another window or visit is stored, and at shut-down.
// A killed daemon loses at most one flush interval of last-seen time, and
// while the user types on at most `kTypingProgressIntervals` flush
// intervals of it and of text typed as a splice that rides; a held change
// that does not ride up to `hold_for` its size; never a snapshot. The
// progress row's commits are not synced on their own: a power cut may also
// lose what was written since the last synced commit.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "daemon/capture/process.h"
#include "daemon/capture/store.h"

namespace tarnwick::db {
class Connection;
class Db;
}  // namespace tarnwick::db

namespace tarnwick::capture {

// How long held time may stay in `capture_progress` before the rows it
// belongs to take it.
inline constexpr std::chrono::seconds kProgressSpan{120};
// How long a text of `bytes` that keeps changing is held at most: each
// write rewrites the whole text and its full-text entry (about twice its
// size, and as much again when the log is copied into the store) besides
// some 30 KB of rows and event, so a large text changing every second would
// write hundreds of megabytes an hour at the flush interval. One flush
// interval per 1 KB of text, up to `kLongestHold`; search finds the held
// text meanwhile.
inline constexpr std::chrono::seconds kLongestHold{900};
// A text that keeps changing (typing that does not pause) whose change
// rides in the progress row is written into its rows at most once per this
// many flush intervals whatever its size (five minutes at the default
// interval): each write of even a short text rewrites a
// dozen pages with a sync (its row, its full-text entry, its 'delta' event
// and their indexes), a text of 30 KB some 150 KB, while the progress row
// written every interval keeps the held text safe from a killed daemon and
// search finds it meanwhile. A pause in the typing still writes it then.
inline constexpr int kTypingHoldIntervals = 60;
// While the user types on, the progress row is written at most once per
// this many flush intervals (30 s at the default) instead of every
// interval. Each commit costs at least a fresh page of the write-ahead log,
// the log's index page and the page again when the log is copied into the
// store, so one commit every 5 s while someone types came to about 3-11 MB
// written an hour for a row of a few hundred bytes. The bound is what a
// killed daemon can lose of typing that goes on.
inline constexpr int kTypingProgressIntervals = 6;
std::chrono::milliseconds hold_for(std::size_t bytes, std::chrono::milliseconds flush_interval);

class Sightings {
public:
    explicit Sightings(std::chrono::milliseconds flush_interval) : interval_(flush_interval) {}

    // The text the store holds for `snapshot_id` once the held readings
    // are written; none when another snapshot is known or none is.
    std::shared_ptr<const std::string> known(const std::string& snapshot_id) const;
    // Whether `reading` (cleaned) with this containment verdict repeats the
    // last reading of the known snapshot: merged into the text it already
    // gave, it changes nothing.
    bool repeats_last(std::string_view reading, bool contained) const;

    // The caller just committed the snapshot's text and body, merged from
    // `reading` (cleaned) with this containment verdict.
    void note_stored(std::string snapshot_id, std::string content, BodyResult body, std::string reading, bool contained,
                     std::chrono::steady_clock::time_point now);
    // Anything else was stored, or a write failed: the next reading is
    // compared afresh with the store.
    void forget();

    // One reading of the known snapshot. `rec` is its activity record, `t`
    // its time (seconds), `duration_s` and `sighting_step` what it adds to
    // the snapshot, `new_visit` whether it starts a new activity row (then
    // nothing may be held: see `holding`). `changed` is the snapshot's new
    // merged text when the reading changed it; `body_of` gives the body of
    // that text when it is written.
    struct Reading {
        db::ActivityEventInput rec;
        std::int64_t t = 0;
        double duration_s = 0;
        std::int64_t sighting_step = 0;
        bool new_visit = false;
        std::string cleaned;  // the reading's own text
        bool contained = false;
        std::optional<std::string> changed;
        std::function<BodyResult(db::Db&, std::string_view)> body_of;
        // The focused field's text near the caret (or its value) as this
        // reading saw it: it moves while the user types also when the
        // window's text is taken from its last whole reading.
        std::optional<std::string> field;
    };
    // Holds a reading of the known snapshot.
    void hold(Reading r, std::chrono::steady_clock::time_point now);
    bool holding() const;

    // Whether the held readings are due: the flush interval has passed
    // since the first was held (`kTypingProgressIntervals` of them while a
    // changed text is held), or, for a change, since text was last written.
    bool due(std::chrono::steady_clock::time_point now) const;
    std::chrono::milliseconds interval() const { return interval_; }
    // Writes the held readings into the rows they belong to on `c`, in one
    // transaction of their own (one sync, and never half of them), and lets
    // go of what it wrote once that committed; readings added meanwhile stay
    // held. Nothing held: nothing is written. `c` must be `db`'s writer and
    // not inside a transaction.
    Result<void> store_pending(db::Db& db, db::Connection& c, std::uint64_t activity_capacity,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // The same on the database's writer.
    Result<void> flush(db::Db& db, std::uint64_t activity_capacity,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // Puts the held readings on disk on the database's writer: a due change
    // into the rows it belongs to, a new visit into a new activity row,
    // time into `capture_progress` (into the rows when it has waited
    // `kProgressSpan`).
    // `ride_along`, when given and it has something, goes into the same
    // transaction.
    Result<void> flush_due(db::Db& db, std::uint64_t activity_capacity, std::chrono::steady_clock::time_point now,
                           const RideAlongSource* ride_along = nullptr);
    // Before a new visit of the known snapshot: the held time into its
    // activity row; the snapshot's row and a held change wait until they
    // are due, the time in `capture_progress` meanwhile.
    Result<void> flush_visit(db::Db& db, std::uint64_t activity_capacity, std::chrono::steady_clock::time_point now);
    // Adds what an earlier run left in `capture_progress` (it ended before
    // its rows took it) to those rows, the staged seconds in front to the
    // ledger, and empties it.
    static Result<void> recover(db::Connection& c);
    // The known snapshot's text when a held reading changed it and that
    // text is not written yet.
    struct Unwritten {
        std::string snapshot_id;
        std::shared_ptr<const std::string> text;
    };
    std::optional<Unwritten> unwritten_text() const;
    // The snapshot whose changed text the last write stored, for the vector
    // index (once).
    std::optional<FrameOutcome> take_indexable();

private:
    struct Pending {
        db::ActivityEventInput rec;  // the latest reading's
        std::int64_t first_t = 0;
        bool new_visit = false;         // the first reading opens a new activity row
        double duration_s = 0;          // added to the snapshot
        double activity_duration_s = 0;  // added to the activity row (a new row starts at 0)
        std::int64_t sighting_steps = 0;
        std::chrono::steady_clock::time_point since;
        std::uint64_t readings = 0;
        std::shared_ptr<const std::string> changed;
        bool contained = false;
        std::function<BodyResult(db::Db&, std::string_view)> body_of;
        // When the held text first and last changed.
        std::chrono::steady_clock::time_point changed_first, changed_last;
    };
    struct Stored {
        std::string snapshot_id;
        std::shared_ptr<const std::string> content;
        BodyResult body;
    };
    // all: everything held into its rows; visit: the held time into its
    // activity row (a new one follows), a change and the snapshot's row
    // only when due; due: what is due, time into the progress row.
    enum class Mode { all, visit, due };
    Result<void> write_held(db::Db& db, db::Connection& c, std::uint64_t activity_capacity,
                            std::chrono::steady_clock::time_point now, Mode mode, const RideAlongSource* ride_along);
    // Whether the held change is due (the caller holds the lock).
    bool change_due(std::chrono::steady_clock::time_point now) const REQUIRES(mu_);
    // The new text alone into the snapshot row, its activity record's
    // excerpt and a 'delta' event; the time stays held.
    static Result<void> write_text(db::Connection& c, const Pending& p, const std::string* before,
                                   const std::string& text, const BodyResult& was_body, const BodyResult& body);
    // The readings of `p` into the rows they belong to; `text` is the new
    // text when they changed it.
    Result<void> write_rows(db::Connection& c, const Pending& p, const std::string* before, const std::string* text,
                            const BodyResult& body, std::uint64_t activity_capacity);

    const std::chrono::milliseconds interval_;
    // Held time already in `capture_progress` and not yet in its rows (the
    // known snapshot's), and when its rows last took held time.
    mutable Mutex mu_;
    std::optional<Pending> unfolded_ GUARDED_BY(mu_);
    std::optional<std::chrono::steady_clock::time_point> rows_at_ GUARDED_BY(mu_);
    std::optional<Stored> stored_ GUARDED_BY(mu_);
    // When text was last written; a change is held until the flush interval
    // has passed since then.
    std::optional<std::chrono::steady_clock::time_point> written_at_ GUARDED_BY(mu_);
    std::string last_reading_ GUARDED_BY(mu_);
    bool last_contained_ GUARDED_BY(mu_) = false;
    // The focused field's text of the last reading, when a reading last saw
    // it change, and when first since text was last written.
    std::optional<std::optional<std::string>> field_ GUARDED_BY(mu_);
    std::chrono::steady_clock::time_point field_changed_ GUARDED_BY(mu_){};
    std::optional<std::chrono::steady_clock::time_point> field_first_ GUARDED_BY(mu_);
    std::optional<Pending> pending_ GUARDED_BY(mu_);
    std::optional<FrameOutcome> indexable_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::capture
