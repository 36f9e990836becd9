#include "daemon/db/body_rows.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace tarnwick::db {

namespace {

// The body surface as the index stores it; every statement below spells it
// exactly so, or SQLite would not match it to the index.
#define TW_BODY_SURFACE "COALESCE(NULLIF(domain,''), app)"

constexpr std::int64_t kNoFit = -3;

Result<std::vector<std::int64_t>> by_join(Connection& c, std::int64_t after, std::size_t limit) {
    auto st = TW_TRY(c.cached(
        "SELECT s.rowid FROM snapshots s LEFT JOIN boilerplate_meta m ON m.surface = COALESCE(NULLIF(s.domain,''), s.app) "
        "WHERE s.rowid > ?1 AND ((m.fit_seq IS NOT NULL AND s.body_v != m.fit_seq) "
        "OR (m.fit_seq IS NULL AND s.body_v != -3)) ORDER BY s.rowid LIMIT ?2"));
    TW_TRY(st.bind_all(after, static_cast<std::int64_t>(limit)));
    std::vector<std::int64_t> out;
    while (TW_TRY(st.step())) out.push_back(TW_TRY(st.int64(0)));
    return out;
}

// Calls `each(surface, version)` for every (surface, body_v) pair of the
// surface index whose rows are out of date, in index order, within one read
// transaction (so the fits and the rows are of one moment); `each` answers
// whether to go on. The index must be there.
template <class Each>
Result<void> each_stale_pair(Connection& c, Each&& each) {
    auto first_surface = TW_TRY(c.cached("SELECT " TW_BODY_SURFACE " FROM snapshots INDEXED BY idx_snap_body_surface WHERE " TW_BODY_SURFACE
                                         " >= ?1 ORDER BY 1 LIMIT 1"));
    auto next_surface = TW_TRY(c.cached("SELECT " TW_BODY_SURFACE " FROM snapshots INDEXED BY idx_snap_body_surface WHERE " TW_BODY_SURFACE
                                        " > ?1 ORDER BY 1 LIMIT 1"));
    auto first_version = TW_TRY(c.cached("SELECT body_v FROM snapshots INDEXED BY idx_snap_body_surface WHERE " TW_BODY_SURFACE
                                         " = ?1 ORDER BY body_v LIMIT 1"));
    auto next_version = TW_TRY(c.cached("SELECT body_v FROM snapshots INDEXED BY idx_snap_body_surface WHERE " TW_BODY_SURFACE
                                        " = ?1 AND body_v > ?2 ORDER BY body_v LIMIT 1"));
    auto tx = TW_TRY(Transaction::begin(c));
    std::map<std::string, std::int64_t> fits;
    {
        auto st = TW_TRY(c.cached("SELECT surface, fit_seq FROM boilerplate_meta WHERE fit_seq IS NOT NULL"));
        while (TW_TRY(st.step())) fits.emplace(TW_TRY(st.text(0)), TW_TRY(st.int64(1)));
    }
    // Walk the index by its distinct (surface, body_v) pairs: one seek each.
    std::optional<std::string> surface;
    TW_TRY(first_surface.bind_all(std::string_view("")));  // never NULL: that matches nothing
    if (TW_TRY(first_surface.step())) surface = TW_TRY(first_surface.text(0));
    bool more = true;
    while (surface && more) {
        const auto fit = fits.find(*surface);
        const std::int64_t current = fit == fits.end() ? kNoFit : fit->second;
        TW_TRY(first_version.reset());
        TW_TRY(first_version.bind_all(*surface));
        std::optional<std::int64_t> version;
        if (TW_TRY(first_version.step())) version = TW_TRY(first_version.int64(0));
        while (version && more) {
            if (*version != current) more = TW_TRY(each(*surface, *version));
            TW_TRY(next_version.reset());
            TW_TRY(next_version.bind_all(*surface, *version));
            version.reset();
            if (TW_TRY(next_version.step())) version = TW_TRY(next_version.int64(0));
        }
        TW_TRY(next_surface.reset());
        TW_TRY(next_surface.bind_all(*surface));
        surface.reset();
        if (TW_TRY(next_surface.step())) surface = TW_TRY(next_surface.text(0));
    }
    return tx.commit();
}

}  // namespace

Result<bool> has_body_surface_index(Connection& c) {
    auto st = TW_TRY(c.cached("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_snap_body_surface'"));
    return st.step();
}

Result<void> drop_body_surface_index(Connection& c) { return c.exec("DROP INDEX IF EXISTS idx_snap_body_surface;"); }

Result<void> make_body_surface_index(Connection& c) {
    // The same index as the schema's own migration makes.
    return c.exec("CREATE INDEX IF NOT EXISTS idx_snap_body_surface ON snapshots(COALESCE(NULLIF(domain,''), app), body_v);");
}

Result<std::int64_t> count_stale_bodies(Connection& c, std::int64_t at_most) {
    if (at_most <= 0) return std::int64_t{0};
    if (!TW_TRY(has_body_surface_index(c))) {
        auto st = TW_TRY(c.cached(
            "SELECT COUNT(*) FROM (SELECT 1 FROM snapshots s LEFT JOIN boilerplate_meta m "
            "ON m.surface = COALESCE(NULLIF(s.domain,''), s.app) WHERE (m.fit_seq IS NOT NULL AND s.body_v != m.fit_seq) "
            "OR (m.fit_seq IS NULL AND s.body_v != -3) LIMIT ?1)"));
        TW_TRY(st.bind_all(at_most));
        TW_TRY(st.step());
        return st.int64(0);
    }
    auto count = TW_TRY(c.cached("SELECT COUNT(*) FROM (SELECT 1 FROM snapshots INDEXED BY idx_snap_body_surface WHERE " TW_BODY_SURFACE
                                 " = ?1 AND body_v = ?2 LIMIT ?3)"));
    std::int64_t n = 0;
    TW_TRY(each_stale_pair(c, [&](const std::string& surface, std::int64_t version) -> Result<bool> {
        TW_TRY(count.reset());
        TW_TRY(count.bind_all(surface, version, at_most - n));
        TW_TRY(count.step());
        n += TW_TRY(count.int64(0));
        return n < at_most;
    }));
    return n;
}

Result<std::vector<std::int64_t>> stale_body_rowids(Connection& c, std::int64_t after, std::size_t limit) {
    if (limit == 0) return std::vector<std::int64_t>{};
    // Without the index (a file of a build that predates it, or a backfill
    // that dropped it) the plain query runs: an INDEXED BY statement would
    // fail, and one without it would scan every row per pair.
    if (!TW_TRY(has_body_surface_index(c))) return by_join(c, after, limit);
    auto rows = TW_TRY(c.cached("SELECT rowid FROM snapshots INDEXED BY idx_snap_body_surface WHERE " TW_BODY_SURFACE
                                " = ?1 AND body_v = ?2 AND rowid > ?3 AND rowid <= ?4 ORDER BY rowid LIMIT ?5"));

    // The smallest `limit` rowids seen so far, ascending; once it is full,
    // its last entry bounds the ranges still to be read.
    std::vector<std::int64_t> best;
    auto bound = [&] { return best.size() < limit ? std::numeric_limits<std::int64_t>::max() : best.back(); };
    auto take = [&](const std::string& surface, std::int64_t version) -> Result<void> {
        TW_TRY(rows.reset());
        TW_TRY(rows.bind_all(surface, version, after, bound(), static_cast<std::int64_t>(limit)));
        std::vector<std::int64_t> got;
        while (TW_TRY(rows.step())) got.push_back(TW_TRY(rows.int64(0)));
        std::vector<std::int64_t> merged;
        merged.reserve(best.size() + got.size());
        std::merge(best.begin(), best.end(), got.begin(), got.end(), std::back_inserter(merged));
        if (merged.size() > limit) merged.resize(limit);
        best = std::move(merged);
        return {};
    };

    TW_TRY(each_stale_pair(c, [&](const std::string& surface, std::int64_t version) -> Result<bool> {
        TW_TRY(take(surface, version));
        return true;
    }));
    return best;
}

#undef TW_BODY_SURFACE

Result<std::map<std::string, std::int64_t>> snapshots_per_body_surface(Connection& c) {
    // "+" keeps the planner from looking the rows up through the domain index
    // instead of reading the (app, domain, ...) index whole.
    auto st = TW_TRY(c.prepare(
        "SELECT s.domain, COUNT(*) FROM snapshots s WHERE s.domain IS NOT NULL AND s.domain <> '' GROUP BY s.domain "
        "UNION ALL SELECT s.app, COUNT(*) FROM snapshots s WHERE +s.domain IS NULL OR +s.domain = '' GROUP BY s.app"));
    std::map<std::string, std::int64_t> census;
    while (TW_TRY(st.step())) census[TW_TRY(st.text(0))] += TW_TRY(st.int64(1));
    return census;
}

Result<std::optional<Snapshot>> snapshot_title_and_content(Connection& c, std::int64_t rowid) {
    auto st = TW_TRY(c.cached("SELECT window_title, content FROM snapshots WHERE rowid = ?1"));
    TW_TRY(st.bind_all(rowid));
    if (!TW_TRY(st.step())) return std::optional<Snapshot>();
    Snapshot s;
    s.window_title = TW_TRY(st.text(0));
    s.content = TW_TRY(st.text(1));
    return std::optional<Snapshot>(std::move(s));
}

Result<std::optional<Snapshot>> snapshot_body_source(Connection& c, std::int64_t rowid) {
    auto st = TW_TRY(c.cached("SELECT app, COALESCE(domain,''), window_title, content FROM snapshots WHERE rowid = ?1"));
    TW_TRY(st.bind_all(rowid));
    if (!TW_TRY(st.step())) return std::optional<Snapshot>();
    Snapshot s;
    s.app = TW_TRY(st.text(0));
    s.domain = TW_TRY(st.text(1));
    s.window_title = TW_TRY(st.text(2));
    s.content = TW_TRY(st.text(3));
    return std::optional<Snapshot>(std::move(s));
}

Result<std::int64_t> last_snapshot_rowid(Connection& c) {
    auto st = TW_TRY(c.cached("SELECT COALESCE(MAX(rowid), 0) FROM snapshots"));
    TW_TRY(st.step());
    return st.int64(0);
}

}  // namespace tarnwick::db
