#include "daemon/privacy/blacklist_cleanup.h"

#include <algorithm>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/mutex.h"
#include "core/privacy/private_window.h"
#include "daemon/db/meta.h"
#include "daemon/db/pool.h"
#include "daemon/db/snapshot_reads.h"
#include "daemon/privacy/vectors.h"

namespace tarnwick::blacklist_cleanup {

namespace {

const log::Logger& logger() {
    static const auto l = log::get("tarnwick_d::blacklist_cleanup");
    return l;
}

// Two passes never overlap.
Mutex& cleanup_lock() {
    static Mutex m;
    return m;
}

constexpr std::size_t kSnapshotBatch = 200;
constexpr std::size_t kHourBatch = 200;
constexpr std::size_t kEventBatch = 1000;

bool stopping(const RunOptions& o) { return o.stopping && o.stopping(); }

// Whether a stored row (app, title, address, host) is to go.
using Covers = std::function<bool(std::string_view, std::string_view, const std::optional<std::string>&,
                                  const std::optional<std::string>&)>;

Covers capture_excludes(const std::vector<blacklist::BlacklistRule>& rules) {
    return [&rules](std::string_view app, std::string_view title, const std::optional<std::string>& url,
                    const std::optional<std::string>& domain) {
        return private_window::is_excluded(rules, app, title, url, domain);
    };
}

struct Scanned {
    std::vector<std::string> ids;
    // (app, window title) of each of them.
    std::set<std::pair<std::string, std::string>> windows;
};

Result<Scanned> scan_snapshots(db::Db& db, const Covers& covers) {
    return db.scan([&](db::Connection& c) -> Result<Scanned> {
        // The daemon's own rows are never touched.
        Scanned out;
        TW_TRY(db::each_snapshot_not_ours(c, [&](const db::Snapshot& s) {
            if (!covers(s.app, s.window_title, s.url, s.domain)) return;
            out.ids.push_back(s.snapshot_id);
            out.windows.emplace(s.app, s.window_title);
        }));
        return out;
    });
}

bool has_kg_relations(db::Db& db) {
    auto r = db.read([](db::Connection& c) -> Result<bool> {
        auto st = TW_TRY(c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
        TW_TRY(st.bind(1, "kg_relations"));
        return st.step();
    });
    return r && *r;
}

Result<void> delete_snapshot_batch(db::Connection& c, const std::vector<std::string>& ids, std::size_t from,
                                   std::size_t to, bool kg, CleanupReport& report) {
    auto tx = TW_TRY(db::Transaction::begin(c));
    auto wm = TW_TRY(c.prepare("DELETE FROM working_memory WHERE snapshot_id = ?1"));
    std::optional<db::Statement> rel;
    if (kg)
        rel.emplace(TW_TRY(
            c.prepare("UPDATE kg_relations SET source_snapshot_id = NULL WHERE source_snapshot_id = ?1")));
    auto ev = TW_TRY(c.prepare("DELETE FROM events WHERE snapshot_id = ?1"));
    auto fl = TW_TRY(c.prepare("DELETE FROM salient_flags WHERE snapshot_id = ?1"));
    auto held = TW_TRY(c.prepare("DELETE FROM capture_progress WHERE slot = 'seen' AND snapshot_id = ?1"));
    auto sn = TW_TRY(c.prepare("DELETE FROM snapshots WHERE snapshot_id = ?1"));
    CleanupReport add;
    for (std::size_t i = from; i < to; ++i) {
        const auto& id = ids[i];
        auto step = [&](db::Statement& st) -> Result<std::int64_t> {
            TW_TRY(st.bind(1, id));
            auto n = TW_TRY(st.run());
            TW_TRY(st.reset());
            return n;
        };
        TW_TRY(step(wm));
        if (rel) TW_TRY(step(*rel));
        add.events += static_cast<std::uint64_t>(TW_TRY(step(ev)));
        TW_TRY(step(fl));
        TW_TRY(step(held));
        add.snapshots += static_cast<std::uint64_t>(TW_TRY(step(sn)));
    }
    TW_TRY(tx.commit());
    report.events += add.events;
    report.snapshots += add.snapshots;
    return {};
}

// Hour chronicles whose every cited snapshot was deleted: (id, period key).
Result<std::vector<std::pair<std::string, std::string>>> orphaned_hours(db::Db& db,
                                                                       const std::vector<std::string>& deleted) {
    const std::unordered_set<std::string> gone(deleted.begin(), deleted.end());
    return db.scan([&](db::Connection& c) -> Result<std::vector<std::pair<std::string, std::string>>> {
        auto st = TW_TRY(c.prepare("SELECT chronicle_id, period_key, snapshot_ids FROM chronicle WHERE level = 'hour'"));
        std::vector<std::pair<std::string, std::string>> out;
        while (TW_TRY(st.step())) {
            auto id = TW_TRY(st.text(0));
            auto period = TW_TRY(st.text(1));
            auto list = TW_TRY(st.text(2));
            auto doc = nlohmann::json::parse(list, nullptr, false);
            if (!doc.is_array() || doc.empty()) continue;
            bool all_gone = true;
            for (const auto& v : doc) {
                if (!v.is_string()) {
                    all_gone = false;  // not a list of ids: left alone
                    break;
                }
                if (!gone.contains(v.get<std::string>())) {
                    all_gone = false;
                    break;
                }
            }
            if (all_gone) out.emplace_back(std::move(id), std::move(period));
        }
        return out;
    });
}

// `windows`: also the events of no snapshot (clipboard copies) made in the
// window of a deleted snapshot, which name no address of their own.
Result<std::vector<std::int64_t>> excluded_events(db::Db& db, const Covers& covers,
                                                  const std::set<std::pair<std::string, std::string>>* windows) {
    return db.scan([&](db::Connection& c) -> Result<std::vector<std::int64_t>> {
        auto st = TW_TRY(c.prepare("SELECT event_id, app, window_title, snapshot_id IS NULL FROM events"));
        std::vector<std::int64_t> out;
        while (TW_TRY(st.step())) {
            auto id = TW_TRY(st.int64(0));
            auto app = TW_TRY(st.text(1));
            auto title = TW_TRY(st.text(2));
            const bool loose = TW_TRY(st.int64(3)) != 0;
            if (covers(app, title, std::nullopt, std::nullopt) ||
                (loose && windows && windows->contains({app, title})))
                out.push_back(id);
        }
        return out;
    });
}

}  // namespace

bool is_due(db::Db& db) {
    auto v = db.read([](db::Connection& c) { return db::meta_get_i64(c, "blacklist_cleanup_v"); });
    return !v || !*v || **v < kCleanupVersion;
}

Result<void> write_stamp(db::Connection& c) {
    auto st = TW_TRY(c.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)"));
    TW_TRY(st.bind_all(std::string_view("blacklist_cleanup_v"), std::to_string(kCleanupVersion)));
    TW_TRY(st.run());
    return {};
}

namespace {

Result<std::vector<LedgerKey>> scan_ledger(db::Db& db, const Covers& covers) {
    return db.scan([&](db::Connection& c) -> Result<std::vector<LedgerKey>> {
        // Seconds staged for the ledger (see `timetrack::stage_ledger`) too.
        auto st = TW_TRY(c.prepare(
            "SELECT hour_ts, app, domain, title FROM time_ledger "
            "UNION SELECT hour_ts, app, domain, title FROM capture_progress WHERE slot = 'ledger'"));
        std::vector<LedgerKey> out;
        while (TW_TRY(st.step())) {
            LedgerKey k;
            k.hour_ts = TW_TRY(st.int64(0));
            k.app = TW_TRY(st.text(1));
            k.domain = TW_TRY(st.text(2));
            k.title = TW_TRY(st.text(3));
            const auto domain = k.domain.empty() ? std::nullopt : std::optional<std::string>(k.domain);
            if (covers(k.app, k.title, std::nullopt, domain)) out.push_back(std::move(k));
        }
        return out;
    });
}

}  // namespace

Result<std::vector<LedgerKey>> scan_time_ledger(db::Db& db, const std::vector<blacklist::BlacklistRule>& rules) {
    return scan_ledger(db, capture_excludes(rules));
}

Result<void> delete_time_ledger_rows(db::Connection& c, const std::vector<LedgerKey>& keys, CleanupReport& report) {
    auto tx = TW_TRY(db::Transaction::begin(c));
    auto st = TW_TRY(c.prepare("DELETE FROM time_ledger WHERE hour_ts = ?1 AND app = ?2 AND domain = ?3 AND title = ?4"));
    auto staged = TW_TRY(c.prepare("DELETE FROM capture_progress WHERE slot = 'ledger' AND hour_ts = ?1 AND app = ?2 "
                                   "AND domain = ?3 AND title = ?4"));
    std::uint64_t n = 0;
    for (const auto& k : keys) {
        TW_TRY(st.bind_all(k.hour_ts, k.app, k.domain, k.title));
        n += static_cast<std::uint64_t>(TW_TRY(st.run()));
        TW_TRY(st.reset());
        TW_TRY(staged.bind_all(k.hour_ts, k.app, k.domain, k.title));
        n += static_cast<std::uint64_t>(TW_TRY(staged.run()));
        TW_TRY(staged.reset());
    }
    TW_TRY(tx.commit());
    report.time_ledger += n;
    return {};
}

namespace {

// Steps of a pass after the scan's lock is held; the stamp is the caller's.
// `with_their_windows`: events of no snapshot made in a deleted snapshot's
// window go too (the user's asked deletion, not the one-time pass).
Result<CleanupReport> remove_covered(db::Db& db, const Covers& covers, const RunOptions& o, bool with_their_windows) {
    CleanupReport report;
    const auto scanned = TW_TRY(scan_snapshots(db, covers));
    const auto& ids = scanned.ids;
    const bool kg = has_kg_relations(db);
    for (std::size_t off = 0; off < ids.size(); off += kSnapshotBatch) {
        if (stopping(o)) {
            report.cancelled = true;
            return report;
        }
        const std::size_t end = std::min(ids.size(), off + kSnapshotBatch);
        TW_TRY(db.write([&](db::Connection& c) { return delete_snapshot_batch(c, ids, off, end, kg, report); }));
        if (o.vectors)
            for (std::size_t i = off; i < end; ++i) o.vectors->remove_key(ids[i]);
        std::this_thread::sleep_for(o.pause);
    }

    if (!ids.empty()) {
        const auto hours = TW_TRY(orphaned_hours(db, ids));
        for (std::size_t off = 0; off < hours.size(); off += kHourBatch) {
            const std::size_t end = std::min(hours.size(), off + kHourBatch);
            TW_TRY(db.write([&](db::Connection& c) -> Result<void> {
                auto tx = TW_TRY(db::Transaction::begin(c));
                auto st = TW_TRY(c.prepare("DELETE FROM chronicle WHERE chronicle_id = ?1"));
                std::uint64_t n = 0;
                for (std::size_t i = off; i < end; ++i) {
                    TW_TRY(st.bind(1, hours[i].first));
                    n += static_cast<std::uint64_t>(TW_TRY(st.run()));
                    TW_TRY(st.reset());
                }
                TW_TRY(tx.commit());
                report.hours += n;
                return {};
            }));
            if (o.vectors)
                for (std::size_t i = off; i < end; ++i)
                    o.vectors->remove_key("chronicle:hour:" + hours[i].second);
        }
    }

    const auto events = TW_TRY(excluded_events(db, covers, with_their_windows ? &scanned.windows : nullptr));
    for (std::size_t off = 0; off < events.size(); off += kEventBatch) {
        if (stopping(o)) {
            report.cancelled = true;
            return report;
        }
        const std::size_t end = std::min(events.size(), off + kEventBatch);
        TW_TRY(db.write([&](db::Connection& c) -> Result<void> {
            auto tx = TW_TRY(db::Transaction::begin(c));
            auto st = TW_TRY(c.prepare("DELETE FROM events WHERE event_id = ?1"));
            std::uint64_t n = 0;
            for (std::size_t i = off; i < end; ++i) {
                TW_TRY(st.bind(1, events[i]));
                n += static_cast<std::uint64_t>(TW_TRY(st.run()));
                TW_TRY(st.reset());
            }
            TW_TRY(tx.commit());
            report.events += n;
            return {};
        }));
    }

    const auto ledger = TW_TRY(scan_ledger(db, covers));
    if (!ledger.empty())
        TW_TRY(db.write([&](db::Connection& c) { return delete_time_ledger_rows(c, ledger, report); }));

    // A full-text index keeps a deleted row's words in its segments, beside
    // a mark that they are gone, until the segments are merged; the user
    // asked for the words to go, so they are merged now.
    if (with_their_windows && report.snapshots > 0)
        TW_TRY(db.write([](db::Connection& c) { return c.exec("INSERT INTO snapshots_fts(snapshots_fts) VALUES('optimize')"); }));
    if (with_their_windows && report.hours > 0)
        TW_TRY(db.write([](db::Connection& c) { return c.exec("INSERT INTO chronicle_fts(chronicle_fts) VALUES('optimize')"); }));
    return report;
}

bool removed_any(const CleanupReport& r) { return r.snapshots + r.events + r.time_ledger + r.hours > 0; }

}  // namespace

Result<CleanupReport> run(db::Db& db, const std::vector<blacklist::BlacklistRule>& rules, const RunOptions& o) {
    MutexLock lock(cleanup_lock());
    if (!is_due(db)) return CleanupReport{};
    auto report = TW_TRY(remove_covered(db, capture_excludes(rules), o, false));
    if (report.cancelled) return report;
    TW_TRY(db.write([](db::Connection& c) { return write_stamp(c); }));
    if (removed_any(report))
        logger().info("blacklist cleanup: removed history capture now excludes snapshots={} events={} time_ledger={} hours={}",
                      report.snapshots, report.events, report.time_ledger, report.hours);
    return report;
}

Result<CleanupReport> forget(db::Db& db, const std::vector<blacklist::BlacklistRule>& rules, const RunOptions& o) {
    MutexLock lock(cleanup_lock());
    // Only the rules asked about: the user's other rules took effect from
    // the time they were added, and what was captured before them stays.
    auto report = TW_TRY(remove_covered(db, [&rules](std::string_view app, std::string_view title,
                                                    const std::optional<std::string>& url,
                                                    const std::optional<std::string>& domain) {
        return private_window::rules_cover(rules, app, title, url, domain);
    }, o, true));
    logger().info("forget: removed what the user asked to delete snapshots={} events={} time_ledger={} hours={}",
                  report.snapshots, report.events, report.time_ledger, report.hours);
    return report;
}

}  // namespace tarnwick::blacklist_cleanup
