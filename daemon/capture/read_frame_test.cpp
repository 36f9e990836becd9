// Reading a window again only when its program reported a change.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "core/privacy/redact.h"
#include "testing/secret_forms.h"

#include "daemon/capture/walk.h"
#include "daemon/capture/windows.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/stamped_automation.h"

namespace tarnwick::capture {
namespace {

namespace pf = tarnwick::platform;
using nlohmann::json;

std::shared_ptr<pf::sim::SimDesktop> notes_desktop() {
    json scene = {
        {"processes", json::array({{{"pid", 7}, {"image", "/usr/bin/notes"}}})},
        {"windows",
         json::array({{{"window", 10},
                       {"pid", 7},
                       {"title", "Harbour plan"},
                       {"element",
                        {{"id", "win"},
                         {"role", "frame"},
                         {"name", "Harbour plan"},
                         {"children", json::array({{{"id", "body"},
                                                    {"role", "entry"},
                                                    {"name", "Body"},
                                                    {"value", "dredge the north basin"}}})}}}}})},
        {"foreground", 10},
    };
    auto d = pf::sim::SimDesktop::load_json(scene);
    EXPECT_TRUE(d) << d.error().to_string();
    return *d;
}

TEST(ReadFrame, AnUnchangedWindowIsTakenFromTheMemoUntilItsProgramReportsAChange) {
    auto desk = notes_desktop();
    auto stamp = std::make_shared<std::atomic<std::uint64_t>>(1);
    pf::Services s = desk->services();
    s.automation = std::make_shared<pf::sim::StampedAutomationFactory>(s.automation, stamp);
    FrameMemo memo;

    auto first = read_frame(s, &memo);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_NE(first->content.find("dredge the north basin"), std::string::npos);

    // A change the program did not report is not seen while the memo holds.
    ASSERT_TRUE(desk->set_value("body", "survey the south pier"));
    auto kept = read_frame(s, &memo);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->content, first->content);
    EXPECT_EQ(kept->focused, first->focused);

    // Reported: read again.
    stamp->store(2);
    auto fresh = read_frame(s, &memo);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->content.find("survey the south pier"), std::string::npos);

    // A new title is another reading, whatever the stamp says.
    ASSERT_TRUE(desk->set_value("body", "moor at berth four"));
    ASSERT_TRUE(desk->set_title(10, "Harbour plan (edited)"));
    auto retitled = read_frame(s, &memo);
    ASSERT_TRUE(retitled);
    EXPECT_NE(retitled->content.find("moor at berth four"), std::string::npos);

    // Without a memo, or from a backend that cannot tell, every read is fresh.
    ASSERT_TRUE(desk->set_value("body", "fuel the tug"));
    auto plain = read_frame(desk->services(), &memo);
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->content.find("fuel the tug"), std::string::npos);
    ASSERT_TRUE(desk->set_value("body", "log the tide"));
    auto unmemoised = read_frame(s);
    ASSERT_TRUE(unmemoised);
    EXPECT_NE(unmemoised->content.find("log the tide"), std::string::npos);
}

TEST(ReadFrame, AWindowWithoutAReadableTreeIsNamedInTheLogOncePerRecord) {
    std::mutex mu;
    int warnings = 0;
    log::set_event_hook(log::Level::warn, [&](log::Level, std::string_view target, std::string_view m) {
        if (target != "tarnwick_d::capture::foreground" || m.find("tree walk failed") == std::string_view::npos) return;
        std::lock_guard g(mu);
        ++warnings;
    });
    auto desk = notes_desktop();
    desk->fail_always("element_from_window", "element_gone");
    auto count = [&] {
        std::lock_guard g(mu);
        return std::exchange(warnings, 0);
    };
    // Two readers of one capture share its record: one warning between them.
    auto shared = std::make_shared<WalkWarnings>();
    PlatformSource loop_reader(desk->services(), shared), inline_reader(desk->services(), shared);
    for (int i = 0; i < 5; ++i) {
        for (auto* reader : {&loop_reader, &inline_reader}) {
            auto f = reader->read_frame();
            ASSERT_TRUE(f);
            EXPECT_EQ(f->content, "Harbour plan");  // the title stands in for the text
        }
    }
    EXPECT_EQ(count(), 1);
    // Another capture keeps its own record; a reading without one warns
    // every time.
    PlatformSource other(desk->services());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(other.read_frame());
    EXPECT_EQ(count(), 1);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(read_frame(desk->services()));
    EXPECT_EQ(count(), 3);
    log::set_event_hook(log::Level::warn, nullptr);
}

TEST(ReadFrame, TheMemoKeepsAReadingOnlyForItsKeyAndAtMostItsTime) {
    FrameMemo memo;
    const auto t0 = std::chrono::steady_clock::now();
    const FrameMemo::Key key{10, "notes", "Harbour plan", 5};
    CaptureFrame f;
    f.content = "dredge the north basin";
    memo.keep(key, f, t0);

    EXPECT_TRUE(memo.find(key, t0 + FrameMemo::kKeepAtMost - std::chrono::milliseconds(1)));
    EXPECT_FALSE(memo.find(key, t0 + FrameMemo::kKeepAtMost));
    EXPECT_FALSE(memo.find(key, t0 - std::chrono::milliseconds(1)));  // the clock never runs backwards here
    for (const auto& other : {FrameMemo::Key{11, "notes", "Harbour plan", 5}, FrameMemo::Key{10, "mail", "Harbour plan", 5},
                              FrameMemo::Key{10, "notes", "Lisbon", 5}, FrameMemo::Key{10, "notes", "Harbour plan", 6}})
        EXPECT_FALSE(memo.find(other, t0));
}

// A window rests after a change for a time in proportion to what its
// reading cost, at most a few seconds; a reading of a few milliseconds buys
// none.
TEST(ReadFrame, AReadingHoldsItsWindowAfterAChangeInProportionToItsCost) {
    using std::chrono::milliseconds;
    const auto t0 = std::chrono::steady_clock::now();
    const FrameMemo::Key read{10, "firefox-esr", "Tide table", 5};
    const FrameMemo::Key changed{10, "firefox-esr", "Tide table", 6};
    struct Case {
        milliseconds cost;
        milliseconds held_until;  // 0: never held
    } cases[] = {{milliseconds(0), milliseconds(0)},
                 {milliseconds(9), milliseconds(0)},
                 {milliseconds(10), milliseconds(500)},
                 {milliseconds(50), milliseconds(2500)},
                 {milliseconds(99), milliseconds(4950)},
                 {milliseconds(101), milliseconds(5000)},
                 {milliseconds(800), milliseconds(5000)},
                 {milliseconds(2500), milliseconds(5000)}};
    for (const auto& c : cases) {
        FrameMemo memo;
        CaptureFrame f;
        f.content = "High water at 06:12";
        memo.keep(read, f, t0, c.cost);
        const auto held = memo.find_held(changed, t0 + c.held_until - milliseconds(1));
        EXPECT_EQ(held.has_value(), c.held_until.count() > 0) << c.cost.count();
        if (held) {
            EXPECT_EQ(held->content, "High water at 06:12");
        }
        EXPECT_FALSE(memo.find_held(changed, t0 + c.held_until)) << c.cost.count();
        // Another window, program or title is read at once.
        for (const auto& other : {FrameMemo::Key{11, "firefox-esr", "Tide table", 6},
                                  FrameMemo::Key{10, "chromium", "Tide table", 6},
                                  FrameMemo::Key{10, "firefox-esr", "Soundings", 6}})
            EXPECT_FALSE(memo.find_held(other, t0 + milliseconds(1))) << c.cost.count();
    }
}

// A rest ends early only for a change reported since its reading began
// (or a new title) to the same window and program, when the user gave
// input after that start: a page that changes on its own while the user is
// away does not end it.
TEST(ReadFrame, ARestEndsEarlyOnlyForAReportedChangeAfterTheUsersInput) {
    using std::chrono::milliseconds;
    const auto t0 = std::chrono::steady_clock::now();
    const FrameMemo::Key read{10, "chromium", "Tide table", 5};
    const FrameMemo::Key changed{10, "chromium", "Tide table", 6};
    CaptureFrame f;
    f.content = "High water at 06:12";
    FrameMemo memo;
    EXPECT_FALSE(memo.input_since_reading(t0));  // nothing read yet
    EXPECT_FALSE(memo.end_rest_for(changed, t0));
    memo.keep(read, f, t0, milliseconds(1000));
    EXPECT_FALSE(memo.input_since_reading(t0 - milliseconds(1)));
    EXPECT_TRUE(memo.input_since_reading(t0));
    struct Case {
        FrameMemo::Key key;
        milliseconds input_at;
    } refused[] = {
        {read, milliseconds(100)},                                // nothing reported since
        {changed, milliseconds(-1)},                              // the user's last input came before it
        {{11, "chromium", "Tide table", 6}, milliseconds(100)},   // another window
        {{10, "firefox-esr", "Tide table", 6}, milliseconds(100)},
        {{10, "chromium", "Soundings", 6}, milliseconds(-1)},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(memo.end_rest_for(c.key, t0 + c.input_at)) << c.key.title << " " << c.input_at.count();
        EXPECT_TRUE(memo.find_held(changed, t0 + milliseconds(200))) << "the rest goes on";
    }
    EXPECT_TRUE(memo.end_rest_for(changed, t0 + milliseconds(100)));
    EXPECT_FALSE(memo.find_held(changed, t0 + milliseconds(200)));

    // A page read slowly before its title came: typed into once the title
    // shows, it is read again, also with no change reported under the new
    // title's stamp.
    FrameMemo loading;
    loading.keep({10, "firefox-esr", "Mozilla Firefox", 5}, f, t0, milliseconds(7000));
    EXPECT_TRUE(loading.find_held({10, "firefox-esr", "Mozilla Firefox", 9}, t0 + milliseconds(200)));
    EXPECT_TRUE(loading.end_rest_for({10, "firefox-esr", "Saltings Survey \u2014 Mozilla Firefox", 5},
                                     t0 + milliseconds(100)));
    EXPECT_FALSE(loading.find_held({10, "firefox-esr", "Mozilla Firefox", 9}, t0 + milliseconds(200)));
}

// The capture's source ends a rest for what the program reported after the
// user's input, and the reading that follows takes the change in.
TEST(ReadFrame, TheSourceEndsARestForAChangeTheUserMadeAndReadsItAfresh) {
    auto desk = notes_desktop();
    auto stamp = std::make_shared<std::atomic<std::uint64_t>>(1);
    pf::Services s = desk->services();
    s.automation = std::make_shared<pf::sim::StampedAutomationFactory>(s.automation, stamp);
    PlatformSource source(s);
    EXPECT_FALSE(source.end_rest(0.0));  // nothing read yet
    auto first = source.read_frame();
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_NE(first->content.find("dredge the north basin"), std::string::npos);
    EXPECT_FALSE(source.end_rest(0.0));  // no change reported

    ASSERT_TRUE(desk->set_value("body", "survey the south pier"));
    stamp->store(2);
    EXPECT_FALSE(source.end_rest(3600.0));  // the user has been away since before the reading
    EXPECT_TRUE(source.end_rest(0.0));
    auto fresh = source.read_frame();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->content.find("survey the south pier"), std::string::npos);
    EXPECT_FALSE(source.end_rest(0.0));  // taken in

    // A source that cannot tell changes never ends a rest.
    PlatformSource plain(desk->services());
    ASSERT_TRUE(plain.read_frame());
    ASSERT_TRUE(desk->set_value("body", "fuel the tug"));
    EXPECT_FALSE(plain.end_rest(0.0));
}

// While a window rests, its focused element is read again only after a
// reported change, and at most once in its interval.
TEST(ReadFrame, AHeldWindowsFocusedElementIsReadAgainAfterAChangeAtMostOnceInItsInterval) {
    using std::chrono::milliseconds;
    const milliseconds every = FrameMemo::kFocusEvery;
    const auto t0 = std::chrono::steady_clock::now();
    FrameMemo memo;
    CaptureFrame f;
    f.content = "High water at 06:12";
    f.focused = FocusedElement{.name = "Notes", .field_value = std::string("tide")};
    memo.keep({10, "gtk-probe", "Tide table", 5}, f, t0, milliseconds(200));
    int reads = 0;
    auto read = [&]() -> std::optional<FocusedElement> {
        ++reads;
        return FocusedElement{.name = "Notes", .field_value = "tide " + std::to_string(reads)};
    };
    struct Step {
        std::uint64_t stamp;
        milliseconds at;
        int reads_after;
        std::string value;
    } steps[] = {
        {6, milliseconds(300), 0, "tide"},                  // a change, but the last reading is young
        {6, every - milliseconds(1), 0, "tide"},            // still within the interval
        {6, every, 1, "tide 1"},                            // the interval after it: read
        {6, 2 * every + milliseconds(500), 1, "tide 1"},    // no change since
        {7, 2 * every + milliseconds(900), 2, "tide 2"},    // a change, the last reading old
        {8, 2 * every + milliseconds(1000), 2, "tide 2"},   // a change within the interval
        {8, 3 * every + milliseconds(900), 3, "tide 3"},
    };
    for (const auto& s : steps) {
        const auto got = memo.focused_while_held({10, "gtk-probe", "Tide table", s.stamp}, t0 + s.at, read);
        ASSERT_TRUE(got) << s.at.count();
        EXPECT_EQ(got->field_value, std::optional<std::string>(s.value)) << s.at.count();
        EXPECT_EQ(reads, s.reads_after) << s.at.count();
    }
    // The memo's reading carries the latest focus.
    auto held = memo.find({10, "gtk-probe", "Tide table", 5}, t0 + 3 * every + milliseconds(1000));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->focused->field_value, std::optional<std::string>("tide 3"));
}

// While only the user's typing into the focused field changed a window, it
// is held for a few seconds however cheap its reading was; a change of
// anything else, the user stopping, or the time passing ends that.
TEST(ReadFrame, AWindowOnlyTypedIntoIsHeldAFewSecondsUntilAnythingElseChangesOrTheUserStops) {
    using std::chrono::milliseconds;
    const auto t0 = std::chrono::steady_clock::now();
    const FrameMemo::Key read{10, "gedit", "Tide table", 5};
    const FrameMemo::Key typed{10, "gedit", "Tide table", 9};
    CaptureFrame f;
    f.content = "High water at 06:12";
    struct Case {
        std::optional<std::uint64_t> kept_beyond, now_beyond;
        milliseconds cost, at;
        bool held;
    } cases[] = {
        {4, 4, milliseconds(2), milliseconds(1), true},
        {4, 4, milliseconds(2), FrameMemo::kWhileTypingAtMost - milliseconds(1), true},
        {4, 4, milliseconds(2), FrameMemo::kWhileTypingAtMost, false},
        {4, 4, milliseconds(0), milliseconds(300), true},
        {4, 7, milliseconds(2), milliseconds(1), false},  // something else changed too
        {4, std::nullopt, milliseconds(2), milliseconds(1), false},
        {std::nullopt, 4, milliseconds(2), milliseconds(1), false},
        {std::nullopt, std::nullopt, milliseconds(2), milliseconds(1), false},
        // A costly reading's own rest still holds after anything changed.
        {4, 7, milliseconds(50), milliseconds(2499), true},
    };
    for (const auto& c : cases) {
        FrameMemo memo;
        memo.keep(read, f, t0, c.cost, c.kept_beyond);
        const auto held = memo.find_held(typed, t0 + c.at, c.now_beyond);
        EXPECT_EQ(held.has_value(), c.held) << c.at.count() << " " << c.cost.count();
        if (held) {
            EXPECT_EQ(held->content, f.content);
        }
    }
    // The user stops: the rest ends, and the next reading takes it all in.
    FrameMemo memo;
    memo.keep(read, f, t0, milliseconds(2), 4);
    EXPECT_TRUE(memo.find_held(typed, t0 + milliseconds(800), 4));
    EXPECT_TRUE(memo.end_rest_for(typed, t0 + milliseconds(700)));
    EXPECT_FALSE(memo.find_held(typed, t0 + milliseconds(800), 4));
    memo.keep(typed, f, t0 + milliseconds(900), milliseconds(2), 4);
    EXPECT_TRUE(memo.find_held({10, "gedit", "Tide table", 11}, t0 + milliseconds(1000), 4));
}

// Reading a window the user types into: its field is read anew (at most
// once in FrameMemo::kFocusEvery) while the rest is kept; a change elsewhere
// is read whole.
TEST(ReadFrame, TypingIntoAWindowReadsItsFieldAndKeepsTheRestUntilSomethingElseChanges) {
    auto desk = notes_desktop();
    auto stamp = std::make_shared<std::atomic<std::uint64_t>>(1);
    auto beyond = std::make_shared<std::atomic<std::uint64_t>>(1);
    pf::Services s = desk->services();
    s.automation = std::make_shared<pf::sim::StampedAutomationFactory>(s.automation, stamp, beyond);
    FrameMemo memo;
    auto first = read_frame(s, &memo);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_NE(first->content.find("dredge the north basin"), std::string::npos);

    // Typed: the stamp moves, the other one does not.
    ASSERT_TRUE(desk->set_value("body", "dredge the north basin and"));
    stamp->store(2);
    auto typed = read_frame(s, &memo);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->content, first->content);

    // Something else changed: the window is read whole.
    beyond->store(2);
    stamp->store(3);
    auto fresh = read_frame(s, &memo);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->content.find("dredge the north basin and"), std::string::npos);
}

// A browser window: tool bar, a hidden tab's page and the page in front.
TEST(ReadFrame, ABrowserWindowGivesThePageInFrontWithoutTheBrowsersOwnLabels) {
    auto page = [](const std::string& id, const std::string& url, const std::string& text, bool hidden) {
        return json{{"id", id},
                    {"role", "document web"},
                    {"name", id},
                    {"value", url},
                    {"offscreen", hidden},
                    {"children", json::array({{{"id", id + "-p"}, {"role", "label"}, {"name", text}}})}};
    };
    json scene = {
        {"processes", json::array({{{"pid", 8}, {"image", "/usr/lib/firefox-esr/firefox-esr"}},
                                   {{"pid", 9}, {"image", "/usr/bin/notes"}}})},
        {"windows",
         json::array(
             {{{"window", 20},
               {"pid", 8},
               {"title", "Tide table \u2014 Mozilla Firefox"},
               {"element",
                {{"id", "win"},
                 {"role", "frame"},
                 {"name", "Tide table \u2014 Mozilla Firefox"},
                 {"children",
                  json::array({{{"id", "bar"},
                                {"role", "tool bar"},
                                {"name", "Navigation"},
                                {"children", json::array({{{"id", "view"}, {"role", "push button"}, {"name", "Firefox View"}},
                                                          {{"id", "addr"},
                                                           {"role", "entry"},
                                                           {"name", "Search or enter address"},
                                                           {"value", "https://tides.example/today"}}})}},
                               page("Server Not Found", "https://privacy.example/", "Check your network connection.", true),
                               page("Tide table", "https://tides.example/today", "High water at 06:12 on the quay.",
                                    false)})}}}},
              {{"window", 30},
               {"pid", 9},
               {"title", "Notes"},
               {"element",
                {{"id", "notes"},
                 {"role", "frame"},
                 {"name", "Notes"},
                 {"children", json::array({{{"id", "bar2"}, {"role", "tool bar"}, {"name", "Formatting"}},
                                           page("Draft", "https://draft.example/", "Draft text", true)})}}}}})},
        {"foreground", 20},
    };
    auto desk = pf::sim::SimDesktop::load_json(scene);
    ASSERT_TRUE(desk) << desk.error().to_string();
    auto f = read_frame((*desk)->services());
    ASSERT_TRUE(f) << f.error().to_string();
    EXPECT_EQ(f->app, "firefox-esr");
    EXPECT_EQ(f->url, std::optional<std::string>("https://tides.example/today"));
    EXPECT_NE(f->content.find("High water at 06:12 on the quay."), std::string::npos) << f->content;
    for (const char* outside : {"Navigation", "Firefox View", "Search or enter address", "Server Not Found",
                                "Check your network connection", "Mozilla Firefox"})
        EXPECT_EQ(f->content.find(outside), std::string::npos) << outside << "\n" << f->content;

    // Another program keeps its whole window, but a document it does not
    // show gives no address.
    ASSERT_TRUE((*desk)->set_foreground(30));
    auto notes = read_frame((*desk)->services());
    ASSERT_TRUE(notes);
    EXPECT_NE(notes->content.find("Formatting"), std::string::npos) << notes->content;
    EXPECT_FALSE(notes->url.has_value());
}

// A floating tool window (X11's utility or toolbar type) is read as the
// window it belongs to; a dialog kept above the same window is not one, and
// stands on its own.
TEST(ReadFrame, AFloatingToolWindowIsReadAsTheWindowItBelongsTo) {
    const std::string doc = "Harbour report.odt - LibreOffice Writer";
    json scene = {
        {"processes", json::array({{{"pid", 5}, {"image", "/usr/lib/libreoffice/program/soffice.bin"}}})},
        {"windows",
         json::array({{{"window", 41}, {"pid", 5}, {"title", "Formatting"}, {"tool", true}, {"owner", 40}},
                      {{"window", 42},
                       {"pid", 5},
                       {"title", "Find and Replace"},
                       {"owner", 40},
                       {"element",
                        {{"id", "dlg"},
                         {"role", "dialog"},
                         {"name", "Find and Replace"},
                         {"children", json::array({{{"id", "find"}, {"role", "label"}, {"name", "Find what"}}})}}}},
                      {{"window", 40},
                       {"pid", 5},
                       {"title", doc},
                       {"wm_class", {"libreoffice", "libreoffice-writer"}},
                       {"element",
                        {{"id", "win"},
                         {"role", "frame"},
                         {"name", doc},
                         {"children", json::array({{{"id", "body"}, {"role", "label"}, {"name", "Dredge the north basin first."}}})}}}}})},
        {"foreground", 41},
    };
    auto desk = pf::sim::SimDesktop::load_json(scene);
    ASSERT_TRUE(desk) << desk.error().to_string();
    auto tool = read_frame((*desk)->services());
    ASSERT_TRUE(tool) << tool.error().to_string();
    EXPECT_EQ(tool->app, "soffice");
    EXPECT_EQ(tool->title, doc);
    EXPECT_NE(tool->content.find("Dredge the north basin first."), std::string::npos) << tool->content;

    ASSERT_TRUE((*desk)->set_foreground(42));
    auto dialog = read_frame((*desk)->services());
    ASSERT_TRUE(dialog) << dialog.error().to_string();
    EXPECT_EQ(dialog->title, "Find and Replace");
    EXPECT_EQ(dialog->content.find("Dredge"), std::string::npos) << dialog->content;
    EXPECT_NE(dialog->content.find("Find what"), std::string::npos) << dialog->content;
}

// A field value or a document's text longer than the walk keeps is cut at
// 16,000 characters. The cut is taken after masking, so wherever it falls
// in a secret (inside its label, its value or a key's block), nothing of
// the secret that stood before the cut is stored.
TEST(ReadFrame, ALongFieldOrDocumentIsMaskedBeforeItsCut) {
    const auto redactor = redact::Redactor::create(true);
    for (const auto& form : tarnwick::testing::kSecretForms) {
        const std::string text = form.text;
        const std::string_view secret = form.secret;
        const std::size_t secret_at = text.find(secret);
        ASSERT_NE(secret_at, std::string::npos) << text;
        const std::size_t chars = text::char_count(text);
        const std::size_t secret_from = text::char_count(std::string_view(text).substr(0, secret_at));
        const std::size_t secret_chars = text::char_count(secret);
        // Cuts inside the label, at the value's start, and after a few,
        // half and all but one of the secret's characters.
        for (const std::size_t keep : {std::min<std::size_t>(3, chars), secret_from, secret_from + 4,
                                       secret_from + secret_chars / 2, secret_from + secret_chars - 1}) {
            if (keep == 0 || keep > chars) continue;
            // What stands before the cut of the secret: must not be stored.
            const std::size_t kept_secret = keep > secret_from ? keep - secret_from : 0;
            const std::string piece =
                std::string(text::truncate_chars(secret, std::min(kept_secret, secret_chars)));
            const auto filled = [&](char c) {
                return std::string(kWalkMaxLineChars - keep - 1, c) + "\n" + text + "\n" + std::string(9000, c);
            };
            json scene = {
                {"processes", json::array({{{"pid", 7}, {"image", "/usr/bin/notes"}}})},
                {"windows",
                 json::array({{{"window", 10},
                               {"pid", 7},
                               {"title", "Notes"},
                               {"element",
                                {{"id", "win"},
                                 {"role", "frame"},
                                 {"name", "Notes"},
                                 {"children", json::array({{{"id", "field"}, {"role", "entry"}, {"name", "Body"},
                                                            {"value", filled('a')}},
                                                           {{"id", "doc"}, {"role", "document text"}, {"name", "Doc"},
                                                            {"text", filled('b')}}})}}}}})},
                {"foreground", 10},
            };
            auto desk = pf::sim::SimDesktop::load_json(scene);
            ASSERT_TRUE(desk) << desk.error().to_string();
            auto f = read_frame((*desk)->services(), nullptr, nullptr, &redactor);
            ASSERT_TRUE(f) << f.error().to_string();
            // As the capture stores it: the whole text masked again.
            const std::string stored = redact::redact_text(redactor, f->content);
            ASSERT_NE(stored.find(std::string(kWalkMaxLineChars - keep - 1, 'a')), std::string::npos) << form.text;
            ASSERT_NE(stored.find(std::string(kWalkMaxLineChars - keep - 1, 'b')), std::string::npos) << form.text;
            EXPECT_LE(text::char_count(stored), 2 * kWalkMaxLineChars + 32) << form.text;
            if (piece.size() >= 4) {
                EXPECT_EQ(stored.find(piece), std::string::npos)
                    << form.kind << " cut after " << keep << " characters of: " << form.text << "\n"
                    << stored.substr(stored.size() > 300 ? stored.size() - 300 : 0);
            }
        }
    }
}

}  // namespace
}  // namespace tarnwick::capture
