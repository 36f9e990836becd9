// The pages' `analytics_send`, through the program's analytics to a capture
// service on loopback.
#include "gui/shell/analytics_sender.h"

#include <gtest/gtest.h>

#include "testing/fake_analytics.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::analytics_sender {
namespace {

TEST(AnalyticsSender, PostsPageEventsOnlyWhenConfigured) {
    tarnwick::testing::TempDir tmp;
    tarnwick::testing::FakeAnalytics peer;
    bool configured = false;  // off at first
    analytics::CaptureOptions o;
    o.settings = [&]() -> std::optional<analytics::AnalyticsSettings> {
        if (!configured) return std::nullopt;
        return analytics::AnalyticsSettings{"phc_key", peer.base(), ""};
    };
    o.data_dir = [&] { return tmp.path(); };
    auto a = std::make_shared<analytics::Analytics>(o);
    CommandTable table;
    register_analytics_send(table, a);
    auto send = [&](const nlohmann::json& args) {
        CommandContext ctx{"analytics_send", "settings", nullptr};
        return (*table.find("analytics_send"))(args, ctx);
    };

    // Off: the page's call still succeeds and nothing leaves.
    EXPECT_EQ(*send({{"event", "page_opened"}, {"distinctId", "anon-1"}}), nullptr);
    EXPECT_TRUE(a->wait_idle(std::chrono::seconds(1)));

    configured = true;
    ASSERT_TRUE(send({{"event", "$identify"}, {"distinctId", "user-7"}, {"properties", {{"$set", {{"email", "a@b"}}}}}}));
    auto bodies = peer.bodies_to("/capture/", 1);
    ASSERT_TRUE(a->wait_idle(std::chrono::seconds(10)));
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["api_key"], "phc_key");
    EXPECT_EQ(bodies[0]["event"], "$identify");
    EXPECT_EQ(bodies[0]["distinct_id"], "user-7");
    EXPECT_EQ(bodies[0]["properties"]["$set"]["email"], "a@b");
    EXPECT_TRUE(bodies[0]["uuid"].is_string());
    EXPECT_EQ(native_event("app_quit", "anon-1", {{"os", "linux"}}, {{"source", "tray"}})["properties"],
              (nlohmann::json{{"os", "linux"}, {"source", "tray"}}));

    // Malformed calls are refused with a reason and send nothing.
    for (const auto& bad : {nlohmann::json{{"distinctId", "x"}}, nlohmann::json{{"event", " "}, {"distinctId", "x"}},
                            nlohmann::json{{"event", std::string(201, 'e')}, {"distinctId", "x"}},
                            nlohmann::json{{"event", "e"}, {"distinctId", ""}},
                            nlohmann::json{{"event", "e"}, {"distinctId", "x"}, {"properties", "not an object"}}}) {
        auto r = send(bad);
        EXPECT_FALSE(r) << bad.dump();
    }
    ASSERT_TRUE(a->wait_idle(std::chrono::seconds(2)));
    EXPECT_EQ(peer.requests().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::gui::analytics_sender
