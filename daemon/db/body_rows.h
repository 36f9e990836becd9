// Finding the snapshots whose stored body is out of date, without reading
// every row: a snapshot is up to date when its body surface (the domain when
// not empty, else the application) has a fit in `boilerplate_meta` and its
// `body_v` equals that fit's `fit_seq`, or has no fit and `body_v` is -3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "daemon/db/snapshot.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

// The rowids, ascending, of at most `limit` out-of-date snapshots whose rowid
// is above `after`: the same rows, in the same order, as
//   SELECT s.rowid FROM snapshots s LEFT JOIN boilerplate_meta m
//     ON m.surface = COALESCE(NULLIF(s.domain,''), s.app)
//   WHERE s.rowid > ?1 AND ((m.fit_seq IS NOT NULL AND s.body_v != m.fit_seq)
//     OR (m.fit_seq IS NULL AND s.body_v != -3)) ORDER BY s.rowid LIMIT ?2
// but read from the surface index, so a store whose bodies are current costs
// a few hundred index seeks instead of a pass over every row. Without that
// index (a file of a build that predates it) the query above runs as written.
Result<std::vector<std::int64_t>> stale_body_rowids(Connection& c, std::int64_t after, std::size_t limit);

// The surface index behind stale_body_rowids. Each page of a backfill moves
// its rows' entries within it, so a backfill of most of the store writes its
// pages again with every page of rows; such a backfill drops it first and
// builds it once at its end (the rows are found by the join meanwhile).
Result<bool> has_body_surface_index(Connection& c);
Result<void> drop_body_surface_index(Connection& c);
// Builds the index when it is missing (a backfill that was cut off after
// dropping it leaves it so); nothing when it is there.
Result<void> make_body_surface_index(Connection& c);

// How many snapshots are out of date, counted through the surface index up
// to `at_most` (the count stops there); without the index, by the join.
Result<std::int64_t> count_stale_bodies(Connection& c, std::int64_t at_most);

// How many snapshots each body surface has, read from the indexes alone:
// the domain index for web pages, and for the rest the (app, domain, ...)
// index whole.
Result<std::map<std::string, std::int64_t>> snapshots_per_body_surface(Connection& c);
// The window_title and content of the snapshot at `rowid`; nothing when the
// row is gone.
Result<std::optional<Snapshot>> snapshot_title_and_content(Connection& c, std::int64_t rowid);
// What a body is derived from, of the snapshot at `rowid`: app, domain (""
// when none), window_title and content; nothing when the row is gone.
Result<std::optional<Snapshot>> snapshot_body_source(Connection& c, std::int64_t rowid);
// The largest rowid of the table; 0 when it is empty.
Result<std::int64_t> last_snapshot_rowid(Connection& c);

}  // namespace tarnwick::db
