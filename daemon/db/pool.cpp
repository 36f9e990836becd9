#include "daemon/db/pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include "daemon/db/checks.h"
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
    readers_available_.wait(readers_mu_,
                            [&]() REQUIRES(readers_mu_) { return !swapping_ && readers_.size() >= need; });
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
    if (swapping_ || readers_.size() < 2) return std::nullopt;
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

Result<void> sync_path(const std::filesystem::path& p, bool folder) {
    const int fd = ::open(p.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return fail("could not open " + p.string() + " to sync it: " + std::strerror(errno), "io");
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail("could not sync " + p.string() + ": " + std::strerror(err), "io");
    return {};
}

namespace {

Result<Connection> open_pool_connection(const std::filesystem::path& path, bool reader) {
    auto c = TW_TRY(Connection::open(path.string()));
    TW_TRY(apply_connection_settings(c));
    if (reader) TW_TRY(apply_reader_settings(c));
    return c;
}

}  // namespace

Result<void> Db::swap_file(const std::filesystem::path& fresh, const std::filesystem::path& old,
                           const std::function<Result<void>(Connection&)>& last,
                           const std::function<Result<void>(Connection&)>& resume, const std::function<void(int)>& step) {
    auto told = [&](int k) {
        if (step) step(k);
    };
    WriterLock file_hold(file_mu_);
    std::vector<std::unique_ptr<Connection>> readers;
    {
        MutexLock lock(readers_mu_);
        swapping_ = true;
        readers_available_.wait(readers_mu_, [&]() REQUIRES(readers_mu_) {
            return readers_.size() == static_cast<std::size_t>(reader_count_);
        });
        readers = std::move(readers_);
        readers_.clear();
        swapping_ = false;  // the free list is empty: whoever comes now waits for the readers
    }
    MutexLock writer_lock(writer_mu_);
    // The readers go back (onto whichever file the store is by then) however
    // this ends.
    struct GiveBack {
        Db* db;
        std::vector<std::unique_ptr<Connection>>* readers;
        ~GiveBack() {
            {
                MutexLock lock(db->readers_mu_);
                for (auto& r : *readers) db->readers_.push_back(std::move(r));
            }
            db->readers_available_.notify_all();
        }
    } give_back{this, &readers};
    // A stop that closed the store for writing has recorded its length:
    // nothing is swapped after it.
    if (writes_closed_) throw WritesClosed();
    told(1);
    if (auto r = last(*writer_); !r) {
        writer_->reset_state();
        return r;
    }
    told(2);
    if (auto r = wal_checkpoint_truncate(*writer_); !r) return fail(std::move(r).error());
    for (auto& r : readers) r->close();
    writer_->close();
    told(3);
    // Opens every connection again on the store's name, whichever file it
    // names now. A file that was there a moment ago and cannot be opened
    // again leaves the pool without connections: nothing is lost on disk,
    // and the next start opens it.
    auto reopen = [&]() NO_THREAD_SAFETY_ANALYSIS -> Result<void> {  // the writer is held by this call
        Result<void> last_error;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
            auto w = open_pool_connection(path_, false);
            if (!w) {
                last_error = fail(std::move(w).error());
                continue;
            }
            std::vector<Connection> rs;
            for (std::size_t i = 0; i < readers.size(); ++i) {
                auto c = open_pool_connection(path_, true);
                if (!c) break;
                rs.push_back(std::move(*c));
            }
            if (rs.size() != readers.size()) {
                last_error = fail("could not open the store's readers again", "io");
                continue;
            }
            *writer_ = std::move(*w);
            for (std::size_t i = 0; i < readers.size(); ++i) *readers[i] = std::move(rs[i]);
            return {};
        }
        logging::error("the store could not be opened again after its file was swapped; the daemon stops so that "
                       "its next start opens it",
                       {{"path", path_.string()}, {"error", last_error ? "" : last_error.error().to_string()}});
        std::abort();
    };
    std::error_code ec;
    if (std::filesystem::exists(path_.string() + "-wal", ec) || std::filesystem::exists(path_.string() + "-shm", ec)) {
        // Another process has the store open: its log and index would be
        // taken for the new file's. The swap waits for another time.
        TW_TRY(reopen());
        TW_TRY(resume(*writer_));
        return fail(Error("the store is open in another process; its file was not swapped", std::string(kStoreInUseCode)));
    }
    {
        auto n = Connection::open(fresh.string());
        if (!n) {
            TW_TRY(reopen());
            return fail(std::move(n).error());
        }
        auto wal = apply_connection_settings(*n);
        n->close();
        if (!wal) {
            TW_TRY(reopen());
            return wal;
        }
    }
    if (auto r = sync_path(fresh, false); !r) {
        TW_TRY(reopen());
        return r;
    }
    told(4);
    std::filesystem::remove(old, ec);
    std::filesystem::create_hard_link(path_, old, ec);
    if (ec) {
        TW_TRY(reopen());
        return fail("could not give the store a second name " + old.string() + ": " + ec.message(), "io");
    }
    std::filesystem::rename(fresh, path_, ec);
    if (ec) {
        TW_TRY(reopen());
        return fail("could not rename " + fresh.string() + " over the store: " + ec.message(), "io");
    }
    told(5);
    // The rename is done: a folder that cannot be synced leaves it to the
    // system to write, and the connections open on the new file all the same.
    auto synced = sync_path(path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path(), true);
    TW_TRY(reopen());
    told(6);
    if (!synced) logging::warn("the store's folder could not be synced after its file was swapped",
                               {{"error", synced.error().to_string()}});
    return {};
}

}  // namespace tarnwick::db
