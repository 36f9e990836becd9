#include "daemon/db/snapshot_reads.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "daemon/db/store_fixture.h"

namespace tarnwick::db {
namespace {

class SnapshotReads : public testing::StoreFixture {
protected:
    void fill() {
        write_sql(
            "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, domain, captured_at, last_seen_at, body) "
            "VALUES "
            "('mail', 'Inbox list', 'Firefox', 'Inbox', 'https://mail.example.org/u/0', 'mail.example.org', 300, 320, "
            "'Dear Ana, the report is attached.'), "
            "('editor', 'A long enough draft of the notes', 'gedit', 'notes.txt', NULL, NULL, 100, 150, NULL), "
            "('site', 'Short', 'Firefox', 'News', 'https://news.example.org/', 'news.example.org', 200, 210, NULL), "
            "('unnamed', 'x', '', 'Desktop', NULL, '', 250, 250, NULL);");
    }
};

TEST_F(SnapshotReads, OneSnapshotIsReadByItsIdAndAnUnknownIdFindsNothing) {
    fill();
    struct Case {
        const char* id;
        std::optional<SnapshotPlace> place;
        std::optional<std::string> content;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"mail", SnapshotPlace{"Firefox", "https://mail.example.org/u/0"}, "Inbox list",
         "Dear Ana, the report is attached."},
        {"editor", SnapshotPlace{"gedit", std::nullopt}, "A long enough draft of the notes",
         "A long enough draft of the notes"},
        {"unnamed", SnapshotPlace{"", std::nullopt}, "x", "x"},
        {"gone", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.id);
        auto place = read([&](Connection& c) { return snapshot_place(c, k.id); });
        ASSERT_TRUE(place.has_value()) << place.error().to_string();
        EXPECT_EQ(*place, k.place);
        auto content = read([&](Connection& c) { return snapshot_content(c, k.id); });
        ASSERT_TRUE(content.has_value()) << content.error().to_string();
        EXPECT_EQ(*content, k.content);
        auto text = read([&](Connection& c) { return snapshot_text(c, k.id); });
        ASSERT_TRUE(text.has_value()) << text.error().to_string();
        EXPECT_EQ(*text, k.text);
        auto app = read([&](Connection& c) { return Result<std::string>(snapshot_app_or_empty(c, k.id)); });
        ASSERT_TRUE(app.has_value());
        EXPECT_EQ(*app, k.place ? k.place->app : "");
    }
}

TEST_F(SnapshotReads, TheCountsAndTheEarliestCaptureFollowTheRows) {
    auto empty_earliest = read([](Connection& c) { return earliest_snapshot_at(c); });
    ASSERT_TRUE(empty_earliest.has_value()) << empty_earliest.error().to_string();
    EXPECT_EQ(*empty_earliest, std::nullopt);
    auto empty = read([](Connection& c) { return snapshot_counts(c); });
    ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
    EXPECT_EQ(empty->snapshots, 0);

    fill();
    auto earliest = read([](Connection& c) { return earliest_snapshot_at(c); });
    ASSERT_TRUE(earliest.has_value());
    EXPECT_EQ(*earliest, std::optional<std::int64_t>(100));
    auto n = read([](Connection& c) { return snapshot_counts(c); });
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    EXPECT_EQ(n->snapshots, 4);
    EXPECT_EQ(n->apps, 2);     // Firefox and gedit; the unnamed program is left out
    EXPECT_EQ(n->domains, 2);  // the two sites; no site and "" are left out

    // Captured at 100, 200, 250 and 300.
    const std::pair<std::int64_t, std::int64_t> before_cases[] = {{100, 0}, {101, 1}, {250, 2}, {301, 4}};
    for (const auto& [bound, expected] : before_cases) {
        SCOPED_TRACE(bound);
        auto before = read([&](Connection& c) { return count_snapshots_before(c, bound); });
        ASSERT_TRUE(before.has_value()) << before.error().to_string();
        EXPECT_EQ(*before, expected);
    }
    // Screen texts of 32, 10, 5 and 1 characters.
    const std::pair<std::int64_t, std::int64_t> content_cases[] = {{1, 4}, {5, 3}, {11, 1}, {32, 1}, {33, 0}};
    for (const auto& [chars, expected] : content_cases) {
        SCOPED_TRACE(chars);
        auto with = read([&](Connection& c) { return count_snapshots_with_content_of(c, chars); });
        ASSERT_TRUE(with.has_value()) << with.error().to_string();
        EXPECT_EQ(*with, expected);
    }
}

}  // namespace
}  // namespace tarnwick::db
