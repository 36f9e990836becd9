#include "daemon/inline/overlay_partner.h"

#include <gtest/gtest.h>

#include "daemon/inline/inline_text.h"

namespace tarnwick::inline_windows::overlay {
namespace {

std::string with_field(const std::string& above, const std::string& below) {
    return inline_text::marked_context(above + "\n" + std::string(inline_text::FOCUSED_FIELD_MARKER) + "\n" + below, 128000);
}

TEST(OverlayPartner, PairButtonsNameThePartnerAroundTheUser) {
    const std::string above = "Jane Doe\nStatus is online\nYou are on the messaging overlay";
    for (const char* line : {"Close your conversation with Ann Berg and Jane Doe",
                             "Close your conversation with Jane and Ann Berg"}) {
        EXPECT_EQ(partner(with_field(above, line)), "Ann Berg") << line;
    }
    // Without the user's name the pair says nothing.
    EXPECT_EQ(partner(with_field("You are on the messaging overlay", "Close your conversation with Ann Berg and Jane Doe")),
              std::nullopt);
}

TEST(OverlayPartner, ChipsCountOnlyUnderARecipientHeadingAndNamesGrow) {
    EXPECT_EQ(partner(with_field("New message\nRemove Ann", "")), "Ann");
    EXPECT_EQ(partner(with_field("Inbox\nOther\nThings\nMore\nStuff\nRemove Ann", "")), std::nullopt);
    EXPECT_EQ(partner(with_field("New message\nRemove Ann as a suggestion", "")), std::nullopt);
    EXPECT_EQ(partner(with_field("New message\nRemove Ann Berg\nRemove Ann", "")), "Ann Berg");
}

TEST(OverlayPartner, LineHelpers) {
    EXPECT_TRUE(looks_like_person_name("Ann Berg"));
    EXPECT_TRUE(looks_like_person_name("Örjan"));
    EXPECT_FALSE(looks_like_person_name("https://x"));
    EXPECT_FALSE(looks_like_person_name("one two three four five six seven"));
    EXPECT_TRUE(is_draft_conversation_line("This is a DRAFT CONVERSATION"));
    EXPECT_EQ(name_candidates("thanks Ann Berg, and Carl von Linné!"),
              (std::vector<std::string>{"Ann Berg", "Carl von Linné"}));
}

}  // namespace
}  // namespace tarnwick::inline_windows::overlay
