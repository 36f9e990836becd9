#include "gui/transcription/offline_queue.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarnwick::gui::transcription {
namespace {

namespace fs = std::filesystem;

std::string id_n(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
    return buf;
}

queue::QueuedMeta meta(int n, std::int64_t at = 100) {
    return {id_n(n), at, "Editor", 2000, "commit_failed", 0};
}

void write(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(OfflineQueue, RecordsRoundTripInBothForms) {
    const auto m = meta(1);
    EXPECT_EQ(queue::encode(m),
              R"({"session_id":"00000001-0000-4000-8000-000000000000","recorded_at":100,"app":"Editor","recording_ms":2000,"reason":"commit_failed","attempts":0})");
    EXPECT_EQ(queue::decode(queue::encode(m)), m);
    EXPECT_EQ(queue::decode(R"(["00000001-0000-4000-8000-000000000000",100,"Editor",2000,"commit_failed"])"), m);
    auto no_attempts = queue::decode(
        R"({"reason":"x","recording_ms":1,"app":"","recorded_at":5,"session_id":"a","extra":[1]})");
    ASSERT_TRUE(no_attempts);
    EXPECT_EQ(no_attempts->attempts, 0u);
    for (const char* bad : {R"({"session_id":"a","recorded_at":5,"recording_ms":1,"reason":"x"})",
                            R"({"session_id":"a","recorded_at":5,"app":null,"recording_ms":1,"reason":"x"})",
                            R"({"session_id":"a","session_id":"b","recorded_at":5,"app":"","recording_ms":1,"reason":"x"})",
                            R"({"session_id":"a","recorded_at":5,"app":"","recording_ms":-1,"reason":"x"})", "[1,2]", "{"})
        EXPECT_FALSE(queue::decode(bad)) << bad;
}

TEST(OfflineQueue, OnlySessionIdsNameFiles) {
    EXPECT_TRUE(queue::valid_id(id_n(7)));
    for (const char* bad : {"../../etc/passwd", "", "00000001-0000-4000-8000-00000000000", "00000001-0000-1000-8000-000000000000",
                            "00000001-0000-4000-8000-00000000000G", "00000001/000-4000-8000-000000000000"})
        EXPECT_FALSE(queue::valid_id(bad)) << bad;
    testing::TempDir dir;
    auto m = meta(1);
    m.session_id = "../escape";
    const std::vector<std::int16_t> samples(10, 1);
    EXPECT_FALSE(queue::save(dir.path(), m, samples));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(OfflineQueue, SaveListReadRemove) {
    testing::TempDir dir;
    const std::vector<std::int16_t> samples{1, -1, 256};
    ASSERT_TRUE(queue::save(dir.path(), meta(2, 300), samples));
    ASSERT_TRUE(queue::save(dir.path(), meta(1, 200), samples));
    auto listing = queue::list(dir.path());
    ASSERT_EQ(listing.items.size(), 2u);
    EXPECT_EQ(listing.items[0].session_id, id_n(1)) << "oldest first";
    EXPECT_TRUE(listing.broken.empty());
    EXPECT_EQ(queue::read_samples(dir.path(), id_n(2)).value(), samples);
    auto updated = meta(2, 300);
    updated.attempts = 3;
    ASSERT_TRUE(queue::update(dir.path(), updated));
    EXPECT_EQ(queue::list(dir.path()).items[1].attempts, 3u);
    queue::remove_saved(dir.path(), id_n(2));
    queue::remove_saved(dir.path(), id_n(9));  // nothing there: nothing happens
    EXPECT_EQ(queue::list(dir.path()).items.size(), 1u);
}

TEST(OfflineQueue, UnreadableRecordsAreListedAsBrokenAndSetAside) {
    testing::TempDir dir;
    const auto d = dir.path();
    write(d / (id_n(1) + ".json"), "{torn");                                  // does not decode
    write(d / (id_n(2) + ".json"), queue::encode(meta(3)));                   // names another id
    write(d / (id_n(4) + ".json"), queue::encode(meta(4)));                   // no samples
    write(d / (id_n(5) + ".pcm"), "ab");                                      // samples without a record
    write(d / "notes.JSON", "{}");                                            // not ours
    auto fresh = queue::list(d);
    EXPECT_TRUE(fresh.items.empty());
    EXPECT_EQ(fresh.broken.size(), 3u) << "a record-less sample file is a save in progress at first";
    auto later = queue::list(d, std::chrono::seconds(0));
    ASSERT_EQ(later.broken.size(), 4u);
    for (const auto& p : later.broken) ASSERT_TRUE(queue::set_aside(d, p));
    EXPECT_TRUE(queue::list(d, std::chrono::seconds(0)).broken.empty());
    EXPECT_TRUE(fs::exists(d / "aside" / (id_n(1) + ".json"))) << "kept, not deleted";
    EXPECT_TRUE(fs::exists(d / "aside" / (id_n(5) + ".pcm")));
}

TEST(OfflineQueue, LimitsRefuseWithoutEvicting) {
    testing::TempDir dir;
    const std::vector<std::int16_t> one(1);
    for (int i = 1; i <= 20; ++i) ASSERT_TRUE(queue::save(dir.path(), meta(i, i), one));
    auto r = queue::save(dir.path(), meta(21), one);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "queue full (20 items, 0 MB)");
    EXPECT_EQ(queue::list(dir.path()).items.size(), 20u);

    testing::TempDir big;
    // 104,857,000 bytes already queued: 300 samples fit, 301 do not.
    std::string raw(104857000, '\0');
    write(big.path() / (id_n(1) + ".pcm"), raw);
    write(big.path() / (id_n(1) + ".json"), queue::encode(meta(1)));
    EXPECT_FALSE(queue::save(big.path(), meta(2), std::vector<std::int16_t>(301)));
    EXPECT_TRUE(queue::save(big.path(), meta(2), std::vector<std::int16_t>(300)));
}

}  // namespace
}  // namespace tarnwick::gui::transcription
