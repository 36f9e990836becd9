#include "daemon/body/reply_stats.h"

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/unicode.h"
#include "core/settings/identity.h"
#include "daemon/db/db_log.h"
#include "daemon/db/pool.h"
#include "base/fs.h"

namespace tarnwick::reply_stats {

namespace {

std::string normalize_app(std::string_view app) { return text::to_lower(text::trim_ws(app)); }

}  // namespace

std::optional<Value> Cache::any_entry(const std::string& key) const {
    MutexLock l(cache_mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    return it->second.value;
}

void Cache::store(const std::string& key, Value v, std::chrono::steady_clock::time_point at) {
    MutexLock l(cache_mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
        it->second = {std::move(v), at};
        return;
    }
    if (cache_.size() >= kCapacity) {
        auto oldest = cache_.begin();
        for (auto i = cache_.begin(); i != cache_.end(); ++i)
            if (i->second.at < oldest->second.at) oldest = i;
        cache_.erase(oldest);
    }
    cache_.emplace(key, Entry{std::move(v), at});
}

struct Cache::FlightGuard {
    Cache& cache;
    std::string key;
    bool held = false;
    ~FlightGuard() {
        if (!held) return;
        MutexLock l(cache.flight_mu_);
        cache.flight_.erase(key);
    }
};

std::pair<std::string, std::optional<std::string>> cache_key(const db::Db& db, const std::filesystem::path& identity,
                                                             std::string_view app) {
    std::optional<std::string> name;
    if (auto text = try_read_file(identity)) name = identity::parse_name_line(*text);
    std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(&db)) + ":" + identity.string() + ":" +
                      normalize_app(app) + ":" + name.value_or("");
    return {key, name};
}

std::optional<Value> Cache::lookup_fresh(const std::string& key, std::chrono::steady_clock::time_point now) const {
    MutexLock l(cache_mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    if (it->second.at > now || now - it->second.at < kFresh) return it->second.value;
    return std::nullopt;
}

std::optional<Value> Cache::cached_or_compute(db::Db& db, const std::filesystem::path& identity, std::string_view app,
                                       const Compute& compute, const SteadyNow& now_fn) {
    std::string a = normalize_app(app);
    if (a.empty()) return std::nullopt;
    auto [key, name] = cache_key(db, identity, a);
    auto now = now_fn();
    if (auto v = lookup_fresh(key, now)) return v;
    FlightGuard guard{*this, key};
    {
        MutexLock l(flight_mu_);
        if (flight_.size() < kCapacity) guard.held = flight_.insert(key).second;
    }
    if (!guard.held) return any_entry(key);
    if (auto v = lookup_fresh(key, now)) return v;
    auto reader = db.try_scan();
    if (!reader) return any_entry(key);
    auto r = compute(reader->conn(), name);
    reader.reset();
    if (!r) {
        db::logging::emit(db::logging::Level::debug, "tarnwick_d::body",
                          "reply-length stats failed (fail-soft): " + r.error().to_string(), {{"app", a}});
        return std::nullopt;
    }
    store(key, *r, now);
    return *r;
}

Result<Value> Cache::lookup_for_route(const std::filesystem::path& identity, std::string_view app,
                                      const std::shared_ptr<db::Db>& db, Compute compute, const Spawn& spawn,
                                      const SteadyNow& now_fn) {
    std::string a = normalize_app(app);
    if (a.empty()) return Value();
    auto key = cache_key(*db, identity, a).first;
    auto now = now_fn();
    std::optional<Value> stale;
    {
        MutexLock l(cache_mu_);
        auto it = cache_.find(key);
        if (it != cache_.end() && it->second.at <= now && now - it->second.at >= kFresh) stale = it->second.value;
    }
    if (stale) {
        spawn([self = shared_from_this(), identity, app = std::string(app), db, compute, now_fn] {
            (void)self->cached_or_compute(*db, identity, app, compute, now_fn);
        });
        return *stale;
    }
    return cached_or_compute(*db, identity, app, compute, now_fn).value_or(Value());
}

}  // namespace tarnwick::reply_stats
