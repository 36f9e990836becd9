#include "gui/handlers/rich_copy.h"

#include <gtest/gtest.h>

#include "gui/handlers/test_host.h"
#include "platform/sim/sim_desktop.h"

namespace tarnwick::gui::handlers {
namespace {

using nlohmann::json;

struct RichCopyRig {
    platform::sim::SimDesktop desk;
    std::shared_ptr<platform::Clipboard> cb = desk.services().clipboard;
    CommandTable table;
    RichCopyRig() {
        register_clipboard_commands(table, [cb = cb]() -> Result<std::shared_ptr<platform::Clipboard>> { return cb; });
    }
    std::optional<std::string> format(std::string_view name) {
        auto s = cb->open();
        if (!s) return std::nullopt;
        auto d = (*s)->data(cb->register_format(name));
        return d ? std::optional<std::string>(*d) : std::nullopt;
    }
};

TEST(RichCopy, PlainTextReplacesTheClipboard) {
    for (const char* text : {"hello", "", "smile \U0001F600 ok"}) {
        SCOPED_TRACE(text);
        RichCopyRig rig;
        rig.desk.set_clipboard_format("HTML Format", "<b>old</b>");
        auto r = test::call(rig.table, "tutorial_set_clipboard", {{"text", text}});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->is_null());
        EXPECT_EQ(rig.desk.clipboard_text(), std::optional<std::string>(text));
        EXPECT_FALSE(rig.format("HTML Format").has_value());
    }
}

TEST(RichCopy, RichCopyHoldsBothFlavours) {
    RichCopyRig rig;
    rig.desk.set_clipboard_text("old");
    auto r = test::call(rig.table, "copy_rich_text", {{"plain", "Bold move"}, {"rtf", "{\\rtf1 {\\b Bold} move}"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(rig.desk.clipboard_text(), std::optional<std::string>("Bold move"));
    EXPECT_EQ(rig.format(kRichTextFormat), std::optional<std::string>("{\\rtf1 {\\b Bold} move}"));

    // With the chat's HTML, the clipboard offers it too.
    ASSERT_TRUE(test::call(rig.table, "copy_rich_text",
                           {{"plain", "**Bold** move"}, {"rtf", "{\\rtf1 {\\b Bold} move}"},
                            {"html", "<p><strong>Bold</strong> move</p>"}}));
    EXPECT_EQ(rig.desk.clipboard_text(), std::optional<std::string>("**Bold** move"));
    EXPECT_EQ(rig.format("HTML Format"), std::optional<std::string>("<p><strong>Bold</strong> move</p>"));
    EXPECT_EQ(rig.format(kRichTextFormat), std::optional<std::string>("{\\rtf1 {\\b Bold} move}"));

    // An empty document is still put beside the text.
    ASSERT_TRUE(test::call(rig.table, "copy_rich_text", {{"plain", "x"}, {"rtf", ""}}));
    EXPECT_EQ(rig.format(kRichTextFormat), std::optional<std::string>(""));
}

TEST(RichCopy, FailuresLeaveTheClipboardAsItWas) {
    struct Case {
        const char* what;
        const char* command;
        json args;
        const char* op;
        int times;
        std::string want_prefix;
    };
    const Case cases[] = {
        {"held by another program", "tutorial_set_clipboard", {{"text", "new"}}, "clipboard_open", 11, "OSError(busy): "},
        {"held, rich", "copy_rich_text", {{"plain", "p"}, {"rtf", "r"}}, "clipboard_open", 11, "OSError(busy): "},
        {"cannot empty", "copy_rich_text", {{"plain", "p"}, {"rtf", "r"}}, "clipboard_write", 1, "OSError(access_denied): "},
        {"no rich format", "copy_rich_text", {{"plain", "p"}, {"rtf", "r"}}, "register_format", 1,
         "the rich text clipboard format is unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RichCopyRig rig;
        rig.desk.set_clipboard_text("old");
        rig.desk.fail_next(c.op, std::string(c.want_prefix.starts_with("OSError(busy)") ? "busy" : "access_denied"), c.times);
        auto r = test::call(rig.table, c.command, c.args);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
        rig.desk.clear_failures();
        EXPECT_EQ(rig.desk.clipboard_text(), std::optional<std::string>("old"));
    }
    // Ten busy attempts are waited out; the eleventh opens.
    RichCopyRig rig;
    rig.desk.fail_next("clipboard_open", "busy", 10);
    EXPECT_TRUE(test::call(rig.table, "tutorial_set_clipboard", {{"text", "late"}}));
    EXPECT_EQ(rig.desk.clipboard_text(), std::optional<std::string>("late"));
}

TEST(RichCopy, ArgumentsAreCheckedBeforeTheClipboard) {
    RichCopyRig rig;
    rig.desk.set_clipboard_text("old");
    auto r = test::call(rig.table, "copy_rich_text", {{"plain", "p"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "invalid args `rtf` for command `copy_rich_text`: command copy_rich_text missing required key rtf");
    EXPECT_FALSE(test::call(rig.table, "tutorial_set_clipboard", {{"text", 5}}));
    EXPECT_EQ(rig.desk.clipboard_text(), std::optional<std::string>("old"));
}

}  // namespace
}  // namespace tarnwick::gui::handlers
