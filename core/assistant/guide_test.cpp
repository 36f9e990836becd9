#include "core/assistant/guide.h"

#include <gtest/gtest.h>

namespace tarnwick::guide {
namespace {

TEST(SelfGuide, PassagesAreKeptPerSurface) {
    const std::string text =
        "intro\r\n<!-- chat:drop -->\r\ndrop only\r\n<!-- /chat -->\r\n  <!-- chat:panel -->\t\r\npanel only\r\n"
        "<!-- /chat -->\r\n\r\n<!-- /chat -->\r\nx <!-- chat:drop -->\r\n<!-- chat:drop -->\r\nto the end\r\n";
    EXPECT_EQ(render_guide_text(text, ChatSurface::drop), "intro\ndrop only\n\nx <!-- chat:drop -->\nto the end\n");
    EXPECT_EQ(render_guide_text(text, ChatSurface::panel), "intro\npanel only\n\nx <!-- chat:drop -->\n");
}

TEST(SelfGuide, TheManualRendersCleanlyForBothSurfaces) {
    for (auto s : {ChatSurface::drop, ChatSurface::panel}) {
        const auto out = render_self_guide(s);
        EXPECT_EQ(out.find("<!--"), std::string::npos);
        EXPECT_EQ(out.find('\r'), std::string::npos);
        EXPECT_TRUE(out.ends_with("\n"));
        EXPECT_TRUE(out.starts_with("# Tarnwick self-guide\n"));
    }
    EXPECT_NE(render_self_guide(ChatSurface::drop).find("The drop is"), std::string::npos);
    EXPECT_EQ(render_self_guide(ChatSurface::panel).find("The drop is"), std::string::npos);
    EXPECT_NE(render_self_guide(ChatSurface::panel).find("The chat panel is"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::guide

#include "core/assistant/tools_catalogue.h"
#include "testing/other_os_words.h"

namespace tarnwick::guide {
namespace {

// What the model reads about the product and its tools names this desktop's
// places and keys only.
TEST(SelfGuide, ModelVisibleTextsNameNoOtherSystem) {
    std::vector<std::string> texts = {std::string(manual_text()), render_self_guide(ChatSurface::drop),
                                      render_self_guide(ChatSurface::panel)};
    for (const auto& t : tools::build_tool_catalogue()) {
        texts.push_back(t.description);
        texts.push_back(t.input_schema.dump());
    }
    for (const auto& t : texts) EXPECT_EQ(testing::other_os_words(t), std::vector<std::string>{}) << t.substr(0, 200);
}

}  // namespace
}  // namespace tarnwick::guide
