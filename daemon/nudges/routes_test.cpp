// The nudge, tour and rule routes through the route table on a real
// database: checks before any write, limits, and replies.
#include "daemon/nudges/routes.h"

#include <gtest/gtest.h>

#include "daemon/db/pool.h"
#include "daemon/nudges/nudges_fixture.h"
#include "testing/test_routes.h"

namespace tarnwick::nudges {
namespace {

constexpr std::int64_t NOW = 1799971200 + 10 * 3600;

class NudgeRoutes : public ::testing::Test {
protected:
    testing::ZoneGuard utc{"UTC"};
    testing::TestDb t;
    server::RouteTable table;
    server::RouteContext ctx;
    void SetUp() override {
        RouteDeps deps;
        deps.clock = testing::clock_at(NOW);
        ASSERT_TRUE(register_routes(table, deps));
        ctx.db = t.db;
    }
    server::RouteResult post(std::string_view path, const std::string& body) {
        return tarnwick::testing::route_post(table, path, body, ctx);
    }
    server::RouteResult get(std::string_view path, server::QueryMap q = {}) {
        return tarnwick::testing::route_get(table, path, q, ctx);
    }
    static std::string rule(const std::string& label, const std::string& prompt, const std::string& kind) {
        return nlohmann::json{{"label", label}, {"prompt", prompt}, {"schedule_kind", kind}}.dump();
    }
};

TEST_F(NudgeRoutes, RulesAreCheckedBeforeAnythingIsStored) {
    struct Case {
        std::string label, prompt, kind, error;
    } cases[] = {
        {std::string(200, 'a'), "p", "daily", ""},
        {std::string(201, 'a'), "p", "daily", "label must be 1\xE2\x80\x93" "200 chars"},
        {[] { std::string s; for (int i = 0; i < 100; ++i) s += "\xC3\xA9"; return s; }(), "p", "weekly", ""},
        {[] { std::string s; for (int i = 0; i < 101; ++i) s += "\xC3\xA9"; return s; }(), "p", "weekly",
         "label must be 1\xE2\x80\x93" "200 chars"},
        {"", "", "daily", "label must be 1\xE2\x80\x93" "200 chars"},
        {"l", "", "daily", "prompt must be 1\xE2\x80\x93" "2000 chars"},
        {"l", std::string(2001, 'p'), "daily", "prompt must be 1\xE2\x80\x93" "2000 chars"},
        {"l", "p", "monthly", "invalid schedule_kind"},
        {"l", "p", "DAILY", "invalid schedule_kind"},
    };
    std::int64_t stored = 0;
    for (const auto& c : cases) {
        auto r = post("/rules", rule(c.label, c.prompt, c.kind));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ((*r)["rule_id"].get<std::string>().size(), 36u);
            ++stored;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM proactive_rules"), stored);
    EXPECT_FALSE(post("/rules", R"({"label":"l"})").has_value());  // required fields
    // The same id twice: both succeed, the first rule stays.
    auto body = [](const char* label) {
        return nlohmann::json{{"rule_id", "fixed"}, {"label", label}, {"prompt", "p"}, {"schedule_kind", "once"},
                              {"fire_at", NOW + 60}}.dump();
    };
    ASSERT_TRUE(post("/rules", body("first")));
    ASSERT_TRUE(post("/rules", body("second")));
    EXPECT_EQ(t.text("SELECT label FROM proactive_rules WHERE rule_id = 'fixed'"), "first");
    // Update needs an existing id and keeps `enabled`.
    auto upd = nlohmann::json{{"rule_id", "nope"}, {"label", "x"}, {"prompt", "p"}, {"schedule_kind", "daily"}};
    EXPECT_EQ(post("/rules/update", upd.dump()).error().message, "rule not found");
    ASSERT_TRUE(post("/rules/toggle", R"({"rule_id":"fixed","enabled":false})"));
    upd["rule_id"] = "fixed";
    ASSERT_TRUE(post("/rules/update", upd.dump()));
    EXPECT_EQ(t.text("SELECT label || enabled FROM proactive_rules WHERE rule_id = 'fixed'"), "x0");
    ASSERT_TRUE(post("/rules/toggle", R"({"rule_id":"unknown","enabled":true})"));
    ASSERT_TRUE(post("/rules/delete", R"({"rule_id":"unknown"})"));
    // Listing: enabled rules only, unless asked.
    const auto enabled = (*get("/rules"))["rules"].size();
    EXPECT_EQ((*get("/rules", {{"include_disabled", "1"}}))["rules"].size(), enabled + 1);
    EXPECT_EQ((*get("/rules", {{"include_disabled", "yes"}}))["rules"].size(), enabled);
    auto last = (*get("/rules", {{"include_disabled", "true"}}))["rules"].back();
    EXPECT_EQ(last["rule_id"], "fixed");
    EXPECT_EQ(last["enabled"], false);
}

TEST_F(NudgeRoutes, InsertDismissListsAndHistory) {
    auto first = post("/nudges/insert", R"({"kind":"chat_tip","title":"t","body":"b","deep_link":null,"dedupe_key":"k"})");
    auto second = post("/nudges/insert", R"(["chat_tip","t2","b2",null,"k"])");
    ASSERT_TRUE(first && second);
    EXPECT_NE((*first)["nudge_id"], (*second)["nudge_id"]);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM nudges"), 1);
    EXPECT_EQ(t.text("SELECT status || ' ' || seen_at FROM nudges"), "seen " + std::to_string(NOW));
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(post("/nudges/insert", R"({"kind":"chat_tip","title":"t","body":"b","deep_link":"chat"})"));
    EXPECT_EQ((*get("/nudges/history"))["messages"].size(), 3u);
    EXPECT_EQ((*get("/nudges/history", {{"limit", "0"}}))["messages"].size(), 1u);
    EXPECT_EQ((*get("/nudges/history", {{"limit", "50"}}))["messages"].size(), 10u);
    EXPECT_EQ((*get("/nudges"))["nudges"].size(), 13u);
    const std::string id = (*first)["nudge_id"];
    ASSERT_TRUE(post("/nudges/dismiss", nlohmann::json{{"id", id}}.dump()));
    ASSERT_TRUE(post("/nudges/dismiss", R"({"id":"unknown"})"));
    EXPECT_EQ((*get("/nudges"))["nudges"].size(), 12u);
    EXPECT_EQ((*get("/nudges", {{"include_dismissed", "true"}, {"limit", "2"}}))["nudges"].size(), 2u);
    auto unseen = get("/nudges/ready-unseen");
    ASSERT_TRUE(unseen);
    EXPECT_TRUE((*unseen)["nudges"].empty());
    EXPECT_FALSE(post("/nudges/mark-seen", R"({"rendered_text":"x"})").has_value());
    EXPECT_EQ(*post("/nudges/mark-seen", nlohmann::json{{"id", id}}.dump()),
              (nlohmann::json{{"claimed", false}, {"ok", true}}));
}

}  // namespace
}  // namespace tarnwick::nudges
