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
    emit_message(&host, "Now", std::string("update"));
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].first, "tarnwick:message");
    EXPECT_EQ(host.events[0].second["source"], "update");
}

std::vector<std::string> shown_texts(handlers::test::RecordingHost& host) {
    std::lock_guard l(host.m);
    std::vector<std::string> out;
    for (const auto& [event, payload] : host.events) {
        EXPECT_EQ(event, "tarnwick:message");
        out.push_back(payload["text"]);
    }
    return out;
}

TEST(MessageHub, HoldsMessagesUntilAPageListensThenShowsThemInOrder) {
    handlers::test::RecordingHost host;
    MessageHub hub(&host);
    std::vector<std::string> seen;
    EXPECT_FALSE(hub.can_show());
    EXPECT_TRUE(hub.post("What's new", std::string("update"), std::nullopt, std::nullopt, [&] { seen.push_back("new"); }));
    health_notifier(std::shared_ptr<MessageHub>(std::shared_ptr<void>(), &hub))("Daemon restarted.");
    EXPECT_FALSE(hub.post(" \n", std::string("update")));  // nothing to say: not held either
    EXPECT_EQ(hub.held(), 2u);
    EXPECT_TRUE(shown_texts(host).empty());
    EXPECT_TRUE(seen.empty());

    // Another event's listener shows nothing; then the message listener comes.
    host.set_listening("tarnwick:open-settings", true);
    hub.listening("tarnwick:open-settings");
    EXPECT_EQ(hub.held(), 2u);
    host.set_listening("tarnwick:message", true);
    hub.listening("tarnwick:message");
    EXPECT_EQ(shown_texts(host), (std::vector<std::string>{"What's new", "Daemon restarted."}));
    EXPECT_EQ(host.events[1].second["source"], "health");
    EXPECT_EQ(seen, std::vector<std::string>{"new"});
    EXPECT_EQ(hub.held(), 0u);

    // While a page listens, messages go at once; a second listener re-sends nothing.
    EXPECT_TRUE(hub.can_show());
    hub.post("Referral joined", std::string("referral_progress"), std::nullopt, std::nullopt, [&] { seen.push_back("ref"); });
    hub.listening("tarnwick:message");
    EXPECT_EQ(shown_texts(host).size(), 3u);
    EXPECT_EQ(seen, (std::vector<std::string>{"new", "ref"}));

    // The page went away (reloading): messages wait again.
    host.set_listening("tarnwick:message", false);
    hub.post("Update failed", std::string("update"));
    EXPECT_EQ(hub.held(), 1u);
    EXPECT_EQ(shown_texts(host).size(), 3u);
}

// A message for one window waits for that window's page, even while another
// page listens and takes the messages meant for any page.
TEST(MessageHub, AMessageForOneWindowWaitsForThatWindowsPage) {
    handlers::test::RecordingHost host;
    MessageHub hub(&host);
    EXPECT_TRUE(hub.post_to("companion-chat", "Hi! Nice to meet you.", std::string("welcome")));
    EXPECT_TRUE(hub.post("Update ready", std::string("update")));
    EXPECT_FALSE(hub.post_to("companion-chat", "  ", std::string("welcome")));  // nothing to say
    EXPECT_EQ(hub.held(), 2u);

    // The quib's page listens first: it gets the message for any page only.
    host.set_listening_in("companion", "tarnwick:message", true);
    hub.listening("tarnwick:message");
    EXPECT_EQ(shown_texts(host), std::vector<std::string>{"Update ready"});
    EXPECT_EQ(hub.held(), 1u);
    // Posted now, while only the quib listens, it waits too.
    hub.post_to("companion-chat", "Ask me anything.", std::string("welcome"));
    EXPECT_EQ(hub.held(), 2u);

    // The chat panel's page comes: both go out, in the order they were posted.
    host.set_listening_in("companion-chat", "tarnwick:message", true);
    hub.listening("tarnwick:message");
    EXPECT_EQ(shown_texts(host), (std::vector<std::string>{"Update ready", "Hi! Nice to meet you.", "Ask me anything."}));
    EXPECT_EQ(host.events[1].second["source"], "welcome");
    EXPECT_EQ(hub.held(), 0u);
    // While it listens, one goes at once.
    hub.post_to("companion-chat", "Again.", std::string("welcome"));
    EXPECT_EQ(shown_texts(host).size(), 4u);
}

TEST(MessageHub, WhatWaitsIsBoundedInCountAndAge) {
    handlers::test::RecordingHost host;
    auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(100);
    MessageHub hub(&host, MessageHub::Limits{3, std::chrono::hours(1)}, [&] { return t; });
    int dropped_shown = 0;
    hub.post("old", std::nullopt, std::nullopt, std::nullopt, [&] { ++dropped_shown; });
    t += std::chrono::minutes(90);
    for (const char* m : {"a", "b", "c"}) hub.post(m, std::nullopt);
    EXPECT_EQ(hub.held(), 3u);  // "old" gave way to "c"
    t += std::chrono::minutes(30);
    hub.post("d", std::nullopt);  // "a" gives way
    t += std::chrono::minutes(20);
    hub.post("e", std::nullopt);   // "b" gives way
    t += std::chrono::minutes(11);  // "c" is 61 minutes old now, too old to show
    host.set_listening("tarnwick:message", true);
    hub.listening("tarnwick:message");
    EXPECT_EQ(shown_texts(host), (std::vector<std::string>{"d", "e"}));
    EXPECT_EQ(dropped_shown, 0);
    EXPECT_EQ(hub.held(), 0u);
}

}  // namespace
}  // namespace tarnwick::gui::messages
