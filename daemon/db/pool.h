// The connection pool of the daemon's database: one writer connection under
// its own lock and three read-only readers on a free list. Callers choose a
// lane: "write" (the writer), "read" (any free reader) or "scan" (a reader,
// but never the last free one, so long scans cannot starve reads).
//
// Every call blocks; async callers hand the whole job to the blocking pool.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "daemon/db/hooks.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

enum class Lane : int { write = 0, read = 1, scan = 2 };
const char* lane_name(Lane l);

struct LaneStats {
    std::uint64_t calls = 0;
    std::uint64_t wait_us = 0;
    std::uint64_t hold_us = 0;
    std::uint64_t wait_max_us = 0;
    std::uint64_t hold_max_us = 0;
};

// `inconclusive`: the deferred check could not run in any of its attempts,
// so the next start must check synchronously.
enum class IntegrityState : std::uint8_t { unverified = 0, verified = 1, failed = 2, inconclusive = 3 };

// The batch every connection of the daemon receives, and the readers' extra.
extern const char* const CONNECTION_SETTINGS[9];
extern const char* const READER_SETTINGS[2];
// Executes CONNECTION_SETTINGS in order; stops at the first failure.
Result<void> apply_connection_settings(Connection& c);
Result<void> apply_reader_settings(Connection& c);

// What SQLite may hold in memory for all the daemon's connections together
// (their page caches first of all). Each connection's own cache may grow to
// tens of MiB, so over a day of use, with a store that keeps growing, every
// cache would end up holding most of the file and the daemon's memory would
// grow with the store. Past this total SQLite reuses its least recently used
// pages instead of taking more; a page it let go comes back from the
// system's file cache.
inline constexpr std::int64_t kSqliteMemoryBound = 8ll << 20;
// Sets the bound for the process (a store being opened sets it too).
void bound_sqlite_memory();

// What each connection's page cache takes in one block when it starts, and
// keeps: its first pages live there for the connection's whole life. Pages
// taken one by one from the heap come and go as the cache turns over and at
// each release, and freed between the daemon's other small blocks they leave
// holes the allocator cannot give back, so the heap kept growing with the
// store; a block of its own is the same size from the first minute on.
inline constexpr int kPageCacheBlockKiB = 1024;
// SQLite takes this only before its first connection of the process: called
// first thing in the daemon. False when it came too late (nothing changed).
bool reserve_page_cache_blocks();

class Db;

// Guard of one checked-out reader; gives it back (reset) when dropped.
class PooledConn {
public:
    PooledConn(const PooledConn&) = delete;
    PooledConn& operator=(const PooledConn&) = delete;
    PooledConn(PooledConn&& o) noexcept : db_(o.db_), conn_(std::move(o.conn_)) { o.db_ = nullptr; }
    ~PooledConn();
    Connection& conn();
    Connection* operator->() { return &conn(); }

private:
    friend class Db;
    PooledConn(Db* db, std::unique_ptr<Connection> c) : db_(db), conn_(std::move(c)) {}
    Db* db_;
    std::unique_ptr<Connection> conn_;
};

// Exclusive use of the writer outside the lane statistics (migrations,
// checkpoints).
class WriterGuard {
public:
    Connection& conn() { return *conn_; }
    Connection* operator->() { return conn_; }
    ~WriterGuard();
    WriterGuard(WriterGuard&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)), conn_(o.conn_) {}
    WriterGuard& operator=(WriterGuard&&) = delete;

private:
    friend class Db;
    // Takes over `mu`, held by the caller.
    WriterGuard(Mutex* mu, Connection* c) : mu_(mu), conn_(c) {}
    Mutex* mu_;  // held while not null
    Connection* conn_;
};

class Db : public std::enable_shared_from_this<Db> {
public:
    // The readers a pool opens (an open may ask for another count).
    static constexpr int kReaderCount = 3;


    // What `write` and `lock_writer` throw once the database is closed for
    // writing at shut-down.
    struct WritesClosed : std::runtime_error {
        WritesClosed() : std::runtime_error("the database is closed for writing: the daemon is shutting down") {}
    };

    // Builds the pool from a checked writer and opened, configured readers.
    // `hooks` are where later migrations and the deferred integrity check
    // report.
    static std::shared_ptr<Db> assemble(std::filesystem::path path, std::string clean_start_reason,
                                        Connection writer, std::vector<Connection> readers,
                                        IntegrityState state, Hooks hooks = {});
    ~Db();

    const std::filesystem::path& path() const { return path_; }
    const std::string& clean_start_reason() const { return clean_start_reason_; }
    const Hooks& hooks() const { return hooks_; }
    IntegrityState integrity_state() const {
        return static_cast<IntegrityState>(integrity_.load(std::memory_order_acquire));
    }
    // Replaces the state; returns the previous one.
    IntegrityState exchange_integrity_state(IntegrityState s) {
        return static_cast<IntegrityState>(
            integrity_.exchange(static_cast<std::uint8_t>(s), std::memory_order_acq_rel));
    }

    template <class F>
    auto write(F&& work, std::source_location caller = std::source_location::current())
        -> std::invoke_result_t<F, Connection&> {
        auto t0 = std::chrono::steady_clock::now();
        MutexLock lock(writer_mu_);
        if (writes_closed_) throw WritesClosed();
        auto t1 = std::chrono::steady_clock::now();
        // Gives the writer back once `work` has returned or thrown (the
        // analysis does not follow the lock into this destructor).
        struct Finish {
            Db* db;
            std::chrono::steady_clock::time_point t0, t1;
            std::source_location caller;
            MutexLock* lock;
            ~Finish() NO_THREAD_SAFETY_ANALYSIS {
                auto t2 = std::chrono::steady_clock::now();
                db->writer_->reset_state();
                lock->unlock();
                db->record(Lane::write, t1 - t0, t2 - t1, caller);
            }
        } finish{this, t0, t1, caller, &lock};
        return std::forward<F>(work)(*writer_);
    }

    template <class F>
    auto read(F&& work, std::source_location caller = std::source_location::current())
        -> std::invoke_result_t<F, Connection&> {
        return run_reader(Lane::read, std::forward<F>(work), caller);
    }
    template <class F>
    auto scan(F&& work, std::source_location caller = std::source_location::current())
        -> std::invoke_result_t<F, Connection&> {
        return run_reader(Lane::scan, std::forward<F>(work), caller);
    }

    // A reader at once, or nothing when the readers' lock is busy or fewer
    // than two readers are free. No waiting, no statistics.
    std::optional<PooledConn> try_scan();

    // Takes the writer lock directly (no statistics, no slow-access log).
    // The lock moves into the guard returned, which the analysis does not
    // follow.
    WriterGuard lock_writer() NO_THREAD_SAFETY_ANALYSIS;

    // Takes the writer lock and closes the database for writing for good:
    // every later `write` or `lock_writer` throws `WritesClosed`. The guard
    // returned still lets its holder use the writer (the final checkpoint).
    WriterGuard close_writes() NO_THREAD_SAFETY_ANALYSIS;

    // The statistics of this pool's three lanes (write, read, scan) since
    // the last call; each field is reset to zero, so every checkout is
    // counted in exactly one report.
    std::array<LaneStats, 3> take_lane_stats();

    // Number of readers on the free list right now (for diagnostics/tests).
    std::size_t free_readers() EXCLUDES(readers_mu_);
    // Number of readers the pool was built with.
    int reader_count() const { return reader_count_; }

    // Microseconds the lanes have held connections since the pool was built;
    // only ever grows (the lane statistics above are reset by their reader).
    std::uint64_t busy_us() const { return busy_us_.load(std::memory_order_relaxed); }

    // Releases the memory map and the unused page cache (see
    // Connection::release_memory) of the writer, once a write in progress has
    // ended, and of every reader lying idle right now (a reader in use is
    // left alone). Returns how many connections were released.
    std::size_t release_idle_memory() EXCLUDES(writer_mu_, readers_mu_);

    // Calls `look` on the writer when nobody holds it and on every reader
    // lying idle on the free list when its lock is free; never waits, takes
    // nothing from the pool and counts nothing in the lane statistics.
    // `look` must be short and must not use the connection's statements.
    void visit_idle_connections(const std::function<void(Connection&)>& look);

    // Puts the file at `fresh`, attached to the writer and filled from the
    // store, in the store's place, with every lane held: no use is handed
    // out meanwhile and the uses in flight are waited for. On the writer,
    // `last` makes the final writes into `fresh`; then the store's log is
    // checkpointed and every connection closed (no log may outlive them: it
    // would be replayed onto the new file), the new file put in WAL mode and
    // synced, the store given the second name `old` (which keeps the old
    // file's blocks from being freed within the hold), the new file renamed
    // over the store, the folder synced and every connection opened again.
    // `step` hears each step by its number (1 to 6) as it is reached.
    // The second name is the caller's to remove once this returns.
    // When the store is open elsewhere too (its log outlives the pool's
    // connections) nothing is renamed: the connections are opened again on
    // the store as it was, `resume` runs on the new writer before any other
    // use can (to take up what `last` ended), and the error's code is
    // kStoreInUseCode.
    static constexpr std::string_view kStoreInUseCode = "store_in_use";
    // Runs `look` while no swap can begin, for work of the daemon's own
    // that opens the store by its name outside the lanes (a swap waits for
    // it, and it for a swap).
    template <class F>
    auto with_file(F&& look) -> std::invoke_result_t<F> {
        ReaderLock hold(file_mu_);
        return std::forward<F>(look)();
    }
    Result<void> swap_file(const std::filesystem::path& fresh, const std::filesystem::path& old,
                           const std::function<Result<void>(Connection&)>& last,
                           const std::function<Result<void>(Connection&)>& resume,
                           const std::function<void(int)>& step = {}) EXCLUDES(writer_mu_, readers_mu_);

private:
    friend class PooledConn;
    Db() = default;

    PooledConn checkout(Lane lane);
    void give_back(std::unique_ptr<Connection> c);
    void record(Lane lane, std::chrono::steady_clock::duration waited, std::chrono::steady_clock::duration held,
                const std::source_location& caller);

    template <class F>
    auto run_reader(Lane lane, F&& work, std::source_location caller)
        -> std::invoke_result_t<F, Connection&> {
        auto t0 = std::chrono::steady_clock::now();
        PooledConn pc = checkout(lane);
        auto t1 = std::chrono::steady_clock::now();
        struct Finish {
            Db* db;
            PooledConn* pc;
            Lane lane;
            std::chrono::steady_clock::time_point t0, t1;
            std::source_location caller;
            ~Finish() {
                auto t2 = std::chrono::steady_clock::now();
                { PooledConn done = std::move(*pc); }
                db->record(lane, t1 - t0, t2 - t1, caller);
            }
        } finish{this, &pc, lane, t0, t1, caller};
        return std::forward<F>(work)(pc.conn());
    }

    std::filesystem::path path_;
    std::string clean_start_reason_;
    // Taken alone: a writer holder never waits for a reader, nor the other
    // way round.
    Mutex writer_mu_;
    bool writes_closed_ GUARDED_BY(writer_mu_) = false;
    std::unique_ptr<Connection> writer_ PT_GUARDED_BY(writer_mu_);
    Mutex readers_mu_;
    CondVar readers_available_;
    std::vector<std::unique_ptr<Connection>> readers_ GUARDED_BY(readers_mu_);
    // Set while a swap waits for the readers in flight: no reader is handed
    // out meanwhile, or readers that keep coming would starve it.
    bool swapping_ GUARDED_BY(readers_mu_) = false;
    // Held shared by whatever opens the store by its name outside the
    // lanes, and for writing by a swap.
    SharedMutex file_mu_;
    int reader_count_ = 0;
    std::atomic<std::uint8_t> integrity_{0};
    Hooks hooks_;
    struct AtomicLaneStats {
        std::atomic<std::uint64_t> calls{0}, wait_us{0}, hold_us{0}, wait_max_us{0}, hold_max_us{0};
    };
    std::array<AtomicLaneStats, 3> lane_stats_;
    std::atomic<std::uint64_t> busy_us_{0};
};

}  // namespace tarnwick::db
