#include "daemon/inline/focus_guard.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/inline/inline_fixture.h"
#include "daemon/inline/read.h"

namespace tarnwick::inline_windows {
namespace {

using nlohmann::json;
using testing::SimInline;
using namespace std::chrono_literals;

json window(int window_id, int pid, const std::string& title, json children) {
    return json{{"window", window_id},
                {"pid", pid},
                {"title", title},
                {"rect", {0, 0, 800, 600}},
                {"element", {{"id", title + "_root"}, {"role", "frame"}, {"name", title}, {"children", children}}}};
}

json edit(const std::string& id, const std::string& value) {
    return json{{"id", id}, {"role", "entry"}, {"name", id}, {"value", value}, {"text", true},
                {"rect", {10, 40, 300, 20}}};
}

// An editor, a second process of the same editor, the program's own
// window, a file manager and a word processor.
json desk() {
    return json{
        {"processes",
         {{{"pid", 500}, {"image", "/usr/bin/notes"}, {"start_time", 10}},
          {{"pid", 501}, {"image", "/usr/bin/notes"}, {"start_time", 11}},
          {{"pid", 700}, {"image", "/opt/tarnwick/tarnwick"}, {"start_time", 12}},
          {{"pid", 800}, {"image", "/usr/bin/nautilus"}, {"start_time", 13}},
          {{"pid", 900}, {"image", "/usr/lib/libreoffice/program/soffice.bin"}, {"start_time", 14}}}},
        {"windows",
         {window(100, 500, "Notes", {edit("draft", "the plan is fine."), {{"id", "send"}, {"role", "push button"}, {"name", "Send"}}}),
          window(110, 501, "Notes 2", json::array({edit("second", "other notes")})),
          window(300, 700, "Tarnwick", json::array({edit("chat", "")})),
          window(400, 800, "Home", {{{"id", "files"}, {"role", "list"}, {"name", "Files"}}, edit("rename", "a.txt")}),
          window(500, 900, "Letter - LibreOffice Writer", {{{"id", "page"}, {"role", "document web"}, {"name", "Page"}}})}},
        {"foreground", 100},
        {"focus", "draft"},
        {"clipboard", {{"text", "user clip"}}}};
}

// Puts the focus on `id` with its window in front.
void focus_on(SimInline& d, const std::string& id, int window_id) {
    ASSERT_TRUE(d.sim->set_foreground(static_cast<platform::WindowHandle>(window_id)).has_value());
    ASSERT_TRUE(d.sim->focus(id).has_value());
}

TEST(KeystrokeTarget, RefusesWhatIsNoTextEditorAndFileManagers) {
    struct Case {
        const char* name;
        const char* focus;  // "" for no focused element
        int foreground;
        bool destructive;
        const char* error;  // "" when the keys may go
    } cases[] = {
        {"a text field", "draft", 100, true, ""},
        {"a button, destructive", "send", 100, true,
         "inline deliver: focused element is push button in notes, not a text editor: refusing destructive keystrokes"},
        {"a button, typing only", "send", 100, false, ""},
        {"the file list of a file manager", "files", 400, false,
         "inline deliver: focused element in nautilus is list, not a text editor: refusing synthetic input in a file "
         "manager"},
        {"a rename box of a file manager", "rename", 400, true, ""},
        {"a word processor's page", "page", 500, true, ""},
        {"no focus, destructive", "", 100, true, "inline deliver: no focused element to verify ("},
        {"no focus, file manager in front", "", 400, false, "inline deliver: no focused element to verify ("},
        {"no focus, an editor in front", "", 100, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimInline d(desk());
        if (*c.focus) {
            focus_on(d, c.focus, c.foreground);
        } else {
            ASSERT_TRUE(d.sim->set_foreground(static_cast<platform::WindowHandle>(c.foreground)).has_value());
            d.sim->fail_always("focused_element", "not_found");
        }
        auto r = focus_guard::check_keystroke_target(*d.rt, "inline deliver", c.destructive);
        if (!*c.error) {
            EXPECT_TRUE(r.has_value()) << r.error().message;
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    }
    // Without a focused element the refusals say why.
    SimInline d(desk());
    d.sim->fail_always("focused_element", "not_found");
    auto destructive = focus_guard::check_keystroke_target(*d.rt, "inline deliver", true);
    ASSERT_FALSE(destructive.has_value());
    EXPECT_TRUE(destructive.error().message.ends_with("): refusing destructive keystrokes")) << destructive.error().message;
    ASSERT_TRUE(d.sim->set_foreground(400).has_value());
    auto files = focus_guard::check_keystroke_target(*d.rt, "inline write", false);
    ASSERT_FALSE(files.has_value());
    EXPECT_TRUE(files.error().message.ends_with(") while nautilus is frontmost: refusing synthetic input in a file manager"))
        << files.error().message;
}

// A read of the focus that fails once (a program that answered late on a
// busy desktop) is made again before the keys are refused; two in a row
// refuse them.
TEST(KeystrokeTarget, OneFailedReadOfTheFocusIsReadAgain) {
    for (const bool destructive : {true, false}) {
        SCOPED_TRACE(destructive ? "destructive" : "typing only");
        SimInline d(desk());
        focus_on(d, "draft", 100);
        d.sim->fail_next("focused_element", "timeout", 1);
        auto once = focus_guard::check_keystroke_target(*d.rt, "inline deliver", destructive);
        EXPECT_TRUE(once.has_value()) << once.error().message;
    }
    SimInline d(desk());
    focus_on(d, "draft", 100);
    d.sim->fail_next("focused_element", "timeout", 2);
    auto twice = focus_guard::check_keystroke_target(*d.rt, "inline deliver", true);
    ASSERT_FALSE(twice.has_value());
    EXPECT_TRUE(twice.error().message.ends_with("): refusing destructive keystrokes")) << twice.error().message;
}

TEST(FocusCheck, TheProgramsOwnWindowIsWaitedForAndThenJudgedByTheWindowInFront) {
    // The caret overlay holds the focus a moment while the editor stays in
    // front: five looks 60 ms apart, then the write goes on.
    SimInline d(desk());
    ASSERT_TRUE(d.sim->focus("chat").has_value());
    auto t0 = d.clock->steady();
    EXPECT_TRUE(focus_guard::check(*d.rt, 500, 0).has_value());
    EXPECT_EQ(d.clock->steady() - t0, 240ms);
    // The program's own window in front: refused after the same looks.
    ASSERT_TRUE(d.sim->set_foreground(300).has_value());
    t0 = d.clock->steady();
    auto r = focus_guard::check(*d.rt, 500, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, "focus_changed");
    EXPECT_EQ(r.error().detail, "own_window");
    EXPECT_EQ(d.clock->steady() - t0, 240ms);
    // The window-in-front variant the same way.
    auto fg = focus_guard::check(*d.rt, 0, 500);
    ASSERT_FALSE(fg.has_value());
    EXPECT_EQ(fg.error().detail, "frontmost:own_window");
}

TEST(FocusCheck, OneApplicationsVerdictIsKeptFiveSeconds) {
    SimInline d(desk());
    focus_on(d, "second", 110);
    // Two processes of one editor are one application.
    ASSERT_TRUE(focus_guard::check(*d.rt, 500, 0).has_value());
    auto v = d.rt->verdict();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->expected, 500);
    EXPECT_EQ(v->focused, 501);
    // Within five seconds the kept verdict answers, without looking at the
    // processes again.
    d.sim->fail_always("process_image", "access_denied");
    d.clock->advance(4900ms);
    EXPECT_TRUE(focus_guard::check(*d.rt, 500, 0).has_value());
    d.clock->advance(200ms);
    auto stale = focus_guard::check(*d.rt, 500, 0);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().detail, "other_app");
}

TEST(Refocus, OnlyTheProgramsOwnWindowGivesTheFocusBack) {
    SimInline d(desk());
    ASSERT_TRUE(read_focused_field(*d.rt, true, false).has_value());  // the original field
    // From the program's own window the field gets the focus back.
    focus_on(d, "chat", 300);
    EXPECT_TRUE(focus_guard::check_or_refocus(*d.rt, 500, 0).has_value());
    auto back = read_focused_field(*d.rt, false, false);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->value, "the plan is fine.");
    // A field that will not take it: the first refusal stands.
    focus_on(d, "chat", 300);
    ASSERT_TRUE(d.sim->fail_element("draft", "set_focus", "access_denied").has_value());
    auto refused = focus_guard::check_or_refocus(*d.rt, 500, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail, "own_window");
    d.sim->clear_failures();
    // From another program the user went on to, nothing is taken back.
    focus_on(d, "rename", 400);
    auto other = focus_guard::check_or_refocus(*d.rt, 500, 0);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().detail, "other_app");
    auto still = read_focused_field(*d.rt, false, false);
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(still->value, "a.txt");
}

}  // namespace
}  // namespace tarnwick::inline_windows
