#include "platform/linux/focused_window.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace tarnwick::platform::linux_backend {
namespace {

// A compositor whose focused window has the title given.
class OneWindow final : public FocusedWindowDesktop {
public:
    explicit OneWindow(std::string title) : FocusedWindowDesktop("the compositor"), title_(std::move(title)) {}
    bool gone = false;

protected:
    std::optional<FocusedView> focused_view() override { return FocusedView{7, title_, "app", 42, Rect{}}; }
    std::optional<std::string> gone_reason() const override {
        if (gone) return std::string("went away");
        return std::nullopt;
    }

private:
    std::string title_;
};

// A long title is cut within the bytes asked for, never inside a
// character: two-, three- and four-byte characters at every cut point.
TEST(FocusedWindow, ALongTitleIsCutOnACharacterBoundary) {
    struct Case {
        const char* title;
        std::size_t units;
        const char* want;
    } cases[] = {
        {"\u00e9\u00e9\u00e9\u00e9\u00e9", 1, "\u00e9\u00e9"},          // 2 bytes each, 4 allowed
        {"\u65e5\u672c\u8a9e", 1, "\u65e5"},                          // 3 bytes each: 4 holds one
        {"\u65e5\u672c\u8a9e", 2, "\u65e5\u672c"},                    // 8 holds two
        {"a\U0001F600\U0001F600", 1, "a"},                            // the emoji would need bytes 2-5
        {"a\U0001F600\U0001F600", 2, "a\U0001F600"},                  // 8: the second emoji would end at 9
        {"short", 100, "short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        OneWindow w(c.title);
        auto t = w.window_title(7, c.units);
        ASSERT_TRUE(t) << t.error().to_string();
        EXPECT_EQ(*t, c.want);
        EXPECT_EQ(w.window_title_length(7), std::string(c.title).size());
    }
}

// Only the focused window is known, and a compositor that went away says so.
TEST(FocusedWindow, OnlyTheFocusedWindowIsNamedAndAGoneCompositorIsSaid) {
    OneWindow w("Notes");
    EXPECT_EQ(*w.foreground_window(), WindowHandle{7});
    EXPECT_EQ(w.window_process_id(7), ProcessId{42});
    EXPECT_EQ(*w.window_class(7, 64), "app");
    EXPECT_EQ(w.top_level_windows(), std::vector<WindowHandle>{7});
    EXPECT_FALSE(w.window_title(8, 64));
    EXPECT_EQ(w.window_process_id(8), ProcessId{0});
    EXPECT_FALSE(w.is_window(8));
    w.gone = true;
    auto f = w.foreground_window();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().code(), errc::session_ended);
}

}  // namespace
}  // namespace tarnwick::platform::linux_backend
