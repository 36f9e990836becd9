// The knowledge-graph writer: for a batch of snapshots, records the
// entities found in each and dated relations from the user to them (used a
// tool, visited a site, worked on a project, read about a topic,
// communicated with a person), at most once per hour per relation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/db/snapshot.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::kg {

// Finds the (name, type) entity and sets its last_seen to `at`, or creates
// it with a fresh id. Returns its entity_id.
Result<std::string> upsert_kg_entity(db::Connection& c, std::string_view name, std::string_view type, std::int64_t at);

// A random version-4 UUID in its 36-character lower-case form.
Result<std::string> new_uuid();

enum class AppCategory { editor, code_host, web, chat, mail, terminal, other };
AppCategory app_category(std::string_view app, const std::optional<std::string>& domain);

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Runs the batch on one write checkout. Returns the distinct names of the
// entities found in snapshots that were fully recorded, sorted. Fails only
// when the system cannot supply random bytes for an id.
Result<std::vector<std::string>> record_relations(const std::shared_ptr<db::Db>& db,
                                                  std::vector<db::Snapshot> snapshots,
                                                  const SteadyNow& now = std::chrono::steady_clock::now);

}  // namespace tarnwick::kg
