// Reply objects that several routes build: a time as local text and a
// stored snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/api/promise_replies.h"
#include "core/api/snapshot_replies.h"
#include "daemon/db/promise_state.h"
#include "daemon/db/snapshot.h"

namespace tarnwick::server {

// Unix seconds as local time "%Y-%m-%d %H:%M"; a value the calendar cannot
// hold is written as its decimal digits.
std::string local_time_text(std::int64_t unix_s);

// A stored snapshot as a reply record (body, body_v and schema_v are left
// out; a duration that is not a finite number is none), and as its object.
api::SnapshotRow snapshot_row(const db::Snapshot& s);
nlohmann::json snapshot_json(const db::Snapshot& s);

// Promise loops as the promise routes and reports show them: the loop's
// fields and its promise document under "state" (a document that does not
// read as a promise is shown as stored). `due_local` is left out without a
// due time.
api::PromiseRow promise_row(const db::PromiseRecord& p);
std::vector<api::PromiseRow> promise_rows(const std::vector<db::PromiseRecord>& promises);
nlohmann::json promises_json(const std::vector<db::PromiseRecord>& promises);

}  // namespace tarnwick::server
