#include "daemon/inline/recipient_context.h"

#include <gtest/gtest.h>

namespace tarnwick::inline_windows {
namespace {

TEST(ExcerptFilter, KeepsUsefulLinesOnceAndDropsChrome) {
    struct Case {
        const char* line;
        const char* kept;  // null: dropped
    };
    const Case cases[] = {
        {"- We agreed to ship the beta to the pilot customers next week", "We agreed to ship the beta to the pilot customers next week"},
        {"\u2022 * Short one", nullptr},                               // under 12 characters once the bullet is gone
        {"Open the quarterly planning document", nullptr},             // starts like a button
        {"Inbox \u2022 Starred \u2022 Sent items", nullptr},           // a menu row
        {"see https://example.com/x now", nullptr},                    // a link with few words
        {"the notes live at https://example.com/notes for everyone", "the notes live at https://example.com/notes for everyone"},
        {"Rotate the API key before the audit on Monday", nullptr},    // credential-like
        {"Billing moved to contoso.onmicrosoft.com last spring", nullptr},
        {"Linked from [[ada-park]] in the wiki body", nullptr},
        {"Trace 123e4567-e89b-12d3-a456-426614174000 failed at noon", nullptr},
        {"Word abcdefabcdefabcdefab stays since it has no digit", "Word abcdefabcdefabcdefab stays since it has no digit"},
        {"next week ship pilot customers beta agreed the to", nullptr},  // same words as the first, other order
        {"Show trimmed content of the thread", nullptr},
    };
    std::vector<std::string> seen;
    std::vector<ContextExcerpt> kept;
    for (const auto& c : cases) {
        const auto before = kept.size();
        clean_screen_context(seen, c.line, std::string("label"), kept);
        if (c.kept) {
            ASSERT_EQ(kept.size(), before + 1) << c.line;
            EXPECT_EQ(kept.back().text, c.kept);
            EXPECT_EQ(kept.back().label, "label");
        } else {
            EXPECT_EQ(kept.size(), before) << c.line;
        }
    }
    EXPECT_EQ(seen.size(), kept.size());
}

TEST(AliasCursor, YieldsOtherFullNamesUpToItsCount) {
    const std::vector<std::string> aliases = {"ada@acme.test", "Ada", " Ada Lovelace Park ", "ADA PARK", "A. Park",
                                              "A name that is far too long to be anybody's name at all", "Ada P"};
    AliasCursor cur{&aliases, 0, "Ada Park", 3};
    std::vector<std::string> got;
    while (auto a = next_alias_full_name(cur)) got.push_back(*a);
    EXPECT_EQ(got, (std::vector<std::string>{"Ada Lovelace Park", "A. Park", "Ada P"}));
    AliasCursor two{&aliases, 0, "Ada Park", 1};
    EXPECT_EQ(next_alias_full_name(two), "Ada Lovelace Park");
    EXPECT_EQ(next_alias_full_name(two), std::nullopt);  // the count is used up
}

}  // namespace
}  // namespace tarnwick::inline_windows
