// The daemon's semantic index: an HNSW index of text embeddings whose 64-bit
// labels map back to text keys (snapshot ids, chronicle keys), its file next
// to the database, and its rebuild from the stored snapshots.
//
// A VectorIndex is a bundle of shared members: every copy shares all state.
// Three independent mutexes guard the embedder slot, the index and the label
// map; no operation holds two of them, and embedding runs outside all locks.
// The index's mutex is a reader-writer lock: adds and searches run side by
// side (each with its own USearch context), while growth, removals and the
// swap of a freshly read file hold it alone; a save holds it shared and keeps
// adds out, so searches go on while the file is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "daemon/search/embedder.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::search::vector {

inline constexpr std::size_t kDimensions = 512;
inline constexpr std::size_t kMinChars = 32;
inline constexpr std::size_t kMaxEmbedBytes = 4096;

struct Shared;  // the members; defined in vector.cpp

class VectorIndex {
public:
    VectorIndex() = default;
    explicit VectorIndex(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Shared& shared() const { return *s_; }

    std::shared_ptr<Embedder> embedder() const;
    void install_embedder(std::shared_ptr<Embedder> e) const;
    // Why the embedding model could not be loaded, once that is known (the
    // loader gave up): semantic search stays off for this run.
    std::optional<std::string> embedder_failure() const;
    void set_embedder_failure(std::string why) const;
    bool dirty() const;
    bool rebuild_pending() const;
    // True while the index file is still being read in the background:
    // until then the index is empty and the file is never written.
    bool loading() const;
    std::size_t size() const;
    std::size_t capacity() const;
    std::size_t label_count() const;
    // Bytes the index holds in memory.
    std::size_t memory_bytes() const;
    // The same figures read only when their lock is free at once, for
    // reports that must never hold up a search.
    struct IndexFigures {
        std::size_t size = 0, capacity = 0, memory_bytes = 0;
    };
    struct LabelFigures {
        std::size_t count = 0, capacity = 0;
    };
    std::optional<IndexFigures> try_index_figures() const;
    std::optional<LabelFigures> try_label_figures() const;
    std::optional<std::string> key_of(std::uint64_t label) const;
    // Asks the loader to end: it installs no model it has not installed yet
    // and a rebuild from the store stops before its next item.
    void request_stop() const;

private:
    std::shared_ptr<Shared> s_;
};

// First 8 bytes of the SHA-256 of the key, big-endian.
std::uint64_t label_for_key(std::string_view key);

// No vector for texts under 32 characters; longer ones are cut to their
// first 4096 bytes at a character boundary before embedding.
std::optional<std::vector<float>> embed_text(const Embedder& e, std::string_view text);

// A real, empty index (inner product, f16, connectivity 16, expansions
// 128 / 64, one vector per label) with 1024 slots reserved.
Result<VectorIndex> new_index(std::size_t dimensions = kDimensions);
// The placeholder used when vector search is off: nothing ever fills it.
VectorIndex empty_index();

Result<void> upsert(const VectorIndex& v, std::string_view key, std::string_view text);
void index_key(const VectorIndex& v, std::string_view snapshot_id, std::string_view text);
void refresh_key(const VectorIndex& v, std::string_view snapshot_id, std::string_view text);
void remove_key(const VectorIndex& v, std::string_view key);
// Nearest keys first, with their raw distances (1 - dot product).
Result<std::vector<std::pair<std::string, float>>> search(const VectorIndex& v, std::string_view query,
                                                          std::size_t k);
void remember_label(const VectorIndex& v, std::uint64_t label, std::string_view key);

// A throw-away in-memory index of 32-bit floats (inner product, connectivity
// 16, expansion 128 on add and 96 on search) over `rows`, each keyed by its
// position; returns, for every row in order, the (key, distance) pairs of its
// `count` nearest rows, itself included. Every row must have `dims` values.
Result<std::vector<std::vector<std::pair<std::uint64_t, float>>>> self_neighbours(
    const std::vector<std::vector<float>>& rows, std::size_t dims, std::size_t count);

// Boot: fills the label map with every stored snapshot id the index holds
// and the map lacks, reading and locking one page of ids at a time so live
// indexing and searches are never held up for the whole table. An empty
// index reads nothing. Returns the ids added.
Result<std::size_t> seed_labels(const VectorIndex& v, db::Db& db);

// Index file: the database path with the extension "hnsw.v3".
std::filesystem::path index_path_for(const std::filesystem::path& db_path);

// Writes the index when it changed since the last save, through a
// temporary file and a rename so a crash never leaves half a file.
Result<void> save_if_dirty(const VectorIndex& v, const std::filesystem::path& path);
// The periodic save: nothing while no embedder is installed or a rebuild
// from the store is still due.
Result<void> persist(const VectorIndex& v, const std::filesystem::path& path);

// Reads the next (key, text) pairs to index from the store: snapshots with
// at least 32 characters of content by rowid, 256 per batch, then the
// chronicle summaries.
class StoreReindexSource {
public:
    explicit StoreReindexSource(std::shared_ptr<db::Db> db) : db_(std::move(db)) {}
    // The next pair, nullopt at the end, or an error (after which it is done).
    Result<std::optional<std::pair<std::string, std::string>>> next();

private:
    enum class Phase { snapshots, chronicles, done };
    std::shared_ptr<db::Db> db_;
    std::vector<std::pair<std::string, std::string>> buffer_;
    std::size_t pos_ = 0;
    std::int64_t last_rowid_ = 0;
    Phase phase_ = Phase::snapshots;
};

struct RebuildCounts {
    std::uint64_t added = 0, skipped = 0, already_present = 0, total = 0;
    bool completed = false;
};
// The next (key, text) pair of a rebuild, nullopt at the end, or an error.
using PairSource = std::function<Result<std::optional<std::pair<std::string, std::string>>>()>;
// The rebuild: the calling thread reads the pairs and `threads` workers embed
// and add them side by side; at the end the index is saved to `index_path`.
// A source error, a failed growth or the shut-down stops it unsaved.
RebuildCounts rebuild_from(const VectorIndex& v, const PairSource& next, const std::filesystem::path& index_path,
                           std::size_t threads);
// The workers of the rebuild from the store: half the CPUs, 1 to 8.
std::size_t rebuild_threads();
RebuildCounts rebuild_from_store(const VectorIndex& v, StoreReindexSource& source,
                                 const std::filesystem::path& index_path);

// Where the loader finds the model files; the loader thread calls it.
using ModelProvider = std::function<Result<std::shared_ptr<Embedder>>()>;
// A provider reading a model folder with StaticEmbedder::load.
ModelProvider model_folder(std::filesystem::path dir);

// The loader: loads the model, installs it, then runs the rebuild when one
// is due. A failed load leaves vector search off for this run.
void load_embedder(VectorIndex v, const std::filesystem::path& index_path, const ModelProvider& provider,
                   std::unique_ptr<StoreReindexSource> rebuild_source);

// Called on the loader thread once the index file is read (or found
// missing), before the model loads.
using OnIndexLoaded = std::function<void(const VectorIndex&)>;

// Boot: deletes files of earlier index versions and starts the
// "vector-loader" thread into `loader`, for the caller to join (after
// `request_stop` at shut-down), then returns at once. The thread reads the
// index file (a damaged one is set aside as "<file>.broken" and rebuilt from
// the store), calls `on_loaded`, then loads the model.
Result<VectorIndex> load_index(const std::filesystem::path& db_path, std::shared_ptr<db::Db> db,
                               ModelProvider provider, std::thread& loader, OnIndexLoaded on_loaded = {});

}  // namespace tarnwick::search::vector
