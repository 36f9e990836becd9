#include "core/text/body_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::body {
namespace {

using Lines = std::vector<std::string>;

TEST(ChatSurface, ByAppAndDomain) {
    EXPECT_EQ(chat_surface_of("Slack", std::nullopt), ChatSurface::Slack);
    EXPECT_EQ(chat_surface_of("chrome", std::string("acme.slack.com")), ChatSurface::Slack);
    EXPECT_EQ(chat_surface_of("chrome", std::string("slack.com")), ChatSurface::Other);
    EXPECT_EQ(chat_surface_of("Discord", std::nullopt), ChatSurface::Discord);
    EXPECT_EQ(chat_surface_of("Messages", std::nullopt), ChatSurface::Messages);
    EXPECT_EQ(chat_surface_of("WhatsApp Desktop", std::nullopt), ChatSurface::WhatsApp);
    EXPECT_EQ(chat_surface_of("firefox", std::string("web.whatsapp.com")), ChatSurface::WhatsApp);
}

TEST(ConversationLabel, TitlesAndNames) {
    const std::optional<std::string> none;
    EXPECT_EQ(conversation_label("(3) #general - Slack", ChatSurface::Slack, none), "Conversation: #general");
    EXPECT_EQ(conversation_label("() #general - Slack", ChatSurface::Slack, none), "Conversation: () #general");
    EXPECT_EQ(conversation_label("(a) #general", ChatSurface::Slack, none), "Conversation: (a) #general");
    EXPECT_EQ(conversation_label("(12)  ", ChatSurface::Slack, none), std::nullopt);
    EXPECT_EQ(conversation_label("(DM) - Slack", ChatSurface::Slack, none), "Conversation: (DM)");
    EXPECT_EQ(conversation_label("Lena Berg (DM) - Slack", ChatSurface::Slack, std::string("Jo Doe")),
              "DM with Lena Berg \u2014 user is Jo Doe");
    EXPECT_EQ(conversation_label("Lena", ChatSurface::Messages, std::string("  ")), "DM with Lena");
}

TEST(ChatRows, Slack) {
    auto r = extract_message_rows(
        {"Lena Berg  10:42 AM Sounds good, see you then 10:45Also bring the slides", "intro text Omar 9:05 PM",
         "10:50hello again", "9:30 and 12:30Later"},
        ChatSurface::Slack, "", std::nullopt);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.lines, (Lines{"Lena Berg [10:42 AM]: Sounds good, see you then", "Lena Berg [10:45]: Also bring the slides",
                              "intro text", "Omar [9:05 PM]:", "Omar [10:50]: hello again", "9:30 and",
                              "Omar [12:30]: Later"}));
    auto first = extract_message_rows({"10:50hello"}, ChatSurface::Slack, "", std::nullopt);
    EXPECT_EQ(first.lines, (Lines{"Unknown [10:50]: hello"}));
}

TEST(ChatRows, DiscordAndMessages) {
    auto d = extract_message_rows({"3 March 2026 at 10:42", "Omar03/11/2026, 10:42hey there", "Lena03/11/2026, 10:43 ",
                                   "plain"},
                                  ChatSurface::Discord, "", std::nullopt);
    EXPECT_EQ(d.lines, (Lines{"Omar [03/11/2026 10:42]: hey there", "Lena [03/11/2026 10:43]:", "plain"}));
    auto m = extract_message_rows({"Your iMessage, See you at six, 18:02", "see  YOU at six", "See you at six!",
                                   "Lena, Perfect, thanks, 18:03", "lena, not a label, 18:04"},
                                  ChatSurface::Messages, "Lena", std::nullopt);
    EXPECT_EQ(m.lines, (Lines{"DM with Lena", "Me [18:02]: See you at six", "See you at six!",
                              "Lena [18:03]: Perfect, thanks", "lena, not a label, 18:04"}));
}

TEST(ChatRows, StandaloneHeadersMerge) {
    struct Case {
        const char* name;
        Lines in;
        Lines out;
        bool changed;
    };
    const Case cases[] = {
        {"nothing to do", {"hello", "world"}, {"hello", "world"}, false},
        {"header then message", {"Lena Berg 10:42", "See you soon"}, {"[Lena Berg 10:42] See you soon"}, true},
        {"two headers", {"Omar 9:00", "Lena Berg 10:42", "ok"}, {"[Lena Berg 10:42] ok"}, true},
        {"header then blank", {"  Lena 10:42  ", ""}, {"Lena 10:42", ""}, false},
        {"header last", {"x", " Lena 10:42 "}, {"x", "Lena 10:42"}, false},
        {"header then row", {"Lena 10:42", "Omar [10:43]: hi"}, {"Lena 10:42", "Omar [10:43]: hi"}, false},
    };
    for (const auto& c : cases) {
        auto r = extract_message_rows(c.in, ChatSurface::Other, "", std::nullopt);
        EXPECT_EQ(r.lines, c.out) << c.name;
        EXPECT_EQ(r.changed, c.changed) << c.name;
    }
    EXPECT_TRUE(is_standalone_header("10:42"));
    EXPECT_TRUE(is_standalone_header("Lena Berg 10:42 PM"));
    EXPECT_FALSE(is_standalone_header("Lena 10:42 today"));
    EXPECT_FALSE(is_standalone_header("We meet at 10:42 in the big room"));
    EXPECT_FALSE(is_standalone_header("Lena [10:42]"));
}

}  // namespace
}  // namespace tarnwick::body
