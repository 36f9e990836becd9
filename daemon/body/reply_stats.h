// The reply-length statistics cache: computed statistics per application
// and user, fresh for an hour, at most 64 entries, one computation per key
// at a time, and never a wait for a database connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::reply_stats {

struct ReplyLengthStats {
    std::uint64_t n = 0, p25 = 0, p50 = 0, p75 = 0;
    bool operator==(const ReplyLengthStats&) const = default;
};
// A computed value: the statistics, or the finding that there are none.
using Value = std::optional<ReplyLengthStats>;
using Compute = std::function<Result<Value>(db::Connection&, const std::optional<std::string>& user_name)>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
// Runs a job in the background (the route hands it to the blocking pool).
using Spawn = std::function<void(std::function<void()>)>;

inline constexpr std::size_t kCapacity = 64;
inline constexpr auto kFresh = std::chrono::seconds(3600);

// Key and user name for a pool, identity file and application name.
std::pair<std::string, std::optional<std::string>> cache_key(const db::Db& db, const std::filesystem::path& identity,
                                                             std::string_view app);
// The cache itself; the route that reads it owns it. Made with make_shared:
// a background refresh holds it until it is done.
class Cache : public std::enable_shared_from_this<Cache> {
public:
    // The entry's value when it exists and is fresh.
    std::optional<Value> lookup_fresh(const std::string& key, std::chrono::steady_clock::time_point now) const;

    std::optional<Value> cached_or_compute(db::Db& db, const std::filesystem::path& identity, std::string_view app,
                                           const Compute& compute,
                                           const SteadyNow& now = std::chrono::steady_clock::now);

    // The route job: answers a stale entry at once and refreshes it through
    // `spawn`; otherwise as cached_or_compute.
    Result<Value> lookup_for_route(const std::filesystem::path& identity, std::string_view app,
                                   const std::shared_ptr<db::Db>& db, Compute compute, const Spawn& spawn,
                                   const SteadyNow& now = std::chrono::steady_clock::now);

private:
    struct Entry {
        Value value;
        std::chrono::steady_clock::time_point at;
    };
    struct FlightGuard;
    std::optional<Value> any_entry(const std::string& key) const;
    void store(const std::string& key, Value v, std::chrono::steady_clock::time_point at);

    mutable Mutex cache_mu_;
    std::map<std::string, Entry> cache_ GUARDED_BY(cache_mu_);
    // Keys being computed: a second asker of the same key takes what is
    // stored instead of computing it again.
    Mutex flight_mu_;
    std::set<std::string> flight_ GUARDED_BY(flight_mu_);
};

}  // namespace tarnwick::reply_stats
