#include <gtest/gtest.h>

#include "gui/sidecar/health.h"
#include "testing/other_os_words.h"

namespace tarnwick::gui::health {
namespace {

// The notices point at this desktop's places (its settings, the file
// manager), never at another system's.
TEST(HealthTexts, NameOnlyThisDesktopsPlaces) {
    const auto texts = user_texts();
    EXPECT_GT(texts.size(), 20u);
    for (std::string_view t : texts) EXPECT_EQ(testing::other_os_words(t), std::vector<std::string>{}) << t;
    EXPECT_EQ(testing::other_os_words("Open the folder in Finder on your Mac"), (std::vector<std::string>{"Mac", "Finder"}));
}

}  // namespace
}  // namespace tarnwick::gui::health
