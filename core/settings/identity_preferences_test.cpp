#include "core/settings/identity_preferences.h"

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace tarnwick::identity {
namespace {

TEST(PreferenceSections, KnownHeadingsOpenSectionsOtherHeadingsCloseThem) {
    struct Case {
        const char* name;
        std::string in, want;
    } cases[] = {
        {"hash heading with colon", "intro\n## Communication style:\nshort replies\n\nno emoji\n# Work habits\nlate",
         "## Communication style:\nshort replies\n\nno emoji"},
        {"bare heading and capitals", "Communication style\nwarm\n### LANGUAGE\nSwedish\r\nEnglish",
         "Communication style\nwarm\n### LANGUAGE\nSwedish\nEnglish"},
        {"colon line without hash is content", "## Notification preferences\nWork habits:\nquiet mornings",
         "## Notification preferences\nWork habits:\nquiet mornings"},
        {"trailing space before colon is not a heading", "Language preferences :\nx\n## Language\ny",
         "## Language\ny"},
        {"writing heading", "# Writing & Code Style\ntabs", "# Writing & Code Style\ntabs"},
        {"nothing known", "# About\nme", ""},
        {"empty", "", ""},
        {"last line feed adds no line", "## Language\nSwedish\n", "## Language\nSwedish"},
    };
    for (const auto& c : cases) EXPECT_EQ(preference_sections(c.in), c.want) << c.name;

    const std::string long_body = "## Language\n" + std::string(5000, 'a');
    EXPECT_EQ(text::char_count(preference_sections(long_body)), 4000u);
}

}  // namespace
}  // namespace tarnwick::identity
