#include "daemon/capture/timetrack.h"

#include "base/log.h"
#include "base/unicode.h"
#include "daemon/db/db.h"
#include "daemon/db/timetrack.h"

namespace tarnwick::capture {

namespace {
const log::Logger& timetrack_log() {
    static const log::Logger l = log::get("tarnwick_d::capture");
    return l;
}
constexpr Mono kMaxGap = std::chrono::seconds(300);
constexpr double kMaxTrimS = 1200;

std::int64_t floor_hour(WallMicros us) {
    std::int64_t s = us >= 0 ? us / 1'000'000 : -((-us + 999'999) / 1'000'000);
    std::int64_t h = s - ((s % 3600) + 3600) % 3600;
    return h;
}
}  // namespace

template <class F>
void ForegroundTracker::walk_hours(WallMicros from, WallMicros to, F&& on_piece) const {
    const auto& sub = interval_->subject;
    WallMicros cur = from;
    while (cur < to) {
        std::int64_t hour = floor_hour(cur);
        WallMicros end = std::min<WallMicros>((hour + 3600) * 1'000'000, to);
        on_piece(Key{hour, sub.app, sub.domain.value_or(""), sub.title},
                 static_cast<double>(end - cur) / 1'000'000.0);
        cur = end;
    }
}

void ForegroundTracker::tick(Mono now, WallMicros wall_now, std::optional<std::int64_t> foreground) {
    MutexLock g(mu_);
    auto prev = std::exchange(last_tick_, now);
    if (!prev || now <= *prev || now - *prev > kMaxGap) return;
    if (!foreground || !interval_ || *foreground <= 0 || *foreground != interval_->window) return;
    WallMicros gap = std::chrono::duration_cast<std::chrono::microseconds>(now - *prev).count();
    // The pieces come back while the lock is held (walk_hours requires it).
    walk_hours(wall_now - gap, wall_now, [&](const Key& k, double s) {
        mu_.assert_held();
        pending_[k] += s;
    });
}

void ForegroundTracker::observe(std::optional<std::int64_t> window, const std::optional<TrackSubject>& subject) {
    MutexLock g(mu_);
    last_window_ = window && *window > 0 ? window : std::nullopt;
    if (subject && window && *window > 0) interval_ = Interval{*window, *subject};
    else interval_.reset();
}

bool ForegroundTracker::reset_and_take(Mono now) {
    MutexLock g(mu_);
    last_tick_ = now;
    bool had = interval_.has_value();
    interval_.reset();
    return had;
}

void ForegroundTracker::requeue(const std::vector<timetrack::LedgerRow>& rows) {
    MutexLock g(mu_);
    for (const auto& r : rows) pending_[Key{r.hour_ts, r.app, r.domain, r.title}] += r.seconds;
}

std::optional<std::int64_t> ForegroundTracker::last_window() const {
    MutexLock g(mu_);
    return last_window_;
}

std::vector<timetrack::LedgerRow> ForegroundTracker::pending() const {
    MutexLock g(mu_);
    std::vector<timetrack::LedgerRow> out;
    for (const auto& [k, s] : pending_) out.push_back({std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k), s});
    return out;
}

std::vector<timetrack::LedgerRow> ForegroundTracker::take_pending_locked() {
    std::vector<timetrack::LedgerRow> out;
    for (auto& [k, s] : pending_) out.push_back({std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k), s});
    pending_.clear();
    return out;
}

std::optional<LedgerWrite> LedgerWrite::take(ForegroundTracker& t, Mono now, bool fold_now) {
    MutexLock g(t.mu_);
    t.last_flush_ = now;
    LedgerWrite w;
    w.rows = t.take_pending_locked();
    w.at = now;
    const bool staged = t.staged_since_.has_value() || !w.rows.empty();
    w.fold = staged && (fold_now || (t.staged_since_ && now - *t.staged_since_ >= kLedgerStageSpan));
    if (w.rows.empty() && !w.fold) return std::nullopt;
    return w;
}

Result<void> LedgerWrite::write(db::Connection& c) const {
    const auto now_s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (!rows.empty()) TW_TRY(timetrack::stage_ledger(c, rows, now_s));
    if (fold) TW_TRY(timetrack::fold_staged_ledger(c));
    return {};
}

void LedgerWrite::done(ForegroundTracker& t, bool ok) const {
    if (!ok) {
        t.requeue(rows);
        return;
    }
    MutexLock g(t.mu_);
    if (fold) t.staged_since_.reset();
    else if (!rows.empty() && !t.staged_since_) t.staged_since_ = at;
}

void flush_foreground(ForegroundTracker& t, db::Db& db, Mono now, Mono min_interval, bool force) {
    {
        MutexLock g(t.mu_);
        if (!force) {
            Mono since = now > t.last_flush_ ? now - t.last_flush_ : Mono::zero();
            if (since < min_interval) return;
        }
    }
    auto w = LedgerWrite::take(t, now);
    if (!w) return;
    auto r = db.write([&](db::Connection& c) -> Result<void> {
        auto tx = TW_TRY(db::Transaction::begin(c));
        TW_TRY(w->write(c));
        return tx.commit();
    });
    if (!r) timetrack_log().warn("time tracking: could not flush foreground intervals: {}", r.error().to_string());
    w->done(t, r.has_value());
}

bool walk_away_trim(ForegroundTracker& t, db::Db& db, double idle_seconds, WallMicros wall_now) {
    double amount = std::clamp(idle_seconds, 0.0, kMaxTrimS);
    std::vector<timetrack::LedgerRow> rows;
    bool had = false;
    {
        MutexLock g(t.mu_);
        had = t.interval_.has_value();
        if (t.interval_ && amount > 0) {
            WallMicros span = static_cast<WallMicros>(amount * 1'000'000.0);
            t.walk_hours(wall_now - span, wall_now, [&](const ForegroundTracker::Key& k, double s) {
                t.mu_.assert_held();  // called back under the lock taken above
                if (auto it = t.pending_.find(k); it != t.pending_.end()) {
                    double taken = std::min(s, it->second);
                    s -= taken;
                    it->second -= taken;
                    if (it->second <= 0) t.pending_.erase(it);
                }
                if (s > 1e-9) rows.push_back({std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k), s});
            });
        }
        t.interval_.reset();
    }
    if (rows.empty()) return had;
    double sum = 0;
    for (const auto& r : rows) sum += r.seconds;
    auto r = db.write([&](db::Connection& c) { return subtract_ledger_seconds(c, rows); });
    if (r) {
        MutexLock g(t.mu_);
        t.staged_since_.reset();
    }
    if (r) timetrack_log().debug("time tracking: walk-away tail trimmed trimmed_s={}", static_cast<std::int64_t>(sum));
    else timetrack_log().warn("time tracking: walk-away trim failed: {}", r.error().to_string());
    return had;
}

Result<void> subtract_ledger_seconds(db::Connection& c, const std::vector<timetrack::LedgerRow>& rows) {
    auto tx = TW_TRY(db::Transaction::begin(c));
    // Staged seconds are taken back as ledger seconds.
    TW_TRY(timetrack::fold_staged_ledger(c));
    for (const auto& r : rows) {
        if (!(r.seconds > 0)) continue;
        auto st = TW_TRY(c.cached("UPDATE time_ledger SET seconds = MAX(0, seconds - ?5) "
                                  "WHERE hour_ts = ?1 AND app = ?2 AND domain = ?3 AND title = ?4"));
        TW_TRY(st.bind_all(r.hour_ts, r.app, r.domain, timetrack::ledger_title(r.title), r.seconds));
        TW_TRY(st.run());
    }
    return tx.commit();
}

void flush_foreground_at_shutdown(ForegroundTracker& t, db::Db& db) {
    Mono last{0};
    {
        MutexLock g(t.mu_);
        last = t.last_flush_;
    }
    auto w = LedgerWrite::take(t, last, true);
    // The stage may hold seconds of an earlier run that ended unclean.
    if (!w) w = LedgerWrite{.fold = true};
    // The credits not yet in the ledger: those in memory and those staged on
    // disk, one per hour, program and window.
    std::int64_t credits = 0;
    auto r = db.write([&](db::Connection& c) -> Result<void> {
        auto tx = TW_TRY(db::Transaction::begin(c));
        w->fold = false;
        TW_TRY(w->write(c));
        credits = TW_TRY(c.query_int("SELECT COUNT(*) FROM capture_progress WHERE slot = 'ledger' AND seconds > 0"));
        TW_TRY(timetrack::fold_staged_ledger(c));
        w->fold = true;
        return tx.commit();
    });
    if (!r)
        timetrack_log().warn("time tracking: shutdown flush failed: {}", r.error().to_string());
    else if (credits > 0)
        timetrack_log().info("time tracking: flushed {} pending credit(s) on shutdown", credits);
    w->done(t, r.has_value());
}

}  // namespace tarnwick::capture
