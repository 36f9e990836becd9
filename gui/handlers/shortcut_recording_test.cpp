#include "gui/handlers/shortcut_recording.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "gui/handlers/test_host.h"

namespace tarnwick::gui::handlers {
namespace {

using namespace std::chrono_literals;

// A keyboard played from a script on a manual clock: each entry presses or
// releases a key at a time (ms after the start); sleeping moves the clock.
struct ScriptedKeyboard {
    struct Step {
        int at_ms;
        platform::Key vk;
        bool down;
    };
    std::vector<Step> script;
    std::set<platform::Key> down;
    std::chrono::steady_clock::time_point t0{}, now{};
    std::size_t next = 0;
    std::function<void()> on_read;  // runs at every key read

    ScriptedKeyboard(std::initializer_list<platform::Key> held_at_start, std::vector<Step> s)
        : script(std::move(s)), down(held_at_start) {
        apply();
    }
    void apply() {
        while (next < script.size() && now - t0 >= std::chrono::milliseconds(script[next].at_ms)) {
            if (script[next].down) down.insert(script[next].vk);
            else down.erase(script[next].vk);
            ++next;
        }
    }
    KeyPoller poller() {
        KeyPoller k;
        k.is_down = [this](platform::Key vk) {
            if (on_read) on_read();
            return down.count(vk) > 0;
        };
        k.now = [this] { return now; };
        k.sleep = [this](std::chrono::milliseconds d) {
            now += d;
            apply();
        };
        return k;
    }
};

using platform::Key;
constexpr Key kCtrl = Key::control, kShift = Key::shift, kAlt = Key::alt, kLWin = Key::left_super;
constexpr Key kLCtrl = Key::left_control, kRAlt = Key::right_alt, kLAlt = Key::left_alt, kLShift = Key::left_shift;
constexpr Key kA = Key::a, kG = Key::g, kH = Key::h, k5 = Key::digit_5, kF5 = Key::f5, kRCtrl = Key::right_control;
constexpr Key kEnter = Key::enter, kEsc = Key::escape;

using Steps = std::vector<ScriptedKeyboard::Step>;

TEST(ShortcutRecording, Chords) {
    struct Case {
        const char* what;
        std::initializer_list<platform::Key> held;
        Steps steps;
        std::string want;  // chord JSON or the error text
    };
    const Case cases[] = {
        {"control with g", {}, {{100, kCtrl, true}, {150, kG, true}},
         R"({"alt":false,"control":true,"key":"g","meta":false,"shift":false})"},
        {"shift and alt with 5", {}, {{10, kShift, true}, {20, kAlt, true}, {40, k5, true}},
         R"({"alt":true,"control":false,"key":"5","meta":false,"shift":true})"},
        {"super with a", {}, {{10, kLWin, true}, {30, kA, true}},
         R"({"alt":false,"control":false,"key":"a","meta":true,"shift":false})"},
        {"g alone", {}, {{100, kG, true}}, "shortcut chord needs at least one modifier"},
        {"control with f5", {}, {{10, kCtrl, true}, {50, kF5, true}}, "unsupported shortcut chord key"},
        {"a second modifier is no key of the chord", {}, {{10, kCtrl, true}, {20, kRCtrl, true}, {60, kH, true}},
         R"({"alt":false,"control":true,"key":"h","meta":false,"shift":false})"},
        {"only modifiers", {}, {{10, kCtrl, true}, {20, kShift, true}}, "shortcut chord recording timed out"},
        {"letter held at start is never taken", {kG}, {{10, kCtrl, true}, {50, kG, false}, {80, kG, true}, {200, kH, true}},
         // While G is down again, H (after G) is hidden behind it.
         "shortcut chord recording timed out"},
        {"letter held at start, another taken", {kG}, {{10, kCtrl, true}, {50, kG, false}, {80, kG, true}, {100, kA, true}},
         R"({"alt":false,"control":true,"key":"a","meta":false,"shift":false})"},
        {"a and 5 together", {}, {{10, kCtrl, true}, {30, k5, true}, {30, kA, true}},
         R"({"alt":false,"control":true,"key":"a","meta":false,"shift":false})"},
        {"enter held at start, then again", {kEnter}, {{50, kEnter, false}, {100, kEnter, true}},
         "unsupported shortcut chord key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedKeyboard kb(c.held, c.steps);
        auto r = poll_chord(kb.poller());
        EXPECT_EQ(r ? nlohmann::json(chord_json(*r)).dump() : r.error(), c.want);
    }
}

TEST(ShortcutRecording, ModifierKeys) {
    struct Case {
        const char* what;
        std::initializer_list<platform::Key> held;
        Steps steps;
        std::string want;
    };
    const Case cases[] = {
        {"right alt", {}, {{40, kRAlt, true}}, "right_option"},
        {"left super", {}, {{40, kLWin, true}}, "left_command"},
        {"held at start is never the answer", {kLShift}, {{40, kLShift, false}, {80, kLShift, true}, {120, kLCtrl, true}},
         "left_control"},
        {"two at once: the earlier in the list", {}, {{40, kLCtrl, true}, {40, kRAlt, true}}, "right_option"},
        {"escape", {}, {{40, kEsc, true}}, "unsupported modifier recording key"},
        {"a letter", {}, {{40, kA, true}}, "unsupported modifier recording key"},
        {"nothing", {}, {}, "modifier recording timed out"},
        {"enter held at start is ignored", {kEnter}, {{40, kLAlt, true}}, "left_option"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedKeyboard kb(c.held, c.steps);
        auto r = poll_modifier(kb.poller());
        EXPECT_EQ(r ? *r : r.error(), c.want);
        EXPECT_NE(r.value_or(""), "fn");
    }
}

TEST(ShortcutRecording, RecordableKeys) {
    const auto keys = recordable_keys();
    for (Key always : {Key::a, Key::z, Key::digit_0, Key::digit_9, Key::f5, Key::enter, Key::escape, Key::space,
                       Key::semicolon, Key::keypad_add, Key::delete_})
        EXPECT_EQ(std::count(keys.begin(), keys.end(), always), 1) << int(always);
    for (Key never : {Key::none, Key::shift, Key::control, Key::alt, Key::left_super, Key::right_super,
                      Key::left_shift, Key::right_alt, Key::right_control, Key::pointer_left, Key::pointer_middle})
        EXPECT_EQ(std::count(keys.begin(), keys.end(), never), 0) << int(never);
}

TEST(ShortcutRecording, CommandsRaiseTheFlagsWhileRecording) {
    auto flags = std::make_shared<RecordingFlags>();
    ScriptedKeyboard kb({}, {{10, kCtrl, true}, {30, kG, true}});
    bool seen_recording = false;
    kb.on_read = [&] { seen_recording = seen_recording || flags->recording.load(); };
    CommandTable table;
    register_shortcut_recording(table, [&]() -> Result<KeyPoller> { return kb.poller(); }, flags);
    auto r = test::call(table, "record_shortcut_chord", nlohmann::json::object());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["key"], "g");
    EXPECT_TRUE(seen_recording);
    EXPECT_FALSE(flags->recording);
    EXPECT_TRUE(flags->ended);

    // A failed recording ends the same way; no keyboard gives its error.
    flags->ended = false;
    ScriptedKeyboard idle({}, {});
    CommandTable t2;
    register_shortcut_recording(t2, [&]() -> Result<KeyPoller> { return idle.poller(); }, flags);
    auto e = test::call(t2, "record_modifier_key", nlohmann::json::object());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "modifier recording timed out");
    EXPECT_TRUE(flags->ended);
    CommandTable t3;
    register_shortcut_recording(t3, []() -> Result<KeyPoller> { return fail("no keyboard on this desktop"); }, flags);
    EXPECT_EQ(test::call(t3, "record_shortcut_chord", nlohmann::json::object()).error().message(),
              "no keyboard on this desktop");
}

}  // namespace
}  // namespace tarnwick::gui::handlers
