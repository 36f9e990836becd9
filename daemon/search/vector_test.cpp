// The static embedder on a tiny model, the vector index and its file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "base/fs.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/search/embedder.h"
#include "daemon/search/test_model.h"
#include "daemon/search/vector.h"
#include "daemon/search/vector_distance.h"

namespace tarnwick::search::vector {
namespace {

using db::testing::TempDir;
namespace fs = std::filesystem;

std::shared_ptr<StaticEmbedder> load_fixture(const TempDir& dir, testing::ModelOptions o = {}) {
    testing::write_model(dir / "model", o);
    auto e = StaticEmbedder::load(dir / "model");
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().to_string());
    return e ? *e : nullptr;
}

TEST(StaticEmbedder, TokenisesWordPiecesAndPunctuation) {
    TempDir dir;
    auto e = load_fixture(dir);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->dimensions(), 512u);
    struct Case {
        std::string text;
        std::vector<std::int64_t> ids;
    };
    const Case cases[] = {
        {"Alpha BETA", {1, 2}},
        {"meeting reports!", {7, 8, 5, 9, 11}},
        {"alpha,beta", {1, 10, 2}},
        {"zebra alpha", {0, 1}},     // unknown word -> [UNK]
        {"meetx", {0}},              // a word that cannot be pieced is one [UNK]
        {"  \t ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(e->tokenize(c.text), c.ids) << c.text;
}

TEST(StaticEmbedder, MeanPoolsAndNormalises) {
    TempDir dir;
    for (const char* dtype : {"F32", "F16"}) {
        auto e = load_fixture(dir, {.dtype = dtype});
        ASSERT_TRUE(e);
        auto v = e->embed("alpha beta");
        ASSERT_TRUE(v.has_value());
        ASSERT_EQ(v->size(), 512u);
        // Mean of rows 1 and 2: 1 in columns 1 and 2, 0.25 in column 511.
        const double norm = std::sqrt(1.0 + 1.0 + 0.0625);
        EXPECT_NEAR((*v)[1], 1.0 / norm, 1e-6) << dtype;
        EXPECT_NEAR((*v)[2], 1.0 / norm, 1e-6);
        EXPECT_NEAR((*v)[511], 0.25 / norm, 1e-6);
        EXPECT_EQ((*v)[3], 0.0f);
        EXPECT_EQ(e->embed("alpha beta"), v);  // same text, same vector
        EXPECT_FALSE(e->embed(" ").has_value());
    }
    auto raw = load_fixture(dir, {.normalize = false});
    auto v = raw->embed("alpha beta");
    ASSERT_TRUE(v.has_value());
    EXPECT_NEAR((*v)[1], 1.0, 1e-6);
}

TEST(StaticEmbedder, BrokenModelsAreErrors) {
    struct Case {
        const char* name;
        testing::ModelOptions opts;
        const char* remove;
    };
    const Case cases[] = {
        {"unknown token not in vocabulary", {.unk = "<unk>"}, nullptr},
        {"unsupported tensor type", {.dtype = "I8"}, nullptr},
        {"truncated tensor file", {.truncate = true}, nullptr},
        {"missing tokenizer", {}, "tokenizer.json"},
        {"missing config", {}, "config.json"},
        {"missing tensors", {}, "model.safetensors"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        testing::write_model(dir / "m", c.opts);
        if (c.remove) fs::remove(dir / "m" / c.remove);
        auto e = StaticEmbedder::load(dir / "m");
        EXPECT_FALSE(e.has_value()) << c.name;
    }
}

TEST(VectorText, EmbedsFrom32CharactersAndCutsAt4096Bytes) {
    TempDir dir;
    auto e = load_fixture(dir);
    ASSERT_TRUE(e);
    const std::string s31 = "alpha beta gamma delta report b";  // 31 characters
    ASSERT_EQ(s31.size(), 31u);
    EXPECT_FALSE(embed_text(*e, s31).has_value());
    EXPECT_TRUE(embed_text(*e, s31 + "x").has_value());
    // 31 characters of several bytes each are still too short.
    std::string wide;
    for (int i = 0; i < 31; ++i) wide += "\u00e9";
    EXPECT_FALSE(embed_text(*e, wide).has_value());

    // Only the first 4096 bytes count: a text whose tail differs embeds the same.
    std::string head;
    while (head.size() < 4090) head += "alpha ";
    head.resize(4095);
    const std::string a = head + "\u00e9 budget budget budget";  // é straddles byte 4096
    const std::string b = head + "\u00e9 gamma gamma gamma";
    EXPECT_EQ(embed_text(*e, a), embed_text(*e, b));
    EXPECT_EQ(embed_text(*e, a), e->embed(head));
}

TEST(VectorIndex, UpsertSearchAndRemove) {
    TempDir dir;
    auto v = new_index();
    ASSERT_TRUE(v.has_value());
    const std::string ta = "alpha alpha alpha alpha alpha alpha";
    const std::string tb = "budget budget budget budget budget";
    const std::string tq = "budget budget report report report report";

    // No embedder yet: nothing happens, nothing fails.
    EXPECT_TRUE(upsert(*v, "a", ta).has_value());
    EXPECT_EQ(v->size(), 0u);
    EXPECT_FALSE(v->dirty());
    EXPECT_TRUE(search(*v, tq, 5)->empty());

    v->install_embedder(load_fixture(dir));
    ASSERT_TRUE(upsert(*v, "a", ta).has_value());
    ASSERT_TRUE(upsert(*v, "a", ta).has_value());
    index_key(*v, "b", tb);
    index_key(*v, "short", "alpha");  // under 32 characters: skipped
    EXPECT_EQ(v->size(), 2u);
    EXPECT_EQ(v->label_count(), 2u);
    EXPECT_TRUE(v->dirty());
    EXPECT_EQ(v->key_of(label_for_key("a")), "a");

    auto hits = search(*v, tq, 5);
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].first, "b");
    EXPECT_LT((*hits)[0].second, (*hits)[1].second);
    EXPECT_TRUE(search(*v, "budget", 5)->empty());  // query under 32 characters

    // index_key of a key already present fails inside and changes nothing.
    index_key(*v, "b", ta);
    EXPECT_EQ((*search(*v, tq, 1))[0].first, "b");
    // refresh replaces the vector: b now points along alpha.
    refresh_key(*v, "b", ta);
    EXPECT_EQ(v->size(), 2u);

    remove_key(*v, "a");
    EXPECT_EQ(v->size(), 1u);
    EXPECT_EQ(v->label_count(), 1u);
    auto after = search(*v, ta, 5);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ((*after)[0].first, "b");
}

TEST(VectorIndex, LabelsAreTheDigestPrefix) {
    // SHA-256("abc") begins ba 78 16 bf 8f 01 cf ea.
    EXPECT_EQ(label_for_key("abc"), 0xba7816bf8f01cfeaULL);
    EXPECT_NE(label_for_key("chronicle:day:2026-01-01"), label_for_key("chronicle:day:2026-01-02"));
}

struct Store {
    TempDir dir;
    std::shared_ptr<db::Db> db;
    Store() {
        auto r = db::open_database(dir / "data");
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        db = *r;
        testing::write_model(dir / "model");
    }
    void add(const std::string& id, const std::string& content) {
        auto r = db->write([&](db::Connection& c) -> Result<void> {
            auto st = TW_TRY(c.prepare(
                "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
                "VALUES (?1, ?2, 'App', 'Title', 1, 1)"));
            TW_TRY(st.bind_all(id, content));
            TW_TRY(st.run());
            return {};
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    fs::path db_path() const { return db->path(); }
    // Boots the index and waits for the loader thread to finish.
    Result<VectorIndex> boot(ModelProvider p) {
        std::thread t;
        auto v = load_index(db_path(), db, std::move(p), t);
        if (t.joinable()) t.join();
        return v;
    }
    Result<VectorIndex> boot() { return boot(model_folder(dir / "model")); }
};

TEST(VectorIndexFile, RebuildsFromTheStoreSavesAndLoads) {
    Store s;
    s.add("long", "alpha alpha alpha alpha alpha alpha");  // 35 characters
    s.add("exact", "budget budget budget budget budg");     // 32 characters
    s.add("short", "budget budget budget budget bud");      // 31: not selected
    const fs::path file = index_path_for(s.db_path());
    ASSERT_EQ(file.extension(), ".v3");
    // Files of earlier index versions are deleted.
    auto retired = s.db_path();
    retired.replace_extension("hnsw");
    ASSERT_TRUE(write_file_atomic(retired, "old").has_value());

    auto v = s.boot();
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_FALSE(fs::exists(retired));
    EXPECT_EQ(v->size(), 2u);
    EXPECT_FALSE(v->rebuild_pending());
    EXPECT_FALSE(v->dirty());
    ASSERT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(fs::path(file.string() + ".tmp")));

    // Next boot loads the file: same vectors, no rebuild.
    auto again = s.boot();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->size(), 2u);
    EXPECT_FALSE(again->rebuild_pending());
    // Keys are not in the file: a label without a map entry is left out of
    // results until the boot seeds the map from the store.
    auto before = search(*again, "alpha alpha alpha alpha alpha alpha", 2);
    ASSERT_TRUE(before.has_value());
    EXPECT_TRUE(before->empty());
    remember_label(*again, label_for_key("long"), "long");
    auto seeded = seed_labels(*again, *s.db);
    ASSERT_TRUE(seeded.has_value()) << seeded.error().to_string();
    // "exact" only: "long" was already known, and "short" is not in the
    // index, so no search can return its label.
    EXPECT_EQ(*seeded, 1u);
    EXPECT_EQ(again->label_count(), 2u);
    auto hits = search(*again, "alpha alpha alpha alpha alpha alpha", 2);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].first, "long");
    EXPECT_EQ((*hits)[1].first, "exact");

    // An index without vectors maps nothing, whatever the store holds.
    auto empty = new_index();
    ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
    auto none = seed_labels(*empty, *s.db);
    ASSERT_TRUE(none.has_value()) << none.error().to_string();
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(empty->label_count(), 0u);
}

TEST(VectorIndexFile, DamagedFileIsSetAsideAndRebuilt) {
    Store s;
    s.add("one", "alpha alpha alpha alpha alpha alpha");
    const fs::path file = index_path_for(s.db_path());
    ASSERT_TRUE(write_file_atomic(file, std::string(300, 'x')).has_value());
    auto v = s.boot();
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_TRUE(fs::exists(fs::path(file.string() + ".broken")));
    EXPECT_EQ(v->size(), 1u);
    EXPECT_EQ(v->key_of(label_for_key("one")), "one");
    // The rebuilt index was saved and loads on the next boot.
    auto again = s.boot();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->size(), 1u);
}

TEST(VectorIndexFile, BrokenModelLeavesVectorSearchOffAndWritesNothing) {
    Store s;
    s.add("one", "alpha alpha alpha alpha alpha alpha");
    fs::remove(s.dir / "model" / "model.safetensors");
    auto v = s.boot();
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(v->embedder());
    EXPECT_TRUE(v->rebuild_pending());
    EXPECT_EQ(v->size(), 0u);
    EXPECT_TRUE(upsert(*v, "x", "alpha alpha alpha alpha alpha alpha").has_value());
    EXPECT_EQ(v->size(), 0u);
    const fs::path file = index_path_for(s.db_path());
    EXPECT_TRUE(persist(*v, file).has_value());
    EXPECT_FALSE(fs::exists(file));
}

TEST(VectorIndexFile, FailedSaveKeepsTheIndexDirty) {
    TempDir dir;
    auto v = new_index();
    ASSERT_TRUE(v.has_value());
    v->install_embedder(load_fixture(dir));
    ASSERT_TRUE(upsert(*v, "a", "alpha alpha alpha alpha alpha alpha").has_value());
    // The parent "folder" is a file: the save cannot happen.
    ASSERT_TRUE(write_file_atomic(dir / "blocker", "x").has_value());
    EXPECT_FALSE(save_if_dirty(*v, dir / "blocker" / "idx.hnsw.v3").has_value());
    EXPECT_TRUE(v->dirty());
    ASSERT_TRUE(persist(*v, dir / "ok" / "idx.hnsw.v3").has_value());
    EXPECT_FALSE(v->dirty());
    EXPECT_TRUE(fs::exists(dir / "ok" / "idx.hnsw.v3"));
}


// The vectorised distance gives the portable one's value (up to the order
// of the float additions), and the conversion to half precision rounds as
// the index itself does.
TEST(VectorDistance, MatchesThePortableFormAndTheIndexRounding) {
    std::mt19937 g(3);
    std::normal_distribution<float> nd;
    const auto fast = f16_ip_distance();
    for (std::size_t n : {1u, 7u, 8u, 15u, 16u, 17u, 32u, 40u, 63u, 100u, 512u, 513u}) {
        std::vector<float> a(n), b(n);
        for (auto& x : a) x = nd(g) / std::sqrt(float(n));
        for (auto& x : b) x = nd(g) / std::sqrt(float(n));
        std::vector<std::uint16_t> ha(n), hb(n);
        f32_to_f16(a.data(), ha.data(), n);
        f32_to_f16(b.data(), hb.data(), n);
        double exact = 0;
        for (std::size_t i = 0; i < n; ++i) exact += double(f16_to_f32(ha[i])) * f16_to_f32(hb[i]);
        EXPECT_NEAR(fast(ha.data(), hb.data(), n), 1 - exact, 1e-5) << n;
        EXPECT_NEAR(f16_ip_distance_portable(ha.data(), hb.data(), n), 1 - exact, 1e-5) << n;
        // With one side widened first: the same value to the bit.
        std::vector<float> wa(n);
        for (std::size_t i = 0; i < n; ++i) wa[i] = f16_to_f32(ha[i]);
        EXPECT_EQ(f32_f16_ip_distance()(wa.data(), hb.data(), n), fast(ha.data(), hb.data(), n)) << n;
        EXPECT_EQ(f32_f16_ip_distance_portable(wa.data(), hb.data(), n),
                  f16_ip_distance_portable(ha.data(), hb.data(), n))
            << n;
    }
    // Rounding at the edges of half precision: ties to even, subnormals,
    // overflow to infinity, signed zero, and the way back is exact.
    const float values[] = {0.0f,   -0.0f,      1.0f,      -2.5f,    1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048,
                            65504,  65519.99f,  65520,     1e-5f,    6.0e-8f,            2.9e-8f,
                            3.0e-8f, -1e-7f,    0.333333f, 1e30f,    -1e30f,             std::ldexp(1.0f, -24)};
    for (float f : values) {
        std::uint16_t h;
        f32_to_f16(&f, &h, 1);
        const _Float16 want = static_cast<_Float16>(f);
        std::uint16_t want_bits;
        std::memcpy(&want_bits, &want, 2);
        EXPECT_EQ(h, want_bits) << f;
        EXPECT_EQ(f16_to_f32(h), static_cast<float>(want)) << f;
    }
}

// A text of the fixture's words whose embedding depends on `i`: words
// repeated by the bits of i, so neighbouring numbers differ.
std::string vector_test_text(std::size_t i) {
    const char* words[] = {"alpha", "beta", "gamma", "delta", "report", "budget", "meeting"};
    std::string t;
    for (std::size_t w = 0; w < 7; ++w)
        for (std::size_t r = 0; r < 1 + ((i >> (2 * w)) & 3); ++r) t += std::string(words[w]) + " ";
    return t;
}

// Several workers add side by side, past the first reserved capacity, while
// searches, refreshes, removals of other keys and saves run: every key ends
// in the index and the map once, short texts are skipped, and the file is
// written.
TEST(VectorRebuild, WorkersAddSideBySideWithLiveWork) {
    TempDir dir;
    auto v = new_index();
    ASSERT_TRUE(v.has_value());
    v->install_embedder(load_fixture(dir));
    constexpr std::size_t kPairs = 3000;
    std::size_t next = 0;
    PairSource source = [&]() -> Result<std::optional<std::pair<std::string, std::string>>> {
        if (next == kPairs) return std::nullopt;
        const std::size_t i = next++;
        // Every tenth text is too short to embed.
        return std::make_optional(std::make_pair("k" + std::to_string(i), i % 10 == 9 ? std::string("short") : vector_test_text(i)));
    };
    std::atomic<bool> done{false};
    std::atomic<std::size_t> searches{0};
    std::thread live([&] {
        for (std::size_t i = 0; !done; ++i) {
            EXPECT_TRUE(upsert(*v, "live" + std::to_string(i % 50), vector_test_text(i)).has_value());
            if (i % 7 == 0) remove_key(*v, "live" + std::to_string((i + 25) % 50));
            auto hits = search(*v, vector_test_text(i + 1), 10);
            ASSERT_TRUE(hits.has_value());
            ++searches;
            if (i % 64 == 0) {
                EXPECT_TRUE(save_if_dirty(*v, dir / "live.hnsw.v3").has_value());
            }
        }
    });
    const fs::path file = dir / "idx.hnsw.v3";
    auto counts = rebuild_from(*v, source, file, 4);
    done = true;
    live.join();
    EXPECT_TRUE(counts.completed);
    EXPECT_EQ(counts.total, kPairs);
    EXPECT_EQ(counts.skipped, kPairs / 10);
    EXPECT_EQ(counts.added, kPairs - kPairs / 10);
    EXPECT_EQ(counts.already_present, 0u);
    EXPECT_GT(searches.load(), 0u);
    EXPECT_GE(v->capacity(), 4096u);
    for (std::size_t i = 0; i < kPairs; ++i) {
        const auto key = "k" + std::to_string(i);
        EXPECT_EQ(v->key_of(label_for_key(key)), i % 10 == 9 ? std::nullopt : std::optional<std::string>(key)) << key;
    }
    const std::size_t live_keys = v->size() - counts.added;
    EXPECT_LE(live_keys, 50u);
    EXPECT_EQ(v->label_count(), v->size());
    EXPECT_TRUE(fs::exists(file));
    // A second pass over the same keys finds them all present.
    next = 0;
    auto again = rebuild_from(*v, source, file, 2);
    EXPECT_EQ(again.already_present, kPairs - kPairs / 10);
    EXPECT_EQ(again.added, 0u);
}

// The first member of an empty index is added while searches run beside
// it, as when the first captured window reaches the index while the user
// searches: every search answers (none, or that member), and none reads a
// vector not stored yet.
TEST(VectorIndex, SearchesBesideTheFirstAddAnswerAndNeverReadAMissingVector) {
    TempDir dir;
    const auto embedder = load_fixture(dir);
    for (int round = 0; round < 300; ++round) {
        auto v = new_index();
        ASSERT_TRUE(v.has_value());
        v->install_embedder(embedder);
        std::atomic<bool> added{false};
        std::atomic<bool> started{false};
        std::size_t found = 0;
        std::thread searcher([&] {
            started = true;
            bool last = false;
            do {
                last = added;
                auto hits = search(*v, vector_test_text(1), 5);
                ASSERT_TRUE(hits.has_value());
                ASSERT_LE(hits->size(), 1u);
                found = hits->size();
            } while (!last);
        });
        while (!started) std::this_thread::yield();
        ASSERT_TRUE(upsert(*v, "first", vector_test_text(0)).has_value());
        added = true;
        searcher.join();
        EXPECT_EQ(found, 1u) << "round " << round;
        EXPECT_EQ(v->size(), 1u);
    }
}

// Opens `path` (a FIFO) for writing once its reader is there and writes
// `bytes`; false when no reader came within a minute.
bool vector_test_feed_fifo(const fs::path& path, const std::string& bytes) {
    int fd = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::fcntl(fd, F_SETFL, 0);  // blocking writes from here on
    std::size_t off = 0;
    while (off < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return off == bytes.size();
}

// The boot returns before the file is read; removals met meanwhile reach
// the loaded index, nothing is saved over the unread file, and the loaded
// index answers exactly as the one that was saved.
TEST(VectorIndexFile, LoadsInTheBackgroundAndAnswersAsTheSavedIndex) {
    Store s;
    for (std::size_t i = 0; i < 40; ++i) s.add("s" + std::to_string(i), vector_test_text(i * 37));
    const fs::path file = index_path_for(s.db_path());
    auto built = new_index();
    ASSERT_TRUE(built.has_value());
    built->install_embedder(*StaticEmbedder::load(s.dir / "model"));
    for (std::size_t i = 0; i < 40; ++i)
        ASSERT_TRUE(upsert(*built, "s" + std::to_string(i), vector_test_text(i * 37)).has_value());
    ASSERT_TRUE(save_if_dirty(*built, file).has_value());
    const std::string bytes = *read_file(file);
    // A FIFO in the file's place: its reader waits until the test writes.
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);

    std::thread loader;
    std::atomic<int> seeded{0};
    auto v = load_index(s.db_path(), s.db, model_folder(s.dir / "model"), loader, [&](const VectorIndex& loaded) {
        if (seed_labels(loaded, *s.db)) ++seeded;
    });
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_TRUE(v->loading());
    EXPECT_EQ(v->size(), 0u);
    remove_key(*v, "s3");
    EXPECT_TRUE(save_if_dirty(*v, file).has_value());
    EXPECT_TRUE(fs::is_fifo(file));  // not written over

    ASSERT_TRUE(vector_test_feed_fifo(file, bytes));
    loader.join();
    EXPECT_FALSE(v->loading());
    EXPECT_EQ(seeded.load(), 1);
    EXPECT_TRUE(v->embedder());
    EXPECT_EQ(v->size(), 39u);
    EXPECT_EQ(v->key_of(label_for_key("s3")), std::nullopt);
    remove_key(*built, "s3");
    for (std::size_t q = 0; q < 5; ++q) {
        const auto want = search(*built, vector_test_text(q * 11), 10);
        const auto got = search(*v, vector_test_text(q * 11), 10);
        ASSERT_TRUE(want.has_value() && got.has_value());
        EXPECT_EQ(*got, *want) << q;
    }
}

}  // namespace
}  // namespace tarnwick::search::vector
