#include "gui/handlers/messages.h"

#include <gtest/gtest.h>

#include "gui/handlers/test_host.h"

namespace tarnwick::gui::messages {
namespace {

TEST(InAppMessages, Shape) {
    auto m = build_message("  Disk full \n", std::string("health"), std::nullopt, std::nullopt);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["text"], "Disk full");
    EXPECT_EQ((*m)["id"].get<std::string>().size(), 36u);
    EXPECT_EQ((*m)["id"].get<std::string>()[14], '4');
    EXPECT_FALSE(m->contains("cta"));
    EXPECT_FALSE(m->contains("tags"));
    std::vector<std::string> keys;
    for (auto& [k, v] : m->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "source", "createdAt"}));

    auto n = build_message("x", std::nullopt, MessageCta{"Open"}, MessageTags{});
    EXPECT_TRUE((*n)["source"].is_null());
    EXPECT_EQ((*n)["cta"].dump(), R"({"label":"Open"})");
    EXPECT_EQ((*n)["tags"].dump(), "{}");
    auto t = build_message("x", std::nullopt, std::nullopt, MessageTags{std::nullopt, std::string("s1"), 3});
    EXPECT_EQ((*t)["tags"].dump(), R"({"tour_step":"s1","tour_day":3})");
    EXPECT_NE((*build_message("x", std::nullopt, {}, {}))["id"], (*build_message("x", std::nullopt, {}, {}))["id"]);

    EXPECT_FALSE(build_message(" \t\n", std::nullopt, std::nullopt, std::nullopt));
    handlers::test::RecordingHost host;
    emit_message(&host, "   ", std::nullopt);
    EXPECT_TRUE(host.events.empty());
    health_notifier(&host)("Another app is using port 1.");
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].first, "tarnwick:message");
    EXPECT_EQ(host.events[0].second["source"], "health");
}

}  // namespace
}  // namespace tarnwick::gui::messages
