#include "daemon/capture/sightings.h"

#include "base/log.h"
#include "daemon/db/db.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/timetrack.h"

namespace tarnwick::capture {

namespace {

// Snapshots whose changed text is handed to the vector index: a growing
// text, or one small enough to embed again.
constexpr std::size_t kReindexBytes = 8192;

// A changed text as a splice of the text it changed: the bytes both share
// at the start (`from`) and at the end (`keep`), never splitting a
// character; between them the stored text's `skip` bytes are dropped, its
// next `span` bytes kept, and `middle` follows them. A change in place has
// no span; a line the merge moved to the end of a large text (dropped from
// its old place, added again after the rest) keeps the rest as its span.
const auto continues = [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; };
constexpr std::size_t kRidingBytes = 768;
struct Splice {
    std::size_t base = 0, from = 0, keep = 0, skip = 0, span = 0;
    std::string_view middle;
};
Splice splice_of(std::string_view was, std::string_view now) {
    const std::size_t most = std::min(was.size(), now.size());
    std::size_t from = 0;
    while (from < most && was[from] == now[from]) ++from;
    while (from > 0 && from < now.size() && continues(now[from])) --from;
    std::size_t keep = 0;
    while (keep < most - from && was[was.size() - 1 - keep] == now[now.size() - 1 - keep]) ++keep;
    while (keep > 0 && continues(now[now.size() - keep])) --keep;
    Splice out{was.size(), from, keep, 0, 0, now.substr(from, now.size() - from - keep)};
    const std::string_view old = was.substr(from, was.size() - from - keep);
    if (out.middle.size() <= kRidingBytes || old.empty()) return out;
    // Where the new text goes on with the old one, a little further on.
    const auto at = old.find(out.middle.substr(0, std::min<std::size_t>(64, out.middle.size())));
    if (at == std::string_view::npos || at == 0) return out;
    std::size_t span = 0;
    while (at + span < old.size() && span < out.middle.size() && old[at + span] == out.middle[span]) ++span;
    while (span > 0 && span < out.middle.size() && continues(out.middle[span])) --span;
    out.skip = at;
    out.span = span;
    out.middle = out.middle.substr(span);
    return out;
}

// Whether a change of `was` into `now` rides in the progress row: its
// splice keeps that row within one page, and the text is small enough to
// be written more often than `kTypingHoldIntervals` otherwise. Riding puts
// nothing but that one page into the progress row's write, which goes at
// most every `kTypingProgressIntervals` flush intervals while typing goes
// on, while a text's write into its rows costs some 12 pages and 2.5 times
// its size at each hold (one flush interval per kilobyte): up to about
// 60 KB, where the hold reaches `kTypingHoldIntervals`, riding writes less.
constexpr std::size_t kRidingText = 64 * 1024;
bool rides(const std::string* was, const std::string& now) {
    return was && now.size() <= kRidingText && splice_of(*was, now).middle.size() <= kRidingBytes;
}

const log::Logger& sightings_log() {
    static const log::Logger l = log::get("tarnwick_d::capture");
    return l;
}

}  // namespace

std::shared_ptr<const std::string> Sightings::known(const std::string& snapshot_id) const {
    MutexLock l(mu_);
    if (!stored_ || stored_->snapshot_id != snapshot_id) return nullptr;
    if (pending_ && pending_->changed) return pending_->changed;
    return stored_->content;
}

std::optional<Sightings::Unwritten> Sightings::unwritten_text() const {
    MutexLock l(mu_);
    if (!stored_ || !pending_ || !pending_->changed) return std::nullopt;
    return Unwritten{stored_->snapshot_id, pending_->changed};
}

bool Sightings::repeats_last(std::string_view reading, bool contained) const {
    MutexLock l(mu_);
    return stored_ && !last_reading_.empty() && last_contained_ == contained && last_reading_ == reading;
}

void Sightings::note_stored(std::string snapshot_id, std::string content, BodyResult body, std::string reading,
                            bool contained, std::chrono::steady_clock::time_point now) {
    MutexLock l(mu_);
    stored_ = Stored{std::move(snapshot_id), std::make_shared<const std::string>(std::move(content)), std::move(body)};
    last_reading_ = std::move(reading);
    last_contained_ = contained;
    written_at_ = now;
    field_first_.reset();
    // The rows take held time again only when they are due: a new row's
    // duration of 0 takes no room in it, so the first write of time
    // rewrites the whole row, text and all. While the user types that is
    // the typed text's write, which rewrites the row anyway; else it comes
    // after `kProgressSpan`, once, and the later ones keep its size.
    rows_at_ = now;
}

void Sightings::forget() {
    MutexLock l(mu_);
    // Held readings still need the text they were merged with.
    if (!pending_ && !unfolded_) stored_.reset();
    last_reading_.clear();
}

void Sightings::hold(Reading r, std::chrono::steady_clock::time_point now) {
    MutexLock l(mu_);
    // A held change may outlast the time written before it.
    const bool opens = !pending_ || pending_->readings == 0;
    if (!pending_) pending_ = Pending{};
    if (opens) {
        pending_->since = now;
        pending_->first_t = r.t;
        pending_->new_visit = r.new_visit;
    }
    r.rec.started_at = r.t;
    pending_->rec = std::move(r.rec);
    pending_->duration_s += r.duration_s;
    // A new activity row starts with no duration; the readings after it
    // extend it.
    if (!(opens && r.new_visit)) pending_->activity_duration_s += r.duration_s;
    pending_->sighting_steps += r.sighting_step;
    ++pending_->readings;
    if (last_reading_ != r.cleaned) last_reading_ = std::move(r.cleaned);
    last_contained_ = r.contained;
    if (field_ != r.field) {
        if (field_) {
            field_changed_ = now;
            if (!field_first_) field_first_ = now;
        }
        field_ = std::move(r.field);
    }
    if (r.changed) {
        if (!pending_->changed) pending_->changed_first = now;
        pending_->changed_last = now;
        pending_->changed = std::make_shared<const std::string>(std::move(*r.changed));
        pending_->contained = r.contained;
        pending_->body_of = std::move(r.body_of);
    }
}

bool Sightings::holding() const {
    MutexLock l(mu_);
    return pending_.has_value();
}

bool Sightings::due(std::chrono::steady_clock::time_point now) const {
    MutexLock l(mu_);
    // Held time on disk only in the progress row is due in its rows after
    // a while also when nothing more is read.
    if (!pending_) return unfolded_ && (!rows_at_ || now - *rows_at_ >= kProgressSpan);
    if (change_due(now)) return true;
    if (pending_->readings == 0) return false;
    // A typed change is held (the user types on; a window read every few
    // seconds while only typing comes shows it in steps): the text that
    // rides and the time wait in memory a while longer (see
    // `kTypingProgressIntervals`).
    const bool typing = pending_->changed != nullptr;
    return now - pending_->since >= (typing ? interval_ * kTypingProgressIntervals : interval_);
}

std::chrono::milliseconds hold_for(std::size_t bytes, std::chrono::milliseconds flush_interval) {
    constexpr std::size_t kStep = 1024;
    const auto steps = static_cast<std::int64_t>(std::max<std::size_t>(1, (bytes + kStep - 1) / kStep));
    return std::max(flush_interval, std::min<std::chrono::milliseconds>(flush_interval * steps, kLongestHold));
}

bool Sightings::change_due(std::chrono::steady_clock::time_point now) const {
    if (!pending_ || !pending_->changed) return false;
    const auto& p = *pending_;
    if (!written_at_) return true;
    // At most one write per hold; then the first change after a quiet
    // stretch goes at once, and so does a text that stayed the same for an
    // interval (typing paused). The field counts as the text: while the
    // user types, the window is read whole only every few seconds and its
    // field in between, so a text that changed once since its write may
    // still be typing that went on throughout. A text that keeps
    // changing waits longer: the progress row holds it meanwhile.
    const auto hold = hold_for(p.changed->size(), interval_);
    if (now - *written_at_ < hold) return false;
    const auto typed_first = field_first_ ? std::min(p.changed_first, *field_first_) : p.changed_first;
    const auto typed_last = std::max(p.changed_last, field_changed_);
    if (typed_first - *written_at_ >= hold || now - typed_last >= interval_) return true;
    const bool riding = stored_ && rides(stored_->content.get(), *p.changed);
    return now - p.changed_first >= (riding ? std::max(hold, interval_ * kTypingHoldIntervals) : hold);
}

Result<void> Sightings::write_text(db::Connection& c, const Pending& p, const std::string* before,
                                   const std::string& text, const BodyResult& was_body, const BodyResult& body) {
    const std::string& id = p.rec.snapshot_id;
    // The body's index moves only when the body changed.
    if (body.body == was_body.body && body.body_v == was_body.body_v) {
        auto st = TW_TRY(c.cached("UPDATE snapshots SET content = ?1 WHERE snapshot_id = ?2"));
        TW_TRY(st.bind_all(text, id));
        TW_TRY(st.run());
    } else {
        auto st = TW_TRY(c.cached("UPDATE snapshots SET content = ?1, body = ?2, body_v = ?3 WHERE snapshot_id = ?4"));
        TW_TRY(st.bind_all(text, body.body, body.body_v, id));
        TW_TRY(st.run());
    }
    db::ActivityEventInput rec = p.rec;
    rec.alt_text = body.body;
    {
        auto st = TW_TRY(c.cached(
            "UPDATE activity_events SET content_excerpt = ?2 "
            "WHERE event_id = (SELECT MAX(event_id) FROM activity_events WHERE snapshot_id = ?1)"));
        TW_TRY(st.bind_all(id, db::focused_input_text(rec)));
        TW_TRY(st.run());
    }
    const std::string empty;
    const std::string& was = before ? *before : empty;
    auto added = static_cast<std::int64_t>(text.size()) - static_cast<std::int64_t>(was.size());
    auto ev = record_event(c, rec.started_at, "delta", rec.app, rec.window_title, id, std::max<std::int64_t>(0, added),
                           std::max<std::int64_t>(0, -added), added_head(was, text));
    if (!ev)
        sightings_log().warn("events: could not record 'delta' event (capture unaffected): {}", ev.error().to_string());
    return {};
}

Result<void> Sightings::write_rows(db::Connection& c, const Pending& p, const std::string* before,
                                   const std::string* text, const BodyResult& body, std::uint64_t activity_capacity) {
    const std::string& id = p.rec.snapshot_id;
    db::ActivityEventInput rec = p.rec;
    rec.alt_text = body.body;
    if (text) {
        auto st = TW_TRY(c.cached(
            "UPDATE snapshots SET last_seen_at = ?1, duration_s = duration_s + ?2, sighting_count = "
            "sighting_count + ?3, content = ?4, focused_name = ?5, focused_role = ?6, focused_path = ?7, "
            "body = ?8, body_v = ?9 WHERE snapshot_id = ?10"));
        TW_TRY(st.bind_all(rec.started_at, p.duration_s, p.sighting_steps, *text, rec.focused_name, rec.focused_role,
                           rec.focused_path, body.body, body.body_v, id));
        TW_TRY(st.run());
        const std::string empty;
        const std::string& was = before ? *before : empty;
        auto added = static_cast<std::int64_t>(text->size()) - static_cast<std::int64_t>(was.size());
        auto ev = record_event(c, rec.started_at, "delta", rec.app, rec.window_title, id, std::max<std::int64_t>(0, added),
                               std::max<std::int64_t>(0, -added), added_head(was, *text));
        if (!ev)
            sightings_log().warn("events: could not record 'delta' event (capture unaffected): {}",
                                 ev.error().to_string());
    } else {
        auto st = TW_TRY(c.cached(
            "UPDATE snapshots SET last_seen_at = ?1, duration_s = duration_s + ?2, sighting_count = sighting_count + "
            "?3, focused_name = ?4, focused_role = ?5, focused_path = ?6 WHERE snapshot_id = ?7"));
        TW_TRY(st.bind_all(rec.started_at, p.duration_s, p.sighting_steps, rec.focused_name, rec.focused_role,
                           rec.focused_path, id));
        TW_TRY(st.run());
    }
    if (p.new_visit) {
        db::ActivityEventInput first = rec;
        first.started_at = p.first_t;
        TW_TRY(db::record_activity_event(c, first, first.started_at, 0.0, activity_capacity));
        if (p.readings > 1) TW_TRY(db::extend_activity_event(c, rec, p.activity_duration_s, activity_capacity));
    } else {
        TW_TRY(db::extend_activity_event(c, rec, p.activity_duration_s, activity_capacity));
    }
    return working_memory_touch(c, id, rec.started_at);
}

namespace {

// `later`'s readings after `earlier`'s, as one stretch.
template <class P>
P joined(const P& earlier, const P& later) {
    P w = later;
    w.first_t = earlier.first_t;
    w.new_visit = earlier.new_visit;
    w.since = earlier.since;
    w.duration_s += earlier.duration_s;
    w.activity_duration_s += earlier.activity_duration_s;
    w.sighting_steps += earlier.sighting_steps;
    w.readings += earlier.readings;
    return w;
}

// The timed write of held time alone (no text, no new record) commits
// without a sync of its own. In the write-ahead log a commit's sync writes
// back the disk blocks its frame straddles and the log's index with it,
// which for an unchanged window in front came to some 7.5 MB an hour of
// disk writes for one changed page every flush interval. Unsynced, the
// commit is in the operating system's hands: a killed daemon loses none of
// it, and a power cut or system crash loses at most the held time back to
// the connection's next synced commit or checkpoint; the store stays
// consistent either way. Every other commit keeps the connection's sync.
class TimeOnlyCommit {
public:
    explicit TimeOnlyCommit(db::Connection& c) : c_(c) {
        auto r = c_.exec("PRAGMA synchronous = NORMAL;");
        relaxed_ = r.has_value();
        if (!r) sightings_log().debug("held time is committed with a sync: {}", r.error().to_string());
    }
    ~TimeOnlyCommit() {
        if (!relaxed_) return;
        if (auto r = c_.exec("PRAGMA synchronous = FULL;"); !r)
            sightings_log().warn("could not restore the store's synced commits: {}", r.error().to_string());
    }
    TimeOnlyCommit(const TimeOnlyCommit&) = delete;
    TimeOnlyCommit& operator=(const TimeOnlyCommit&) = delete;

private:
    db::Connection& c_;
    bool relaxed_ = false;
};

}  // namespace

Result<void> Sightings::write_held(db::Db& db, db::Connection& c, std::uint64_t activity_capacity,
                                  std::chrono::steady_clock::time_point now, Mode mode,
                                  const RideAlongSource* ride_along) {
    std::optional<Pending> p, u;
    std::optional<Stored> was;
    std::optional<std::chrono::steady_clock::time_point> rows_at;
    bool text_due = false;
    {
        MutexLock l(mu_);
        p = pending_;
        u = unfolded_;
        was = stored_;
        rows_at = rows_at_;
        text_due = mode == Mode::all || change_due(now);
    }
    std::optional<RideAlong> extra = ride_along && *ride_along ? (*ride_along)() : std::nullopt;
    if (!p && !u && !extra) return {};
    const std::string* before = was && was->content ? was->content.get() : nullptr;
    const BodyResult was_body = was ? was->body : BodyResult{};
    BodyResult body = was_body;
    // A change not due yet stays held; the time written now goes without it.
    const bool changed = text_due && p && p->changed && (!before || *p->changed != *before);
    // Time goes to the progress row until its rows are due to take it.
    // While a typed change is held and not written now, the rows wait for
    // that text's write (up to `kLongestHold`) and take the time with it:
    // moving the time alone rewrites the whole snapshot row, text and all,
    // whenever its size changes (a focused element's new name, one more
    // sighting), some 50 pages for a 200 KB page every `kProgressSpan`.
    const bool held_change = p && p->changed && !changed;
    const auto span = held_change ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLongestHold)
                                  : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kProgressSpan);
    // A visit that ends or begins moves only its activity rows (below):
    // the snapshot's own row waits for its time like any other, since a
    // row whose size changes (a first sighting after the one it was stored
    // with) is rewritten whole, some 50 pages for a 200 KB page, and
    // readings that stall for a few seconds on a busy machine split a
    // visit as often as a user who looks away.
    const bool to_rows = mode == Mode::all || !rows_at || now - *rows_at >= span ||
                         (changed && now - *rows_at >= kProgressSpan);
    // The body is learned from the text before the write begins: it may read.
    if (changed && p->body_of) body = p->body_of(db, *p->changed);

    std::optional<Pending> progress;
    // A change still held rides along in the progress row as a splice of
    // the stored text: typing into a large page keeps that row small.
    std::optional<Splice> typed;
    if (!changed && p && p->changed && before && *p->changed != *before && rides(before, *p->changed))
        typed = splice_of(*before, *p->changed);
    auto put_progress = [&](const Pending& w, bool with_time) -> Result<void> {
        const db::ActivityEventInput& rec = w.rec;
        auto st = TW_TRY(c.cached(
            "INSERT INTO capture_progress (slot, snapshot_id, seen_at, seconds, activity_seconds, sightings, "
            "focused_name, focused_role, focused_path, text_base, text_from, text_keep, text_middle, text_skip, "
            "text_span) VALUES ('seen', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
            "ON CONFLICT(slot, hour_ts, app, domain, title) DO UPDATE SET snapshot_id = excluded.snapshot_id, "
            "seen_at = excluded.seen_at, seconds = excluded.seconds, activity_seconds = excluded.activity_seconds, "
            "sightings = excluded.sightings, focused_name = excluded.focused_name, "
            "focused_role = excluded.focused_role, focused_path = excluded.focused_path, "
            "text_base = excluded.text_base, text_from = excluded.text_from, text_keep = excluded.text_keep, "
            "text_middle = excluded.text_middle, text_skip = excluded.text_skip, text_span = excluded.text_span"));
        TW_TRY(st.bind_all(rec.snapshot_id, rec.started_at, with_time ? w.duration_s : 0.0,
                           with_time ? w.activity_duration_s : 0.0, with_time ? w.sighting_steps : std::int64_t{0},
                           rec.focused_name, rec.focused_role, rec.focused_path));
        if (typed) {
            TW_TRY(st.bind(9, static_cast<std::int64_t>(typed->base)));
            TW_TRY(st.bind(10, static_cast<std::int64_t>(typed->from)));
            TW_TRY(st.bind(11, static_cast<std::int64_t>(typed->keep)));
            TW_TRY(st.bind(12, typed->middle));
        } else {
            for (int i = 9; i <= 12; ++i) TW_TRY(st.bind_null(i));
        }
        TW_TRY(st.bind(13, static_cast<std::int64_t>(typed ? typed->skip : 0)));
        TW_TRY(st.bind(14, static_cast<std::int64_t>(typed ? typed->span : 0)));
        TW_TRY(st.run());
        return {};
    };
    auto committed = [&]() -> Result<void> {
        auto tx = TW_TRY(db::Transaction::begin(c));
        if (to_rows) {
            std::optional<Pending> w = p;
            if (u) {
                const bool same = p && !p->new_visit && p->rec.snapshot_id == u->rec.snapshot_id;
                if (same) w = joined(*u, *p);
                else TW_TRY(write_rows(c, *u, nullptr, nullptr, body, activity_capacity));
            }
            auto clear = TW_TRY(c.cached("DELETE FROM capture_progress WHERE slot = 'seen'"));
            TW_TRY(clear.run());
            if (w) TW_TRY(write_rows(c, *w, before, changed ? p->changed.get() : nullptr, body, activity_capacity));
            // The rows took the time; a change still held stays on disk.
            if (typed) TW_TRY(put_progress(*p, false));
        } else if (p) {
            if (changed) TW_TRY(write_text(c, *p, before, *p->changed, was_body, body));
            auto activity = [&](const Pending& w) {
                db::ActivityEventInput rec = w.rec;
                rec.alt_text = body.body;
                return rec;
            };
            if (p->new_visit) {
                // The visit before it takes its last time, then the new one
                // gets its activity row; the progress row keeps the rest.
                if (u) TW_TRY(db::extend_activity_event(c, activity(*u), u->activity_duration_s, activity_capacity));
                db::ActivityEventInput first = activity(*p);
                first.started_at = p->first_t;
                TW_TRY(db::record_activity_event(c, first, first.started_at, 0.0, activity_capacity));
                if (p->readings > 1)
                    TW_TRY(db::extend_activity_event(c, activity(*p), p->activity_duration_s, activity_capacity));
                progress = u ? joined(*u, *p) : *p;
                progress->new_visit = false;
                progress->activity_duration_s = 0;
            } else {
                progress = u ? joined(*u, *p) : *p;
            }
            if (mode == Mode::visit) {
                // The visit ends: its activity row takes its time now, as a
                // new one follows.
                TW_TRY(db::extend_activity_event(c, activity(*progress), progress->activity_duration_s,
                                                 activity_capacity));
                progress->activity_duration_s = 0;
            }
            TW_TRY(put_progress(*progress, true));
        }
        if (extra) TW_TRY(extra->write(c));
        return tx.commit();
    };
    std::optional<TimeOnlyCommit> unsynced;
    if (mode == Mode::due && !changed && !(p && p->new_visit)) unsynced.emplace(c);
    auto r = committed();
    unsynced.reset();
    if (extra && extra->done) extra->done(r.has_value());
    if (!r) return r;
    if (!p && !to_rows) return {};

    MutexLock l(mu_);
    if (to_rows) {
        unfolded_.reset();
        rows_at_ = now;
    } else {
        unfolded_ = std::move(progress);
    }
    if (!p) return {};
    const std::string& id = p->rec.snapshot_id;
    if (changed) {
        stored_ = Stored{id, p->changed, body};
        written_at_ = now;
        field_first_.reset();
        if (p->contained || p->changed->size() <= kReindexBytes)
            indexable_ = FrameOutcome{FrameOutcome::Kind::indexable, id, *p->changed, false};
    } else if (stored_ && stored_->snapshot_id == id) {
        stored_->body = body;
    }
    if (!pending_ || pending_->since != p->since) return {};
    // Readings added after the copy above (a flush at shut-down beside the
    // loop) stay held, and so does a change not written: only what was
    // written is let go.
    const bool text_written = changed || !p->changed || (before && *p->changed == *before);
    if (text_written && pending_->changed == p->changed) pending_->changed.reset();
    if (pending_->readings <= p->readings && !pending_->changed) {
        pending_.reset();
        return {};
    }
    pending_->readings -= std::min(pending_->readings, p->readings);
    pending_->duration_s -= p->duration_s;
    pending_->activity_duration_s -= p->activity_duration_s;
    pending_->sighting_steps -= p->sighting_steps;
    pending_->new_visit = false;
    pending_->since = now;
    return {};
}

Result<void> Sightings::store_pending(db::Db& db, db::Connection& c, std::uint64_t activity_capacity,
                                     std::chrono::steady_clock::time_point now) {
    return write_held(db, c, activity_capacity, now, Mode::all, nullptr);
}

Result<void> Sightings::flush(db::Db& db, std::uint64_t activity_capacity, std::chrono::steady_clock::time_point now) {
    {
        MutexLock l(mu_);
        if (!pending_ && !unfolded_) return {};
    }
    return db.write([&](db::Connection& c) { return store_pending(db, c, activity_capacity, now); });
}

Result<void> Sightings::flush_due(db::Db& db, std::uint64_t activity_capacity, std::chrono::steady_clock::time_point now,
                                  const RideAlongSource* ride_along) {
    return db.write(
        [&](db::Connection& c) { return write_held(db, c, activity_capacity, now, Mode::due, ride_along); });
}

Result<void> Sightings::flush_visit(db::Db& db, std::uint64_t activity_capacity,
                                    std::chrono::steady_clock::time_point now) {
    return db.write([&](db::Connection& c) { return write_held(db, c, activity_capacity, now, Mode::visit, nullptr); });
}

namespace {

// Text typed since a snapshot's text was last written, left in its
// progress row as a splice of that text, goes into the snapshot as a change
// of its own with its 'delta' event. Its body is left to the next body
// sweep (a version of 0 is out of date for every surface). A splice that no
// longer fits the stored text (changed since by another writer) is dropped.
Result<void> write_typed(db::Connection& c) {
    struct Typed {
        std::string id;
        std::int64_t seen_at = 0, base = 0, from = 0, keep = 0;
        std::string middle;
        std::int64_t skip = 0, span = 0;
    };
    std::vector<Typed> typed;
    {
        auto st = TW_TRY(c.prepare(
            "SELECT snapshot_id, seen_at, text_base, text_from, text_keep, text_middle, text_skip, text_span "
            "FROM capture_progress "
            "WHERE slot = 'seen' AND snapshot_id IS NOT NULL AND text_middle IS NOT NULL AND text_base IS NOT NULL "
            "AND text_from IS NOT NULL AND text_keep IS NOT NULL"));
        while (TW_TRY(st.step()))
            typed.push_back({TW_TRY(st.text(0)), TW_TRY(st.int64(1)), TW_TRY(st.int64(2)), TW_TRY(st.int64(3)),
                             TW_TRY(st.int64(4)), TW_TRY(st.text(5)), TW_TRY(st.int64(6)), TW_TRY(st.int64(7))});
    }
    for (const auto& t : typed) {
        auto st = TW_TRY(c.prepare("SELECT content, app, window_title FROM snapshots WHERE snapshot_id = ?1"));
        TW_TRY(st.bind_all(t.id));
        if (!TW_TRY(st.step())) continue;
        const std::string was = TW_TRY(st.text(0));
        const std::string app = TW_TRY(st.text(1)), title = TW_TRY(st.text(2));
        if (t.from < 0 || t.keep < 0 || t.skip < 0 || t.span < 0 || t.base != static_cast<std::int64_t>(was.size()) ||
            t.from + t.skip + t.span + t.keep > t.base) {
            sightings_log().warn("capture: the last run's typed text no longer fits its snapshot; dropped");
            continue;
        }
        const std::string now = was.substr(0, static_cast<std::size_t>(t.from)) +
                                was.substr(static_cast<std::size_t>(t.from + t.skip), static_cast<std::size_t>(t.span)) +
                                t.middle + was.substr(static_cast<std::size_t>(t.base - t.keep));
        if (now == was) continue;
        auto up = TW_TRY(c.prepare("UPDATE snapshots SET content = ?1, body = NULL, body_v = 0 WHERE snapshot_id = ?2"));
        TW_TRY(up.bind_all(now, t.id));
        TW_TRY(up.run());
        const auto added = static_cast<std::int64_t>(now.size()) - static_cast<std::int64_t>(was.size());
        TW_TRY(record_event(c, t.seen_at, "delta", app, title, t.id, std::max<std::int64_t>(0, added),
                            std::max<std::int64_t>(0, -added), added_head(was, now)));
    }
    return {};
}

}  // namespace

Result<void> Sightings::recover(db::Connection& c) {
    auto tx = TW_TRY(db::Transaction::begin(c));
    TW_TRY(write_typed(c));
    TW_TRY(c.exec(
        "UPDATE snapshots SET last_seen_at = MAX(snapshots.last_seen_at, p.seen_at), "
        "duration_s = snapshots.duration_s + p.seconds, sighting_count = snapshots.sighting_count + p.sightings, "
        "focused_name = p.focused_name, focused_role = p.focused_role, focused_path = p.focused_path "
        "FROM capture_progress AS p WHERE p.slot = 'seen' AND snapshots.snapshot_id = p.snapshot_id;"
        "UPDATE activity_events SET last_seen_at = MAX(activity_events.last_seen_at, p.seen_at), "
        "duration_s = activity_events.duration_s + p.activity_seconds, focused_name = p.focused_name, "
        "focused_role = p.focused_role, focused_path = p.focused_path "
        "FROM capture_progress AS p WHERE p.slot = 'seen' AND activity_events.event_id = "
        "(SELECT MAX(a.event_id) FROM activity_events AS a WHERE a.snapshot_id = p.snapshot_id);"
        "UPDATE working_memory SET added_at = MAX(working_memory.added_at, p.seen_at) "
        "FROM capture_progress AS p WHERE p.slot = 'seen' AND working_memory.snapshot_id = p.snapshot_id;"
        "DELETE FROM capture_progress WHERE slot = 'seen';"));
    TW_TRY(timetrack::fold_staged_ledger(c));
    return tx.commit();
}

std::optional<FrameOutcome> Sightings::take_indexable() {
    MutexLock l(mu_);
    return std::exchange(indexable_, std::nullopt);
}

}  // namespace tarnwick::capture
