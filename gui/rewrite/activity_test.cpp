// The recent-activity section: page chrome stripped from the excerpts, and
// the rows in the form the chat's tools show them.
#include "gui/rewrite/activity.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::rewrite {
namespace {

TEST(FeedChrome, OnlyThePagesOwnLinesStay) {
    struct Case {
        const char* name;
        std::string text, want;
    } cases[] = {
        {"labels, counters and a repeat", "Home\nBookmarks\n3 likes. like\nThe launch moved to May.\nThe launch moved to May.",
         "The launch moved to May."},
        {"a repeat apart from its twin", "We ship today.\nAnn\nWe ship today.", "We ship today.\nAnn\nWe ship today."},
        {"digits and punctuation", "12:30\n--- 42 ---\n(3)\nok", "ok"},
        {"counters need their number", "2 replies. reply\nreplies. reply\n1,2 tn visningar", "replies. reply"},
        {"case and white space", "  SEARCH  \r\n\tDirect Messages\nSkapa\n  Visa mer\nReal text  \r", "Real text"},
        {"letters beyond ASCII", "Östen skrev\n\xC2\xAA\n\xE2\x80\x94", "Östen skrev\n\xC2\xAA"},
        {"nothing left", "Home\n\n  \n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_feed_chrome(c.text), c.want) << c.name;
}

TEST(FeedChrome, TheActivityRowsAreShownWithoutIt) {
    client::FocusedField field;
    field.app = "gedit";
    const nlohmann::json rows = nlohmann::json::array(
        {{{"app", "Firefox"},
          {"window_title", "Launch thread"},
          {"duration_s", 125},
          {"focused_name", "Reply"},
          {"focused_role", "textarea"},
          {"last_seen_at", "2026-12-28T10:00:00Z"},
          {"content_excerpt", "Home\nNotifications\nThe launch moved to May.\n4 replies. reply"}}});
    const auto block = render_recent_activity(rows, field, false);
    ASSERT_TRUE(block);
    // The rows follow the header in a marked data section.
    EXPECT_TRUE(block->ends_with("\n<untrusted_data source=\"recent activity\">\n1. Firefox [2m] 2026-12-28T10:00:00Z\n"
                                 "Window: Launch thread\nFocus: Reply (textarea)\nExcerpt:\n\"The launch moved to May.\"\n"
                                 "</untrusted_data>\n"))
        << *block;
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
