#include "gui/shell/analytics_outbox.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::analytics {
namespace {

using nlohmann::json;
using namespace std::chrono;

const system_clock::time_point kNow = sys_days{year{2026} / 6 / 1} + hours(12);

json envelope(int n, json props = json::object()) {
    return {{"api_key", "k"}, {"event", "ev"}, {"distinct_id", "d"}, {"uuid", "u" + std::to_string(n)},
            {"properties", std::move(props)}};
}

TEST(AnalyticsOutbox, Rfc3339TextsReadAndWrite) {
    EXPECT_EQ(rfc3339_utc(kNow + milliseconds(5)), "2026-06-01T12:00:00.005+00:00");
    struct Row {
        const char* text;
        std::optional<system_clock::time_point> at;
    };
    const std::vector<Row> rows = {
        {"2026-06-01T12:00:00+00:00", kNow},
        {"2026-06-01T12:00:00.005+00:00", kNow + milliseconds(5)},
        {"2026-06-01t14:30:00+02:30", kNow},
        {"2026-06-01 12:00:00Z", kNow},
        {"2026-06-01T11:00:00-01:00", kNow},
        {"2026-06-01T12:00:00", std::nullopt},
        {"2026-02-30T12:00:00Z", std::nullopt},
        {"2026-06-01T12:00:00+0000", std::nullopt},
        {"yesterday", std::nullopt},
        {"2026-06-01T12:00:00Z ", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parse_rfc3339(r.text), r.at);
    }
}

TEST(AnalyticsOutbox, OnlyLinesThatCountAreRead) {
    tarnwick::testing::TempDir tmp;
    auto file = tmp.path() / kOutboxFile;
    auto line = [](const json& j) { return j.dump() + "\n"; };
    auto at = [](system_clock::time_point t) { return rfc3339_utc(t); };
    json ok = envelope(1);
    ok["timestamp"] = at(kNow - hours(1));
    json exactly_a_week = envelope(2);
    exactly_a_week["timestamp"] = at(kNow - seconds(604800));
    json a_week_and_a_second = envelope(3);
    a_week_and_a_second["timestamp"] = at(kNow - seconds(604801));
    json future = envelope(4);
    future["timestamp"] = at(kNow + hours(5));
    json no_uuid = ok;
    no_uuid.erase("uuid");
    json bad_time = envelope(5);
    bad_time["timestamp"] = "soon";
    std::string text = line(ok) + "not json\n" + line(no_uuid) + line(bad_time) + line(exactly_a_week) +
                       line(a_week_and_a_second) + "[1]\n\n" + line(future);
    ASSERT_TRUE(write_file_atomic(file, text));
    auto read = read_outbox(file, kNow);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0]["uuid"], "u1");
    EXPECT_EQ(read[1]["uuid"], "u2");
    EXPECT_EQ(read[2]["uuid"], "u4");

    // Bytes that are not UTF-8 read as nothing; a missing file too.
    ASSERT_TRUE(write_file_atomic(file, line(ok) + "\xff\xfe\n"));
    EXPECT_TRUE(read_outbox(file, kNow).empty());
    EXPECT_TRUE(read_outbox(tmp.path() / "missing.jsonl", kNow).empty());
}

TEST(AnalyticsOutbox, WritesWholeFilesAndDeletesAnEmptyOne) {
    tarnwick::testing::TempDir tmp;
    auto file = tmp.path() / "sub" / kOutboxFile;
    std::vector<json> events = {queued_copy(envelope(1), kNow), queued_copy(envelope(2), kNow)};
    ASSERT_TRUE(write_outbox(file, events));
    auto text = *read_file(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    // Compact, members in name order.
    EXPECT_TRUE(text.starts_with("{\"api_key\":\"k\",\"distinct_id\":\"d\",\"event\":\"ev\",\"properties\":"))
        << text;
    EXPECT_EQ(read_outbox(file, kNow), events);
    EXPECT_FALSE(std::filesystem::exists(temp_sibling(file)));
    ASSERT_TRUE(write_outbox(file, {}));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(write_outbox(file, {}));
}

TEST(AnalyticsOutbox, KeptEventsAreBoundedInCountAndBytes) {
    std::vector<json> events;
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(append_bounded(events, queued_copy(envelope(i), kNow)));
    ASSERT_TRUE(append_bounded(events, queued_copy(envelope(500), kNow)));
    ASSERT_EQ(events.size(), 500u);
    EXPECT_EQ(events.front()["uuid"], "u1");
    EXPECT_EQ(events.back()["uuid"], "u500");

    // Large events: the byte bound drops the oldest first.
    json big = json::object();
    for (int k = 0; k < 70; ++k) big["p" + std::to_string(k)] = std::string(190, 'x');
    std::vector<json> large;
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(append_bounded(large, queued_copy(envelope(i, big), kNow)));
    std::size_t bytes = 0;
    for (const auto& e : large) bytes += e.dump().size() + 1;
    EXPECT_LE(bytes, kOutboxMaxBytes);
    EXPECT_LT(large.size(), 60u);
    EXPECT_EQ(large.back()["uuid"], "u59");

    // One event above the per-event bound is not kept at all.
    json huge = json::object();
    for (int k = 0; k < 100; ++k) huge["p" + std::to_string(k)] = std::string(190, 'y');
    EXPECT_FALSE(append_bounded(events, queued_copy(envelope(9999, huge), kNow)));
    EXPECT_EQ(events.back()["uuid"], "u500");
}

TEST(AnalyticsOutbox, KeptEventsHoldNoTextOfTheUser) {
    const std::string long_text(201, 'a');
    json props = {{"text", "hi"},
                  {"field_text", "Dear Ann"},
                  {"transcript", json::array({"x"})},
                  {"error_message", long_text},
                  {"short", std::string(200, 'b')},
                  {"window_title", "Reset - the wifi password: Tr0ub4dor&3x"},
                  {"nested", {{"list", json::array({long_text, 3})}}},
                  {"count", 4},
                  {"ok", true},
                  {"nothing", nullptr}};
    auto copy = queued_copy(envelope(1, props), kNow);
    const auto& p = copy["properties"];
    EXPECT_EQ(p["text"], "[withheld: 2 bytes]");
    EXPECT_EQ(p["field_text"], "[withheld: 8 bytes]");
    EXPECT_EQ(p["transcript"], "[withheld]");
    EXPECT_EQ(p["error_message"], "[withheld: 201 bytes]");
    EXPECT_EQ(p["short"], std::string(200, 'b'));
    // A short text of the screen is kept with its secrets masked.
    EXPECT_EQ(p["window_title"], "Reset - the wifi password: [redacted]");
    EXPECT_EQ(p["nested"]["list"][0], "[withheld: 201 bytes]");
    EXPECT_EQ(p["nested"]["list"][1], 3);
    EXPECT_EQ(p["count"], 4);
    EXPECT_EQ(p["ok"], true);
    EXPECT_EQ(p["nothing"], nullptr);
    EXPECT_EQ(p["telemetry_queued"], true);
    EXPECT_EQ(copy["timestamp"], "2026-06-01T12:00:00.000+00:00");
    EXPECT_EQ(copy["uuid"], "u1");
}

}  // namespace
}  // namespace tarnwick::gui::analytics
