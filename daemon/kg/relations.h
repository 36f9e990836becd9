// The knowledge-graph writer: for a batch of snapshots, records the
// entities found in each and dated relations from the user to them (used a
// tool, visited a site, worked on a project, read about a topic,
// communicated with a person), at most once per hour per relation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/mutex.h"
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

// The relations written within the last hour, which are not written again.
// The owner of the writing task keeps one for as long as it runs.
class RecentRelations {
public:
    // True when the relation was written within the last hour; otherwise
    // remembers it as written now.
    bool is_repeat(const std::string& subject, const char* predicate, const std::string& object,
                   std::chrono::steady_clock::time_point now);
    // A relation whose insert failed is not remembered as written, so the
    // next batch tries it again instead of skipping it for an hour.
    void forget(const std::string& subject, const char* predicate, const std::string& object);

private:
    Mutex mu_;
    std::map<std::tuple<std::string, std::string, std::string>, std::chrono::steady_clock::time_point> seen_
        GUARDED_BY(mu_);
};

// Runs the batch on one write checkout. Returns the distinct names of the
// entities found in snapshots that were fully recorded, sorted. Fails only
// when the system cannot supply random bytes for an id.
Result<std::vector<std::string>> record_relations(const std::shared_ptr<db::Db>& db,
                                                  std::vector<db::Snapshot> snapshots, RecentRelations& recent,
                                                  const SteadyNow& now = std::chrono::steady_clock::now);

}  // namespace tarnwick::kg
