// The search subsystem's shared handle: the database pool and the vector
// index every search, indexing job and search route reaches through it.
// Built once at boot and kept by the shared state for the daemon's life.
#pragma once

#include <memory>
#include <utility>

#include "daemon/search/vector.h"

namespace tarnwick {
class BlockingPool;
}
namespace tarnwick::db {
class Db;
}

namespace tarnwick::search {

struct SearchHandle {
    std::shared_ptr<db::Db> db;
    vector::VectorIndex vector;
    // Where search and indexing jobs run; the pool outlives every holder.
    BlockingPool* blocking = nullptr;
};

inline std::shared_ptr<SearchHandle> new_handle(std::shared_ptr<db::Db> db, vector::VectorIndex v,
                                                BlockingPool* blocking) {
    auto h = std::make_shared<SearchHandle>();
    h->db = std::move(db);
    h->vector = std::move(v);
    h->blocking = blocking;
    return h;
}

}  // namespace tarnwick::search
