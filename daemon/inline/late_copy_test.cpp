// Late answers to the keyboard read's copies, told apart from the user's
// own copies by whose the clipboard's content is and by the user's presses,
// in the order the clipboard changed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/inline/inline_fixture.h"
#include "daemon/inline/read.h"

namespace tarnwick::inline_windows {
namespace {

using nlohmann::json;
using testing::one_window;
using testing::SimInline;
namespace pf = platform;
using namespace std::chrono_literals;

json late_copy_scene(json field) {
    json f{{"id", "doc"}, {"role", "entry"}, {"name", "Document"}, {"rect", {0, 0, 400, 20}}};
    f.update(field);
    return json{{"id", "root"}, {"role", "frame"}, {"name", "Compose"}, {"rect", {0, 0, 800, 600}},
                {"children", json::array({f})}};
}

// The user's copy in the field's own program, with keys: the text before
// the caret selected and copied.
void late_copy_user_copies(SimInline& d) {
    d.sim->user_key(pf::Key::shift, true);
    d.sim->user_key(pf::Key::home, true);
    d.sim->user_key(pf::Key::home, false);
    d.sim->user_key(pf::Key::shift, false);
    d.sim->user_key(pf::Key::control, true);
    d.sim->user_key(pf::Key::c, true);
    d.sim->user_key(pf::Key::c, false);
    d.sim->user_key(pf::Key::control, false);
}

// No copy of the read came at all: what a late answer brings is not known,
// but the field's program taking the clipboard with nobody pressing
// anything is that answer, and it is taken off. A copy the user made
// meanwhile elsewhere is what stays.
TEST(LateCopy, WhenNoCopyCameTheFieldsProgramsLateAnswersAreTakenOff) {
    enum class Then { nothing, user_copies_elsewhere };
    struct Case {
        const char* name;
        Then then;
        std::string clipboard;
    } cases[] = {
        {"the late answers come after the read", Then::nothing, "user clip"},
        {"the user copied elsewhere before they came", Then::user_copies_elsewhere, "the user's copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every copy comes five seconds late: the read gets none, fails,
        // and both sides' copies land after it.
        SimInline d(one_window(late_copy_scene(json{{"value", "Hello world"}, {"caret", 5}, {"copy_lag_ms", 5000}}), "doc"));
        const auto r = keyboard_read(*d.rt);
        ASSERT_TRUE(r.failed.has_value());
        EXPECT_EQ(d.clipboard(), "user clip") << "the read gave the clipboard back";
        if (c.then == Then::user_copies_elsewhere) d.sim->set_clipboard_text("the user's copy");
        d.pass(100ms);
        for (int i = 0; i < 10; ++i) d.pass(1s);
        EXPECT_EQ(d.clipboard(), c.clipboard);
        EXPECT_EQ(*d.sim->value_of("doc"), "Hello world");
    }
}

// The user's own copies in the field's program are never taken off, even
// of the very words the read got, and however soon after a late answer they
// come: the clipboard's changes are gone through in the order they were
// made, and a change after the user pressed something is theirs.
TEST(LateCopy, TheUsersCopyInTheFieldsProgramStaysInTheOrderItCame) {
    enum class When { with_no_late_answer, right_after_a_late_answer };
    struct Case {
        const char* name;
        json lags;
        When when;
    } cases[] = {
        // The read's first copy (of a selection there is none of) is never
        // answered: a copy of the field's program is looked for all along.
        {"while a copy is unanswered", json::array({0, 0}), When::with_no_late_answer},
        // The check's copy is answered late, and the user's copy of the
        // same words comes right after the answer, before anybody looks.
        {"right after a late answer", json::array({0, 1200, 1200}), When::right_after_a_late_answer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimInline d(one_window(
            late_copy_scene(json{{"value", "Hello world"}, {"caret", 5}, {"text", true}, {"copy_lags_ms", c.lags}}), "doc"));
        const auto r = keyboard_read(*d.rt);
        ASSERT_FALSE(r.failed.has_value()) << *r.failed;
        EXPECT_EQ(r.value, "Hello");
        d.pass(100ms);
        EXPECT_EQ(d.clipboard(), "user clip");
        if (c.when == When::right_after_a_late_answer) d.clock->advance(5s);  // due, and nobody looked
        late_copy_user_copies(d);
        EXPECT_EQ(d.clipboard(), "Hello");
        for (int i = 0; i < 10; ++i) d.pass(1s);
        EXPECT_EQ(d.clipboard(), "Hello") << "the user's copy stays";
        EXPECT_EQ(*d.sim->value_of("doc"), "Hello world");
    }
}

}  // namespace
}  // namespace tarnwick::inline_windows
