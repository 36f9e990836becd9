#include "daemon/capture/sightings.h"

#include "daemon/db/db.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::capture {

namespace {

bool same_reading(const ActivityRecord& a, const ActivityRecord& b) {
    return a.snapshot_id == b.snapshot_id && a.content == b.content && a.app == b.app &&
           a.window_title == b.window_title && a.url == b.url && a.domain == b.domain &&
           a.focus_text == b.focus_text && a.focused_name == b.focused_name && a.focused_role == b.focused_role &&
           a.focused_path == b.focused_path;
}

}  // namespace

void Sightings::note_unchanged(const ActivityRecord& rec, bool contained, const std::string& content) {
    std::lock_guard l(mu_);
    last_ = rec;
    last_contained_ = contained;
    last_content_ = content;
}

void Sightings::forget() {
    std::lock_guard l(mu_);
    last_.reset();
    last_content_.clear();
}

const std::string* Sightings::repeats(const ActivityRecord& rec, bool contained) const {
    std::lock_guard l(mu_);
    if (!last_ || last_contained_ != contained || !same_reading(*last_, rec)) return nullptr;
    return &last_content_;
}

void Sightings::add(const ActivityRecord& rec, std::int64_t t, double duration_s,
                    std::chrono::steady_clock::time_point now) {
    std::lock_guard l(mu_);
    // A held reading repeats the last one exactly (and held readings are
    // written before anything else is stored), so the record is copied once
    // per stretch; later readings only move its time and duration.
    if (!pending_) {
        pending_ = Pending{rec, 0.0, now};
        // The body stays the one stored with the unchanged text.
        if (last_) pending_->rec.body = last_->body;
    }
    pending_->rec.started_at = t;
    pending_->duration_s += duration_s;
    ++pending_->readings;
}

bool Sightings::due(std::chrono::steady_clock::time_point now) const {
    std::lock_guard l(mu_);
    return pending_ && now - pending_->since >= interval_;
}

Result<void> Sightings::store_pending(db::Connection& c, std::uint64_t activity_capacity) {
    std::optional<Pending> p;
    {
        std::lock_guard l(mu_);
        p = pending_;
    }
    if (!p) return {};
    const ActivityRecord& r = p->rec;
    auto tx = TW_TRY(db::Transaction::begin(c));
    {
        auto st = TW_TRY(c.cached(
            "UPDATE snapshots SET last_seen_at = ?1, duration_s = duration_s + ?2 WHERE snapshot_id = ?3"));
        TW_TRY(st.bind_all(r.started_at, p->duration_s, r.snapshot_id));
        TW_TRY(st.run());
    }
    TW_TRY(extend_activity_event(c, r, p->duration_s, activity_capacity));
    TW_TRY(working_memory_touch(c, r.snapshot_id, r.started_at));
    TW_TRY(tx.commit());

    std::lock_guard l(mu_);
    if (!pending_ || pending_->since != p->since) return {};
    // Readings added after the copy above (a flush at shut-down beside the
    // loop) stay held: only what was written is let go.
    if (pending_->readings <= p->readings) {
        pending_.reset();
        return {};
    }
    pending_->readings -= p->readings;
    pending_->duration_s -= p->duration_s;
    return {};
}

Result<void> Sightings::flush(db::Db& db, std::uint64_t activity_capacity) {
    {
        std::lock_guard l(mu_);
        if (!pending_) return {};
    }
    return db.write([&](db::Connection& c) { return store_pending(c, activity_capacity); });
}

}  // namespace tarnwick::capture
