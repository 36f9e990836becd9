// Turning one accepted frame into stored memory: a new snapshot or an
// extension of a recent one (decided in memory by the Coalescer), with its
// events, topic index entry, working-memory mark, activity row and
// compose-field observation.
#pragma once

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
#include "daemon/capture/coalescer.h"
#include "daemon/capture/frame.h"
#include "daemon/db/snapshot.h"

namespace tarnwick::db {
class Connection;
class Db;
}  // namespace tarnwick::db

namespace tarnwick::capture {

class FieldObservations;

class Sightings;

// The message body of a text (learned boilerplate removed) and the version
// of the learner that made it, stored beside the snapshot.
struct BodyResult {
    std::optional<std::string> body;
    std::int64_t body_v = 0;
};
class BodyLearner {
public:
    virtual ~BodyLearner() = default;
    virtual BodyResult body_for_text(db::Db& db, std::string_view app, const std::optional<std::string>& site,
                                     std::string_view title, std::string_view text) = 0;
};

// What the calendar view reader gets of a stored frame.
struct StoredView {
    std::string snapshot_id;
    std::string app;
    std::optional<std::string> url;
    std::string title;
    std::string content;
    std::int64_t captured_at = 0;
};

// The cleaned text and snapshot id of the last reading, kept so that a
// window read again unchanged is neither cleaned nor hashed again: both are
// functions of the reading's text, application and address alone.
class ReadingMemo {
public:
    struct Known {
        std::string content;  // cleaned
        std::string snapshot_id;
    };
    // What the last reading gave when this one has its text, application
    // and address.
    std::shared_ptr<const Known> find(std::string_view raw_content, std::string_view app,
                                      const std::optional<std::string>& url) const;
    void keep(std::string raw_content, std::string app, std::optional<std::string> url,
              std::shared_ptr<const Known> known);

private:
    mutable Mutex mu_;
    std::string raw_ GUARDED_BY(mu_), app_ GUARDED_BY(mu_);
    std::optional<std::string> url_ GUARDED_BY(mu_);
    std::shared_ptr<const Known> known_ GUARDED_BY(mu_);
};

// A write that goes into the transaction of the held sightings' next write
// instead of one of its own (the seconds in front, kept on disk at the same
// cadence): `write` runs inside it, `done` learns whether it committed.
struct RideAlong {
    std::function<Result<void>(db::Connection&)> write;
    std::function<void(bool committed)> done;
};
using RideAlongSource = std::function<std::optional<RideAlong>()>;

struct ProcessOptions {
    std::uint64_t activity_capacity = 2000;
    // Both optional: without a learner no body is stored; without a hook no
    // calendar view is read.
    std::shared_ptr<BodyLearner> body_learner;
    std::function<void(db::Db&, const StoredView&)> calendar_sync;
    // Decides which new snapshots join the attention queue; empty: none do.
    db::AttentionGate attention_gate;
    // Holds the bookkeeping of readings that change nothing until the flush
    // interval; none: every reading is committed as it comes.
    Sightings* sightings = nullptr;
    // Asked at each write of the held sightings; none: they go alone.
    RideAlongSource ride_along;
    // Where compose fields are observed for send detection; none: they are
    // not observed.
    FieldObservations* field_observations = nullptr;
    // The last reading's cleaned text and id; none: each reading is cleaned
    // and hashed.
    ReadingMemo* memo = nullptr;
};

struct FrameOutcome {
    enum class Kind { indexable, stored, empty };
    Kind kind = Kind::empty;
    std::string snapshot_id;  // indexable only
    std::string text;         // indexable only
    bool is_new = false;      // indexable only
};

Result<FrameOutcome> process_frame(db::Db& db, Coalescer& coalescer, CaptureFrame frame, const ProcessOptions& opts,
                                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Helpers, exposed for tests and the other writers.
// First n characters, "…" appended when anything was cut: how the focused
// element's fields are stored. The event heads are cut plainly
// (text::truncate_chars), with no mark.
std::string cut_with_ellipsis(std::string_view s, size_t n);
std::string title_key(std::string_view title);
// Stored text plus the incoming lines and pieces it does not already hold.
std::string merge_content(std::string_view stored, std::string_view incoming);
// The pieces of `now` that `stored` lacks (in any letter case), joined by
// line feeds and cut to 400 characters: the head of a delta event.
std::string added_head(std::string_view stored, std::string_view now);
// Text near the cursor or a long text-field name, when the frame has one.
std::optional<std::string> focus_text(const CaptureFrame& frame);
// The focused field's text near the caret, else its value: what moves as
// the user types into it.
std::optional<std::string> field_text(const CaptureFrame& frame);

}  // namespace tarnwick::capture
