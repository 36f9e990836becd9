#include "daemon/feedback/outbox.h"

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/feedback/state.h"
#include "daemon/feedback/test_support.h"

namespace tarnwick::feedback {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FeedbackFixture;
using testing::kNow;
using testing::make_example;

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

using Outbox = FeedbackFixture;

TEST_F(Outbox, ListsEntriesInNameOrderOnly) {
    EXPECT_TRUE(list_outbox(outbox).empty());  // no folder yet
    for (auto name : {"example-b.json", "example-B.json", "example-1.json", "example-.json", "example-x.tmp",
                      "Example-y.json", "example-z.txt", "preference.json"})
        put(outbox / name, "{}");
    std::vector<std::string> names;
    for (const auto& p : list_outbox(outbox)) names.push_back(p.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"example-.json", "example-1.json", "example-B.json", "example-b.json"}));
}

TEST_F(Outbox, ReadsPendingOnlyInItsExactShape) {
    Pending p{make_example(1), "automatic", kNow, kNow + 1200, 3};
    const fs::path path = outbox_file_path(outbox, p.example.rewrite_id);
    ASSERT_TRUE(write_pending(path, p));
    auto back = read_pending(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->example, p.example);
    EXPECT_EQ(back->attempts, 3u);
    EXPECT_FALSE(fs::exists(fs::path(path).replace_extension("tmp")));

    json obj = json::parse(serialize_pending(p));
    auto variant = [&](auto change) {
        json v = obj;
        change(v);
        put(path, v.dump());
        return read_pending(path).has_value();
    };
    EXPECT_FALSE(variant([](json& v) { v.erase("mode"); }));
    EXPECT_TRUE(variant([](json& v) { v["extra"] = json::array({1}); }));
    EXPECT_FALSE(variant([](json& v) { v["attempts"] = -1; }));
    EXPECT_FALSE(variant([](json& v) { v["attempts"] = 4294967296LL; }));
    EXPECT_FALSE(variant([](json& v) { v["attempts"] = 1.0; }));
    EXPECT_TRUE(variant([](json& v) {
        v = json::array({v["example"], v["mode"], v["queued_at"], v["next_attempt"], v["attempts"]});
    }));
    EXPECT_FALSE(variant([](json& v) { v = json::array({v["example"], v["mode"], v["queued_at"], v["next_attempt"]}); }));
    put(path, obj.dump() + " {}");
    EXPECT_FALSE(read_pending(path));
    put(path, R"({"mode":"manual","mode":"manual"})");
    EXPECT_FALSE(read_pending(path));

    // The size limit: exactly the limit reads, one byte more does not.
    std::string text = obj.dump();
    text.append(kPendingFileLimit - text.size(), ' ');
    put(path, text);
    EXPECT_TRUE(read_pending(path));
    put(path, text + " ");
    EXPECT_FALSE(read_pending(path));
}

TEST_F(Outbox, AdmissionCapsAndManualShareOfAQueuedEntry) {
    for (int i = 0; i < 49; ++i) ASSERT_TRUE(enqueue_example(outbox, make_example(i), "automatic", kNow));
    put(outbox / "example-broken.json", "not json");  // counts, though unreadable
    auto full = enqueue_example(outbox, make_example(99), "automatic", kNow);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), kQueueFull);
    EXPECT_FALSE(fs::exists(outbox_file_path(outbox, make_example(99).rewrite_id)));

    // An automatic entry: due 20 minutes after the rewrite started.
    const fs::path p3 = outbox_file_path(outbox, make_example(3).rewrite_id);
    auto before = read_pending(p3);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->next_attempt, make_example(3).started_at + 1200);
    Pending bumped = *before;
    bumped.attempts = 3;
    ASSERT_TRUE(write_pending(p3, bumped));
    // Sharing it by hand while the queue is full: made manual, due now,
    // attempts and queue time kept.
    ASSERT_TRUE(enqueue_example(outbox, make_example(3), "manual", kNow + 50));
    auto after = read_pending(p3);
    EXPECT_EQ(after->mode, "manual");
    EXPECT_EQ(after->next_attempt, kNow + 50);
    EXPECT_EQ(after->attempts, 3u);
    EXPECT_EQ(after->queued_at, kNow);
    // An automatic admission of a manual entry changes nothing.
    ASSERT_TRUE(enqueue_example(outbox, make_example(3), "automatic", kNow + 90));
    EXPECT_EQ(read_pending(p3)->mode, "manual");
}

TEST_F(Outbox, PreferenceReadsAsOffUnlessWhole) {
    EXPECT_FALSE(read_preference(outbox).enabled);
    ASSERT_TRUE(write_preference(outbox, Preference{"user-1", true, 42}));
    auto p = read_preference(outbox);
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.enabled_since, 42);
    for (auto text : {R"({"enabled":true})", R"({"owner":"user-1","enabled":"true","enabled_since":1})", "["})
    {
        put(outbox / "preference.json", text);
        EXPECT_FALSE(read_preference(outbox).enabled) << text;
    }

    auto e = make_example(1);
    EXPECT_TRUE((Preference{"user-1", true, e.started_at_ms}).covers(e));
    EXPECT_FALSE((Preference{"user-1", true, e.started_at_ms + 1}).covers(e));
    EXPECT_FALSE((Preference{"user-2", true, 0}).covers(e));
}

TEST_F(Outbox, CacheEvictionPrefersEntriesWithoutAFile) {
    auto one = [](const std::string& t) { return withhold::WithheldInstructions{{"sha256:" + t, t}}; };
    state.cache_withheld(outbox, std::nullopt, "x", {});  // empty map: nothing cached
    EXPECT_TRUE(state.cached_ids().empty());
    for (int i = 0; i < 50; ++i) state.cache_withheld(outbox, std::nullopt, "id" + std::to_string(i), one("a"));
    // Entry 0 is queued (has a file) and entry 1 is exempt: entry 2 goes.
    put(outbox_file_path(outbox, "id0"), "{}");
    state.cache_withheld(outbox, std::string("id1"), "new", one("b"));
    auto ids = state.cached_ids();
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids[0], "id0");
    EXPECT_EQ(ids[1], "id1");
    EXPECT_EQ(ids[2], "id3");
    // Merging into a cached id keeps its place.
    state.cache_withheld(outbox, std::nullopt, "id0", one("c"));
    EXPECT_EQ(state.cached("id0").size(), 2u);
    EXPECT_EQ(state.cached_ids()[0], "id0");
}

TEST_F(Outbox, WithholdingAndRestoringAnExample) {
    auto e = make_example(1);
    e.requests.push_back(nullptr);
    e.requests.push_back(json{{"model", "m"}});
    auto map = withhold_example_requests(e);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_TRUE(e.requests[0]["messages"][0]["content"].get<std::string>().starts_with("[tarnwick instructions"));
    EXPECT_EQ(e.requests[1], json({{"messages", nullptr}}));
    EXPECT_EQ(e.requests[2], json({{"model", "m"}, {"messages", nullptr}}));

    json form = api::example_to_json(e);
    EXPECT_TRUE(restore_withheld_instructions(state, e.rewrite_id, form));  // nothing cached: marker stays
    state.cache_withheld(outbox, std::nullopt, e.rewrite_id, map);
    form = api::example_to_json(e);
    EXPECT_FALSE(restore_withheld_instructions(state, e.rewrite_id, form));
    EXPECT_EQ(form["requests"][0]["messages"][0]["content"], "SYSTEM PROMPT");
    json plain = api::example_to_json(make_example(2));
    json copy = plain;
    EXPECT_FALSE(restore_withheld_instructions(state, "other", copy));
    EXPECT_EQ(copy, plain);
}

}  // namespace
}  // namespace tarnwick::feedback
