#include <gtest/gtest.h>

#include "daemon/capture/health.h"
#include "daemon/db/wiki_lists.h"

namespace tarnwick::capture {
namespace {

TEST(CaptureHealth, FramesAndFailuresMoveTheRightCounters) {
    capture::CaptureHealth h;
    h.record_frame(10, true);
    h.record_frame(11, true);
    h.record_failure(12);
    EXPECT_EQ(h.consecutive_empty.load(), 2u);  // a failure leaves it alone
    EXPECT_EQ(h.consecutive_errors.load(), 1u);
    h.record_frame(13, true);  // any frame clears the error run
    EXPECT_EQ(h.consecutive_errors.load(), 0u);
    h.record_frame(14, false);
    EXPECT_EQ(h.consecutive_empty.load(), 0u);
    EXPECT_EQ(h.last_real_capture_at.load(), 14);
    EXPECT_EQ(h.total_attempts.load(), 5u);
    EXPECT_EQ(h.real_captures.load(), 1u);
}

TEST(CaptureHealth, StorageFullEpisode) {
    capture::CaptureHealth h;
    EXPECT_TRUE(h.mark_storage_full(100));
    EXPECT_FALSE(h.mark_storage_full(200));  // the first failure's time stays
    EXPECT_EQ(h.storage_full_since.load(), 100);
    h.clear_storage_full("test");
    EXPECT_FALSE(h.storage_full());
    EXPECT_TRUE(h.mark_storage_full(300));  // a new episode starts afresh
    EXPECT_EQ(h.storage_full_since.load(), 300);
}

TEST(CapturePowerMeter, Buckets) {
    struct Case {
        std::uint64_t ms;
        std::size_t bucket;
    } cases[] = {{0, 0}, {5, 0}, {6, 1}, {10, 1}, {11, 2}, {25, 2}, {26, 3}, {100, 4}, {101, 5}, {250, 5},
                 {1000, 6}, {1001, 7}, {99999, 7}};
    for (auto c : cases) EXPECT_EQ(capture::CapturePowerMeter::bucket_of(c.ms), c.bucket) << c.ms;
    capture::CapturePowerMeter m;
    m.record_walk(30);
    m.record_walk(2);
    EXPECT_EQ(m.get(capture::PowerSlot::walks), 2u);
    EXPECT_EQ(m.get(capture::PowerSlot::walk_ms_total), 32u);
    EXPECT_EQ(m.slots[3].load(), 1u);
    EXPECT_EQ(m.get(capture::PowerSlot::probe_skips), 0u);
}

TEST(WikiLists, NameMergeFoldsCaseAndCaps) {
    std::vector<std::string> a = {"Ada"};
    wiki::merge_name_list(a, {"ADA", "Bob", "bob", "Cy"}, 3);
    EXPECT_EQ(a, (std::vector<std::string>{"Ada", "Bob", "Cy"}));
    wiki::merge_name_list(a, {"Dee"}, 3);
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(a.back(), "Cy");
}

TEST(WikiLists, SnapshotIdsKeepNewest200) {
    std::vector<std::string> ids, in;
    for (int i = 0; i < 150; ++i) ids.push_back("s" + std::to_string(i));
    for (int i = 0; i < 100; ++i) in.push_back("n" + std::to_string(i));
    in.push_back("s149");
    in.push_back("S0");
    wiki::merge_snapshot_ids(ids, in);
    ASSERT_EQ(ids.size(), 200u);
    EXPECT_EQ(ids.front(), "s51");  // 251 ids: the 51 oldest went
    EXPECT_EQ(ids[98], "s149");      // not moved to the end
    EXPECT_EQ(ids.back(), "S0");     // case-sensitive
}

}  // namespace
}  // namespace tarnwick::capture
