// Adds to the HNSW graph with the next vectors already on their way from
// memory.
//
// An add to an index of a million half-precision vectors compares the new
// vector with some 2,700 stored ones, each 1 KB read from a random place in
// memory: most of an add is spent waiting for those reads. USearch's graph
// walk can announce, before it measures a node's neighbours, which of them it
// is about to read, but its dense index never passes that announcement on. The
// add here is the dense index's own add (same checks, slot reuse, key lookup
// and vector copy, so the index, its file and its search are unchanged) with
// the walk driven by a metric that reads ahead: the first line of every
// announced neighbour at once, and each whole vector two measurements before
// it is needed.
#pragma once

#include <cstddef>
#include <cstdint>

#include <usearch/index_dense.hpp>

namespace tarnwick::search::vector {

// True when `index` holds half-precision vectors compared by inner product,
// the kind the reading-ahead add and the fast metric serve.
bool is_f16_ip(const unum::usearch::index_dense_t& index);

// Makes the index measure with this CPU's vectorised f16 inner product (the
// same value as USearch's own, computed on the vector units). Other kinds of
// index are left as they are.
void use_fast_metric(unum::usearch::index_dense_t& index);

// What `index.add(key, vector, thread)` does, reading ahead. The index must
// satisfy is_f16_ip; `thread` is a context id no other caller uses meanwhile.
unum::usearch::index_dense_t::add_result_t add_reading_ahead(unum::usearch::index_dense_t& index,
                                                             std::uint64_t key,
                                                             const unum::usearch::f16_t* vector,
                                                             std::size_t thread);

}  // namespace tarnwick::search::vector
