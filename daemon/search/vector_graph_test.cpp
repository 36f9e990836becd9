// The reading-ahead add against USearch's own add: on one thread both build
// the same index, byte for byte, through new entries, removals and the reuse
// of removed slots; and the memory its vectors are stored in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "daemon/search/vector_distance.h"
#include "daemon/search/vector_graph.h"

namespace tarnwick::search::vector {
namespace {

namespace us = unum::usearch;

struct GraphTestIndex {
    VectorTape tape;  // outlives the index
    us::index_dense_t index;
    explicit GraphTestIndex(std::size_t dims) {
        us::index_dense_config_t cfg(16, 128, 64);
        cfg.multi = false;
        auto made = us::index_dense_t::make(us::metric_punned_t(dims, us::metric_kind_t::ip_k, us::scalar_kind_t::f16_k),
                                            cfg);
        EXPECT_TRUE(made) << made.error.release();
        index = std::move(made.index);
        EXPECT_TRUE(index.try_reserve(us::index_limits_t(4096, 2)));
        use_fast_metric(index);
    }
    std::vector<char> bytes() const {
        std::vector<char> out;
        auto r = index.save_to_stream([&](const void* p, std::size_t n) {
            out.insert(out.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n);
            return true;
        });
        EXPECT_TRUE(r) << r.error.release();
        return out;
    }
};

// Unit vectors around a few centres, as embeddings bunch, in half precision.
std::vector<std::vector<std::uint16_t>> graph_test_rows(std::size_t count, std::size_t dims) {
    std::mt19937_64 g(11);
    std::normal_distribution<float> nd;
    std::vector<std::vector<float>> centres(8, std::vector<float>(dims));
    for (auto& c : centres)
        for (auto& x : c) x = nd(g);
    std::vector<std::vector<std::uint16_t>> rows;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<float> v(centres[i % centres.size()]);
        double norm = 0;
        for (auto& x : v) {
            x += 0.5f * nd(g);
            norm += double(x) * x;
        }
        for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
        std::vector<std::uint16_t> h(dims);
        f32_to_f16(v.data(), h.data(), dims);
        rows.push_back(std::move(h));
    }
    return rows;
}

const us::f16_t* graph_test_f16(const std::vector<std::uint16_t>& row) {
    return reinterpret_cast<const us::f16_t*>(row.data());
}

TEST(VectorGraph, ReadingAheadBuildsWhatTheIndexOwnAddBuilds) {
    for (std::size_t dims : {8u, 512u}) {
        SCOPED_TRACE(dims);
        const auto rows = graph_test_rows(1500, dims);
        GraphTestIndex own(dims), ahead(dims);
        ASSERT_TRUE(is_f16_ip(ahead.index));
        auto add_both = [&](std::uint64_t key, const std::vector<std::uint16_t>& row) {
            auto a = own.index.add(key, graph_test_f16(row), 0);
            ASSERT_TRUE(a) << a.error.release();
            auto b = add_reading_ahead(ahead.index, key, graph_test_f16(row), 0, &ahead.tape);
            ASSERT_TRUE(b) << b.error.release();
            EXPECT_EQ(a.slot, b.slot);
            EXPECT_EQ(a.computed_distances, b.computed_distances);
        };
        for (std::size_t i = 0; i < 1000; ++i) add_both(1000 + i, rows[i]);
        EXPECT_EQ(own.bytes(), ahead.bytes());

        // Removed entries leave slots that later adds take again.
        for (std::uint64_t key = 1000; key < 1300; key += 3) {
            auto a = own.index.remove(key);
            auto b = ahead.index.remove(key);
            ASSERT_TRUE(a && b);
        }
        for (std::size_t i = 1000; i < 1500; ++i) add_both(5000 + i, rows[i]);
        EXPECT_EQ(own.bytes(), ahead.bytes());
        EXPECT_EQ(ahead.index.size(), 1400u);

        // Every entry is found under its key with its own vector; removed
        // keys are gone; a key already present is refused.
        std::vector<std::uint16_t> back(dims);
        for (std::size_t i : {1u, 302u, 999u}) {
            ASSERT_TRUE(ahead.index.get(1000 + i, reinterpret_cast<us::f16_t*>(back.data())));
            EXPECT_EQ(back, rows[i]);
            auto hit = ahead.index.search(graph_test_f16(rows[i]), 1);
            ASSERT_EQ(hit.size(), 1u);
            EXPECT_EQ(hit[0].member.key, 1000 + i);
        }
        EXPECT_FALSE(ahead.index.contains(1000));
        EXPECT_TRUE(ahead.index.contains(6499));
        auto dup = add_reading_ahead(ahead.index, 1001, graph_test_f16(rows[0]), 0, &ahead.tape);
        EXPECT_FALSE(dup);
        dup.error.release();
        EXPECT_EQ(ahead.index.size(), 1400u);

        // An index read back and moved onto huge pages holds the same.
        const auto saved = ahead.bytes();
        GraphTestIndex loaded(dims);
        std::size_t at = 0;
        auto r = loaded.index.load_from_stream([&](void* p, std::size_t n) {
            if (at + n > saved.size()) return false;
            std::memcpy(p, saved.data() + at, n);
            at += n;
            return true;
        });
        ASSERT_TRUE(r) << r.error.release();
        use_fast_metric(loaded.index);
        advise_huge_pages(loaded.index);
        EXPECT_EQ(loaded.bytes(), saved);
        auto hit = loaded.index.search(graph_test_f16(rows[1499]), 1);
        ASSERT_EQ(hit.size(), 1u);
        EXPECT_EQ(hit[0].member.key, 6499u);
    }
}

// Pieces are 64-byte aligned, never overlap, and keep what was written to
// them while later ones come from new blocks; reset gives everything back.
TEST(VectorGraph, TapeHandsOutAlignedSeparatePieces) {
    VectorTape tape;
    std::vector<us::byte_t*> pieces;
    for (std::size_t i = 0; i < 20000; ++i) {
        const std::size_t bytes = i % 3 == 0 ? 1000 : 1024;
        us::byte_t* p = tape.allocate(bytes);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
        std::memset(p, static_cast<int>(i % 251), bytes);
        pieces.push_back(p);
    }
    EXPECT_GE(tape.mapped_bytes(), 20000u * 1000);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::size_t bytes = i % 3 == 0 ? 1000 : 1024;
        EXPECT_EQ(pieces[i][0], static_cast<us::byte_t>(i % 251)) << i;
        EXPECT_EQ(pieces[i][bytes - 1], static_cast<us::byte_t>(i % 251)) << i;
    }
    us::byte_t* big = tape.allocate(std::size_t{300} << 20);  // more than a block
    ASSERT_NE(big, nullptr);
    big[(std::size_t{300} << 20) - 1] = 1;
    tape.reset();
    EXPECT_EQ(tape.mapped_bytes(), 0u);
    EXPECT_NE(tape.allocate(64), nullptr);
}

}  // namespace
}  // namespace tarnwick::search::vector
