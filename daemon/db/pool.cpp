#include "daemon/db/pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <iterator>

#include <sqlite3.h>

#include "daemon/db/db_log.h"

namespace tarnwick::db {

// The busy timeout comes first: switching to WAL needs the file to itself, and
// a reader that looks in while the daemon starts must make it wait, not fail.
const char* const CONNECTION_SETTINGS[9] = {
    "PRAGMA busy_timeout = 5000;",
    "PRAGMA journal_mode = WAL;",
    "PRAGMA synchronous = FULL;",
    "PRAGMA checkpoint_fullfsync = ON;",
    "PRAGMA journal_size_limit = 67108864;",
    "PRAGMA foreign_keys = ON;",
    "PRAGMA temp_store = MEMORY;",
    "PRAGMA mmap_size = 268435456;",
    "PRAGMA cache_size = -65536;",
};

const char* const READER_SETTINGS[2] = {
    "PRAGMA cache_size = -16384;",
    "PRAGMA query_only = ON;",
};

namespace {
Result<void> run_batch(Connection& c, const char* const* stmts, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // Pragmas that answer with a value (journal_mode) are stepped to the
        // end and their answer ignored.
        auto st = TW_TRY(c.prepare(stmts[i]));
        TW_TRY(st.run());
    }
    return {};
}

std::uint64_t to_us(std::chrono::steady_clock::duration d) {
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}
std::uint64_t to_ms(std::chrono::steady_clock::duration d) {
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
void raise_max(std::atomic<std::uint64_t>& m, std::uint64_t v) {
    std::uint64_t cur = m.load(std::memory_order_relaxed);
    while (v > cur && !m.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}
}  // namespace

Result<void> apply_connection_settings(Connection& c) { return run_batch(c, CONNECTION_SETTINGS, 9); }
// Readers also read through their own page cache, not a memory map: a commit
// by any other connection makes SQLite drop a reader's map along with its
// cache (the map may not match the file any more), and faulting the pages of
// a map back in costs a search far more than reading them again; so every
// write, even a one-row count, would slow the next search several times over.
Result<void> apply_reader_settings(Connection& c) {
    TW_TRY(run_batch(c, READER_SETTINGS, std::size(READER_SETTINGS)));
    const char* const no_map[] = {"PRAGMA mmap_size = 0;"};
    return run_batch(c, no_map, 1);
}

void bound_sqlite_memory() { (void)sqlite3_soft_heap_limit64(kSqliteMemoryBound); }

bool reserve_page_cache_blocks() {
    // No memory of ours (null): each cache allocates its block itself, of
    // this many KiB (a negative count), at most what its cache_size allows.
    return sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, -kPageCacheBlockKiB) == SQLITE_OK;
}

const char* lane_name(Lane l) {
    switch (l) {
        case Lane::write: return "write";
        case Lane::read: return "read";
        case Lane::scan: return "scan";
    }
    return "?";
}

std::array<LaneStats, 3> Db::take_lane_stats() {
    std::array<LaneStats, 3> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto& s = lane_stats_[i];
        out[i].calls = s.calls.exchange(0);
        out[i].wait_us = s.wait_us.exchange(0);
        out[i].hold_us = s.hold_us.exchange(0);
        out[i].wait_max_us = s.wait_max_us.exchange(0);
        out[i].hold_max_us = s.hold_max_us.exchange(0);
    }
    return out;
}

void Db::record(Lane lane, std::chrono::steady_clock::duration waited,
                std::chrono::steady_clock::duration held, const std::source_location& caller) {
    auto& s = lane_stats_[static_cast<std::size_t>(lane)];
    std::uint64_t w = to_us(waited), h = to_us(held);
    s.calls.fetch_add(1, std::memory_order_relaxed);
    // At least 1 µs, so that every checkout shows as activity.
    busy_us_.fetch_add(h == 0 ? 1 : h, std::memory_order_relaxed);
    s.wait_us.fetch_add(w, std::memory_order_relaxed);
    s.hold_us.fetch_add(h, std::memory_order_relaxed);
    raise_max(s.wait_max_us, w);
    raise_max(s.hold_max_us, h);
    std::uint64_t wms = to_ms(waited), hms = to_ms(held);
    if (wms >= 250 || hms >= 500) {
        std::string where = std::string(caller.file_name()) + ":" + std::to_string(caller.line()) +
                            ":" + std::to_string(caller.column());
        logging::warn("slow DB connection access", {{"lane", lane_name(lane)},
                                                     {"waited_ms", std::to_string(wms)},
                                                     {"held_ms", std::to_string(hms)},
                                                     {"caller", where}});
    }
}

std::shared_ptr<Db> Db::assemble(std::filesystem::path path, std::string clean_start_reason,
                                 Connection writer, std::vector<Connection> readers,
                                 IntegrityState state, Hooks hooks) {
    bound_sqlite_memory();
    std::shared_ptr<Db> db(new Db());
    db->hooks_ = std::move(hooks);
    db->path_ = std::move(path);
    db->clean_start_reason_ = std::move(clean_start_reason);
    db->writer_ = std::make_unique<Connection>(std::move(writer));
    {
        MutexLock lock(db->readers_mu_);  // nobody else has the pool yet; for the analysis
        for (auto& r : readers) db->readers_.push_back(std::make_unique<Connection>(std::move(r)));
        db->reader_count_ = static_cast<int>(db->readers_.size());
    }
    db->integrity_.store(static_cast<std::uint8_t>(state));
    return db;
}

Db::~Db() {
    writer_.reset();
    readers_.clear();
}

PooledConn::~PooledConn() {
    if (db_ && conn_) db_->give_back(std::move(conn_));
}

Connection& PooledConn::conn() {
    if (!conn_) {
        std::fputs("live checkout holds a connection\n", stderr);
        std::abort();
    }
    return *conn_;
}

WriterGuard::~WriterGuard() NO_THREAD_SAFETY_ANALYSIS {
    if (!mu_) return;
    if (conn_) conn_->reset_state();
    mu_->unlock();
}

PooledConn Db::checkout(Lane lane) {
    std::size_t need = lane == Lane::scan ? 2 : 1;
    MutexLock lock(readers_mu_);
    readers_available_.wait(readers_mu_, [&]() REQUIRES(readers_mu_) { return readers_.size() >= need; });
    auto c = std::move(readers_.back());
    readers_.pop_back();
    return PooledConn(this, std::move(c));
}

void Db::give_back(std::unique_ptr<Connection> c) {
    // The next user inherits no open transaction and no half-stepped
    // statement from this one.
    c->reset_state();
    {
        MutexLock lock(readers_mu_);
        readers_.push_back(std::move(c));
    }
    // A woken scan that still finds too few readers waits again, so wake
    // everyone rather than risk waking only a scan while a read could go.
    readers_available_.notify_all();
}

std::optional<PooledConn> Db::try_scan() {
    if (!readers_mu_.try_lock()) return std::nullopt;
    MutexLock lock(readers_mu_, std::adopt_lock);
    if (readers_.size() < 2) return std::nullopt;
    auto c = std::move(readers_.back());
    readers_.pop_back();
    return PooledConn(this, std::move(c));
}

WriterGuard Db::lock_writer() {
    writer_mu_.lock();
    if (writes_closed_) {
        writer_mu_.unlock();
        throw WritesClosed();
    }
    return WriterGuard(&writer_mu_, writer_.get());
}

WriterGuard Db::close_writes() {
    writer_mu_.lock();
    writes_closed_ = true;
    return WriterGuard(&writer_mu_, writer_.get());
}

std::size_t Db::free_readers() {
    MutexLock lock(readers_mu_);
    return readers_.size();
}

std::size_t Db::release_idle_memory() {
    std::size_t n = 0;
    // The writer is waited for: under steady use it is nearly never free at
    // the very moment of a release, and its map of the file (every page a
    // write or a read inside a write touched) would only grow with the store.
    // A write lasts milliseconds, and the release itself takes no longer.
    {
        MutexLock lock(writer_mu_);
        writer_->release_memory();
        ++n;
    }
    if (readers_mu_.try_lock()) {
        MutexLock lock(readers_mu_, std::adopt_lock);
        for (auto& r : readers_) {
            r->release_memory();
            ++n;
        }
    }
    return n;
}

void Db::visit_idle_connections(const std::function<void(Connection&)>& look) {
    if (writer_mu_.try_lock()) {
        MutexLock lock(writer_mu_, std::adopt_lock);
        look(*writer_);
    }
    if (readers_mu_.try_lock()) {
        MutexLock lock(readers_mu_, std::adopt_lock);
        for (auto& r : readers_) look(*r);
    }
}

}  // namespace tarnwick::db
