#include "daemon/capture/sightings.h"

#include "base/log.h"
#include "daemon/db/db.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::capture {

namespace {

// Snapshots whose changed text is handed to the vector index: a growing
// text, or one small enough to embed again.
constexpr std::size_t kReindexBytes = 8192;

const log::Logger& sightings_log() {
    static const log::Logger l = log::get("tarnwick_d::capture");
    return l;
}

}  // namespace

std::shared_ptr<const std::string> Sightings::known(const std::string& snapshot_id) const {
    std::lock_guard l(mu_);
    if (!stored_ || stored_->snapshot_id != snapshot_id) return nullptr;
    if (pending_ && pending_->changed) return pending_->changed;
    return stored_->content;
}

bool Sightings::repeats_last(std::string_view reading, bool contained) const {
    std::lock_guard l(mu_);
    return stored_ && !last_reading_.empty() && last_contained_ == contained && last_reading_ == reading;
}

void Sightings::note_stored(std::string snapshot_id, std::string content, BodyResult body, std::string reading,
                            bool contained, std::chrono::steady_clock::time_point now) {
    std::lock_guard l(mu_);
    stored_ = Stored{std::move(snapshot_id), std::make_shared<const std::string>(std::move(content)), std::move(body)};
    last_reading_ = std::move(reading);
    last_contained_ = contained;
    written_at_ = now;
}

void Sightings::forget() {
    std::lock_guard l(mu_);
    // Held readings still need the text they were merged with.
    if (!pending_) stored_.reset();
    last_reading_.clear();
}

void Sightings::hold(Reading r, std::chrono::steady_clock::time_point now) {
    std::lock_guard l(mu_);
    const bool opens = !pending_;
    if (opens) {
        pending_ = Pending{};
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
    if (r.changed) {
        pending_->changed = std::make_shared<const std::string>(std::move(*r.changed));
        pending_->contained = r.contained;
        pending_->body_of = std::move(r.body_of);
    }
}

bool Sightings::holding() const {
    std::lock_guard l(mu_);
    return pending_.has_value();
}

bool Sightings::due(std::chrono::steady_clock::time_point now) const {
    std::lock_guard l(mu_);
    if (!pending_) return false;
    if (pending_->changed && (!written_at_ || now - *written_at_ >= interval_)) return true;
    return now - pending_->since >= interval_;
}

Result<void> Sightings::store_pending(db::Db& db, db::Connection& c, std::uint64_t activity_capacity,
                                     std::chrono::steady_clock::time_point now) {
    std::optional<Pending> p;
    std::optional<Stored> was;
    {
        std::lock_guard l(mu_);
        p = pending_;
        was = stored_;
    }
    if (!p) return {};
    const std::string& id = p->rec.snapshot_id;
    BodyResult body = was ? was->body : BodyResult{};
    const bool changed = p->changed && (!was || !was->content || *p->changed != *was->content);
    // The body is learned from the text before the write begins: it may read.
    if (changed && p->body_of) body = p->body_of(db, *p->changed);
    ActivityRecord rec = p->rec;
    rec.body = body.body;

    auto tx = TW_TRY(db::Transaction::begin(c));
    if (changed) {
        auto st = TW_TRY(c.cached(
            "UPDATE snapshots SET last_seen_at = ?1, duration_s = duration_s + ?2, sighting_count = "
            "sighting_count + ?3, content = ?4, focused_name = ?5, focused_role = ?6, focused_path = ?7, "
            "body = ?8, body_v = ?9 WHERE snapshot_id = ?10"));
        TW_TRY(st.bind_all(rec.started_at, p->duration_s, p->sighting_steps, *p->changed, rec.focused_name,
                           rec.focused_role, rec.focused_path, body.body, body.body_v, id));
        TW_TRY(st.run());
        const std::string before = was && was->content ? *was->content : std::string();
        auto added = static_cast<std::int64_t>(p->changed->size()) - static_cast<std::int64_t>(before.size());
        auto ev = record_event(c, rec.started_at, "delta", rec.app, rec.window_title, id, std::max<std::int64_t>(0, added),
                               std::max<std::int64_t>(0, -added), added_head(before, *p->changed));
        if (!ev)
            sightings_log().warn("events: could not record 'delta' event (capture unaffected): {}",
                                 ev.error().to_string());
    } else {
        auto st = TW_TRY(c.cached(
            "UPDATE snapshots SET last_seen_at = ?1, duration_s = duration_s + ?2, sighting_count = sighting_count + "
            "?3, focused_name = ?4, focused_role = ?5, focused_path = ?6 WHERE snapshot_id = ?7"));
        TW_TRY(st.bind_all(rec.started_at, p->duration_s, p->sighting_steps, rec.focused_name, rec.focused_role,
                           rec.focused_path, id));
        TW_TRY(st.run());
    }
    if (p->new_visit) {
        ActivityRecord first = rec;
        first.started_at = p->first_t;
        TW_TRY(insert_activity_event(c, first, activity_capacity));
        if (p->readings > 1) TW_TRY(extend_activity_event(c, rec, p->activity_duration_s, activity_capacity));
    } else {
        TW_TRY(extend_activity_event(c, rec, p->activity_duration_s, activity_capacity));
    }
    TW_TRY(working_memory_touch(c, id, rec.started_at));
    TW_TRY(tx.commit());

    std::lock_guard l(mu_);
    if (changed) {
        stored_ = Stored{id, p->changed, body};
        written_at_ = now;
        if (p->contained || p->changed->size() <= kReindexBytes)
            indexable_ = FrameOutcome{FrameOutcome::Kind::indexable, id, *p->changed, false};
    } else if (stored_ && stored_->snapshot_id == id) {
        stored_->body = body;
    }
    if (!pending_ || pending_->since != p->since) return {};
    // Readings added after the copy above (a flush at shut-down beside the
    // loop) stay held: only what was written is let go.
    if (pending_->readings <= p->readings) {
        pending_.reset();
        return {};
    }
    pending_->readings -= p->readings;
    pending_->duration_s -= p->duration_s;
    pending_->activity_duration_s -= p->activity_duration_s;
    pending_->sighting_steps -= p->sighting_steps;
    pending_->new_visit = false;
    if (pending_->changed == p->changed) pending_->changed.reset();
    return {};
}

Result<void> Sightings::flush(db::Db& db, std::uint64_t activity_capacity, std::chrono::steady_clock::time_point now) {
    {
        std::lock_guard l(mu_);
        if (!pending_) return {};
    }
    return db.write([&](db::Connection& c) { return store_pending(db, c, activity_capacity, now); });
}

std::optional<FrameOutcome> Sightings::take_indexable() {
    std::lock_guard l(mu_);
    return std::exchange(indexable_, std::nullopt);
}

}  // namespace tarnwick::capture
