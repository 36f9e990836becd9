// The parts of the Linux backend that need no desktop: /proc reads, KWin
// script's window reports, key
// records as X key steps, offsets between character and UTF-16 units, when
// a window without a frame is looked at again, and the server's key stamps
// on this program's clock.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/linux/extents_scale.h"
#include "platform/linux/frame_memo.h"
#include "platform/linux/keys.h"
#include "platform/linux/kwin_outputs.h"
#include "platform/linux/kwin_windows.h"
#include "platform/linux/proc.h"
#include "platform/linux/text_offsets.h"
#include "platform/linux/typing_notices.h"
#include "platform/linux/wayland_input.h"
#include "platform/linux/x11_key_feed.h"

namespace lb = tarnwick::platform::linux_backend;
namespace pf = tarnwick::platform;

namespace {

// What KWin's script sends: a window, no window (an empty id), or nothing
// to take (not its shape, a wrong type, a number no process or size has).
TEST(KwinReport, IsAWindowNoWindowOrRefused) {
    struct Case {
        std::string json;
        bool taken;
        std::string caption, app;
        pf::ProcessId pid;
        double width;
    };
    const Case cases[] = {
        {R"({"id":"{4a}","caption":"Quay Ledger — Kate","app":"kate","pid":812,"x":10,"y":20,"width":640.5,"height":480})",
         true, "Quay Ledger — Kate", "kate", 812, 640.5},
        {R"({"id":"{4b}","caption":"","app":"","pid":0})", true, "", "", 0, 0},
        {R"({"id":"","caption":"","app":"","pid":0,"x":0,"y":0,"width":0,"height":0})", true, "", "", 0, -1},
        {R"({"id":7,"caption":"x"})", false, "", "", 0, 0},
        {R"({"id":"{4c}","pid":"812"})", false, "", "", 0, 0},
        {R"({"id":"{4d}","pid":-3})", false, "", "", 0, 0},
        {R"({"id":"{4e}","width":-1})", false, "", "", 0, 0},
        {R"(["{4f}"])", false, "", "", 0, 0},
        {"not json", false, "", "", 0, 0},
        {"{\"id\":\"" + std::string(70000, 'a') + "\"}", false, "", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 80));
        auto r = lb::parse_kwin_report(c.json);
        ASSERT_EQ(r.has_value(), c.taken);
        if (!r) continue;
        if (c.width < 0) {
            EXPECT_FALSE(r->has_value());
            continue;
        }
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->caption, c.caption);
        EXPECT_EQ((*r)->app, c.app);
        EXPECT_EQ((*r)->pid, c.pid);
        EXPECT_EQ((*r)->rect.w, c.width);
    }
}

// What KWin's output script reports: the active output's place, taken only
// whole and as numbers; a report of no area or beyond any screen is none.
TEST(KwinOutputReport, TakesAnOutputsPlaceAndNothingElse) {
    struct Case {
        std::string json;
        std::optional<pf::Rect> want;
    };
    const Case cases[] = {
        {R"({"x":1280,"y":0,"width":1280,"height":800})", pf::Rect{1280, 0, 1280, 800}},
        {R"({"x":-1920,"y":-200.5,"width":1920,"height":1080})", pf::Rect{-1920, -200.5, 1920, 1080}},
        {R"({"x":0,"y":0,"width":0,"height":800})", std::nullopt},
        {R"({"x":0,"y":0,"width":1280})", std::nullopt},
        {R"({"x":"0","y":0,"width":1280,"height":800})", std::nullopt},
        {R"({"x":0,"y":0,"width":1e9,"height":800})", std::nullopt},
        {R"([0,0,1280,800])", std::nullopt},
        {"not json", std::nullopt},
        {"{\"x\":0,\"pad\":\"" + std::string(5000, 'a') + "\",\"y\":0,\"width\":1,\"height\":1}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 80));
        EXPECT_EQ(lb::parse_kwin_output_report(c.json), c.want);
    }
}

TEST(LinuxProc, ReadsThisProcessAndFailsLikeTheDesktopCall) {
    const auto self = static_cast<pf::ProcessId>(getpid());
    auto path = lb::process_image_path(self, 4096);
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_TRUE(path->ends_with("/platform_linux_tests")) << *path;

    auto parent = lb::parent_process_id(self);
    ASSERT_TRUE(parent);
    EXPECT_EQ(*parent, static_cast<pf::ProcessId>(getppid()));

    // Start time in 100 ns units since 1601: after boot, not in the future.
    auto start = lb::process_start_time(self);
    ASSERT_TRUE(start);
    const auto now_unix = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const auto now_1601 = 116444736000000000ULL + static_cast<std::uint64_t>(now_unix) * 10000000ULL;
    EXPECT_LE(*start, now_1601 + 10000000ULL);
    EXPECT_GT(*start, now_1601 - 3600ULL * 24 * 365 * 10000000ULL);

    struct Case {
        pf::ProcessId pid;
        std::size_t units;
        std::string_view code;
    };
    for (auto c : {Case{0, 260, pf::errc::invalid_argument}, Case{0x7FFFFFF0, 260, pf::errc::element_gone},
                   Case{self, 3, pf::errc::invalid_argument}}) {
        auto r = lb::process_image_path(c.pid, c.units);
        ASSERT_FALSE(r) << c.pid;
        EXPECT_EQ(r.error().code(), c.code) << c.pid << " " << r.error().to_string();
    }
    EXPECT_EQ(lb::parent_process_id(0x7FFFFFF0).error().code(), pf::errc::element_gone);
}

// The command line as /proc keeps it: arguments between NULs, the last one
// ended by one too; a kernel thread's is empty.
TEST(LinuxProc, ArgumentsAreTheCommandLineSplitAtItsNuls) {
    using namespace std::string_literals;
    char dir_template[] = "/tmp/tarnwick-proc-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::filesystem::path root = dir_template;
    struct Case {
        pf::ProcessId pid;
        std::string cmdline;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {41, "/usr/bin/epiphany\0--incognito-mode\0--profile\0/tmp/a b\0"s,
         {"/usr/bin/epiphany", "--incognito-mode", "--profile", "/tmp/a b"}},
        {42, "/usr/bin/python3\0/usr/bin/qutebrowser\0\0-s\0"s,
         {"/usr/bin/python3", "/usr/bin/qutebrowser", "", "-s"}},
        {43, "", {}},
        {44, "xterm", {"xterm"}},                       // a process that rewrote its line without the NUL
        {45, "caf\xc3\0"s, {"caf\uFFFD"}},  // bytes that are no text
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(root / std::to_string(c.pid));
        std::ofstream(root / std::to_string(c.pid) / "cmdline", std::ios::binary) << c.cmdline;
        auto got = lb::process_arguments(c.pid, root);
        ASSERT_TRUE(got) << c.pid << ": " << got.error().to_string();
        EXPECT_EQ(*got, c.args) << c.pid;
    }
    EXPECT_EQ(lb::process_arguments(0, root).error().code(), pf::errc::invalid_argument);
    EXPECT_EQ(lb::process_arguments(46, root).error().code(), pf::errc::element_gone);
    std::filesystem::remove_all(root);

    // This test program's own line starts with its program.
    auto self = lb::process_arguments(static_cast<pf::ProcessId>(getpid()));
    ASSERT_TRUE(self && !self->empty());
    EXPECT_TRUE(self->front().ends_with("platform_linux_tests")) << self->front();
}

TEST(LinuxProc, StatFieldsSurviveNamesWithSpacesAndParentheses) {
    auto f = lb::stat_fields("42 (a) b (c)) S 7 42 42 0 -1\n");
    ASSERT_GE(f.size(), 2u);
    EXPECT_EQ(f[0], "S");
    EXPECT_EQ(f[1], "7");
    EXPECT_TRUE(lb::stat_fields("garbage without a name").empty());
}

TEST(LinuxKeys, RecordsBecomeKeyStepsOfKeysymsAndCharacters) {
    using pf::Key;
    using pf::KeyRecord;
    const std::vector<KeyRecord> records = {
        KeyRecord::press(Key::control),      KeyRecord::press(Key::a),           KeyRecord::release(Key::a),
        KeyRecord::character(U'\U0001F30A', false), KeyRecord::character(U'\U0001F30A', true),
        KeyRecord::character(0xDC00, false),  // a lone surrogate is no character
        KeyRecord::character(U'é', false),     KeyRecord::press(Key::right_alt), KeyRecord::press(Key::f5),
    };
    auto steps = lb::key_steps(records);
    ASSERT_TRUE(steps) << steps.error().to_string();
    ASSERT_EQ(steps->size(), records.size());
    EXPECT_EQ((*steps)[0].keysym, 0xFFE3u);  // Control_L
    EXPECT_EQ((*steps)[1].keysym, 'a');
    EXPECT_TRUE((*steps)[2].up);
    EXPECT_EQ((*steps)[3].code_point, U'\U0001F30A');
    EXPECT_FALSE((*steps)[3].up);
    EXPECT_TRUE((*steps)[4].up);
    EXPECT_EQ((*steps)[5].code_point, U'\uFFFD');
    EXPECT_EQ((*steps)[6].code_point, U'é');
    EXPECT_EQ((*steps)[7].keysym, 0xFFEAu);  // Alt_R
    EXPECT_EQ((*steps)[8].keysym, 0xFFC2u);  // F5

    EXPECT_EQ(lb::keysym_of_code_point(U'é'), 0xE9u);
    EXPECT_EQ(lb::keysym_of_code_point(U'\U0001F30A'), 0x0101F30Au);

    // Every key that types has a keysym; the pointer buttons have none.
    for (Key k : pf::typing_keys()) EXPECT_TRUE(lb::keysym_of_key(k)) << int(k);
    EXPECT_FALSE(lb::keysym_of_key(Key::pointer_left));

    for (const auto& bad : {std::vector<KeyRecord>{KeyRecord::press(Key::a), KeyRecord::press(Key::pointer_right)},
                            std::vector<KeyRecord>{KeyRecord{}}}) {
        auto r = lb::key_steps(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), pf::errc::invalid_argument);
    }
}

TEST(LinuxTextOffsets, CharactersAndUtf16UnitsConvertBothWays) {
    const std::string t = "a\xC3\xA9\xF0\x9F\x8C\x8A" "b";  // a é 🌊 b: 4 characters, 5 UTF-16 units
    struct Case {
        std::size_t chars, units;
    };
    for (auto c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{4, 5}, Case{9, 5}})
        EXPECT_EQ(lb::chars_to_utf16(t, c.chars), c.units) << c.chars;
    // An offset inside the surrogate pair counts the character as before it.
    for (auto c : {Case{0, 0}, Case{2, 2}, Case{3, 3}, Case{3, 4}, Case{4, 5}, Case{4, 50}})
        EXPECT_EQ(lb::utf16_to_chars(t, c.units), c.chars) << c.units;
    EXPECT_EQ(lb::bytes_to_chars(t, 3), 2u);
    EXPECT_EQ(lb::bytes_to_chars(t, t.size()), 4u);
}

// A window that showed no frame is not searched again at once; its first
// miss stands only a moment (a program that just mapped its window), later
// ones the longer wait, and a frame found clears the memory.
// The notices of the user typing into the focused field leave the rest of
// the window as it was read; every other change, or a long one, does not.
TEST(TypingNotices, AreSmallEditsOfTheFocusedFieldAndWhatMovesWithThem) {
    struct Case {
        const char* type;
        std::int32_t length;
        bool focused_field, layout_part, typing;
    } cases[] = {
        {"object:text-changed:insert", 1, true, false, true},
        {"object:text-changed:delete", 1, true, false, true},
        {"object:text-changed:insert:system", lb::kTypedAtOnce, true, false, true},
        {"object:text-changed:insert", lb::kTypedAtOnce + 1, true, false, false},  // a paste
        {"object:text-changed:insert", 0, true, false, false},
        {"object:text-changed:insert", 1, false, false, false},  // another element's text
        {"object:text-caret-moved", 4, false, false, true},
        {"object:text-selection-changed", 0, false, false, true},
        {"object:text-attributes-changed", 0, false, false, true},
        {"object:bounds-changed", 0, false, false, true},
        {"object:visible-data-changed", 0, false, false, true},
        {"object:property-change:accessible-value", 0, false, true, true},
        {"object:property-change:accessible-value", 0, false, false, false},  // a slider, a cell
        {"object:property-change:accessible-name", 0, true, false, false},
        {"object:children-changed:add", 0, true, false, false},
        {"object:state-changed:focused", 0, true, false, false},
        {"object:state-changed:defunct", 0, false, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lb::typing_notice(c.type, c.length, c.focused_field, c.layout_part), c.typing)
            << c.type << " " << c.length << " " << c.focused_field << c.layout_part;
}

// Elements or text coming or going count as filling a window in; states
// and properties changing (a menu item checked, a list cell made for one
// reading ending) do not.
TEST(TypingNotices, ContentNoticesAreElementsOrTextComingOrGoing) {
    struct Case {
        const char* type;
        bool content;
    } cases[] = {
        {"object:children-changed:add", true},
        {"object:children-changed:remove:system", true},
        {"object:text-changed:insert", true},
        {"object:text-changed:delete", true},
        {"object:state-changed:defunct", false},
        {"object:state-changed:checked", false},
        {"object:property-change:widget", false},
        {"object:property-change:accessible-name", false},
        {"object:text-caret-moved", false},
        {"object:bounds-changed", false},
    };
    for (const auto& c : cases) EXPECT_EQ(lb::content_notice(c.type), c.content) << c.type;
}

TEST(NoFrameMemo, AFirstMissStandsAMomentLaterOnesLonger) {
    using namespace std::chrono_literals;
    lb::NoFrameMemo memo;
    const auto t0 = lb::NoFrameMemo::Clock::time_point{} + 1h;
    EXPECT_FALSE(memo.holds(7, t0));
    memo.missed(7, t0);
    EXPECT_TRUE(memo.holds(7, t0 + 249ms));
    EXPECT_FALSE(memo.holds(7, t0 + 250ms));
    EXPECT_FALSE(memo.holds(8, t0));  // other windows are asked as usual
    memo.missed(7, t0 + 300ms);
    EXPECT_TRUE(memo.holds(7, t0 + 2299ms));
    EXPECT_FALSE(memo.holds(7, t0 + 2300ms));
    memo.missed(7, t0 + 2300ms);
    EXPECT_TRUE(memo.holds(7, t0 + 4299ms));
    memo.found(7);
    EXPECT_FALSE(memo.holds(7, t0 + 2400ms));
    memo.missed(7, t0 + 2400ms);
    EXPECT_FALSE(memo.holds(7, t0 + 2650ms));
    // A window not asked about for a minute starts over with a short miss.
    memo.missed(9, t0);
    memo.missed(9, t0 + 300ms);
    memo.missed(10, t0 + 3min);
    memo.missed(9, t0 + 3min);
    EXPECT_FALSE(memo.holds(9, t0 + 3min + 250ms));
}

}  // namespace

// Events read late keep their spacing; a read with less delay moves the
// clocks' offset, never a time back (nor does a stamp that goes back); the
// counter's wrap is no jump.
TEST(ServerClock, StampsKeepTheirSpacingWhenReadLateAndAcrossTheWrap) {
    using namespace std::chrono_literals;
    using Steady = std::chrono::steady_clock;
    using Times = std::vector<Steady::time_point>;
    const auto r0 = Steady::time_point{} + 10h;
    lb::ServerClock c;
    EXPECT_EQ(c.place(std::vector<std::uint32_t>{1000, 1150, 1270}, r0), (Times{r0 - 270ms, r0 - 120ms, r0}));
    // Read 20 ms sooner after its stamp than the first batch was.
    EXPECT_EQ(c.place(std::vector<std::uint32_t>{1300, 1310}, r0 + 20ms), (Times{r0 + 10ms, r0 + 20ms}));
    // Read 500 ms late: placed by the offset already known.
    EXPECT_EQ(c.place(std::vector<std::uint32_t>{1400}, r0 + 610ms), Times{r0 + 110ms});

    lb::ServerClock w;
    EXPECT_EQ(w.place(std::vector<std::uint32_t>{0xFFFFFF00u}, r0), Times{r0});
    EXPECT_EQ(w.place(std::vector<std::uint32_t>{100, 0xFFFFFFF0u}, r0 + 356ms), (Times{r0 + 356ms, r0 + 356ms}));
}

// The virtual keyboard's first codes, which other virtual keyboards give
// their own first keys (wtype's first key is code 9), hold only modifiers:
// a key of another keyboard read under this map edits nothing. The keys
// that edit come after them.
TEST(WaylandKeymap, TheFirstCodesAreModifiersAndTheEditingKeysComeAfter) {
    const std::string map = lb::virtual_keyboard_keymap(std::vector<unsigned long>{0x1000000u + 0x1F30A});
    std::map<int, std::string> sym_at;
    const std::regex key(R"(key <I(\d+)> \{ \[ (\w+))");
    for (auto it = std::sregex_iterator(map.begin(), map.end(), key); it != std::sregex_iterator(); ++it)
        sym_at[std::stoi((*it)[1])] = (*it)[2];
    const std::set<std::string> modifiers{"Shift_L", "Shift_R", "Control_L", "Control_R",
                                          "Alt_L",   "Alt_R",   "Super_L",   "Super_R"};
    ASSERT_FALSE(sym_at.empty()) << map;
    int first_other = 0;
    for (const auto& [code, sym] : sym_at)
        if (!modifiers.contains(sym)) {
            first_other = code;
            break;
        }
    EXPECT_EQ(sym_at.begin()->first, 9);
    for (int code = 9; code < first_other; ++code) EXPECT_TRUE(modifiers.contains(sym_at[code])) << code;
    EXPECT_EQ(first_other, 9 + static_cast<int>(modifiers.size())) << map;
    for (const std::string editing : {"BackSpace", "Delete", "Return", "Tab", "a", "v"}) {
        const auto at = std::find_if(sym_at.begin(), sym_at.end(), [&](const auto& p) { return p.second == editing; });
        ASSERT_NE(at, sym_at.end()) << editing;
        EXPECT_GE(at->first, first_other) << editing;
    }
    // The character typed beyond the program's keys has a key of its own.
    EXPECT_EQ(sym_at.rbegin()->second, "U0001F30A") << map;
}

// A program's extents against its window on the display: the factor they
// are to be multiplied by.
TEST(ExtentsScale, TheRatioOfTheWindowToItsFrameInWholeNumbers) {
    struct Case {
        const char* name;
        pf::Rect window, frame;
        int scale;
    } cases[] = {
        {"drawn at two", {0, 0, 1280, 1024}, {0, 0, 640, 512}, 2},
        {"drawn at two, a frame a few pixels off", {0, 0, 1800, 1400}, {0, 0, 906, 703}, 2},
        {"drawn at three", {30, 30, 1500, 900}, {10, 10, 500, 300}, 3},
        {"drawn at one", {185, 134, 910, 756}, {185, 134, 910, 756}, 1},
        {"a window manager's frame around the window", {185, 134, 910, 756}, {180, 110, 920, 780}, 1},
        {"the two sides disagree", {0, 0, 1280, 1024}, {0, 0, 640, 1024}, 1},
        {"between two whole numbers", {0, 0, 1000, 1000}, {0, 0, 400, 400}, 1},
        {"a frame with no size yet", {0, 0, 1280, 1024}, {0, 0, 0, 0}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(lb::extents_scale(c.window, c.frame), c.scale) << c.name;
    EXPECT_EQ(lb::scaled(pf::Rect{31, 51, 0, 18}, 2), (pf::Rect{62, 102, 0, 36}));
    EXPECT_EQ(lb::scaled(pf::Rect{31, 51, 4, 18}, 1), (pf::Rect{31, 51, 4, 18}));
}
