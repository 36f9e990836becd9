// The search subsystem's shared handle: the database pool and the vector
// index every search, indexing job and search route reaches through it.
// Built once at boot and kept by the shared state for the daemon's life.
#pragma once

#include <memory>
#include <utility>

#include "daemon/search/pagerank.h"
#include "daemon/search/unsaved.h"
#include "daemon/search/vector.h"
#include "daemon/search/wiki_space.h"

namespace tarnwick {
class BlockingPool;
}
namespace tarnwick::db {
class Db;
}

namespace tarnwick::search {

struct SearchHandle {
    std::shared_ptr<db::Db> db;
    search::vector::VectorIndex vector;
    // Where search and indexing jobs run; the pool outlives every holder.
    BlockingPool* blocking = nullptr;
    // The wiki link graph kept between searches.
    std::shared_ptr<PprGraphCache> ppr;
    // The wiki's page vectors behind the wiki map and its semantic query.
    std::shared_ptr<wiki_space::WikiSpace> wiki;
    // What the capture holds before writing it; its source is set by the
    // boot once the capture exists.
    std::shared_ptr<UnsavedText> unsaved = std::make_shared<UnsavedText>();
};

inline std::shared_ptr<SearchHandle> new_handle(std::shared_ptr<db::Db> db, search::vector::VectorIndex v,
                                                BlockingPool* blocking) {
    auto h = std::make_shared<SearchHandle>();
    h->db = std::move(db);
    h->vector = std::move(v);
    h->blocking = blocking;
    h->ppr = std::make_shared<PprGraphCache>();
    h->wiki = std::make_shared<wiki_space::WikiSpace>(h->db, h->vector);
    return h;
}

}  // namespace tarnwick::search
