#include "daemon/search/boot.h"

#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "daemon/db/pool.h"

namespace tarnwick::search {

namespace {

const log::Logger& logger() {
    static const auto l = log::get("tarnwick_d");
    return l;
}

// The error's outermost text, without the chain below it.
std::string top_message(const Error& e) { return e.contexts().empty() ? e.message() : e.contexts().back(); }

}  // namespace

void spawn_reverse_map_seeding(BlockingPool& blocking, std::shared_ptr<db::Db> db, search::vector::VectorIndex v) {
    blocking.post([db = std::move(db), v = std::move(v)] {
        // A failed read leaves the map with what the index recorded itself.
        try {
            (void)search::vector::seed_labels(v, *db);
        } catch (const std::exception& e) {
            logger().debug("vector reverse map seeding ended: {}", e.what());
        }
    });
}

SearchBoot start_search(BlockingPool& blocking, std::shared_ptr<db::Db> db, const SearchBootOptions& opts) {
    const auto t0 = std::chrono::steady_clock::now();
    search::vector::VectorIndex index;
    std::thread loader;
    if (opts.enable_vector_search) {
        // The label map is seeded once the file is in, on the blocking pool
        // (the loader thread is joined before the pool closes).
        auto seed = [&blocking, db](const search::vector::VectorIndex& v) {
            spawn_reverse_map_seeding(blocking, db, v);
        };
        auto loaded = search::vector::load_index(opts.db_path, db, opts.model, loader, seed);
        if (loaded) {
            index = std::move(*loaded);
        } else {
            logger().warn("Vector search init failed ({}), running without embeddings", loaded.error().to_string());
            index = search::vector::empty_index();
        }
    } else {
        logger().info("Vector search disabled (set enable_vector_search = true in config to activate)");
        index = search::vector::empty_index();
    }
    SearchBoot out{.loader = LoaderThread(index, std::move(loader))};
    auto d = std::chrono::steady_clock::now() - t0;
    out.index_ms = d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    out.handle = new_handle(std::move(db), std::move(index), &blocking);
    return out;
}

SaveReporter::Line SaveReporter::on_result(const Result<void>& r) {
    if (r) {
        if (!last_failure_) return Line::none;
        last_failure_.reset();
        return Line::recovered;
    }
    auto text = top_message(r.error());
    if (last_failure_ == text) return Line::none;
    last_failure_ = std::move(text);
    return Line::failed;
}

boost::asio::awaitable<Result<void>> index_save_loop(std::shared_ptr<SearchHandle> handle,
                                                     std::filesystem::path index_path, bool enabled,
                                                     std::chrono::steady_clock::duration period) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    SaveReporter reporter;
    // Ticks missed while a pass ran are delivered at once, one after another.
    auto next = std::chrono::steady_clock::now();
    while (true) {
        timer.expires_at(next);
        co_await timer.async_wait(boost::asio::use_awaitable);
        next += period;
        if (!enabled) continue;
        const search::vector::VectorIndex* v = &handle->vector;
        const std::filesystem::path* path = &index_path;
        auto pass = [v, path] { return search::vector::persist(*v, *path); };
        Result<void> r;
        try {
            r = co_await run_blocking(*handle->blocking, pass);
        } catch (const std::exception& e) {
            logger().error("HNSW save task threw an exception: {}", e.what());
            continue;
        }
        switch (reporter.on_result(r)) {
            case SaveReporter::Line::failed:
                logger().warn("HNSW index save failed: {} (identical failures this session suppressed)",
                              top_message(r.error()));
                break;
            case SaveReporter::Line::recovered:
                logger().info("HNSW index save recovered");
                break;
            case SaveReporter::Line::none:
                break;
        }
    }
}

}  // namespace tarnwick::search
