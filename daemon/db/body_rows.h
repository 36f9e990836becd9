// Finding the snapshots whose stored body is out of date, without reading
// every row: a snapshot is up to date when its body surface (the domain when
// not empty, else the application) has a fit in `boilerplate_meta` and its
// `body_v` equals that fit's `fit_seq`, or has no fit and `body_v` is -3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/result.h"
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

}  // namespace tarnwick::db
