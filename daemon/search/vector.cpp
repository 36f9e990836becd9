#include "daemon/search/vector.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <usearch/index_dense.hpp>

#include "base/log.h"
#include "base/mutex.h"
#include "base/unicode.h"
#include "daemon/db/pool.h"
#include "daemon/db/wiki.h"
#include "daemon/search/vector_distance.h"
#include "daemon/search/vector_graph.h"
#include "base/thread_name.h"

namespace tarnwick::search::vector {

namespace us = unum::usearch;

namespace {

// Callers that may use the index at the same moment: the rebuild's workers,
// the blocking pool's indexing jobs and searches. Each holds one of these
// USearch per-thread contexts while it adds or searches.
std::size_t context_count() {
    static const std::size_t n = std::max<std::size_t>(8, std::thread::hardware_concurrency());
    return n;
}

// The free USearch context ids; a caller waits when all are in use.
class ContextPool {
public:
    ContextPool() {
        for (std::size_t i = context_count(); i > 0; --i) free_.push_back(i - 1);
    }
    std::size_t acquire() {
        MutexLock l(mu_);
        cv_.wait(mu_, [&]() REQUIRES(mu_) { return !free_.empty(); });
        const std::size_t id = free_.back();
        free_.pop_back();
        return id;
    }
    void release(std::size_t id) {
        {
            MutexLock l(mu_);
            free_.push_back(id);
        }
        cv_.notify_one();
    }

private:
    Mutex mu_;
    CondVar cv_;
    std::vector<std::size_t> free_ GUARDED_BY(mu_);
};

class ContextLease {
public:
    explicit ContextLease(ContextPool& p) : pool_(p), id_(p.acquire()) {}
    ~ContextLease() { pool_.release(id_); }
    ContextLease(const ContextLease&) = delete;
    ContextLease& operator=(const ContextLease&) = delete;
    std::size_t id() const { return id_; }

private:
    ContextPool& pool_;
    std::size_t id_;
};

}  // namespace

struct Shared {
    // Lock order: save_gate, then index_mu, then labels_mu (never the other
    // way); a key lock is taken before index_mu; embedder_mu alone.
    Mutex embedder_mu;
    std::shared_ptr<Embedder> embedder GUARDED_BY(embedder_mu);
    std::optional<std::string> embedder_failure GUARDED_BY(embedder_mu);
    // Adds pass this gate shared; a save closes it and holds the index
    // shared, so searches go on while the file is written. Taken before
    // `index_mu`, never after.
    SharedMutex save_gate;
    // Adds and searches hold the index shared and run side by side, each
    // with its own USearch context; whatever reshapes the index (growth,
    // removal, the swap of a loaded file) holds it alone.
    SharedMutex index_mu ACQUIRED_AFTER(save_gate);
    // The memory of the vectors adds store; declared before the index so
    // that it outlives it.
    VectorTape tape;
    us::index_dense_t index;
    // Adds under way, so that a shared holder never starts an add the
    // reserved capacity cannot take.
    std::atomic<std::size_t> adds_in_flight{0};
    ContextPool contexts;
    // One key's remove-then-add (or contains-then-add) runs as one step.
    std::array<Mutex, 64> key_locks;
    // True while the index file is read in the background; removals met
    // meanwhile are kept and applied to the loaded index.
    std::atomic<bool> loading{false};
    std::vector<std::uint64_t> removed_while_loading GUARDED_BY(index_mu);  // held alone
    std::atomic<bool> dirty{false};
    std::atomic<bool> rebuild_pending{false};
    // Set at shut-down: the loader installs no model and the rebuild ends.
    std::atomic<bool> stopping{false};
    mutable Mutex labels_mu ACQUIRED_AFTER(index_mu);
    std::unordered_map<std::uint64_t, std::string> labels GUARDED_BY(labels_mu);

    Mutex& key_lock(std::uint64_t label) { return key_locks[label % key_locks.size()]; }
};

namespace {

const tarnwick::log::Logger& log_search() {
    static const auto l = tarnwick::log::get("tarnwick_d::search");
    return l;
}
const tarnwick::log::Logger& log_vector() {
    static const auto l = tarnwick::log::get("tarnwick_d::search::vector");
    return l;
}

// USearch errors raise when dropped unread; take their message instead.
std::string take(us::error_t& e) {
    const char* m = e.release();
    return m ? m : "unknown USearch error";
}

Error usearch_error(us::error_t& e) { return Error(take(e), "usearch"); }

constexpr const char* kGrowthFailed = "usearch_reserve";

us::index_limits_t limits_for(std::size_t members) { return us::index_limits_t(members, context_count()); }

// Grows the capacity by doubling (at least to 1024) before an add; the
// caller holds the index alone.
Result<void> grow_if_needed(us::index_dense_t& idx) {
    if (idx.capacity() >= idx.size() + 1) return {};
    const std::size_t cap = idx.capacity();
    const std::size_t doubled = cap > std::numeric_limits<std::size_t>::max() / 2
                                    ? std::numeric_limits<std::size_t>::max()
                                    : 2 * cap;
    if (!idx.try_reserve(limits_for(std::max<std::size_t>(1024, doubled))))
        return fail("failed to reserve memory", kGrowthFailed);
    return {};
}

// One add beside other adds and searches. Converting to half precision here
// (rather than in USearch, one value at a time) keeps the copy cheap.
Result<void> add_vector(Shared& s, std::uint64_t label, const std::vector<float>& vec) {
    std::vector<std::uint16_t> half(vec.size());
    f32_to_f16(vec.data(), half.data(), vec.size());
    const auto* data = reinterpret_cast<const us::f16_t*>(half.data());
    auto add_now = [&](std::size_t context) {
        auto r = is_f16_ip(s.index) ? add_reading_ahead(s.index, label, data, context, &s.tape)
                                    : s.index.add(label, data, context);
        return r ? Result<void>{} : Result<void>(std::unexpected(usearch_error(r.error)));
    };
    auto misfit = [&]() -> Result<void> {
        return fail("embedding has " + std::to_string(vec.size()) + " values, the index " +
                        std::to_string(s.index.dimensions()),
                    "usearch");
    };
    while (true) {
        {
            ReaderLock g(s.save_gate);
            // The first member runs alone: USearch counts it before it has
            // stored its vector and made it the graph's entry, and a search
            // that saw the count meanwhile measured the query against a
            // vector not there yet (the daemon crashed on a search made as
            // the first captured window reached an empty index). Later
            // members are reached only through links made after their
            // vector is stored.
            bool empty = false;
            {
                ReaderLock l(s.index_mu);
                empty = s.index.size() == 0;
            }
            if (empty) {
                WriterLock l(s.index_mu);
                if (vec.size() != s.index.dimensions()) return misfit();
                if (s.index.size() == 0) {
                    TW_TRY(grow_if_needed(s.index));
                    ContextLease ctx(s.contexts);
                    return add_now(ctx.id());
                }
            }
        }
        {
            ReaderLock g(s.save_gate);
            ReaderLock l(s.index_mu);
            if (vec.size() != s.index.dimensions()) return misfit();
            const std::size_t ahead = s.adds_in_flight.fetch_add(1) + 1;
            if (s.index.size() + ahead <= s.index.capacity()) {
                Result<void> out;
                {
                    ContextLease ctx(s.contexts);
                    // Half-precision inner-product indexes (every real one)
                    // read the next vectors ahead while they add.
                    out = add_now(ctx.id());
                }
                s.adds_in_flight.fetch_sub(1);
                return out;
            }
            s.adds_in_flight.fetch_sub(1);
        }
        // Full: grow alone (no add is under way then), and try again.
        WriterLock l(s.index_mu);
        TW_TRY(grow_if_needed(s.index));
    }
}

Result<us::index_dense_t> make_dense(std::size_t dims, std::size_t connectivity, std::size_t ea,
                                      std::size_t es, us::scalar_kind_t scalar = us::scalar_kind_t::f16_k) {
    us::metric_punned_t metric(dims, us::metric_kind_t::ip_k, scalar);
    us::index_dense_config_t cfg(connectivity, ea, es);
    cfg.multi = false;
    auto made = us::index_dense_t::make(metric, cfg);
    if (!made) return std::unexpected(usearch_error(made.error));
    return std::move(made.index);
}

// The real index, empty, with 1024 slots reserved.
Result<us::index_dense_t> make_real(std::size_t dims) {
    auto idx = TW_TRY(make_dense(dims, 16, 128, 64));
    if (!idx.try_reserve(limits_for(1024))) return fail("failed to reserve memory", "usearch");
    use_fast_metric(idx);
    return idx;
}

}  // namespace

std::shared_ptr<Embedder> VectorIndex::embedder() const {
    MutexLock l(s_->embedder_mu);
    return s_->embedder;
}
void VectorIndex::install_embedder(std::shared_ptr<Embedder> e) const {
    MutexLock l(s_->embedder_mu);
    s_->embedder = std::move(e);
    s_->embedder_failure.reset();
}
std::optional<std::string> VectorIndex::embedder_failure() const {
    MutexLock l(s_->embedder_mu);
    return s_->embedder_failure;
}
void VectorIndex::set_embedder_failure(std::string why) const {
    MutexLock l(s_->embedder_mu);
    s_->embedder_failure = std::move(why);
}
bool VectorIndex::dirty() const { return s_->dirty.load(); }
void VectorIndex::request_stop() const {
    if (s_) s_->stopping.store(true);
}

bool VectorIndex::rebuild_pending() const { return s_->rebuild_pending.load(); }
bool VectorIndex::loading() const { return s_->loading.load(); }
std::size_t VectorIndex::size() const {
    ReaderLock l(s_->index_mu);
    return s_->index.size();
}
std::size_t VectorIndex::capacity() const {
    ReaderLock l(s_->index_mu);
    return s_->index.capacity();
}
std::size_t VectorIndex::label_count() const {
    MutexLock l(s_->labels_mu);
    return s_->labels.size();
}
std::size_t VectorIndex::memory_bytes() const {
    ReaderLock l(s_->index_mu);
    return s_->index.memory_usage() + s_->tape.mapped_bytes();
}
std::optional<VectorIndex::IndexFigures> VectorIndex::try_index_figures() const {
    if (!s_->index_mu.try_lock_shared()) return std::nullopt;
    ReaderLock l(s_->index_mu, std::adopt_lock);
    return IndexFigures{s_->index.size(), s_->index.capacity(), s_->index.memory_usage() + s_->tape.mapped_bytes()};
}
std::optional<VectorIndex::LabelFigures> VectorIndex::try_label_figures() const {
    if (!s_->labels_mu.try_lock()) return std::nullopt;
    MutexLock l(s_->labels_mu, std::adopt_lock);
    return LabelFigures{s_->labels.size(), s_->labels.bucket_count()};
}
std::optional<std::string> VectorIndex::key_of(std::uint64_t label) const {
    MutexLock l(s_->labels_mu);
    auto it = s_->labels.find(label);
    if (it == s_->labels.end()) return std::nullopt;
    return it->second;
}

std::uint64_t label_for_key(std::string_view key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), digest, &n, EVP_sha256(), nullptr);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
    return v;
}

std::optional<std::vector<float>> embed_text(const Embedder& e, std::string_view t) {
    if (text::char_count(text::truncate_chars(t, kMinChars)) < kMinChars) return std::nullopt;
    return e.embed(text::truncate_bytes(t, kMaxEmbedBytes));
}

Result<VectorIndex> new_index(std::size_t dimensions) {
    auto s = std::make_shared<Shared>();
    s->index = TW_TRY(make_real(dimensions));
    return VectorIndex(std::move(s));
}

VectorIndex empty_index() {
    auto s = std::make_shared<Shared>();
    auto idx = make_dense(1, 0, 0, 0);
    if (!idx) {
        log_vector().error("placeholder index: {}", idx.error().message());
        std::abort();
    }
    s->index = std::move(*idx);
    return VectorIndex(std::move(s));
}

void remember_label(const VectorIndex& v, std::uint64_t label, std::string_view key) {
    auto& s = v.shared();
    MutexLock l(s.labels_mu);
    auto [it, inserted] = s.labels.try_emplace(label, key);
    if (!inserted && it->second != key)
        log_vector().error("label collision — a second vector key hashed to an in-use label label={} existing={} new={}",
                           label, it->second, key);
}

Result<std::vector<std::vector<std::pair<std::uint64_t, float>>>> self_neighbours(
    const std::vector<std::vector<float>>& rows, std::size_t dims, std::size_t count) {
    auto idx = TW_TRY(make_dense(dims, 16, 128, 96, us::scalar_kind_t::f32_k));
    if (!idx.try_reserve(us::index_limits_t(rows.size()))) return fail("failed to reserve memory", "usearch");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].size() != dims) return fail("row " + std::to_string(i) + " has the wrong length", "usearch");
        auto r = idx.add(static_cast<std::uint64_t>(i), rows[i].data());
        if (!r) return std::unexpected(usearch_error(r.error));
    }
    std::vector<std::vector<std::pair<std::uint64_t, float>>> out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto r = idx.search(rows[i].data(), count);
        if (!r) return std::unexpected(usearch_error(r.error));
        for (std::size_t j = 0; j < r.size(); ++j) out[i].emplace_back(r[j].member.key, r[j].distance);
    }
    return out;
}

namespace {

Result<void> add_key(const VectorIndex& v, std::string_view key, std::string_view text, bool replace) {
    auto emb = v.embedder();
    if (!emb) return {};
    auto vec = embed_text(*emb, text);
    if (!vec) return {};
    const std::uint64_t label = label_for_key(key);
    auto& s = v.shared();
    {
        MutexLock k(s.key_lock(label));
        if (replace) {
            WriterLock l(s.index_mu);
            auto r = s.index.remove(label);
            if (!r) take(r.error);
        }
        TW_TRY(add_vector(s, label, *vec));
    }
    remember_label(v, label, key);
    s.dirty = true;
    return {};
}

}  // namespace

Result<void> upsert(const VectorIndex& v, std::string_view key, std::string_view text) {
    return add_key(v, key, text, true);
}

void index_key(const VectorIndex& v, std::string_view snapshot_id, std::string_view text) {
    auto r = add_key(v, snapshot_id, text, false);
    if (r) log_search().debug("Vector indexed snapshot_id={} total={}", snapshot_id, v.size());
    else log_search().warn("Vector index failed: {} snapshot_id={}", r.error().message(), snapshot_id);
}

void refresh_key(const VectorIndex& v, std::string_view snapshot_id, std::string_view text) {
    auto r = upsert(v, snapshot_id, text);
    if (r) log_search().debug("Vector refreshed snapshot_id={}", snapshot_id);
    else log_search().warn("Vector refresh failed: {} snapshot_id={}", r.error().message(), snapshot_id);
}

void remove_key(const VectorIndex& v, std::string_view key) {
    const std::uint64_t label = label_for_key(key);
    auto& s = v.shared();
    {
        MutexLock k(s.key_lock(label));
        WriterLock l(s.index_mu);
        // The file being read may hold this label: drop it there once it is in.
        if (s.loading) s.removed_while_loading.push_back(label);
        auto r = s.index.remove(label);
        if (r) s.dirty = true;
        else take(r.error);
    }
    MutexLock l(s.labels_mu);
    s.labels.erase(label);
}

Result<std::vector<std::pair<std::string, float>>> search(const VectorIndex& v, std::string_view query,
                                                          std::size_t k) {
    std::vector<std::pair<std::string, float>> out;
    auto emb = v.embedder();
    if (!emb) return out;
    auto vec = embed_text(*emb, query);
    if (!vec) return out;
    auto& s = v.shared();
    std::vector<std::uint16_t> half(vec->size());
    f32_to_f16(vec->data(), half.data(), vec->size());
    std::vector<std::pair<std::uint64_t, float>> found;
    {
        ReaderLock l(s.index_mu);
        if (vec->size() != s.index.dimensions()) return fail("query embedding does not fit the index", "usearch");
        ContextLease ctx(s.contexts);
        auto r = s.index.search(reinterpret_cast<const us::f16_t*>(half.data()), k, ctx.id());
        if (!r) return std::unexpected(usearch_error(r.error));
        for (std::size_t i = 0; i < r.size(); ++i) found.emplace_back(r[i].member.key, r[i].distance);
    }
    MutexLock l(s.labels_mu);
    for (auto& [label, d] : found) {
        auto it = s.labels.find(label);
        if (it != s.labels.end()) out.emplace_back(it->second, d);
    }
    return out;
}

Result<std::size_t> seed_labels(const VectorIndex& v, db::Db& db) {
    auto& s = v.shared();
    static const auto log_boot = tarnwick::log::get("tarnwick_d");
    {
        // An empty index (none on disk, or one still to be built) can return
        // no label: vectors added from now on record their own keys.
        ReaderLock l(s.index_mu);
        if (s.index.size() == 0) {
            log_boot.info("vector reverse map: the index is empty, nothing to seed");
            return std::size_t{0};
        }
    }
    const auto t0 = std::chrono::steady_clock::now();
    // Pages of ids in id order read from the ids' own unique index, not from
    // the rows with their text.
    std::string last;
    std::size_t added = 0, rows = 0;
    while (true) {
        std::vector<std::string> ids;
        TW_TRY(db.scan([&](db::Connection& c) -> Result<void> {
            auto st = TW_TRY(c.cached(
                "SELECT snapshot_id FROM snapshots WHERE snapshot_id > ?1 ORDER BY snapshot_id LIMIT 1000"));
            TW_TRY(st.bind(1, last));
            while (TW_TRY(st.step())) ids.push_back(TW_TRY(st.text(0)));
            return {};
        }));
        if (ids.empty()) break;
        last = ids.back();
        rows += ids.size();
        std::vector<std::uint64_t> labels;
        labels.reserve(ids.size());
        for (const auto& id : ids) labels.push_back(label_for_key(id));
        // Only labels the index holds can come back from a search: the map
        // keeps those, not every snapshot of the store.
        std::vector<bool> held(ids.size());
        {
            ReaderLock l(s.index_mu);
            for (std::size_t i = 0; i < ids.size(); ++i) held[i] = s.index.contains(labels[i]);
        }
        MutexLock l(s.labels_mu);
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (held[i] && s.labels.try_emplace(labels[i], std::move(ids[i])).second) ++added;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    log_boot.info("vector reverse map seeded (background) rows={} added={} elapsed_ms={}", rows, added, ms);
    return added;
}

std::filesystem::path index_path_for(const std::filesystem::path& db_path) {
    auto p = db_path;
    p.replace_extension("hnsw.v3");
    return p;
}

Result<void> save_if_dirty(const VectorIndex& v, const std::filesystem::path& path) {
    auto& s = v.shared();
    // Until the file is read, the index in memory is not the index.
    if (s.loading.load()) return {};
    if (!s.dirty.exchange(false)) return {};
    auto restore = [&](Error e) -> Result<void> {
        s.dirty = true;
        return std::unexpected(std::move(e));
    };
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return restore(Error("cannot create " + path.parent_path().string() + ": " + ec.message(), "io"));
    const std::string target = path.string();
    if (!text::is_valid_utf8(target)) return restore(Error("index path is not valid Unicode", "io"));
    const std::string tmp = target + ".tmp";
    {
        WriterLock g(s.save_gate);
        ReaderLock l(s.index_mu);
        auto r = s.index.save(tmp.c_str());
        if (!r) {
            std::filesystem::remove(tmp, ec);
            return restore(usearch_error(r.error));
        }
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        return restore(Error("cannot replace " + target + ": " + ec.message(), "io"));
    }
    return {};
}

Result<void> persist(const VectorIndex& v, const std::filesystem::path& path) {
    if (!v.embedder()) return {};
    if (v.rebuild_pending()) return {};
    return save_if_dirty(v, path);
}

Result<std::optional<std::pair<std::string, std::string>>> StoreReindexSource::next() {
    while (true) {
        if (pos_ < buffer_.size()) return std::move(buffer_[pos_++]);
        buffer_.clear();
        pos_ = 0;
        switch (phase_) {
            case Phase::snapshots: {
                auto batch = db_->scan([&](db::Connection& c) -> Result<std::vector<std::pair<std::string, std::string>>> {
                    auto st = TW_TRY(c.cached(
                        "SELECT rowid, snapshot_id, content FROM snapshots WHERE rowid > ?1 AND "
                        "length(content) >= 32 ORDER BY rowid LIMIT 256"));
                    TW_TRY(st.bind(1, last_rowid_));
                    std::vector<std::pair<std::string, std::string>> rows;
                    while (TW_TRY(st.step())) {
                        last_rowid_ = TW_TRY(st.int64(0));
                        rows.emplace_back(TW_TRY(st.text(1)), TW_TRY(st.text(2)));
                    }
                    return rows;
                });
                if (!batch) {
                    phase_ = Phase::done;
                    return std::unexpected(batch.error());
                }
                if (batch->empty()) phase_ = Phase::chronicles;
                buffer_ = std::move(*batch);
                break;
            }
            case Phase::chronicles: {
                phase_ = Phase::done;
                auto docs = db_->scan([](db::Connection& c) { return db::recent_chronicle_docs(c, 0); });
                if (!docs) return std::unexpected(docs.error());
                for (auto& d : *docs) buffer_.emplace_back(std::move(d.key), std::move(d.text));
                break;
            }
            case Phase::done:
                return std::nullopt;
        }
    }
}

namespace {

// The pairs the rebuild's reader hands to its workers; bounded, so that a
// fast reader never holds much of the store in memory.
class PairQueue {
public:
    explicit PairQueue(std::size_t cap) : cap_(cap) {}
    // False once the queue was aborted.
    bool push(std::pair<std::string, std::string> p) {
        MutexLock l(mu_);
        room_.wait(mu_, [&]() REQUIRES(mu_) { return aborted_ || items_.size() < cap_; });
        if (aborted_) return false;
        items_.push_back(std::move(p));
        l.unlock();
        ready_.notify_one();
        return true;
    }
    // Nothing once the queue is closed and drained, or aborted.
    std::optional<std::pair<std::string, std::string>> pop() {
        MutexLock l(mu_);
        ready_.wait(mu_, [&]() REQUIRES(mu_) { return aborted_ || closed_ || !items_.empty(); });
        if (aborted_ || items_.empty()) return std::nullopt;
        auto p = std::move(items_.front());
        items_.pop_front();
        l.unlock();
        room_.notify_one();
        return p;
    }
    void close() {
        {
            MutexLock l(mu_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    void abort() {
        {
            MutexLock l(mu_);
            aborted_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
    }

private:
    Mutex mu_;
    CondVar ready_, room_;
    std::deque<std::pair<std::string, std::string>> items_ GUARDED_BY(mu_);
    std::size_t cap_;
    bool closed_ GUARDED_BY(mu_) = false;
    bool aborted_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::size_t rebuild_threads() {
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(hw / 2, 1, 8);
}

RebuildCounts rebuild_from(const VectorIndex& v, const PairSource& next, const std::filesystem::path& index_path,
                           std::size_t threads) {
    auto& s = v.shared();
    log_vector().info("Rebuilding the HNSW index from the store threads={}", threads);
    const auto t0 = std::chrono::steady_clock::now();
    auto emb = v.embedder();
    std::atomic<std::uint64_t> added{0}, skipped{0}, already{0}, done{0};
    Mutex failure_mu;
    std::optional<Error> failure;  // a growth failure stops the rebuild
    PairQueue queue(256 + 4 * threads);

    auto work = [&] {
        while (auto item = queue.pop()) {
            if (s.stopping.load()) {
                queue.abort();
                break;
            }
            auto& [key, text] = *item;
            auto vec = emb ? embed_text(*emb, text) : std::nullopt;
            if (!vec) {
                ++skipped;
            } else {
                const std::uint64_t label = label_for_key(key);
                bool present = false;
                Result<void> r;
                {
                    MutexLock k(s.key_lock(label));
                    {
                        ReaderLock l(s.index_mu);
                        present = s.index.contains(label);
                    }
                    if (!present) r = add_vector(s, label, *vec);
                }
                if (present) {
                    ++already;
                    remember_label(v, label, key);
                } else if (!r && r.error().code() == kGrowthFailed) {
                    {
                        MutexLock l(failure_mu);
                        if (!failure) failure = r.error();
                    }
                    queue.abort();
                    break;
                } else if (!r) {
                    log_vector().warn("rebuild add failed: {} key={}", r.error().message(), key);
                } else {
                    ++added;
                    remember_label(v, label, key);
                }
            }
            if (const auto d = ++done; d % 1000 == 0) log_vector().info("Reindex progress progress={}", d);
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i)
        workers.emplace_back([&work] {
            name_this_thread("vector-embed");
            work();
        });

    // This thread reads; the workers embed and add.
    std::optional<Error> stopped;
    std::uint64_t total = 0;
    while (true) {
        if (s.stopping.load()) {
            stopped = Error("the daemon is shutting down");
            break;
        }
        auto item = next();
        if (!item) {
            stopped = item.error();
            break;
        }
        if (!*item) break;
        auto& [key, text] = **item;
        // Only the first 4096 bytes are ever embedded: the queue holds no more.
        text.resize(text::truncate_bytes(text, kMaxEmbedBytes).size());
        ++total;
        if (!queue.push(std::move(**item))) break;
    }
    queue.close();
    for (auto& w : workers) w.join();
    if (!stopped && failure) stopped = *failure;
    if (!stopped && s.stopping.load()) stopped = Error("the daemon is shutting down");

    RebuildCounts n{.added = added, .skipped = skipped, .already_present = already, .total = total};
    if (stopped) {
        log_vector().warn("HNSW rebuild stopped; the index stays unsaved and rebuilds on the next boot: {}",
                          stopped->message());
        return n;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    log_vector().info("HNSW rebuild complete added={} skipped={} already_present={} total={} elapsed_ms={}", n.added,
                      n.skipped, n.already_present, n.total, ms);
    s.dirty = true;
    auto saved = save_if_dirty(v, index_path);
    if (!saved) log_vector().warn("rebuild save failed: {}", saved.error().message());
    else log_vector().info("HNSW rebuild persisted path={}", index_path.string());
    s.rebuild_pending = false;
    n.completed = true;
    return n;
}

RebuildCounts rebuild_from_store(const VectorIndex& v, StoreReindexSource& source,
                                 const std::filesystem::path& index_path) {
    return rebuild_from(v, [&source] { return source.next(); }, index_path, rebuild_threads());
}

ModelProvider model_folder(std::filesystem::path dir) {
    return [dir = std::move(dir)]() -> Result<std::shared_ptr<Embedder>> {
        auto e = StaticEmbedder::load(dir);
        if (!e) return std::unexpected(e.error());
        return std::shared_ptr<Embedder>(*e);
    };
}

void load_embedder(VectorIndex v, const std::filesystem::path& index_path, const ModelProvider& provider,
                   std::unique_ptr<StoreReindexSource> rebuild_source) {
    log_vector().info("Loading the static embedder (the first run downloads it) repo=minishlab/potion-base-32M");
    auto loaded = provider();
    if (!loaded) {
        log_vector().warn("Embedder load failed, vector search disabled: {}", loaded.error().message());
        v.set_embedder_failure(loaded.error().message());
        return;
    }
    if (v.shared().stopping.load()) return;
    if (auto* st = dynamic_cast<StaticEmbedder*>(loaded->get()))
        log_vector().info("Static embedder loaded model=minishlab/potion-base-32M dimensions={}", st->dimensions());
    v.install_embedder(*loaded);
    log_vector().info("Vector embedder ready");
    if (rebuild_source) rebuild_from_store(v, *rebuild_source, index_path);
}

namespace {

enum class FileLoad { loaded, set_aside, failed, stopped };

// Reads the index file into a new index beside the live (empty) one and
// swaps it in. A damaged file is set aside for a rebuild from the store.
FileLoad read_index_file(const VectorIndex& v, const std::filesystem::path& path) {
    auto& s = v.shared();
    const auto t0 = std::chrono::steady_clock::now();
    std::string why;
    auto fresh = make_real(kDimensions);
    if (!fresh) {
        why = fresh.error().message();
    } else {
        auto r = fresh->load(path.string().c_str(), {}, [&](std::size_t, std::size_t) { return !s.stopping.load(); });
        if (s.stopping.load()) {
            if (!r) take(r.error);
            return FileLoad::stopped;
        }
        if (!r) why = take(r.error);
        else if (fresh->dimensions() != kDimensions) why = "the file holds vectors of another size";
        else if (!fresh->try_reserve(limits_for(fresh->capacity()))) why = "failed to reserve memory";
    }
    if (why.empty()) {
        use_fast_metric(*fresh);
        advise_huge_pages(*fresh);
        WriterLock l(s.index_mu);
        s.index = std::move(*fresh);
        // The vectors added to the index just replaced go with it.
        s.tape.reset();
        for (const auto label : s.removed_while_loading) {
            auto r = s.index.remove(label);
            if (r) s.dirty = true;
            else take(r.error);
        }
        s.removed_while_loading.clear();
        s.loading = false;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        log_vector().debug("Loaded existing HNSW index from {} vectors={} elapsed_ms={}", path.string(),
                           s.index.size(), ms);
        return FileLoad::loaded;
    }
    // A damaged file would switch vector search off at every boot: set it
    // aside and rebuild from the store instead.
    auto broken = path;
    broken += ".broken";
    std::error_code ec;
    std::filesystem::rename(path, broken, ec);
    {
        WriterLock l(s.index_mu);
        s.removed_while_loading.clear();
        s.loading = false;
    }
    if (ec) {
        log_vector().warn("Vector search is off for this run: cannot load the HNSW index ({}) nor set it aside: {}",
                          why, ec.message());
        return FileLoad::failed;
    }
    log_vector().warn("The HNSW index could not be loaded ({}); set aside as {} and rebuilt from the store", why,
                      broken.string());
    return FileLoad::set_aside;
}

}  // namespace

Result<VectorIndex> load_index(const std::filesystem::path& db_path, std::shared_ptr<db::Db> db,
                               ModelProvider provider, std::thread& loader, OnIndexLoaded on_loaded) {
    for (const char* ext : {"hnsw", "hnsw.v2"}) {
        auto p = db_path;
        p.replace_extension(ext);
        std::error_code ec;
        if (std::filesystem::remove(p, ec))
            log_vector().info("Removed a retired HNSW index; the current index is rebuilt from the store path={}", p.string());
        else if (ec)
            log_vector().warn("Could not remove a retired HNSW index: {} path={}", ec.message(), p.string());
    }
    const auto path = index_path_for(db_path);
    if (!text::is_valid_utf8(path.string())) return fail("index path is not valid Unicode", "io");
    static const auto log_store = tarnwick::log::get("tarnwick_d::search::store_index");
    VectorIndex v = TW_TRY(new_index(kDimensions));
    const bool exists = std::filesystem::exists(path);
    std::unique_ptr<StoreReindexSource> source;
    if (!exists) {
        log_store.info("HNSW index missing — rebuilding from the store once the embedder loads");
        source = std::make_unique<StoreReindexSource>(db);
        v.shared().rebuild_pending = true;
    } else {
        // The file is read on the loader thread: the boot goes on with an
        // empty index, and every vector operation waits for nothing.
        log_store.info("Vector search enabled — loading the HNSW index");
        v.shared().loading = true;
    }
    try {
        std::thread t([v, path, db, provider = std::move(provider), src = std::move(source),
                       on_loaded = std::move(on_loaded)]() mutable {
            name_this_thread("vector-load");
            if (v.loading()) {
                switch (read_index_file(v, path)) {
                    case FileLoad::loaded:
                        break;
                    case FileLoad::set_aside:
                        v.shared().rebuild_pending = true;
                        src = std::make_unique<StoreReindexSource>(db);
                        break;
                    case FileLoad::failed:
                    case FileLoad::stopped:
                        return;
                }
            }
            if (on_loaded) on_loaded(v);
            load_embedder(v, path, provider, std::move(src));
        });
        loader = std::move(t);
    } catch (const std::system_error& e) {
        return fail(std::string("cannot start the vector loader: ") + e.what(), "os");
    }
    return v;
}

}  // namespace tarnwick::search::vector
