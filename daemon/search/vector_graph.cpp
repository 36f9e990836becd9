#include "daemon/search/vector_graph.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "daemon/search/vector_distance.h"

namespace tarnwick::search::vector {

namespace us = unum::usearch;

namespace {

using Dense = us::index_dense_t;

// The dense index keeps the members its add works on to itself. An explicit
// instantiation may name private members (access is not checked there), so
// each member below is handed out once, through a friend of its tag, to the
// add further down, which does with them exactly what the dense add does.
template <typename Tag, auto Member>
struct MemberOf {
    friend constexpr auto member(Tag) { return Member; }
};
struct TypedIndex { friend constexpr auto member(TypedIndex); };
struct VectorsLookup { friend constexpr auto member(VectorsLookup); };
struct VectorsTape { friend constexpr auto member(VectorsTape); };
struct SlotLookup { friend constexpr auto member(SlotLookup); };
struct SlotLookupMutex { friend constexpr auto member(SlotLookupMutex); };
struct FreeSlots { friend constexpr auto member(FreeSlots); };
struct FreeSlotsMutex { friend constexpr auto member(FreeSlotsMutex); };
template struct MemberOf<TypedIndex, &Dense::typed_>;
template struct MemberOf<VectorsLookup, &Dense::vectors_lookup_>;
template struct MemberOf<VectorsTape, &Dense::vectors_tape_allocator_>;
template struct MemberOf<SlotLookup, &Dense::slot_lookup_>;
template struct MemberOf<SlotLookupMutex, &Dense::slot_lookup_mutex_>;
template struct MemberOf<FreeSlots, &Dense::free_keys_>;
template struct MemberOf<FreeSlotsMutex, &Dense::free_keys_mutex_>;
// The graph's table of node addresses, read for every node the walk expands.
using Graph = std::remove_pointer_t<std::remove_reference_t<decltype(std::declval<Dense&>().*member(TypedIndex{}))>>;
struct GraphNodes { friend constexpr auto member(GraphNodes); };
template struct MemberOf<GraphNodes, &Graph::nodes_>;
// The newest block of the index's own vector memory; each block begins with
// the address of the block before it and its own size.
struct LastArena { friend constexpr auto member(LastArena); };
template struct MemberOf<LastArena, &us::memory_mapping_allocator_gt<8>::last_arena_>;

constexpr std::size_t kLine = 64;
// How many measurements ahead a whole vector is asked for: one is too late
// to hide a read from memory, more crowd out the reads under way.
constexpr std::size_t kAhead = 2;
// A node has at most twice the connectivity (32) neighbours on the base level.
constexpr std::size_t kMaxAnnounced = 64;

// The neighbours the walk announced it is about to measure, in its order.
struct ReadAhead {
    const us::byte_t* announced[kMaxAnnounced];
    std::size_t count = 0, next = 0;
    std::size_t bytes = 0;

    // The lines of a vector after its first (which was asked for at once).
    void fetch_rest(const us::byte_t* p) const {
        for (std::size_t off = kLine; off < bytes; off += kLine) __builtin_prefetch(p + off, 0, 3);
        __builtin_prefetch(p + bytes - 1, 0, 3);
    }
    // The walk measures `p` now: the vector kAhead places on starts coming.
    // A measurement outside the announced list (the walk's start, the
    // pruning of neighbour lists) leaves the place unchanged.
    void measuring(const us::byte_t* p) {
        if (next < count && announced[next] == p) {
            if (next + kAhead < count) fetch_rest(announced[next + kAhead]);
            ++next;
        }
    }
};

template <typename Lookup, typename Nodes>
struct Announce {
    ReadAhead* ahead;
    const Lookup* lookup;
    const Nodes* nodes;
    template <typename Iterator>
    void operator()(Iterator begin, Iterator end) const noexcept {
        // First the neighbours' entries in the vector and node tables, all
        // at once (each is a read from memory of its own), then the vectors
        // those entries point to.
        std::size_t slots[kMaxAnnounced];
        std::size_t n = 0;
        for (; begin != end && n < kMaxAnnounced; ++begin) {
            slots[n] = get_slot(begin);
            __builtin_prefetch(&(*lookup)[slots[n]], 0, 3);
            __builtin_prefetch(&(*nodes)[slots[n]], 0, 3);
            ++n;
        }
        ahead->count = ahead->next = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const us::byte_t* p = (*lookup)[slots[i]];
            __builtin_prefetch(p, 0, 3);
            ahead->announced[ahead->count++] = p;
        }
        for (std::size_t i = 0; i < std::min(kAhead, ahead->count); ++i) ahead->fetch_rest(ahead->announced[i]);
    }
};

template <typename Lookup>
struct Measure {
    ReadAhead* ahead;
    const Lookup* lookup;
    F16Distance distance;
    std::size_t dims;
    // The vector being added, and the same widened once to floats: most
    // measurements compare it with a stored one.
    const us::byte_t* query;
    const float* query_floats;
    F32F16Distance from_floats;

    const us::byte_t* vec(const us::byte_t* p) const { return p; }
    template <typename Member>
    const us::byte_t* vec(const Member& m) const {
        return (*lookup)[get_slot(m)];
    }
    template <typename A, typename B>
    float operator()(const A& a, const B& b) const {
        const us::byte_t* pa = vec(a);
        const us::byte_t* pb = vec(b);
        ahead->measuring(pb);
        if (pa == query) return from_floats(query_floats, reinterpret_cast<const std::uint16_t*>(pb), dims);
        return distance(reinterpret_cast<const std::uint16_t*>(pa), reinterpret_cast<const std::uint16_t*>(pb), dims);
    }
};

// The metric the index keeps for its searches and for whatever else
// measures: the same kernel, called through USearch's punned metric.
float f16_ip_metric(std::size_t a, std::size_t b, std::size_t n) {
    static const F16Distance fn = f16_ip_distance();
    return fn(reinterpret_cast<const std::uint16_t*>(a), reinterpret_cast<const std::uint16_t*>(b), n);
}

}  // namespace

bool is_f16_ip(const Dense& index) {
    return index.scalar_kind() == us::scalar_kind_t::f16_k && index.metric().metric_kind() == us::metric_kind_t::ip_k;
}

void use_fast_metric(Dense& index) {
    if (!is_f16_ip(index)) return;
    index.change_metric(us::metric_punned_t::stateless(
        index.dimensions(), reinterpret_cast<std::uintptr_t>(&f16_ip_metric),
        us::metric_punned_signature_t::array_array_size_k, us::metric_kind_t::ip_k, us::scalar_kind_t::f16_k));
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kFirstBlock = std::size_t{4} << 20;
constexpr std::size_t kLargestBlock = std::size_t{256} << 20;

// `size` bytes (a multiple of 2 MB) at a 2 MB boundary, so that every page of
// the block can be a huge one.
us::byte_t* map_block(std::size_t size) {
    void* p = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* raw = static_cast<us::byte_t*>(p);
    const auto at = reinterpret_cast<std::uintptr_t>(raw);
    auto* base = reinterpret_cast<us::byte_t*>((at + kHugePage - 1) & ~(kHugePage - 1));
    if (base > raw) ::munmap(raw, static_cast<std::size_t>(base - raw));
    if (const std::size_t tail = static_cast<std::size_t>(raw + size + kHugePage - (base + size)); tail > 0)
        ::munmap(base + size, tail);
    // Only advice: where the kernel has no huge page free, small ones serve.
    ::madvise(base, size, MADV_HUGEPAGE);
    return base;
}

}  // namespace

void advise_huge_pages(Dense& index) {
#ifdef MADV_COLLAPSE
    auto& tape = index.*member(VectorsTape{});
    static_assert(std::is_same_v<std::remove_reference_t<decltype(tape)>, us::memory_mapping_allocator_gt<8>>);
    for (us::byte_t* arena = tape.*member(LastArena{}); arena;) {
        us::byte_t* previous = nullptr;
        std::size_t size = 0;
        std::memcpy(&previous, arena, sizeof previous);
        std::memcpy(&size, arena + sizeof previous, sizeof size);
        ::madvise(arena, size, MADV_HUGEPAGE);
        ::madvise(arena, size, MADV_COLLAPSE);
        arena = previous;
    }
#else
    (void)index;
#endif
}

VectorTape::~VectorTape() { reset(); }

void VectorTape::reset() {
    MutexLock l(mu_);
    for (const auto& b : blocks_) ::munmap(b.base, b.size);
    blocks_.clear();
    used_ = 0;
    mapped_ = 0;
}

us::byte_t* VectorTape::allocate(std::size_t bytes) {
    bytes = (bytes + kLine - 1) / kLine * kLine;
    MutexLock l(mu_);
    if (blocks_.empty() || used_ + bytes > blocks_.back().size) {
        std::size_t size = blocks_.empty() ? kFirstBlock : std::min(kLargestBlock, 2 * blocks_.back().size);
        size = std::max(size, (bytes + kHugePage - 1) / kHugePage * kHugePage);
        us::byte_t* base = map_block(size);
        if (!base) return nullptr;
        blocks_.push_back({base, size});
        used_ = 0;
        mapped_ += size;
    }
    us::byte_t* out = blocks_.back().base + used_;
    used_ += bytes;
    return out;
}

Dense::add_result_t add_reading_ahead(Dense& index, std::uint64_t key, const us::f16_t* vector, std::size_t thread,
                                      VectorTape* own_tape) {
    using Slot = Dense::compressed_slot_t;
    const bool lookups = index.config().enable_key_lookups;
    if (!index.multi() && lookups && index.contains(key))
        return Dense::add_result_t{}.failed("Duplicate keys not allowed in high-level wrappers");

    auto& typed = *(index.*member(TypedIndex{}));
    auto& vectors = index.*member(VectorsLookup{});
    auto& tape = index.*member(VectorsTape{});
    auto& slots = index.*member(SlotLookup{});
    using SlotEntry = typename std::remove_reference_t<decltype(slots)>::element_t;

    const auto* data = reinterpret_cast<const us::byte_t*>(vector);
    const std::size_t bytes = index.bytes_per_vector();

    // A removed entry's node and vector memory are taken again first.
    Slot free_slot = us::default_free_value<Slot>();
    {
        std::unique_lock l(index.*member(FreeSlotsMutex{}));
        (index.*member(FreeSlots{})).try_pop(free_slot);
    }
    const bool reuse = free_slot != us::default_free_value<Slot>();
    auto on_success = [&](auto&& m) {
        if (lookups) {
            std::unique_lock l(index.*member(SlotLookupMutex{}));
            slots.try_emplace(SlotEntry{key, static_cast<Slot>(m.slot)});
        }
        if (!reuse) {
            us::byte_t* p = own_tape ? own_tape->allocate(bytes) : nullptr;
            vectors[m.slot] = p ? p : tape.allocate(bytes);
        }
        std::memcpy(vectors[m.slot], data, bytes);
    };

    us::index_update_config_t config;
    config.thread = thread;
    config.expansion = index.config().expansion_add;
    static const F16Distance kernel = f16_ip_distance();
    static const F32F16Distance widened_kernel = f32_f16_ip_distance();
    const std::size_t dims = index.dimensions();
    std::vector<float> widened(dims);
    for (std::size_t i = 0; i < dims; ++i) widened[i] = f16_to_f32(reinterpret_cast<const std::uint16_t*>(vector)[i]);
    ReadAhead ahead;
    ahead.bytes = bytes;
    Measure<std::remove_reference_t<decltype(vectors)>> measure{
        &ahead, &vectors, kernel, dims, data, widened.data(), widened_kernel};
    auto& nodes = typed.*member(GraphNodes{});
    Announce<std::remove_reference_t<decltype(vectors)>, std::remove_reference_t<decltype(nodes)>> announce{
        &ahead, &vectors, &nodes};
    return reuse ? typed.update(typed.iterator_at(free_slot), key, data, measure, config, on_success, announce)
                 : typed.add(key, data, measure, config, on_success, announce);
}

}  // namespace tarnwick::search::vector
