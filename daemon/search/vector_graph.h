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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <usearch/index_dense.hpp>

#include "base/mutex.h"

namespace tarnwick::search::vector {

// True when `index` holds half-precision vectors compared by inner product,
// the kind the reading-ahead add and the fast metric serve.
bool is_f16_ip(const unum::usearch::index_dense_t& index);

// Makes the index measure with this CPU's vectorised f16 inner product (the
// same value as USearch's own, computed on the vector units). Other kinds of
// index are left as they are.
void use_fast_metric(unum::usearch::index_dense_t& index);

// Memory for the vectors that adds store: 64-byte aligned (a 1 KB vector
// spans 16 cache lines, not 17) in blocks the kernel is asked to back with
// 2 MB pages. With 4 KB pages nearly every one of an add's thousands of reads
// at a million vectors also misses the address cache, which in a virtual
// machine costs about as much as the read itself. It must outlive every index
// holding vectors from it; reset() only once none does.
class VectorTape {
public:
    VectorTape() = default;
    ~VectorTape();
    VectorTape(const VectorTape&) = delete;
    VectorTape& operator=(const VectorTape&) = delete;

    // `bytes` bytes, or nullptr when no memory can be mapped.
    unum::usearch::byte_t* allocate(std::size_t bytes);
    // The bytes mapped so far.
    std::size_t mapped_bytes() const { return mapped_.load(); }
    void reset();

private:
    struct Block {
        unum::usearch::byte_t* base;
        std::size_t size;
    };
    Mutex mu_;
    std::vector<Block> blocks_ GUARDED_BY(mu_);
    std::size_t used_ GUARDED_BY(mu_) = 0;  // bytes taken in the last block
    std::atomic<std::size_t> mapped_{0};
};

// Asks the kernel to move the vectors of an index read from a file (stored
// in the index's own memory) onto 2 MB pages now, so that adds and searches
// on a loaded index read them as fast as a built one. Takes a moment for a
// large index: call it before the index is in use. Only advice: nothing
// changes where huge pages are not to be had.
void advise_huge_pages(unum::usearch::index_dense_t& index);

// What `index.add(key, vector, thread)` does, reading ahead. The index must
// satisfy is_f16_ip; `thread` is a context id no other caller uses meanwhile.
// A new entry's vector is stored in `tape` when one is given (the index's own
// memory when the tape has none left), else in the index's own memory.
unum::usearch::index_dense_t::add_result_t add_reading_ahead(unum::usearch::index_dense_t& index,
                                                             std::uint64_t key,
                                                             const unum::usearch::f16_t* vector,
                                                             std::size_t thread, VectorTape* tape = nullptr);

}  // namespace tarnwick::search::vector
