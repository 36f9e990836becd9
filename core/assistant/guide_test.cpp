#include "core/assistant/guide.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The manual's release notes, newest first, under the headings of the
// releases; the passages split by surface are six for the drop and four for
// the panel.
TEST(SelfGuide, TheManualCarriesEveryReleaseAndItsPassages) {
    const std::string_view text = manual_text();
    std::vector<std::string> releases;
    std::size_t drop = 0, panel = 0;
    bool in_notes = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto nl = text.find("\r\n", at);
        const std::string line(text.substr(at, nl - at));
        if (line == "## Release notes") in_notes = true;
        else if (in_notes && line.starts_with("### ")) releases.push_back(line.substr(4));
        drop += line == "<!-- chat:drop -->";
        panel += line == "<!-- chat:panel -->";
        at = nl == std::string_view::npos ? text.size() : nl + 2;
    }
    EXPECT_EQ(releases, (std::vector<std::string>{
                            "Current version 0.1.67 - 0.1.69", "0.1.66", "0.1.64 - 0.1.65", "0.1.63", "0.1.61 - 0.1.62",
                            "0.1.60", "0.1.57 - 0.1.59", "0.1.55 - 0.1.56", "0.1.54", "0.1.52 - 0.1.53", "0.1.51",
                            "0.1.47 - 0.1.50", "0.1.44 - 0.1.46", "0.1.40 - 0.1.43", "0.1.39", "0.1.37-0.1.38",
                            "0.1.30-0.1.37", "0.1.26 - 0.1.27", "0.1.24-25", "0.1.20-23", "0.1.18-19-20",
                            "0.1.14 - 0.1.15", "0.1.12 And 0.1.13 ", "0.1.10 and 0.1.11", "0.1.6 to 0.1.9", "0.1.5",
                            "0.1.4", "0.1.2 and 0.1.3", "0.1.0"}));
    EXPECT_EQ(drop, 6u);
    EXPECT_EQ(panel, 4u);
    // The three features of 0.1.64 - 0.1.65 belong to the drop.
    const auto panel_guide = render_self_guide(ChatSurface::panel), drop_guide = render_self_guide(ChatSurface::drop);
    for (const char* title : {"**Push to open**", "**More aquarium settings**", "**Keep typing**"}) {
        EXPECT_NE(drop_guide.find(title), std::string::npos) << title;
        EXPECT_EQ(panel_guide.find(title), std::string::npos) << title;
    }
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
