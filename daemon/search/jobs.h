// Indexing jobs: writers hand (key, text) pairs to the blocking pool, which
// updates the vector index off the asynchronous threads. The starter never
// waits; failures are logged by the index operations themselves.
#pragma once

#include <string>
#include <vector>

#include "daemon/search/vector.h"

namespace tarnwick {
class BlockingPool;
}

namespace tarnwick::search {

struct IndexPair {
    std::string key;
    std::string text;
    bool is_new = true;  // first store of the key; false when its text changed
};

// Indexes the pairs in order on this thread: new keys are added, changed
// ones replaced; one pair's failure does not stop the others.
void index_pairs(const search::vector::VectorIndex& v, const std::vector<IndexPair>& pairs);

// Start the same work on the blocking pool and return at once.
void index_one(BlockingPool& pool, search::vector::VectorIndex v, IndexPair pair);
void index_batch(BlockingPool& pool, search::vector::VectorIndex v, std::vector<IndexPair> pairs);

}  // namespace tarnwick::search
