#include "gui/edit_mode/edit_mode.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnwick::gui::edit_mode {
namespace {

using namespace std::chrono_literals;

TEST(EditPad, PlacedBelowTheFieldOrAboveWithoutRoom) {
    const ScreenRect work{0, 0, 1920, 1040};
    struct Case {
        const char* name;
        client::FieldRect field;
        double scale;
        ScreenPoint expected;
    } cases[] = {
        {"below", {300, 200, 400, 30}, 1, {300, 238}},
        {"no room below: above", {300, 1000, 400, 30}, 1, {300, 948}},
        {"kept inside on the right", {1800, 200, 100, 30}, 1, {1572, 238}},
        {"kept inside on the left", {-50, 200, 100, 30}, 1, {8, 238}},
        {"scale 2", {300, 200, 400, 30}, 2, {300, 246}},
    };
    for (const auto& c : cases) EXPECT_EQ(pad_position(c.field, work, c.scale), c.expected) << c.name;
}

struct Rig {
    Workers workers{"edit-test"};
    std::mutex m;
    std::vector<std::string> events, runs, notices;
    std::int32_t focused = 0;
    std::string role = "TextField";
    std::unique_ptr<EditMode> edit;
    Rig() {
        EditDeps d;
        d.windows = []() -> WindowControl* { return nullptr; };
        d.emit = [this](const std::string& e, const nlohmann::json& p) {
            std::lock_guard l(m);
            events.push_back(e + (p.is_null() ? "" : " " + p.dump()));
        };
        d.read_field = [this]() -> client::ClientResult<client::InlineRead> {
            client::InlineRead r;
            r.field.app = "Notes";
            r.field.role = role;
            r.field.pid = 77;
            r.elem_rect = client::FieldRect{10, 10, 300, 30};
            return r;
        };
        d.focused_pid = [this] { return focused; };
        d.run_edit = [this](const std::string& ins) {
            std::lock_guard l(m);
            runs.push_back(ins);
            return true;
        };
        d.notify = [this](const std::string& t) {
            std::lock_guard l(m);
            notices.push_back(t);
        };
        d.workers = &workers;
        edit = std::make_unique<EditMode>(std::move(d));
    }
    ~Rig() { workers.stop_and_join(); }
    bool wait_closed() {
        for (int i = 0; i < 300 && edit->is_open(); ++i) std::this_thread::sleep_for(10ms);
        return !edit->is_open();
    }
};

TEST(EditMode, AnInstructionRunsOnceTheFieldHasTheFocusAgain) {
    Rig r;
    r.edit->open("field_quib");
    for (int i = 0; i < 300 && !r.edit->is_open(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(r.edit->is_open());
    EXPECT_FALSE(r.edit->submit("   ", "typed"));
    r.focused = 77;
    ASSERT_TRUE(r.edit->submit(" make it formal ", "typed"));
    EXPECT_FALSE(r.edit->submit("again", "typed"));  // one at a time
    ASSERT_TRUE(r.wait_closed());
    std::lock_guard l(r.m);
    EXPECT_EQ(r.runs, std::vector<std::string>{"make it formal"});
    EXPECT_EQ(r.events.back(), "tarnwick:edit-fadeout");
}

TEST(EditMode, NothingRunsWhenTheFieldNeverGetsTheFocusBackOrIsNoTextField) {
    Rig r;
    r.edit->open("field_quib");
    for (int i = 0; i < 300 && !r.edit->is_open(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(r.edit->submit("shorter", "typed"));
    ASSERT_TRUE(r.wait_closed());
    {
        std::lock_guard l(r.m);
        EXPECT_TRUE(r.runs.empty());
        ASSERT_EQ(r.notices.size(), 1u);
    }
    r.role = "PushButton";
    r.edit->open("field_quib");
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(r.edit->is_open());
    std::lock_guard l(r.m);
    EXPECT_EQ(r.notices.back(), "Double-tap works inside a text field — click into your draft first.");
}

TEST(EditMode, ThePagesCloseReasonsAreKnownOrWebview) {
    for (const char* r : {"esc", "blur", "timeout", "quib_click", "option_tap", "empty_enter"}) EXPECT_EQ(page_close_reason(r), r);
    for (const char* r : {"", "escape", "ESC", "hold_reopen", "signed_out"}) EXPECT_EQ(page_close_reason(r), "webview") << r;
}

// The rewrite key's tap while the pad is open is its Enter once the page is
// ready; before that it closes the pad; without a pad it does nothing.
TEST(EditMode, ATapOfTheKeyIsThePadsEnter) {
    Rig r;
    r.edit->tap_as_enter();
    EXPECT_FALSE(r.edit->is_open());
    r.edit->open("right_shift");
    for (int i = 0; i < 300 && !r.edit->is_open(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(r.edit->is_open());
    r.edit->tap_as_enter();
    EXPECT_FALSE(r.edit->is_open());  // no page yet: closed
    r.edit->mark_page_ready();
    r.edit->open("right_shift");
    for (int i = 0; i < 300 && !r.edit->is_open(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(r.edit->is_open());
    {
        std::lock_guard l(r.m);
        r.events.clear();
    }
    r.edit->tap_as_enter();
    EXPECT_TRUE(r.edit->is_open());
    std::lock_guard l(r.m);
    EXPECT_EQ(r.events, std::vector<std::string>{"tarnwick:edit-send {}"});
}

}  // namespace
}  // namespace tarnwick::gui::edit_mode
