// Reply objects that several routes build: a time as local text and a
// stored snapshot.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "daemon/db/snapshot.h"

namespace tarnwick::server {

// Unix seconds as local time "%Y-%m-%d %H:%M"; a value the calendar cannot
// hold is written as its decimal digits.
std::string local_time_text(std::int64_t unix_s);

// A stored snapshot as a reply object (body, body_v and schema_v are left
// out; a duration that is not a finite number is null).
nlohmann::json snapshot_json(const db::Snapshot& s);

}  // namespace tarnwick::server
