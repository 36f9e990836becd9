#include "gui/inline/modifier_poll.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace tarnwick::gui::inline_rewrite {
namespace {

using namespace std::chrono_literals;
using Kind = TriggerOutcome::Kind;

// A keyboard whose state the test script sets between polls.
struct ScriptedKeys : KeySource {
    std::array<bool, kModifierCount> mods{};
    std::bitset<platform::kKeyCount> typing;
    bool pointer = false;
    int typing_scans = 0;
    std::array<bool, kModifierCount> modifiers() override { return mods; }
    std::bitset<platform::kKeyCount> typing_keys() override {
        ++typing_scans;
        return typing;
    }
    bool pointer_down() override { return pointer; }
};

constexpr auto kShift = static_cast<std::size_t>(ModifierKey::RightShift);

// Runs `polls` polls 16 ms apart, calling `script` before each with its
// index; gathers the outcomes.
std::vector<KeyEvent> run(ScriptedKeys& keys, PollInputs in, int polls, const std::function<void(int)>& script) {
    ModifierPoller p(keys.mods);
    std::vector<KeyEvent> out;
    auto t = ModifierPoller::Clock::time_point{} + 1h;
    for (int i = 0; i < polls; ++i) {
        script(i);
        for (auto& e : p.poll(t, keys, in)) out.push_back(e);
        t += 16ms;
    }
    return out;
}

TEST(ModifierPoller, ClassifiesPresses) {
    struct Case {
        const char* name;
        std::function<void(ScriptedKeys&, int)> script;
        PollInputs inputs;
        std::vector<TriggerOutcome> expected;
    } cases[] = {
        {"tap of about 100 ms",
         [](ScriptedKeys& k, int i) { k.mods[kShift] = i >= 1 && i <= 7; }, {}, {{Kind::Fired}}},
        {"tap then a letter in the settle window",
         [](ScriptedKeys& k, int i) {
             k.mods[kShift] = i >= 1 && i <= 7;
             k.typing.set(std::size_t(platform::Key::g), i == 9);
         },
         {}, {{Kind::Chord, true, false, false}}},
        {"shift held while typing a capital",
         [](ScriptedKeys& k, int i) {
             k.mods[kShift] = i >= 1 && i <= 7;
             k.typing.set(std::size_t(platform::Key::a), i >= 3 && i <= 4);
         },
         {}, {{Kind::Chord, true, true, false}}},
        {"a letter already down when shift went down",
         [](ScriptedKeys& k, int i) {
             k.typing.set(std::size_t(platform::Key::a), i <= 4);
             k.mods[kShift] = i >= 1 && i <= 7;
         },
         {}, {{Kind::Chord, false, true, false}}},
        {"a click during the press",
         [](ScriptedKeys& k, int i) {
             k.mods[kShift] = i >= 1 && i <= 7;
             k.pointer = i == 4;
         },
         {}, {{Kind::Chord, false, false, true}}},
        {"seen in one poll only", [](ScriptedKeys& k, int i) { k.mods[kShift] = i == 1; }, {}, {{Kind::TooShort}}},
        {"held 800 ms with the hold gate closed", [](ScriptedKeys& k, int i) { k.mods[kShift] = i >= 1 && i <= 51; },
         {}, {{Kind::Held}}},
        {"held 800 ms with the hold gate open",
         [](ScriptedKeys& k, int i) { k.mods[kShift] = i >= 1 && i <= 51; },
         PollInputs{ModifierKey::RightShift, true, true, ModifierKey::LeftAlt},
         {{Kind::Held}, {Kind::HeldEnd}}},
        {"a letter during an announced hold",
         [](ScriptedKeys& k, int i) {
             k.mods[kShift] = i >= 1 && i <= 51;
             k.typing.set(std::size_t(platform::Key::a), i == 45);
         },
         PollInputs{ModifierKey::RightShift, true, true, ModifierKey::LeftAlt},
         {{Kind::Held}, {Kind::HeldChordCancel}, {Kind::Chord, true, true, false}}},
        {"a press while the key recorder runs",
         [](ScriptedKeys& k, int i) { k.mods[kShift] = i >= 1 && i <= 7; },
         PollInputs{ModifierKey::RightShift, true, false, ModifierKey::LeftAlt, false, true}, {{Kind::Recorder}}},
        {"held when the poller started", [](ScriptedKeys& k, int i) { k.mods[kShift] = i <= 5; }, {}, {}},
        // The program's own keyboard read presses Control, Shift and Home
        // (then C) in the field while the user taps: the tap is the user's.
        {"a tap while the program's own keys are down",
         [](ScriptedKeys& k, int i) {
             k.mods[static_cast<std::size_t>(ModifierKey::LeftControl)] = i >= 2 && i <= 5;
             k.mods[static_cast<std::size_t>(ModifierKey::LeftShift)] = i >= 2 && i <= 5;
             k.typing.set(std::size_t(platform::Key::home), i >= 3 && i <= 4);
             k.mods[kShift] = i >= 1 && i <= 7;
         },
         PollInputs{.own_keys_running = true}, {{Kind::Fired}}},
        // The same keys of the user's own make a chord.
        {"a tap while the user holds Control and presses Home",
         [](ScriptedKeys& k, int i) {
             k.mods[static_cast<std::size_t>(ModifierKey::LeftControl)] = i >= 2 && i <= 5;
             k.typing.set(std::size_t(platform::Key::home), i >= 3 && i <= 4);
             k.mods[kShift] = i >= 1 && i <= 7;
         },
         {}, {{Kind::Chord, true, true, true}}},
    };
    for (auto& c : cases) {
        ScriptedKeys keys;
        c.script(keys, 0);
        auto events = run(keys, c.inputs, 80, [&](int i) { c.script(keys, i); });
        std::vector<TriggerOutcome> got;
        for (const auto& e : events)
            if (e.key == ModifierKey::RightShift) got.push_back(e.outcome);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.expected[i]) << c.name << " #" << i;
    }
}

TEST(ModifierPoller, AltGrTapsRightAltAndChordsLeftControl) {
    ScriptedKeys keys;
    const auto ralt = static_cast<std::size_t>(ModifierKey::RightAlt);
    const auto lctrl = static_cast<std::size_t>(ModifierKey::LeftControl);
    auto events = run(keys, {}, 20, [&](int i) { keys.mods[ralt] = keys.mods[lctrl] = i >= 1 && i <= 6; });
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        if (e.key == ModifierKey::RightAlt) {
            EXPECT_EQ(e.outcome.kind, Kind::Fired);
        } else {
            EXPECT_EQ(e.outcome, (TriggerOutcome{Kind::Chord, false, false, true}));
        }
    }
}

TEST(ModifierPoller, TheFiredTapSettlesThirtyMillisecondsAfterRelease) {
    ScriptedKeys keys;
    ModifierPoller p(keys.mods);
    PollInputs in;
    const auto t0 = ModifierPoller::Clock::time_point{} + 1h;
    keys.mods[kShift] = true;
    EXPECT_TRUE(p.poll(t0, keys, in).empty());
    keys.mods[kShift] = false;
    EXPECT_TRUE(p.poll(t0 + 100ms, keys, in).empty());  // released: held back
    EXPECT_TRUE(p.poll(t0 + 129ms, keys, in).empty());
    auto out = p.poll(t0 + 130ms, keys, in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].outcome.kind, Kind::Fired);
    EXPECT_EQ(out[0].hold, 100ms);
}

// A keyboard that tells each change with the time it was made, read by a
// poller that was stalled: the changes arrive late, in one batch. The state
// asked directly is the state now (every key up), which is all a sampling
// poll could see of them.
struct StampedKeys : KeySource {
    std::vector<KeySample> queued;
    KeySample now;
    std::array<bool, kModifierCount> modifiers() override { return now.mods; }
    std::bitset<platform::kKeyCount> typing_keys() override { return now.typing; }
    bool pointer_down() override { return now.pointer; }
    std::optional<std::vector<KeySample>> changes() override { return std::exchange(queued, {}); }
    bool hears_changes() override { return true; }
    // The script: `key` (a modifier, else a typing key) down or up at `ms`.
    void change(ModifierKey key, bool down, int ms, ModifierPoller::Clock::time_point t0) {
        now.mods[static_cast<std::size_t>(key)] = down;
        now.at = t0 + std::chrono::milliseconds(ms);
        queued.push_back(now);
    }
    void letter(platform::Key key, bool down, int ms, ModifierPoller::Clock::time_point t0) {
        now.typing.set(static_cast<std::size_t>(key), down);
        now.at = t0 + std::chrono::milliseconds(ms);
        queued.push_back(now);
    }
};

TEST(ModifierPoller, ChangesReadLateInOneBatchAreTimedByTheirOwnStamps) {
    using Clock = ModifierPoller::Clock;
    const auto t0 = Clock::time_point{} + 1h;
    const auto at = [&](int ms) { return std::optional<Clock::time_point>(t0 + std::chrono::milliseconds(ms)); };
    const PollInputs gate{ModifierKey::RightShift, true, true, ModifierKey::LeftAlt};
    struct Case {
        const char* name;
        std::function<void(StampedKeys&)> script;
        PollInputs inputs;
        int read_at_ms;  // when the stalled poller takes the batch
        std::vector<KeyEvent> expected;
    } cases[] = {
        {"two taps of 150 ms, 120 ms apart, read 900 ms late",
         [&](StampedKeys& k) {
             k.change(ModifierKey::RightShift, true, 0, t0);
             k.change(ModifierKey::RightShift, false, 150, t0);
             k.change(ModifierKey::RightShift, true, 270, t0);
             k.change(ModifierKey::RightShift, false, 420, t0);
         },
         {}, 1320,
         {{ModifierKey::RightShift, {Kind::Fired}, 150ms, std::nullopt, at(180)},
          {ModifierKey::RightShift, {Kind::Fired}, 150ms, std::nullopt, at(450)}}},
        {"a 40 ms tap inside a 300 ms stall",
         [&](StampedKeys& k) {
             k.change(ModifierKey::RightShift, true, 100, t0);
             k.change(ModifierKey::RightShift, false, 140, t0);
         },
         {}, 300, {{ModifierKey::RightShift, {Kind::Fired}, 40ms, std::nullopt, at(170)}}},
        {"a 20 ms press, and a second one 10 ms after it",
         [&](StampedKeys& k) {
             k.change(ModifierKey::RightShift, true, 0, t0);
             k.change(ModifierKey::RightShift, false, 20, t0);
             k.change(ModifierKey::RightShift, true, 30, t0);
             k.change(ModifierKey::RightShift, false, 50, t0);
         },
         {}, 400,
         {{ModifierKey::RightShift, {Kind::TooShort}, 20ms, std::nullopt, at(20)},
          {ModifierKey::RightShift, {Kind::TooShort}, 20ms, std::nullopt, at(50)}}},
        {"a letter 50 ms after the tap's release: the tap had settled",
         [&](StampedKeys& k) {
             k.change(ModifierKey::RightShift, true, 0, t0);
             k.change(ModifierKey::RightShift, false, 100, t0);
             k.letter(platform::Key::g, true, 150, t0);
         },
         {}, 600, {{ModifierKey::RightShift, {Kind::Fired}, 100ms, std::nullopt, at(130)}}},
        {"a letter 10 ms after the tap's release: a chord",
         [&](StampedKeys& k) {
             k.change(ModifierKey::RightShift, true, 0, t0);
             k.change(ModifierKey::RightShift, false, 100, t0);
             k.letter(platform::Key::g, true, 110, t0);
         },
         {}, 600,
         {{ModifierKey::RightShift, {Kind::Chord, true, false, false}, 100ms, std::nullopt, at(110)}}},
        {"a hold of 800 ms with the hold gate open, read after its release",
         [&](StampedKeys& k) {
             k.change(ModifierKey::RightShift, true, 0, t0);
             k.change(ModifierKey::RightShift, false, 800, t0);
         },
         gate, 1000,
         // The hold is told at the first 16 ms look past 500 ms, as a poll
         // that never stalled would have told it.
         {{ModifierKey::RightShift, {Kind::Held}, 512ms, std::nullopt, at(528)},
          {ModifierKey::RightShift, {Kind::HeldEnd}, 800ms, std::nullopt, at(830)}}},
    };
    for (auto& c : cases) {
        StampedKeys keys;
        ModifierPoller p(keys.now.mods);
        PollInputs in = c.inputs;
        // The poller looked once before the stall, with every key up.
        EXPECT_TRUE(p.poll(t0 - 16ms, keys, in).empty()) << c.name;
        c.script(keys);
        auto got = p.poll(t0 + std::chrono::milliseconds(c.read_at_ms), keys, in);
        for (auto& e : got) e.first_key.reset();
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].key, c.expected[i].key) << c.name << " #" << i;
            EXPECT_EQ(got[i].outcome, c.expected[i].outcome) << c.name << " #" << i;
            EXPECT_EQ(got[i].hold, c.expected[i].hold) << c.name << " #" << i;
            EXPECT_EQ(got[i].at, c.expected[i].at) << c.name << " #" << i;
        }
        // Nothing is left over for later polls.
        EXPECT_TRUE(p.poll(t0 + std::chrono::milliseconds(c.read_at_ms + 600), keys, in).empty()) << c.name;
        EXPECT_TRUE(p.at_rest()) << c.name;
    }
}

TEST(ModifierPoller, AtRestOnlyTheModifiersAreSampled) {
    ScriptedKeys keys;
    (void)run(keys, {}, 50, [](int) {});
    EXPECT_EQ(keys.typing_scans, 0);
}

TEST(ModifierPoller, RecorderSettlingEndsWhenEveryModifierIsUp) {
    ScriptedKeys keys;
    ModifierPoller p(keys.mods);
    PollInputs in;
    in.recorder_settling = true;
    const auto t0 = ModifierPoller::Clock::time_point{} + 1h;
    keys.mods[kShift] = true;
    (void)p.poll(t0, keys, in);
    EXPECT_TRUE(in.recorder_settling);
    keys.mods[kShift] = false;
    auto out = p.poll(t0 + 80ms, keys, in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].outcome.kind, Kind::Recorder);
    EXPECT_FALSE(in.recorder_settling);
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite

namespace tarnwick::gui::inline_rewrite {
namespace {

// A keyboard that hears changes and never changes, recording how long each
// wait of the poll may last; the first rest ends the run.
struct QuietKeys : KeySource {
    std::stop_source stop;
    std::vector<std::optional<std::chrono::milliseconds>> waits;
    std::array<bool, kModifierCount> modifiers() override { return {}; }
    std::bitset<platform::kKeyCount> typing_keys() override { return {}; }
    bool pointer_down() override { return false; }
    std::optional<std::vector<KeySample>> changes() override { return std::vector<KeySample>{}; }
    bool hears_changes() override { return true; }
    bool wait_for_activity(std::optional<std::chrono::milliseconds> timeout, std::stop_token) override {
        waits.push_back(timeout);
        if (!timeout || *timeout >= 1s) stop.request_stop();
        return false;
    }
};

// At rest, a poll whose source hears every change sleeps on it with no
// time-out: a desktop at rest never wakes it (it woke once a minute).
TEST(ModifierPoll, AtRestASourceThatHearsChangesIsWaitedOnWithNoTimeOut) {
    QuietKeys keys;
    run_modifier_poll(keys.stop.get_token(), keys, [] { return PollInputs{}; }, [] {}, [](const KeyEvent&) {});
    ASSERT_FALSE(keys.waits.empty());
    EXPECT_FALSE(keys.waits.back().has_value()) << keys.waits.back()->count() << " ms";
    EXPECT_LE(keys.waits.size(), 2u) << "a poll at rest from the start looked more than once before resting";
}

// After a tap the poll goes on looking until that tap's double-tap window
// is over, and says after each look how far the keys have been handed on:
// a quiet keyboard is not slept on while a second tap may still come, and
// the time the poll has looked up to is what ends the window.
TEST(ModifierPoll, ItGoesOnLookingUntilTheTimeItIsToldAndSaysHowFarItLooked) {
    QuietKeys keys;
    const auto until = std::chrono::steady_clock::now() + 50ms;
    std::vector<PollTime> handled;
    run_modifier_poll(keys.stop.get_token(), keys, [] { return PollInputs{}; }, [] {}, [](const KeyEvent&) {},
                      [&](PollTime t) -> std::optional<PollTime> {
                          handled.push_back(t);
                          return until;
                      });
    ASSERT_GE(keys.waits.size(), 3u);
    for (std::size_t i = 0; i + 1 < keys.waits.size(); ++i)
        ASSERT_EQ(keys.waits[i], std::optional<std::chrono::milliseconds>(16ms)) << i;
    EXPECT_FALSE(keys.waits.back().has_value()) << "the poll did not rest once the time had passed";
    ASSERT_FALSE(handled.empty());
    EXPECT_GE(handled.back(), until);
    EXPECT_TRUE(std::is_sorted(handled.begin(), handled.end()));
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite
