// Search at boot: the vector index (loaded from its file, or the empty
// placeholder when vector search is off or cannot start), the background
// seeding of its label map, the search handle the routes and tasks share,
// and the periodic save of the index file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "base/result.h"
#include "daemon/search/handle.h"
#include "daemon/search/vector.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::search {

struct SearchBootOptions {
    std::filesystem::path db_path;
    bool enable_vector_search = true;
    // Where the loader thread finds the embedding model.
    search::vector::ModelProvider model;
};

// The "vector-loader" thread; `stop` (or the destructor) asks it to end and
// joins it.
class LoaderThread {
public:
    LoaderThread() = default;
    LoaderThread(search::vector::VectorIndex index, std::thread thread)
        : index_(std::move(index)), thread_(std::move(thread)) {}
    LoaderThread(LoaderThread&&) = default;
    LoaderThread& operator=(LoaderThread&&) = delete;
    ~LoaderThread() { stop(); }
    void stop() {
        index_.request_stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    search::vector::VectorIndex index_;
    std::thread thread_;
};

struct SearchBoot {
    std::shared_ptr<SearchHandle> handle;
    std::int64_t index_ms = 0;
    LoaderThread loader;
};

// Loads the index (or takes the placeholder), starts the label-map seeding
// on the blocking pool without waiting for it, and builds the handle.
SearchBoot start_search(BlockingPool& blocking, std::shared_ptr<db::Db> db, const SearchBootOptions& opts);

// Starts the label-map seeding on the blocking pool and returns at once.
void spawn_reverse_map_seeding(BlockingPool& blocking, std::shared_ptr<db::Db> db, search::vector::VectorIndex v);

// The save loop's report of one pass: a failure is logged once until the
// text changes or a pass succeeds, and the first success after a logged
// failure is reported as the recovery.
class SaveReporter {
public:
    enum class Line { none, failed, recovered };
    Line on_result(const Result<void>& r);

private:
    std::optional<std::string> last_failure_;
};

// Saves the index every `period` (the first pass at once) while vector
// search is on; never ends on its own.
boost::asio::awaitable<Result<void>> index_save_loop(std::shared_ptr<SearchHandle> handle,
                                                     std::filesystem::path index_path, bool enabled,
                                                     std::chrono::steady_clock::duration period =
                                                         std::chrono::seconds(900));

}  // namespace tarnwick::search
