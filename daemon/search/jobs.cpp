#include "daemon/search/jobs.h"

#include <boost/asio/post.hpp>

#include "base/blocking.h"
#include "base/log.h"

namespace tarnwick::search {

void index_pairs(const search::vector::VectorIndex& v, const std::vector<IndexPair>& pairs) {
    for (const auto& p : pairs) {
        if (p.is_new) search::vector::index_key(v, p.key, p.text);
        else search::vector::refresh_key(v, p.key, p.text);
    }
}

void index_batch(BlockingPool& pool, search::vector::VectorIndex v, std::vector<IndexPair> pairs) {
    if (pairs.empty()) return;
    pool.post([v = std::move(v), pairs = std::move(pairs)] {
        try {
            index_pairs(v, pairs);
        } catch (const std::exception& e) {
            tarnwick::log::get("tarnwick_d::search").error("Vector indexing job ended: {}", e.what());
        }
    });
}

void index_one(BlockingPool& pool, search::vector::VectorIndex v, IndexPair pair) {
    std::vector<IndexPair> one;
    one.push_back(std::move(pair));
    index_batch(pool, std::move(v), std::move(one));
}

}  // namespace tarnwick::search
