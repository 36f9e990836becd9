#include "gui/shell/shortcut_keys.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "base/log.h"

namespace tarnwick::gui::shortcut_keys {
namespace {

using nlohmann::json;

// A desktop whose shortcut registrations are recorded; chords listed in
// `taken` are refused as if another program held them.
struct FakeShortcuts : GlobalShortcuts {
    std::vector<std::string> calls;
    std::vector<ShortcutChord> taken;
    bool refuse_all = false;
    std::function<void(bool)> last_handler;
    static std::string name(const ShortcutChord& c) {
        return std::string(c.meta ? "M" : "") + (c.shift ? "S" : "") + (c.alt ? "A" : "") + (c.control ? "C" : "") +
               "+" + c.key;
    }
    Result<void> register_chord(const ShortcutChord& c, std::function<void(bool)> h) override {
        calls.push_back("reg " + name(c));
        if (refuse_all || std::find(taken.begin(), taken.end(), c) != taken.end()) return fail("taken: " + name(c));
        last_handler = std::move(h);
        return {};
    }
    Result<void> unregister_chord(const ShortcutChord& c) override {
        calls.push_back("unreg " + name(c));
        return {};
    }
};

struct Fixture {
    CommandTable table;
    std::shared_ptr<FakeShortcuts> desktop = std::make_shared<FakeShortcuts>();
    int presses = 0;
    std::shared_ptr<KeyState> keys = std::make_shared<KeyState>();
    std::shared_ptr<FallbackChord> chord = std::make_shared<FallbackChord>(desktop, [this] { ++presses; });
    std::shared_ptr<transcription::DictationSwitch> dictation = std::make_shared<transcription::DictationSwitch>();
    std::vector<std::pair<std::string, json>> events;
    Fixture() {
        register_shortcut_key_commands(
            table, {keys, chord, dictation, [this](const std::string& n, const json& p) { events.emplace_back(n, p); }});
    }
    Result<json> call(const std::string& name, const json& args = json::object()) {
        CommandContext ctx{name, "settings", nullptr};
        const auto* h = table.find(name);
        if (h == nullptr) return fail("Command " + name + " not found");
        return (*h)(args, ctx);
    }
};

TEST(ShortcutKeys, AFreshStartAnswersTheInitialValues) {
    Fixture f;
    const std::vector<std::pair<const char*, json>> rows = {
        {"get_tarnwick_modifier_key", "right_shift"},
        {"get_default_tarnwick_modifier_key", "right_shift"},
        {"get_chord_left_option_key", "right_shift"},
        {"get_tarnwick_modifier_enabled", true},
        {"get_chord_right_option", true},
        {"get_chord_cmd_shift_g", true},
        {"get_tarnwick_key_v2_key", "left_control"},
        {"get_transcription_modifier_key", "left_option"},
        {"get_voice_dictation_enabled", false},
        {"get_fallback_chord", json::parse(R"({"meta":true,"shift":true,"alt":false,"control":false,"key":"g"})")},
    };
    for (const auto& [name, want] : rows) {
        SCOPED_TRACE(name);
        auto r = f.call(name);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, want);
    }
}

TEST(ShortcutKeys, TheRewriteKeyIsSharedByItsNamesAndItsChangeIsReported) {
    Fixture f;
    // The default key chosen again is no change.
    ASSERT_TRUE(f.call("set_tarnwick_modifier_key", {{"key", "right_shift"}}));
    EXPECT_TRUE(f.events.empty());
    ASSERT_TRUE(f.call("set_tarnwick_modifier_key", {{"key", "right_control"}}));
    ASSERT_TRUE(f.call("set_tarnwick_modifier_key", {{"key", "left_control"}}));
    ASSERT_EQ(f.events.size(), 2u);
    EXPECT_EQ(f.events[1].first, "tarnwick_key_applied");
    EXPECT_EQ(f.events[1].second, json({{"from", "right_control"}, {"to", "left_control"}}));
    // Fn has no key state here: it becomes right Shift, which is a change.
    ASSERT_TRUE(f.call("set_tarnwick_modifier_key", {{"key", "fn"}}));
    EXPECT_EQ(*f.call("get_tarnwick_modifier_key"), "right_shift");
    EXPECT_EQ(f.events.back().second, json({{"from", "left_control"}, {"to", "right_shift"}}));

    // The other names of the same key change it without an event.
    const auto before = f.events.size();
    ASSERT_TRUE(f.call("set_chord_left_option_key", {{"key", "left_shift"}}));
    EXPECT_EQ(*f.call("get_tarnwick_modifier_key"), "left_shift");
    EXPECT_EQ(*f.call("get_chord_right_option_key"), "left_shift");
    ASSERT_TRUE(f.call("reset_tarnwick_modifier_key"));
    EXPECT_EQ(*f.call("get_chord_left_option_key"), "right_shift");
    EXPECT_EQ(f.events.size(), before);

    ASSERT_TRUE(f.call("set_chord_right_option", {{"enabled", false}}));
    EXPECT_EQ(*f.call("get_tarnwick_modifier_enabled"), false);
    EXPECT_EQ(*f.call("get_chord_left_option"), false);
    EXPECT_FALSE(f.keys->modifier_enabled);

    // The second key keeps Fn as it is.
    ASSERT_TRUE(f.call("set_tarnwick_key_v2_key", {{"key", "fn"}}));
    EXPECT_EQ(*f.call("get_tarnwick_key_v2_key"), "fn");
}

TEST(ShortcutKeys, BadKeyNamesAndSwitchesAreArgumentErrorsThatChangeNothing) {
    Fixture f;
    const std::vector<std::pair<const char*, json>> rows = {
        {"set_tarnwick_modifier_key", {{"key", "Right_Shift"}}},
        {"set_tarnwick_modifier_key", {{"key", "alt"}}},
        {"set_tarnwick_modifier_key", json::object()},
        {"set_chord_left_option_key", {{"key", 3}}},
        {"set_tarnwick_key_v2_key", {{"key", "super"}}},
        {"set_chord_cmd_shift_g", {{"enabled", "no"}}},
        {"set_tarnwick_key_v2_enabled", json::object()},
        {"set_voice_dictation_enabled", {{"enabled", 1}}},
    };
    for (const auto& [name, args] : rows) {
        SCOPED_TRACE(std::string(name) + " " + args.dump());
        auto r = f.call(name, args);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(std::string("invalid args `")));
        EXPECT_NE(r.error().message().find(std::string("for command `") + name + "`"), std::string::npos);
    }
    EXPECT_EQ(*f.call("get_tarnwick_modifier_key"), "right_shift");
    EXPECT_EQ(*f.call("get_tarnwick_key_v2_key"), "left_control");
    EXPECT_EQ(*f.call("get_chord_cmd_shift_g"), true);
    EXPECT_EQ(*f.call("get_voice_dictation_enabled"), false);
}

TEST(ShortcutKeys, TheDictationKeyIsSetAndReadBackAndFnTurnsItOff) {
    Fixture f;
    std::mutex mu;
    std::vector<std::string> lines;
    const auto id = log::add_event_observer(log::Level::info, [&](log::Level, std::string_view target,
                                                                   std::string_view m) {
        std::lock_guard lock(mu);
        if (target == "tarnwick_lib::transcription") lines.emplace_back(m);
    });
    ASSERT_TRUE(f.call("set_transcription_modifier_key", {{"key", {{"left_shift", nullptr}}}}));
    EXPECT_EQ(*f.call("get_transcription_modifier_key"), "left_shift");
    ASSERT_TRUE(f.call("set_transcription_modifier_key", {{"key", "right_control"}}));
    EXPECT_EQ(*f.call("get_transcription_modifier_key"), "right_control");
    for (const json& bad : {json("Right_Control"), json(7), json{{"left_shift", 1}},
                            json{{"left_shift", nullptr}, {"right_shift", nullptr}}, json{{"fnord", nullptr}}}) {
        SCOPED_TRACE(bad.dump());
        auto r = f.call("set_transcription_modifier_key", {{"key", bad}});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("invalid args `")) << r.error().message();
    }
    // A name that is none of the nine is answered with the nine.
    for (const json& unknown : {json("Right_Control"), json{{"Right_Control", nullptr}}}) {
        SCOPED_TRACE(unknown.dump());
        auto r = f.call("set_transcription_modifier_key", {{"key", unknown}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "invalid args `key` for command `set_transcription_modifier_key`: unknown variant `Right_Control`, "
                  "expected one of `fn`, `left_option`, `right_option`, `left_command`, `right_command`, `left_shift`, "
                  "`right_shift`, `left_control`, `right_control`");
    }
    EXPECT_EQ(*f.call("get_transcription_modifier_key"), "right_control");
    // Fn never reads as down: the poller has nothing to watch, and the key
    // is off until another is chosen.
    ASSERT_TRUE(f.call("set_transcription_modifier_key", {{"key", "fn"}}));
    EXPECT_EQ(*f.call("get_transcription_modifier_key"), "fn");
    log::remove_event_observer(id);
    std::lock_guard lock(mu);
    EXPECT_EQ(lines, (std::vector<std::string>{"voice dictation trigger key set: LeftShift",
                                               "voice dictation trigger key set: RightControl",
                                               "voice dictation trigger key set: Fn"}));
}

TEST(ShortcutKeys, TheDictationSwitchAnswersWhatWasSet) {
    Fixture f;
    std::uint64_t set = 0;
    for (bool v : {true, true, false}) {
        auto r = f.call("set_voice_dictation_enabled", {{"enabled", v}});
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, v);
        EXPECT_EQ(*f.call("get_voice_dictation_enabled"), v);
        // A setting that changes nothing is counted too.
        EXPECT_EQ(f.dictation->times_set(), ++set);
    }
}

TEST(FallbackChordCommand, ChordsAreCheckedRegisteredAndSwapped) {
    struct Row {
        json chord;
        std::optional<std::string> error;  // none: accepted
        json current_after;                // the chord the store then holds
    };
    const json def = json::parse(R"({"meta":true,"shift":true,"alt":false,"control":false,"key":"g"})");
    const std::vector<Row> rows = {
        // Missing fields take the default chord's.
        {{{"key", "k"}}, std::nullopt, {{"meta", true}, {"shift", true}, {"alt", false}, {"control", false}, {"key", "k"}}},
        // The array form, trailing elements defaulted.
        {json::array({false, true, false, true}), std::nullopt,
         {{"meta", false}, {"shift", true}, {"alt", false}, {"control", true}, {"key", "g"}}},
        // A capital key is the same key.
        {{{"meta", false}, {"shift", false}, {"control", true}, {"key", "G"}}, std::nullopt,
         {{"meta", false}, {"shift", false}, {"alt", false}, {"control", true}, {"key", "g"}}},
        {{{"meta", false}, {"shift", false}, {"key", "k"}}, "shortcut chord needs at least one modifier", def},
        {{{"key", "F5"}}, "unsupported shortcut chord key: f5", def},
        {{{"key", ""}}, "unsupported shortcut chord key: ", def},
        {{{"key", "gg"}}, "unsupported shortcut chord key: gg", def},
        {{{"key", "\xC3\xA9"}}, "unsupported shortcut chord key: \xC3\xA9", def},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.chord.dump());
        Fixture f;
        ASSERT_TRUE(f.chord->register_chord({}));  // the start-up registration
        auto r = f.call("set_fallback_chord", {{"chord", row.chord}});
        if (row.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), *row.error);
            EXPECT_EQ(f.desktop->calls, std::vector<std::string>({"reg MS+g"}));  // nothing touched
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, nullptr);
            ASSERT_EQ(f.desktop->calls.size(), 3u);
            EXPECT_EQ(f.desktop->calls[1], "unreg MS+g");
        }
        EXPECT_EQ(*f.call("get_fallback_chord"), row.current_after);
    }
}

TEST(FallbackChordCommand, MalformedChordsAreArgumentErrors) {
    for (const json& bad : {json({{"meta", nullptr}}), json({{"shift", "yes"}}), json({{"key", 7}}),
                            json::array({true, true, false, false, "g", true}), json("Super+G")}) {
        SCOPED_TRACE(bad.dump());
        Fixture f;
        auto r = f.call("set_fallback_chord", {{"chord", bad}});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("invalid args `chord` for command `set_fallback_chord`: "))
            << r.error().message();
        EXPECT_TRUE(f.desktop->calls.empty());
    }
    Fixture f;
    auto r = f.call("set_fallback_chord", json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "invalid args `chord` for command `set_fallback_chord`: command set_fallback_chord missing required key chord");
}

TEST(FallbackChordCommand, ARefusedChordPutsThePreviousOneBack) {
    Fixture f;
    ASSERT_TRUE(f.chord->register_chord({}));
    ShortcutChord ctrl_k{false, false, false, true, "k"};
    f.desktop->taken.push_back(ctrl_k);
    auto r = f.call("set_fallback_chord", {{"chord", {{"meta", false}, {"shift", false}, {"control", true}, {"key", "k"}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "taken: C+k");
    EXPECT_EQ(f.desktop->calls, std::vector<std::string>({"reg MS+g", "unreg MS+g", "reg C+k", "reg MS+g"}));
    EXPECT_EQ((*f.call("get_fallback_chord"))["key"], "g");

    // The same chord again keeps its registration: nothing is let go of,
    // so a press meanwhile still reaches the handler.
    f.desktop->calls.clear();
    ASSERT_TRUE(f.call("set_fallback_chord", {{"chord", json::object()}}));
    EXPECT_TRUE(f.desktop->calls.empty()) << f.desktop->calls.front();
    EXPECT_EQ((*f.call("get_fallback_chord"))["key"], "g");

    // When even the previous chord cannot come back, none is registered and
    // the next registration does not unregister a chord that is not there.
    f.desktop->refuse_all = true;
    EXPECT_FALSE(f.call("set_fallback_chord", {{"chord", {{"key", "j"}}}}));
    f.desktop->refuse_all = false;
    f.desktop->calls.clear();
    ASSERT_TRUE(f.call("set_fallback_chord", {{"chord", {{"key", "j"}}}}));
    EXPECT_EQ(f.desktop->calls, std::vector<std::string>({"reg MS+j"}));
    EXPECT_EQ((*f.call("get_fallback_chord"))["key"], "j");
}

TEST(FallbackChordCommand, PressesReachTheHandlerReleasesDoNot) {
    Fixture f;
    ASSERT_TRUE(f.chord->register_chord({}));
    ASSERT_TRUE(f.desktop->last_handler);
    f.desktop->last_handler(true);
    f.desktop->last_handler(false);
    f.desktop->last_handler(true);
    EXPECT_EQ(f.presses, 2);
}

}  // namespace
}  // namespace tarnwick::gui::shortcut_keys
