#include "daemon/body/reply_stats.h"

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/unicode.h"
#include "core/settings/identity.h"
#include "daemon/db/db_log.h"
#include "daemon/db/pool.h"

namespace tarnwick::reply_stats {

namespace {

struct Entry {
    Value value;
    std::chrono::steady_clock::time_point at;
};
std::mutex g_cache_mu;
std::map<std::string, Entry> g_cache;
std::mutex g_flight_mu;
std::set<std::string> g_flight;

std::string normalize_app(std::string_view app) { return text::to_lower(text::trim_ws(app)); }

std::optional<Value> any_entry(const std::string& key) {
    std::lock_guard l(g_cache_mu);
    auto it = g_cache.find(key);
    if (it == g_cache.end()) return std::nullopt;
    return it->second.value;
}

void store(const std::string& key, Value v, std::chrono::steady_clock::time_point at) {
    std::lock_guard l(g_cache_mu);
    auto it = g_cache.find(key);
    if (it != g_cache.end()) {
        it->second = {std::move(v), at};
        return;
    }
    if (g_cache.size() >= kCapacity) {
        auto oldest = g_cache.begin();
        for (auto i = g_cache.begin(); i != g_cache.end(); ++i)
            if (i->second.at < oldest->second.at) oldest = i;
        g_cache.erase(oldest);
    }
    g_cache.emplace(key, Entry{std::move(v), at});
}

struct FlightGuard {
    std::string key;
    bool held = false;
    ~FlightGuard() {
        if (!held) return;
        std::lock_guard l(g_flight_mu);
        g_flight.erase(key);
    }
};

}  // namespace

std::pair<std::string, std::optional<std::string>> cache_key(const db::Db& db, const std::filesystem::path& identity,
                                                             std::string_view app) {
    std::optional<std::string> name;
    std::ifstream in(identity, std::ios::binary);
    if (in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        name = identity::parse_name_line(ss.str());
    }
    std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(&db)) + ":" + identity.string() + ":" +
                      normalize_app(app) + ":" + name.value_or("");
    return {key, name};
}

std::optional<Value> lookup_fresh(const std::string& key, std::chrono::steady_clock::time_point now) {
    std::lock_guard l(g_cache_mu);
    auto it = g_cache.find(key);
    if (it == g_cache.end()) return std::nullopt;
    if (it->second.at > now || now - it->second.at < kFresh) return it->second.value;
    return std::nullopt;
}

std::optional<Value> cached_or_compute(db::Db& db, const std::filesystem::path& identity, std::string_view app,
                                       const Compute& compute, const SteadyNow& now_fn) {
    std::string a = normalize_app(app);
    if (a.empty()) return std::nullopt;
    auto [key, name] = cache_key(db, identity, a);
    auto now = now_fn();
    if (auto v = lookup_fresh(key, now)) return v;
    FlightGuard guard{key};
    {
        std::lock_guard l(g_flight_mu);
        if (g_flight.size() < kCapacity) guard.held = g_flight.insert(key).second;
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

Result<Value> lookup_for_route(const std::filesystem::path& identity, std::string_view app,
                               const std::shared_ptr<db::Db>& db, Compute compute, const SteadyNow& now_fn) {
    std::string a = normalize_app(app);
    if (a.empty()) return Value();
    auto key = cache_key(*db, identity, a).first;
    auto now = now_fn();
    std::optional<Value> stale;
    {
        std::lock_guard l(g_cache_mu);
        auto it = g_cache.find(key);
        if (it != g_cache.end() && it->second.at <= now && now - it->second.at >= kFresh) stale = it->second.value;
    }
    if (stale) {
        try {
            std::thread([identity, app = std::string(app), db, compute, now_fn] {
                (void)cached_or_compute(*db, identity, app, compute, now_fn);
            }).detach();
        } catch (const std::system_error& e) {
            return fail(std::string("could not start the reply-length refresh thread: ") + e.what());
        }
        return *stale;
    }
    return cached_or_compute(*db, identity, app, compute, now_fn).value_or(Value());
}

}  // namespace tarnwick::reply_stats
