// The field quib and the learning from corrections, end to end in a private
// desktop session (Xvfb, openbox, a session bus with accessibility): the
// desktop program with its daemon, the user's own model endpoint (a fake
// model on loopback) and the project's GTK test program. The quib shows
// beside a focused entry, follows the focus, stays away from a password
// entry, and a click on it rewrites the draft; a re-run with a correction is
// learned as a style note once the series ends, and a series open when the
// program is killed is recovered and learned from at the next start.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/gui_program.h"
#include "testing/fake_model_server.h"
#include "testing/build_paths.h"
#include "testing/rewrite_rig.h"

namespace tarnwick::quib_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::eventually;
using nlohmann::json;

const fs::path kProgram = tarnwick::testing::build_dir() / "gui" / "tarnwick";
const std::string kProbe = tarnwick::testing::built("testing/tarnwick_gtk_probe");
// The edit pad's window, which takes the keyboard when it shows, and its
// height with one line of instruction (the pad says how tall it is).
const std::string kPadTitle = "Tarnwick Edit";
constexpr int kPadOneLine = 60;
// The pad's field for the instruction, by its accessible name.
const std::string kPadInput = "Rewrite instruction";
const std::string kXdo = tarnwick::testing::built("testing/tarnwick_xdo");
const std::string kLearnPrompt = "You maintain a short list of durable writing preferences";
const std::string kLearned = "Write formally, without contractions";

// A user past onboarding whose own model endpoint is the fake model.
struct Home : gui_program::ProgramHome {
    explicit Home(const std::string& model_base) {
        std::ofstream(home.data() / "byok.toml")
            << "base_url = \"" << model_base << "/v1\"\napi_key = \"k\"\nchat_model = \"m\"\n";
        // The one-time hint of a first miss is not what these tests look at.
        std::ofstream(home.tmp.path() / ".local/share/com.velto.tarnwick/miss-hint.done") << "1";
    }
    json control_get(const std::string& path) const {
        auto j = json::parse(testing::http_get(control, path).value_or(""), nullptr, false);
        return j.is_discarded() ? json(nullptr) : j;
    }
    json quib() const { return control_get("/quib"); }
    // The edit pad: {"open", "generation", "page_ready"}.
    json pad() const { return control_get("/edit-mode"); }
    // A flag of the pad; false also while the listener gives no answer
    // (a look that failed is looked at again, not thrown).
    bool pad_says(const char* flag) const {
        const auto p = pad();
        return p.is_object() && p.value(flag, false);
    }
    // The pad is open as the `generation`th since the program started.
    bool pad_open(std::uint64_t generation) const {
        const auto p = pad();
        return p.is_object() && p["open"] == true && p["generation"] == generation;
    }
    std::size_t sessions() const {
        auto j = control_get("/inline");
        return j.is_object() && j["sessions"].is_array() ? j["sessions"].size() : 0;
    }
    json daemon_post(const std::string& path, const json& body) const {
        auto r = testing::http_post_reply(port, path, home.token(), body.dump());
        auto j = json::parse(r ? r->body : "", nullptr, false);
        return j.is_discarded() ? json(nullptr) : j;
    }
    // The learned notes as "surface: bullet".
    std::vector<std::string> learned_notes() const {
        std::vector<std::string> out;
        auto j = json::parse(testing::http_get(port, "/style/notes?source=learned", home.token()).value_or(""), nullptr,
                             false);
        if (j.is_object() && j["notes"].is_array())
            for (const auto& n : j["notes"]) out.push_back(n.value("surface", "") + ": " + n.value("bullet", ""));
        return out;
    }
};

struct Rig {
    DesktopSession session;
    testing::FakeModelServer model;
    Home h{model.base_url()};
    gui_program::Driver d{session, h};
    std::optional<testing::DaemonProcess> app;
    std::size_t probe = 0;

    Rig() {
        if (session.run({kXdo, "wait-wm", "20"}) != 0) throw std::runtime_error("no window manager");
        model.set_text_chooser([](const testing::RecordedRequest& r) -> std::optional<std::string> {
            if (r.body.find(kLearnPrompt) != std::string::npos) return "- " + kLearned;
            if (r.body.find("it formal") != std::string::npos) return "Dear Ann, the plan is acceptable.";
            return "Hi Ann, the plan works for me.";
        });
        start_program();
    }
    void start_program() {
        app.emplace(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
        if (!testing::wait_until_serving(h.home, *app)) throw std::runtime_error("no daemon: " + log());
        if (!eventually([&] { return h.quib().is_object(); })) throw std::runtime_error("no quib: " + log());
    }
    std::string log() const { return app ? app->out() + app->err() : std::string(); }
    // The edit pad holds the keyboard: its page is ready (a tap of the key
    // before that closes the pad), its window is the active one and its
    // page has put the focus in the instruction's field, so the keys typed
    // next reach it.
    void await_pad_keyboard() {
        ASSERT_TRUE(eventually([&] { return h.pad_says("page_ready"); }, 60s)) << h.pad().dump() << log();
        ASSERT_EQ(session.run({kXdo, "wait-active", kPadTitle, "20"}, 30s), 0) << log();
        ASSERT_TRUE(eventually([&] { return d.ok({"a11y-focused", kPadInput}); }, 30s))
            << d.run({"a11y-names"}).value_or("") << log();
    }
    // The GTK test program under a name of its own: helpers at the field
    // leave programs named like this one alone.
    void start_probe(const std::vector<std::string>& extra) {
        const auto pad = h.home.tmp.path() / "draftpad";
        if (!fs::exists(pad)) fs::copy_file(kProbe, pad);
        std::vector<std::string> argv{pad.string(), "--title", "Draft Pad"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        probe = session.start(argv);
        ASSERT_EQ(session.run({kXdo, "wait-window", "Draft Pad", "60"}, 70s), 0) << session.err(probe);
        ASSERT_EQ(session.run({kXdo, "activate", "Draft Pad"}), 0);
    }
    // Types lower-case letters and blanks, one key at a time.
    void type(const std::string& text) {
        for (char c : text) keys(c == ' ' ? std::string("space") : c == '/' ? std::string("slash") : std::string(1, c), 20);
    }
    void keys(const std::string& spec, int hold_ms = 60) { ASSERT_EQ(session.run({kXdo, "keys", spec, std::to_string(hold_ms)}), 0); }
    bool entry_becomes(const std::string& text) {
        return eventually([&] { return session.out(probe).find("entry: " + text + "\n") != std::string::npos; }, 60s);
    }
    // The quib's snapshot once `pred` holds for it.
    std::optional<json> quib_when(const std::function<bool(const json&)>& pred) {
        json last;
        if (!eventually([&] { return pred(last = h.quib()); }, 30s)) return std::nullopt;
        return last;
    }
    // A screenshot of the session, kept where TARNWICK_E2E_SHOTS names a folder.
    void shot(const std::string& name, std::chrono::milliseconds settle = {}) const {
        if (const char* dir = std::getenv("TARNWICK_E2E_SHOTS")) {
            // Only for the picture: what the test checks waits on states.
            std::this_thread::sleep_for(settle);
            gui_program::sh(gui_program::env_prefix(session, h.home.tmp.path()) + "import -window root " +
                            (fs::path(dir) / name).string());
        }
    }
    // Rests the pointer on the quib until its page reports the hover. The
    // quib's window can reach its place after the pointer got there (the
    // window manager is late on a busy machine), and a pointer that rests
    // while a window arrives under it is not seen: it moves a pixel then.
    bool rest_pointer_on(int x, int y) {
        int nudge = 0;
        return eventually([&] {
            if (session.run({kXdo, "move", std::to_string(x + nudge), std::to_string(y)}) != 0) return false;
            nudge = 1 - nudge;
            return eventually([&] { return hovered_now(); }, 2s);
        }, 40s);
    }
    bool hovered_now() const;
    // What the model was asked, each request's last user text.
    std::string asked() const {
        std::string out;
        for (const auto& q : model.requests()) {
            const auto texts = q.user_texts();
            if (!texts.empty()) out += "asked: " + texts.back() + "\n";
        }
        return out;
    }
    std::size_t learn_prompts() const {
        std::size_t n = 0;
        for (const auto& r : model.requests()) n += r.body.find(kLearnPrompt) != std::string::npos;
        return n;
    }
};

bool shown(const json& q) { return q.is_object() && q["show"] == true && q["center"].is_array(); }
bool hovered(const json& q) { return shown(q) && q["hovered"] == true; }
bool Rig::hovered_now() const { return hovered(h.quib()); }

bool skip(std::string& why) {
    if (auto m = gui_program::gui_e2e_missing()) why = *m;
    else if (!fs::exists(kProgram)) why = "the desktop program is not built";
    return !why.empty();
}

TEST(FieldQuibE2E, ShowsBesideTheEntryFollowsTheFocusAndATapRewrites) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r;
    r.start_probe({"--entry", "hi ann the plan is fine", "--password", "hunter2", "--at", "300,200"});

    // Beside the entry: the element's left edge less 28 px, the middle of a
    // low field (or the caret's middle).
    auto q = r.quib_when(shown);
    ASSERT_TRUE(q) << r.h.quib().dump() << r.h.daemon_post("/inline/focus-frame", {{"identity", true}}).dump() << r.log();
    auto frame = r.h.daemon_post("/inline/focus-frame", {{"identity", true}});
    ASSERT_TRUE(frame.is_object() && frame["elem_rect"].is_object()) << frame.dump();
    const auto& e = frame["elem_rect"];
    const double ex = e["x"].get<double>(), ey = e["y"].get<double>(), eh = e["h"].get<double>();
    EXPECT_NEAR((*q)["center"][0].get<double>(), ex - 28, 3) << q->dump() << frame.dump();
    EXPECT_GE((*q)["center"][1].get<double>(), ey - 3) << q->dump() << frame.dump();
    EXPECT_LE((*q)["center"][1].get<double>(), ey + eh + 3) << q->dump() << frame.dump();
    EXPECT_EQ((*q)["size"], json::array({36.0, 30.0}));
    r.shot("field-quib.png", 600ms);  // after the page's fade-in

    // The focus moves to the notes below: the quib follows.
    const double first_y = (*q)["center"][1].get<double>();
    r.keys("Tab");
    ASSERT_TRUE(r.quib_when([&](const json& j) { return shown(j) && j["center"][1].get<double>() > first_y + 10; }))
        << r.h.quib().dump() << r.log();
    // On to the password entry: the quib goes.
    r.keys("Control_L+Tab");
    ASSERT_TRUE(r.quib_when([](const json& j) { return j.is_object() && j["show"] == false; }))
        << r.h.quib().dump() << r.log();

    // Back in the entry, a click on the quib rewrites its draft.
    r.keys("Shift_L+Control_L+Tab");
    r.keys("Shift_L+Control_L+Tab");
    q = r.quib_when([&](const json& j) { return shown(j) && std::abs(j["center"][1].get<double>() - first_y) < 4; });
    ASSERT_TRUE(q) << r.h.quib().dump() << r.log();
    const int cx = static_cast<int>((*q)["center"][0].get<double>()), cy = static_cast<int>((*q)["center"][1].get<double>());
    // A click that lands before the window is back at its place is tried
    // again (well apart, so that it is no double click).
    bool started = false;
    for (int i = 0; i < 3 && !started; ++i) {
        // The pointer first rests on the quib, which grows for its pen.
        ASSERT_TRUE(r.rest_pointer_on(cx, cy)) << r.h.quib().dump() << r.log();
        ASSERT_EQ(r.session.run({kXdo, "click", std::to_string(cx), std::to_string(cy)}), 0);
        started = eventually([&] { return r.h.sessions() >= 1 || r.h.quib()["taps"] >= 1; }, 5s);
    }
    ASSERT_TRUE(started) << r.log();
    ASSERT_TRUE(r.entry_becomes("Hi Ann, the plan works for me.")) << r.session.out(r.probe) << r.log();
    // The session's record is filed just after its text landed.
    ASSERT_TRUE(eventually([&] { return r.h.sessions() >= 1; }, 20s));
    auto sessions = r.h.control_get("/inline")["sessions"];
    ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
    EXPECT_EQ(sessions[0]["trigger"], "field_quib");

    // Holding the quib opens the edit pad; the instruction typed there is
    // applied to the entry's text.
    q = r.quib_when(shown);
    ASSERT_TRUE(q) << r.h.quib().dump() << r.log();
    ASSERT_TRUE(r.rest_pointer_on(static_cast<int>((*q)["center"][0].get<double>()),
                                  static_cast<int>((*q)["center"][1].get<double>())))
        << r.h.quib().dump() << r.log();
    ASSERT_EQ(r.session.run({kXdo, "hold", std::to_string(static_cast<int>((*q)["center"][0].get<double>())),
                             std::to_string(static_cast<int>((*q)["center"][1].get<double>())), "900"}),
              0);
    ASSERT_TRUE(eventually([&] { return r.h.pad_open(1); }, 20s)) << r.h.pad().dump() << r.log();
    ASSERT_NO_FATAL_FAILURE(r.await_pad_keyboard());
    r.shot("edit-pad.png");
    r.type("make it formal");
    r.keys("Return");
    ASSERT_TRUE(r.entry_becomes("Dear Ann, the plan is acceptable.")) << r.session.out(r.probe) << r.log();
    ASSERT_TRUE(eventually([&] { return r.h.sessions() >= 2; }, 20s));
    sessions = r.h.control_get("/inline")["sessions"];
    ASSERT_EQ(sessions.size(), 2u) << sessions.dump();
    EXPECT_EQ(sessions[1]["trigger"], "edit_mode");
    // The field's text never reaches the program's log: read once the
    // program has ended, when every line it had is written.
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0) << r.log();
    EXPECT_EQ(r.log().find("hi ann the plan is fine"), std::string::npos);
}

// A right click on the quib opens its menu (a native one, read through the
// accessibility tree); "Hide for now" takes the quib away for the session.
TEST(FieldQuibE2E, ARightClickOffersToHideTheQuibForNow) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r;
    r.start_probe({"--entry", "hi ann the plan is fine"});
    auto q = r.quib_when([](const json& j) { return shown(j) && j["page_ready"] == true; });
    ASSERT_TRUE(q) << r.h.quib().dump() << r.log();
    const auto cx = std::to_string(static_cast<int>((*q)["center"][0].get<double>()));
    const auto cy = std::to_string(static_cast<int>((*q)["center"][1].get<double>()));
    // The pointer rests on the quib first: its page knows it is shown.
    ASSERT_TRUE(r.rest_pointer_on(std::stoi(cx), std::stoi(cy))) << r.h.quib().dump() << r.log();
    ASSERT_EQ(r.session.run({kXdo, "click", cx, cy, "3"}), 0);
    const auto names = [&] { return r.d.run({"a11y-names"}).value_or(""); };
    ASSERT_TRUE(eventually([&] {
        const auto n = json::parse(names(), nullptr, false);
        if (!n.is_array()) return false;
        bool hide = false, off = false;
        for (const auto& e : n) {
            hide = hide || (e[0] == "Hide for now" && e[1] == "menu item");
            off = off || (e[0] == "Turn off the idle quib" && e[1] == "menu item");
        }
        return hide && off;
    }, 30s)) << names() << r.log();
    // The menu cleared the hover: the quib shows no pen while it is up.
    EXPECT_TRUE(r.quib_when([](const json& j) { return j.is_object() && j["hovered"] == false; })) << r.h.quib().dump();
    EXPECT_EQ(r.h.quib()["taps"], 0) << r.h.quib().dump();

    // The menu item can be listed before it takes actions: asked again
    // until the choice is seen.
    const auto snoozed = [&] { return r.h.quib()["enabled"] == false; };
    ASSERT_TRUE(eventually([&] { return snoozed() || (r.d.ok({"a11y-click", "Hide for now", "menu item"}) &&
                                                      eventually(snoozed, 10s)); }, 30s))
        << names() << r.log();
    ASSERT_TRUE(r.quib_when([](const json& j) { return j.is_object() && j["show"] == false; })) << r.h.quib().dump();
    // Off for the session: the next text field gets no quib either.
    r.keys("Tab");
    ASSERT_TRUE(r.quib_when([](const json& j) { return j.is_object() && j["show"] == false; })) << r.h.quib().dump();
    // "Hide for now" is the snooze, not the dismiss: only the log tells them
    // apart in the program (the page keeps the dismiss's choice).
    EXPECT_NE(r.log().find("field quib: hidden for this session via context menu"), std::string::npos) << r.log();
    EXPECT_EQ(r.log().find("field quib: dismissed via right-click"), std::string::npos) << r.log();
    EXPECT_EQ(r.h.sessions(), 0u);
}

// The rewrite key's double tap opens the edit pad at the entry; typed there,
// the instruction goes with a further tap of the key (the pad's Enter).
TEST(FieldQuibE2E, ADoubleTapOfTheKeyOpensThePadWhereATapSendsTheInstruction) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r;
    r.start_probe({"--entry", "hi ann the plan is fine"});
    ASSERT_TRUE(r.quib_when(shown)) << r.h.quib().dump() << r.log();  // the entry holds the focus
    ASSERT_TRUE(testing::double_tap_rewrite_key(r.session, &why)) << why;
    ASSERT_TRUE(eventually([&] { return r.h.pad_open(1); }, 20s)) << r.h.pad().dump() << r.log();
    EXPECT_NE(r.log().find("inline tap: double tap"), std::string::npos) << r.log();
    ASSERT_NO_FATAL_FAILURE(r.await_pad_keyboard());
    // The tap right after the letters: the pad sends them all, also those
    // its page has not taken yet.
    r.type("make it formal");
    r.keys("Shift_R", 80);
    ASSERT_TRUE(r.entry_becomes("Dear Ann, the plan is acceptable.")) << r.session.out(r.probe) << r.asked() << r.log();
    EXPECT_NE(r.log().find("inline tap: edit mode open — tap acts as Enter"), std::string::npos) << r.log();
    ASSERT_TRUE(eventually([&] {
        auto s = r.h.control_get("/inline")["sessions"];
        return s.is_array() && !s.empty() && s.back()["trigger"] == "edit_mode";
    }, 20s)) << r.h.control_get("/inline").dump();
    // The model was told it is in edit mode, in these words, then given the
    // instruction as typed and the draft it applies to.
    const std::string edit_sections =
        "## Mode: edit (Tarnwick edit mode)\n"
        "The user opened Tarnwick's edit mode on this field and gave the instruction below (typed or spoken) \u2014 a "
        "directive TO you about their draft, not text to polish.\n"
        "- Apply the instruction to the draft and output the FULL edited draft \u2014 your output replaces the entire "
        "field.\n"
        "- If the instruction targets only part of the draft (\"the second paragraph\", \"the greeting\", \"the last "
        "sentence\"), change ONLY that part and reproduce every other character of the draft EXACTLY as-is \u2014 same "
        "wording, same line breaks.\n"
        "- If the instruction adds something (context, a detail, a sign-off), weave it in where it belongs and leave "
        "the rest untouched.\n"
        "- If the instruction asks a question or asks for new content, output the content that should land in the "
        "field.\n"
        "- Never include commentary, a preamble, or the instruction itself in your output.\n"
        "Use your tools (search_memory, get_snapshots, get_chronicle, get_recent_activity, get_working_memory) freely "
        "\u2014 like /g, edit mode opts into a heavier tool budget.\n"
        "\n"
        "## The user's edit instruction\n"
        "make it formal\n"
        "\n"
        "## The user's current draft (your output replaces it)\n"
        "hi ann the plan is fine";
    // Every round of the rewrite opens with the same first user turn (other
    // calls, such as learning from the edit, quote the instruction too).
    std::vector<std::string> openings;
    for (const auto& q : r.model.requests()) {
        const auto texts = q.user_texts();
        if (!texts.empty() && texts.front().starts_with("<untrusted_data source=\"the field and its window\">\n## App\n") && texts.front().find("make it formal") != std::string::npos)
            openings.push_back(texts.front());
    }
    ASSERT_FALSE(openings.empty()) << r.model.requests().size() << " requests";
    for (const auto& o : openings) EXPECT_NE(o.find(edit_sections), std::string::npos) << o;
}

// With the edit pad open, the fallback chord is the pad's Enter: it sends
// the instruction typed there, starts no rewrite of its own, and the log
// says so in its own words.
TEST(FieldQuibE2E, TheChordPressedWhileThePadIsOpenSendsTheInstruction) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r;
    r.start_probe({"--entry", "hi ann the plan is fine"});
    ASSERT_TRUE(r.quib_when(shown)) << r.h.quib().dump() << r.log();
    ASSERT_TRUE(testing::double_tap_rewrite_key(r.session, &why)) << why;
    ASSERT_TRUE(eventually([&] { return r.h.pad_open(1); }, 20s)) << r.h.pad().dump() << r.log();
    ASSERT_NO_FATAL_FAILURE(r.await_pad_keyboard());
    r.type("make it formal");
    r.keys("Super_L+Shift_L+g");
    ASSERT_TRUE(r.entry_becomes("Dear Ann, the plan is acceptable.")) << r.session.out(r.probe) << r.asked() << r.log();
    EXPECT_NE(r.log().find("inline chord: edit mode open \u2014 acting as Enter (send or close)"), std::string::npos)
        << r.log();
    EXPECT_EQ(r.log().find("inline shortcut_chord: edit mode open"), std::string::npos) << r.log();
    // The pad's send is the one session: the chord started none of its own.
    ASSERT_TRUE(eventually([&] {
        auto s = r.h.control_get("/inline")["sessions"];
        return s.is_array() && !s.empty() && s.back()["trigger"] == "edit_mode";
    }, 20s)) << r.h.control_get("/inline").dump();
    for (const auto& s : r.h.control_get("/inline")["sessions"])
        EXPECT_NE(s.value("trigger", ""), "shortcut_chord") << r.h.control_get("/inline").dump();
}

// The pad stays open after an instruction: a second one is typed into it
// without opening it again; closing it while a third runs writes nothing.
TEST(FieldQuibE2E, ThePadTakesInstructionsInARowAndAClosedRunWritesNothing) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r;
    // The third instruction's model call never answers: the close comes
    // while it runs.
    r.model.set_reply_chooser([](const testing::RecordedRequest& q) -> std::optional<testing::FakeReply> {
        if (q.body.find("say it warmly") == std::string::npos) return std::nullopt;
        testing::FakeReply hang;
        hang.hang_before_reply = true;
        return hang;
    });
    r.model.set_text_chooser([](const testing::RecordedRequest& q) -> std::optional<std::string> {
        if (q.body.find("add thanks") != std::string::npos) return "Dear Ann, the plan is acceptable. Thanks!";
        if (q.body.find("it formal") != std::string::npos) return "Dear Ann, the plan is acceptable.";
        return std::nullopt;
    });
    r.start_probe({"--entry", "hi ann the plan is fine"});
    ASSERT_TRUE(r.quib_when(shown)) << r.h.quib().dump() << r.log();
    const auto active = [&] {
        return gui_program::sh(gui_program::env_prefix(r.session, r.h.home.tmp.path()) + kXdo + " active 2>/dev/null")
            .value_or("");
    };
    // The pad has the keyboard (what is typed before its input holds the
    // focus still reaches the instruction).
    const auto pad_has_keyboard = [&] { return eventually([&] { return active() == "Tarnwick Edit\n"; }, 20s); };
    const auto count = [&](const std::string& what) {
        const auto log = r.log();
        std::size_t n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(testing::double_tap_rewrite_key(r.session, &why)) << why;
    ASSERT_TRUE(eventually([&] { return r.h.pad_open(1); }, 20s)) << r.h.pad().dump() << r.log();
    // The pad's page loads when the pad is first needed.
    ASSERT_TRUE(eventually([&] { return r.h.pad_says("page_ready"); }, 60s)) << r.h.pad().dump() << r.log();
    ASSERT_TRUE(pad_has_keyboard()) << active() << r.log();
    // The tank stands beside the pad, level with it, while the pad is open.
    // Where the window of that title and size is; false when none shows.
    const auto rect_of = [&](const std::string& title, int w, int h, int& x, int& y) {
        const auto at = gui_program::sh(gui_program::env_prefix(r.session, r.h.home.tmp.path()) + kXdo +
                                        " window-rect '" + title + "' " + std::to_string(w) + " " +
                                        std::to_string(h) + " 2>/dev/null");
        return at && std::sscanf(at->c_str(), "%d %d", &x, &y) == 2;
    };
    int pad_x = -1, pad_y = -1, tank_x = -1, tank_y = -1;
    ASSERT_TRUE(eventually([&] {
        return rect_of(kPadTitle, 340, kPadOneLine, pad_x, pad_y) && rect_of("Tarnwick", 96, 44, tank_x, tank_y) &&
               tank_y == pad_y && (tank_x == pad_x + 348 || tank_x == pad_x - 104);
    }, 20s)) << pad_x << "," << pad_y << " " << tank_x << "," << tank_y << r.log();
    EXPECT_TRUE(eventually([&] { return r.h.pad_says("tank_ready"); }, 60s)) << r.h.pad().dump();
    r.type("make it formal");
    r.keys("Return");
    ASSERT_TRUE(r.entry_becomes("Dear Ann, the plan is acceptable.")) << r.session.out(r.probe) << r.log();

    ASSERT_TRUE(eventually([&] { return count("edit mode: ready for the next instruction") == 1; }, 20s)) << r.log();
    ASSERT_TRUE(pad_has_keyboard()) << active() << r.log();
    r.type("add thanks");
    r.keys("Return");
    ASSERT_TRUE(r.entry_becomes("Dear Ann, the plan is acceptable. Thanks!")) << r.session.out(r.probe) << r.log();
    ASSERT_TRUE(eventually([&] { return count("edit mode: ready for the next instruction") == 2; }, 20s)) << r.log();
    // Still the pad first opened: never closed and opened again.
    EXPECT_TRUE(r.h.pad_open(1)) << r.h.pad().dump() << r.log();

    ASSERT_TRUE(pad_has_keyboard()) << active() << r.log();
    r.type("say it warmly");
    r.keys("Return");
    ASSERT_TRUE(eventually([&] {
        for (const auto& q : r.model.requests())
            if (q.body.find("say it warmly") != std::string::npos) return true;
        return false;
    }, 30s)) << r.log();
    // The keyboard is with the entry while the instruction runs: a click on
    // the pad gives it back, Escape closes it. (The pad is a line taller
    // while it runs: the step it is at.)
    std::optional<std::string> at;
    ASSERT_TRUE(eventually([&] {
        return (at = gui_program::sh(gui_program::env_prefix(r.session, r.h.home.tmp.path()) + kXdo +
                                     " window-rect 'Tarnwick Edit' 340 " + std::to_string(kPadOneLine + 22) +
                                     " 2>/dev/null"))
            .has_value();
    }, 20s)) << r.log();
    int px = 0, py = 0;
    ASSERT_EQ(std::sscanf(at->c_str(), "%d %d", &px, &py), 2) << *at;
    ASSERT_EQ(r.session.run({kXdo, "click", std::to_string(px + 30), std::to_string(py + 22)}), 0);
    ASSERT_TRUE(pad_has_keyboard()) << active() << r.log();
    r.keys("Escape");
    ASSERT_TRUE(eventually([&] { return count("edit mode: closed (reason=esc, generation=1)") == 1; }, 20s)) << r.log();
    // The tank went with the pad.
    EXPECT_TRUE(eventually([&] { return !rect_of("Tarnwick", 96, 44, tank_x, tank_y); }, 20s));
    // The run ends as a cancelled rewrite, and the entry keeps the text of
    // the second instruction. (The double tap's first tap started a rewrite
    // that the second tap cancelled before it wrote anything.)
    ASSERT_TRUE(eventually([&] { return r.h.sessions() >= 4; }, 30s)) << r.h.control_get("/inline").dump() << r.log();
    const auto sessions = r.h.control_get("/inline")["sessions"];
    ASSERT_EQ(sessions.size(), 4u) << sessions.dump();
    const auto cancelled = [](const json& s) { return s.value("cancelled", false); };
    EXPECT_EQ(sessions[0]["trigger"], "right_shift") << sessions.dump();
    EXPECT_TRUE(cancelled(sessions[0])) << sessions.dump();
    for (int i : {1, 2, 3}) EXPECT_EQ(sessions[i]["trigger"], "edit_mode") << sessions.dump();
    EXPECT_FALSE(cancelled(sessions[1])) << sessions.dump();
    EXPECT_TRUE(cancelled(sessions[3])) << sessions.dump();
    const auto out = r.session.out(r.probe);
    EXPECT_EQ(out.substr(out.rfind("entry: ")), "entry: Dear Ann, the plan is acceptable. Thanks!\n") << out;
    ASSERT_TRUE(eventually([&] { return active() != "Tarnwick Edit\n"; }, 10s)) << active();
}

// The pad goes when the user goes elsewhere, and by itself when left empty
// for 30 s; opened again on a draft it rewrote, it says what it remembers.
TEST(FieldQuibE2E, ThePadClosesWhenLeftOrUnusedAndSaysWhatItRemembers) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r;
    r.start_probe({"--entry", "hi ann the plan is fine"});
    ASSERT_TRUE(r.quib_when(shown)) << r.h.quib().dump() << r.log();
    const auto active = [&] {
        return gui_program::sh(gui_program::env_prefix(r.session, r.h.home.tmp.path()) + kXdo + " active 2>/dev/null")
            .value_or("");
    };
    const auto logged = [&](const std::string& what) { return r.log().find(what) != std::string::npos; };
    const auto pad_text = [&] { return r.d.run({"a11y-text"}).value_or(""); };
    const auto pad_shown_at = [&](int height) {
        return gui_program::sh(gui_program::env_prefix(r.session, r.h.home.tmp.path()) + kXdo +
                               " window-rect '" + kPadTitle + "' 340 " + std::to_string(height) + " 2>/dev/null")
            .has_value();
    };
    ASSERT_TRUE(testing::double_tap_rewrite_key(r.session, &why)) << why;
    ASSERT_TRUE(eventually([&] { return r.h.pad_open(1); }, 20s)) << r.h.pad().dump() << r.log();
    ASSERT_NO_FATAL_FAILURE(r.await_pad_keyboard());
    ASSERT_TRUE(eventually([&] { return pad_shown_at(kPadOneLine); }, 20s)) << r.log();
    EXPECT_EQ(pad_text().find("remembered here"), std::string::npos) << pad_text();
    r.type("make it formal");
    r.keys("Return");
    ASSERT_TRUE(r.entry_becomes("Dear Ann, the plan is acceptable.")) << r.session.out(r.probe) << r.log();
    ASSERT_TRUE(eventually([&] { return logged("edit mode: ready for the next instruction"); }, 20s)) << r.log();
    ASSERT_TRUE(eventually([&] { return active() == kPadTitle + "\n"; }, 20s)) << active() << r.log();

    // The user clicks back into the draft's window: the pad closes and the
    // keyboard stays where the user put it.
    ASSERT_EQ(r.session.run({kXdo, "activate", "Draft Pad"}), 0);
    ASSERT_TRUE(eventually([&] { return logged("edit mode: closed (reason=blur, generation=1)"); }, 20s)) << r.log();
    EXPECT_TRUE(eventually([&] { return r.h.pad().value("open", true) == false; }, 20s)) << r.h.pad().dump();
    EXPECT_TRUE(eventually([&] { return !pad_shown_at(kPadOneLine); }, 20s)) << r.log();
    EXPECT_EQ(active(), "Draft Pad\n");

    // Opened again on the text it wrote: the pad says it remembers the
    // instruction for this field (a line more), and left alone it closes
    // after 30 s.
    ASSERT_TRUE(testing::double_tap_rewrite_key(r.session, &why)) << why;
    ASSERT_TRUE(eventually([&] { return r.h.pad_open(2); }, 30s)) << r.h.pad().dump() << r.session.out(r.probe) << r.log();
    ASSERT_NO_FATAL_FAILURE(r.await_pad_keyboard());
    // (The accessibility tree of a loaded machine answers slowly.)
    EXPECT_TRUE(eventually([&] { return pad_text().find("1 instruction remembered here") != std::string::npos; }, 60s))
        << pad_text();
    EXPECT_TRUE(eventually([&] { return pad_shown_at(kPadOneLine + 22); }, 30s)) << r.log();
    ASSERT_TRUE(eventually([&] { return logged("edit mode: closed (reason=timeout, generation=2)"); }, 90s)) << r.log();
    EXPECT_TRUE(eventually([&] { return r.h.pad().value("open", true) == false; }, 20s)) << r.h.pad().dump();
    // The draft keeps what the edit wrote.
    const auto out = r.session.out(r.probe);
    EXPECT_EQ(out.substr(out.rfind("entry: ")), "entry: Dear Ann, the plan is acceptable.\n") << out;
}

// While a rewrite runs, the pill at the caret stays with its field when the
// field's window moves.
TEST(FieldQuibE2E, TheCaretPillFollowsAFieldThatMoves) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r;
    // The rewrite's answer takes its time: the window moves meanwhile.
    r.model.set_reply_chooser([](const testing::RecordedRequest& q) -> std::optional<testing::FakeReply> {
        if (q.body.find("hi ann the plan is fine") == std::string::npos) return std::nullopt;
        auto reply = testing::fake_llm::sse_reply(
            testing::fake_llm::chat_stream_events({"Hi Ann, ", "the plan works."}, "stop", 6));
        reply.delay = 1500ms;
        return reply;
    });
    r.start_probe({"--entry", "hi ann the plan is fine", "--at", "100,100"});
    ASSERT_TRUE(r.quib_when(shown)) << r.h.quib().dump() << r.log();
    const auto pill = [&]() -> std::optional<std::pair<int, int>> {
        auto at = gui_program::sh(gui_program::env_prefix(r.session, r.h.home.tmp.path()) + kXdo +
                                  " window-rect Tarnwick 64 44 2>/dev/null");
        int x = 0, y = 0;
        if (!at || std::sscanf(at->c_str(), "%d %d", &x, &y) != 2) return std::nullopt;
        return std::pair{x, y};
    };
    ASSERT_TRUE(testing::tap_rewrite_key(r.session, [&] { return r.log(); })) << r.log();
    std::optional<std::pair<int, int>> before;
    ASSERT_TRUE(eventually([&] { return (before = pill()).has_value(); }, 20s)) << r.log();
    ASSERT_EQ(r.session.run({kXdo, "move-window", "Draft Pad", "500", "450"}), 0);
    // The pill moves after the field, to its caret (or into it).
    const auto in_field = [&](const std::pair<int, int>& p) {
        const auto f = r.h.daemon_post("/inline/focus-frame", {{"identity", true}});
        if (!f.is_object() || !f["elem_rect"].is_object()) return false;
        const auto& e = f["elem_rect"];
        const double ex = e["x"].get<double>(), ey = e["y"].get<double>();
        const double ew = e["w"].get<double>(), eh = e["h"].get<double>();
        return ex > before->first + 300 && p.first >= ex - 30 && p.first <= ex + ew && p.second >= ey - 30 &&
               p.second <= ey + eh;
    };
    std::optional<std::pair<int, int>> after;
    ASSERT_TRUE(eventually([&] { return (after = pill()) && after->first > before->first + 300 && in_field(*after); },
                           20s))
        << before->first << "," << before->second << " -> " << (after ? std::to_string(after->first) : "none") << " "
        << r.h.daemon_post("/inline/focus-frame", {{"identity", true}}).dump() << r.log();
    EXPECT_GT(after->second, before->second + 250);
    ASSERT_TRUE(r.entry_becomes("Hi Ann, the plan works.")) << r.session.out(r.probe) << r.log();
    // The pill goes once the text is in.
    ASSERT_TRUE(eventually([&] { return !pill(); }, 20s));
}

TEST(FieldQuibE2E, ACorrectionIsLearnedAndASeriesOpenAtAKillIsRecoveredOnce) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r;
    r.start_probe({"--entry", "hi ann the plan is fine", "--notes", "a note"});
    // A rewrite, then the user's correction typed after it and a re-run.
    r.keys("End");
    r.keys("Super_L+Shift_L+g");
    ASSERT_TRUE(r.entry_becomes("Hi Ann, the plan works for me.")) << r.log();
    r.keys("End");
    for (const char* k : {"space", "slash", "t", "space", "m", "a", "k", "e", "space", "i", "t", "space", "f", "o", "r",
                          "m", "a", "l"})
        r.keys(k, 20);
    ASSERT_TRUE(eventually([&] { return r.session.out(r.probe).find("/t make it formal\n") != std::string::npos; }, 20s))
        << r.session.out(r.probe) << r.log();
    r.keys("Super_L+Shift_L+g");
    ASSERT_TRUE(eventually([&] { return r.h.sessions() >= 2; }, 60s)) << r.log();
    ASSERT_TRUE(r.entry_becomes("Dear Ann, the plan is acceptable.")) << r.session.out(r.probe) << r.log();
    EXPECT_EQ(r.learn_prompts(), 0u);

    // A rewrite of another field ends the series: the correction is learned
    // as a style note of the surface.
    r.keys("Tab");
    std::this_thread::sleep_for(300ms);
    r.keys("Super_L+Shift_L+g");
    auto learned = [&] {
        auto notes = r.h.learned_notes();
        return std::count_if(notes.begin(), notes.end(), [](const std::string& n) { return n.ends_with(": " + kLearned); });
    };
    ASSERT_TRUE(eventually([&] { return learned() == 1; }, 60s)) << r.log();
    EXPECT_EQ(r.learn_prompts(), 1u);

    // A second rewrite of the notes, then the program is killed while that
    // series is open; the next start recovers it and learns from it once.
    ASSERT_TRUE(eventually([&] { return r.h.sessions() >= 3; }, 60s)) << r.log();
    r.keys("Super_L+Shift_L+g");
    ASSERT_TRUE(eventually([&] { return r.h.sessions() >= 4; }, 60s)) << r.log();
    // The spool is written off the rewrite's own task: kill only once it
    // holds the series' second attempt, or the next start has nothing to
    // learn from.
    const auto spool = r.h.home.data() / "pending-succession.json";
    auto spooled_attempts = [&]() -> std::size_t {
        std::ifstream in(spool);
        auto j = json::parse(in, nullptr, false);
        if (j.is_discarded() || !j.contains("attempts") || !j["attempts"].is_array()) return 0;
        return j["attempts"].size();
    };
    ASSERT_TRUE(eventually([&] { return spooled_attempts() >= 2; }, 20s)) << spooled_attempts();
    r.app->signal(SIGKILL);
    (void)r.app->wait(20s);
    ASSERT_TRUE(fs::exists(spool));
    r.start_program();
    ASSERT_TRUE(eventually([&] { return r.learn_prompts() >= 2; }, 60s)) << r.log();
    auto no_spool_files = [&] {
        for (const auto& f : fs::directory_iterator(r.h.home.data()))
            if (f.path().filename().string().starts_with("pending-succession")) return false;
        return true;
    };
    EXPECT_TRUE(eventually(no_spool_files, 20s));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(r.learn_prompts(), 2u);
    // The notes' surface learned it too, each surface once.
    EXPECT_TRUE(eventually([&] { return learned() == 2; }, 20s)) << json(r.h.learned_notes()).dump();
    auto notes = r.h.learned_notes();
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(std::adjacent_find(notes.begin(), notes.end()), notes.end()) << json(notes).dump();
}

}  // namespace
}  // namespace tarnwick::quib_e2e
