// Analytics of the program and its pages: the sender against a capture
// service on loopback, and the pages' `analytics_send`.
#include "gui/shell/analytics_sender.h"

#include <gtest/gtest.h>

#include "testing/fake_daemon.h"

namespace tarnwick::gui::analytics_sender {
namespace {

TEST(AnalyticsSender, PostsPageAndNativeEventsOnlyWhenConfigured) {
    testing::FakeDaemon peer;
    peer.on("/capture/", testing::DaemonReply{});
    std::optional<Endpoint> endpoint;  // off at first
    auto sender = std::make_shared<Sender>([&] { return endpoint; });
    CommandTable table;
    register_analytics_send(table, sender);
    auto send = [&](const nlohmann::json& a) {
        CommandContext ctx{"analytics_send", "settings", nullptr};
        return (*table.find("analytics_send"))(a, ctx);
    };

    // Off: the page's call still succeeds and nothing leaves.
    EXPECT_EQ(*send({{"event", "page_opened"}, {"distinctId", "anon-1"}}), nullptr);
    EXPECT_TRUE(sender->drain(std::chrono::seconds(1)));

    endpoint = Endpoint{"http://127.0.0.1:" + std::to_string(peer.port()) + "/capture/", "phc_key"};
    ASSERT_TRUE(send({{"event", "$identify"}, {"distinctId", "user-7"}, {"properties", {{"$set", {{"email", "a@b"}}}}}}));
    sender->send(native_event("app_quit", "anon-1", {{"app_version", "0.1.69"}, {"os", "linux"}}, {{"source", "tray"}}));
    ASSERT_TRUE(sender->drain(std::chrono::seconds(10)));

    auto seen = peer.requests_to("/capture/");
    ASSERT_EQ(seen.size(), 2u);
    std::vector<nlohmann::json> bodies;
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("content-type"), "application/json");
        bodies.push_back(nlohmann::json::parse(r.body));
    }
    EXPECT_EQ(bodies[0]["api_key"], "phc_key");
    EXPECT_EQ(bodies[0]["event"], "$identify");
    EXPECT_EQ(bodies[0]["distinct_id"], "user-7");
    EXPECT_EQ(bodies[0]["properties"]["$set"]["email"], "a@b");
    EXPECT_TRUE(bodies[0]["uuid"].is_string());
    EXPECT_EQ(bodies[1]["event"], "app_quit");
    EXPECT_EQ(bodies[1]["properties"], (nlohmann::json{{"app_version", "0.1.69"}, {"os", "linux"}, {"source", "tray"}}));

    // Malformed calls are refused with a reason and send nothing.
    for (const auto& bad : {nlohmann::json{{"distinctId", "x"}}, nlohmann::json{{"event", " "}, {"distinctId", "x"}},
                            nlohmann::json{{"event", std::string(201, 'e')}, {"distinctId", "x"}},
                            nlohmann::json{{"event", "e"}, {"distinctId", ""}},
                            nlohmann::json{{"event", "e"}, {"distinctId", "x"}, {"properties", "not an object"}}}) {
        auto r = send(bad);
        EXPECT_FALSE(r) << bad.dump();
    }
    ASSERT_TRUE(sender->drain(std::chrono::seconds(2)));
    EXPECT_EQ(peer.requests_to("/capture/").size(), 2u);
}

}  // namespace
}  // namespace tarnwick::gui::analytics_sender
