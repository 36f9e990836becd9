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

// What went where: "window: text", "*: text" for a message sent to every window.
std::vector<std::string> deliveries(handlers::test::RecordingHost& host) {
    std::lock_guard l(host.m);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < host.events.size(); ++i) {
        EXPECT_EQ(host.events[i].first, "tarnwick:message");
        out.push_back(host.targets[i].value_or("*") + ": " + host.events[i].second["text"].get<std::string>());
    }
    return out;
}

// A page starts listening (as the host tells the hub).
void listen(handlers::test::RecordingHost& host, MessageHub& hub, const std::string& window, bool on = true) {
    host.set_listening_in(window, "tarnwick:message", on);
    if (on) {
        hub.listening(window, "tarnwick:message");
        return;
    }
    std::lock_guard l(host.m);
    if (std::none_of(host.listened_in.begin(), host.listened_in.end(),
                     [](const auto& p) { return p.second == "tarnwick:message"; }))
        std::erase(host.listened, "tarnwick:message");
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
    host.set_listening_in("dashboard", "tarnwick:open-settings", true);
    hub.listening("dashboard", "tarnwick:open-settings");
    EXPECT_TRUE(shown_texts(host).empty());
    listen(host, hub, "dashboard");
    EXPECT_EQ(deliveries(host), (std::vector<std::string>{"dashboard: What's new", "dashboard: Daemon restarted."}));
    EXPECT_EQ(host.events[1].second["source"], "health");
    EXPECT_EQ(seen, std::vector<std::string>{"new"});

    // While a page listens, messages go at once to every window and are not
    // held; the same page listening again is sent nothing twice.
    EXPECT_TRUE(hub.can_show());
    hub.post("Referral joined", std::string("referral_progress"), std::nullopt, std::nullopt, [&] { seen.push_back("ref"); });
    hub.listening("dashboard", "tarnwick:message");
    EXPECT_EQ(deliveries(host).size(), 3u);
    EXPECT_EQ(deliveries(host).back(), "*: Referral joined");
    EXPECT_EQ(seen, (std::vector<std::string>{"new", "ref"}));
    EXPECT_EQ(hub.held(), 2u);  // the two that waited, for the pages still to come

    // The page went away (reloading): messages wait again, and the page back
    // gets what came meanwhile, not again what it had.
    listen(host, hub, "dashboard", false);
    hub.post("Update failed", std::string("update"));
    EXPECT_EQ(hub.held(), 3u);
    EXPECT_EQ(deliveries(host).size(), 3u);
    listen(host, hub, "dashboard");
    EXPECT_EQ(deliveries(host).size(), 4u);
    EXPECT_EQ(deliveries(host).back(), "dashboard: Update failed");
}

// A message that waited for a page reaches every page that listens within
// its holding time, each once (the dashboard listening first does not keep
// it from the quib a moment later); `shown` runs once, at the first.
TEST(MessageHub, AHeldMessageReachesEveryPageThatListensWithinItsHoldingTimeEachOnce) {
    handlers::test::RecordingHost host;
    auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(100);
    MessageHub hub(&host, MessageHub::Limits{20, std::chrono::hours(1)}, [&] { return t; });
    int shown = 0;
    ASSERT_TRUE(hub.post("Welcome aboard", std::string("welcome"), std::nullopt, std::nullopt, [&] { ++shown; }));

    listen(host, hub, "dashboard");
    EXPECT_EQ(deliveries(host), std::vector<std::string>{"dashboard: Welcome aboard"});
    EXPECT_EQ(shown, 1);
    t += std::chrono::seconds(2);
    listen(host, hub, "companion");
    EXPECT_EQ(deliveries(host), (std::vector<std::string>{"dashboard: Welcome aboard", "companion: Welcome aboard"}));
    EXPECT_EQ(shown, 1);
    // Either page reloading, or the host telling of a page twice, sends nothing again.
    listen(host, hub, "companion", false);
    listen(host, hub, "companion");
    hub.listening("companion", "tarnwick:message");
    EXPECT_EQ(deliveries(host).size(), 2u);

    // A page that comes once the holding time has passed gets nothing.
    t += std::chrono::minutes(61);
    listen(host, hub, "settings");
    EXPECT_EQ(deliveries(host).size(), 2u);
    EXPECT_EQ(hub.held(), 0u);
    EXPECT_EQ(shown, 1);
}

// A message for one window waits for that window's page, even while other
// pages listen; once that page listens it goes to every page, as a message
// for any page does.
TEST(MessageHub, AMessageForOneWindowWaitsForThatWindowsPageThenReachesEveryPage) {
    handlers::test::RecordingHost host;
    MessageHub hub(&host);
    EXPECT_TRUE(hub.post_to("companion-chat", "Hi! Nice to meet you.", std::string("welcome")));
    EXPECT_TRUE(hub.post("Update ready", std::string("update")));
    EXPECT_FALSE(hub.post_to("companion-chat", "  ", std::string("welcome")));  // nothing to say
    EXPECT_EQ(hub.held(), 2u);

    // The quib's page listens first: it gets the message for any page only.
    listen(host, hub, "companion");
    EXPECT_EQ(deliveries(host), std::vector<std::string>{"companion: Update ready"});
    // Posted now, while only the quib listens, it waits too.
    hub.post_to("companion-chat", "Ask me anything.", std::string("welcome"));
    EXPECT_EQ(deliveries(host).size(), 1u);

    // The chat panel's page comes: what waited for it goes to it and to the
    // quib, and what waited for any page to it, in the order they were posted.
    listen(host, hub, "companion-chat");
    EXPECT_EQ(deliveries(host),
              (std::vector<std::string>{"companion: Update ready", "companion-chat: Hi! Nice to meet you.",
                                        "companion: Hi! Nice to meet you.", "companion-chat: Update ready",
                                        "companion-chat: Ask me anything.", "companion: Ask me anything."}));
    EXPECT_EQ(host.events[1].second["source"], "welcome");
    // A page after them gets each once.
    listen(host, hub, "dashboard");
    const auto all = deliveries(host);
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(all.begin() + 6, all.end()),
              (std::vector<std::string>{"dashboard: Hi! Nice to meet you.", "dashboard: Update ready",
                                        "dashboard: Ask me anything."}));
    // While it listens, one goes at once.
    hub.post_to("companion-chat", "Again.", std::string("welcome"));
    EXPECT_EQ(deliveries(host).back(), "*: Again.");
    EXPECT_EQ(deliveries(host).size(), 10u);
}

// The chat panel's page loads when the user first reaches for it: each
// message the quib shows now waits for the chat's page as well, and asks for
// that page to load.
TEST(MessageHub, EveryMessageWaitsForThePageLoadedOnFirstUseAndAsksForItsLoad) {
    handlers::test::RecordingHost host;
    MessageHub hub(&host);
    int loads = 0;
    hub.also_for("companion-chat", [&] { ++loads; });
    listen(host, hub, "companion");
    EXPECT_TRUE(hub.post("Time for a break?", std::string("nudge")));
    EXPECT_EQ(deliveries(host), std::vector<std::string>{"*: Time for a break?"});
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(hub.held(), 1u);
    // Before any page listens, one waits for any page and asks for the load too.
    listen(host, hub, "companion", false);
    EXPECT_TRUE(hub.post("Update ready", std::string("update")));
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(deliveries(host).size(), 1u);

    // The chat's page comes: it gets both, in order; the quib nothing twice.
    listen(host, hub, "companion-chat");
    EXPECT_EQ(deliveries(host), (std::vector<std::string>{"*: Time for a break?", "companion-chat: Time for a break?",
                                                          "companion-chat: Update ready"}));
    listen(host, hub, "companion");
    EXPECT_EQ(deliveries(host).back(), "companion: Update ready");
    EXPECT_EQ(deliveries(host).size(), 4u);
    // While it listens, a message goes at once and loads nothing.
    hub.post("Again.", std::string("nudge"));
    EXPECT_EQ(deliveries(host).back(), "*: Again.");
    EXPECT_EQ(deliveries(host).size(), 5u);
    EXPECT_EQ(loads, 2);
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
    listen(host, hub, "dashboard");
    EXPECT_EQ(shown_texts(host), (std::vector<std::string>{"d", "e"}));
    EXPECT_EQ(dropped_shown, 0);
    EXPECT_EQ(hub.held(), 2u);  // shown, and kept for the pages still to come
}

}  // namespace
}  // namespace tarnwick::gui::messages
