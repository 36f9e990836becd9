#include "core/text/recipient_resolve.h"

#include <gtest/gtest.h>

#include "core/text/recipient.h"

namespace tarnwick::recipient {
namespace {

const std::string kMarker(kFocusMarker);

TEST(RecipientResolve, HeaderRoute) {
    auto h = resolve_recipient(
        {{"To", "\"Lovelace, Ada\" <ADA@example.com>; Grace Hopper <grace@navy.mil>, bob@x.org"}, {"Subject", "Hi"}},
        "conversation with Someone Else", "");
    EXPECT_EQ(h.names, (std::vector<std::string>{"Ada Lovelace", "Grace Hopper"}));
    EXPECT_EQ(h.emails, (std::vector<std::string>{"ada@example.com", "grace@navy.mil", "bob@x.org"}));
    auto paren = resolve_recipient({{"To", "Alan Turing (alan@bletchley.uk), Team (ops)"}}, "", "");
    EXPECT_EQ(paren.emails, (std::vector<std::string>{"alan@bletchley.uk"}));
    EXPECT_EQ(paren.names, (std::vector<std::string>{"Alan Turing", "Team (ops"}));
    // A subject-only header falls through to the conversation route.
    auto conv = resolve_recipient({{"Subject:", "x"}}, "Conversation with Ann, Bo & Cy AND Di\n" + kMarker + "\nbelow", "");
    EXPECT_EQ(conv.names, (std::vector<std::string>{"Ann", "Bo", "Cy", "Di"}));
}

TEST(RecipientResolve, ConversationChatAndTitleRoutes) {
    EXPECT_EQ(resolve_recipient({}, "Open Ada Lovelace\u2019s profile", "").names,
              std::vector<std::string>{"Ada Lovelace"});
    EXPECT_EQ(resolve_recipient({}, "Messages in chat with Grace Hopper:", "").names,
              std::vector<std::string>{"Grace Hopper"});
    EXPECT_TRUE(resolve_recipient({}, "x, Received from Ann\ny, Received from Bo", "").names.empty());
    EXPECT_EQ(resolve_recipient({}, "x, Received from Ann\ny, Received from Ann", "").names,
              std::vector<std::string>{"Ann"});
    EXPECT_EQ(resolve_recipient({}, "", "Ada Lovelace (DM) - Slack").names, std::vector<std::string>{"Ada Lovelace"});
    EXPECT_TRUE(resolve_recipient({}, "", "general - Slack").names.empty());
    EXPECT_EQ(resolve_recipient({}, "", "(3) Ada Lovelace | LinkedIn").names, std::vector<std::string>{"Ada Lovelace"});
    EXPECT_EQ(resolve_recipient({}, "", "Ada Lovelace").names, std::vector<std::string>{"Ada Lovelace"});
    for (const char* no : {"Ada Lovelace 2", "Ada: Lovelace", "Ada - Lovelace"})
        EXPECT_TRUE(resolve_recipient({}, "", no).names.empty()) << no;
    EXPECT_TRUE(looks_like_person_name("Ludwig van Beethoven"));
    EXPECT_FALSE(looks_like_person_name("Ludwig the Great"));
    EXPECT_TRUE(looks_like_person_name("Émile Zola"));
    EXPECT_EQ(conversation_with_name("Conversation with Ann\u201D"), "Ann\u201D");
}

TEST(FieldKeys, ConversationAndFieldKey) {
    EXPECT_EQ(conversation_key({{"To", " Ada <A@X.io> "}, {"Subject", "Plan"}}, ""), "ada <a@x.io> | plan");
    EXPECT_EQ(conversation_key({}, "Conversation with Grace Hopper\n" + kMarker), "grace hopper");
    EXPECT_EQ(field_context_key({}), "field-v3" + std::string(9, '\x1F'));

    FieldIdentity a;
    a.app = "Mail";
    a.window_title = "(3) Inbox - Mail";
    FieldIdentity b = a;
    b.window_title = "(12) Inbox  -  Mail";
    EXPECT_EQ(field_context_key(a), field_context_key(b));
    FieldIdentity c = a;
    c.window_title = "(ab) Inbox - Mail";
    EXPECT_NE(field_context_key(a), field_context_key(c));
    a.url = b.url = "https://x";
    b.url = "https://y";
    EXPECT_NE(field_context_key(a), field_context_key(b));

    FieldIdentity t;
    t.local_context = std::string(300, 'x') + "\n" + kMarker + "\nbelow the field";
    const auto key = field_context_key(t);
    // The last 200 characters above the marker hold its line end, which collapses away.
    EXPECT_TRUE(key.ends_with('\x1F' + std::string(199, 'x')));
    EXPECT_EQ(key.find("below"), std::string::npos);
    t.compose_header = {{"To", "ada@x.io"}};
    EXPECT_TRUE(field_context_key(t).ends_with("ada@x.io\x1F"));
}

}  // namespace
}  // namespace tarnwick::recipient
