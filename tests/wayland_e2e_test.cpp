// The product on a Wayland desktop: one headless sway session (wlroots, with
// XWayland) holds a GTK 3, a GTK 4 and a Qt program and an X program, the
// desktop program with its daemon, and the honest test model. The capture
// names each window in front and stores what its tree shows (the X window by
// its program and title); `tarnwick --rewrite`, as a desktop shortcut calls
// it, rewrites the middle paragraph of three in a GTK 3 and a GTK 4 field
// through the fields' own editable text, keeping the other two; and no
// window of the program takes the focus from the user's field.
#include <gio/gio.h>
#include <pwd.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "testing/build_paths.h"
#include "testing/daemon_process.h"
#include "testing/db_peek.h"
#include "testing/desktop_session.h"
#include "testing/fake_model_server.h"
#include "testing/honest_model.h"
#include "testing/inline_home.h"
#include "testing/rewrite_rig.h"
#include "gui/shell/desktop_keys.h"
#include "platform/input.h"
#include "platform/linux/kwin_windows.h"
#include "platform/linux/wayland_idle.h"
#include "platform/linux/wayland_input.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::eventually;

const fs::path kProgram = testing::build_dir() / "gui" / "tarnwick";
const std::string kZenity = "/usr/bin/zenity";
const std::string kTextEditor = "/usr/bin/gnome-text-editor";
const std::string kFeatherPad = "/usr/bin/featherpad";
const std::string kXterm = "/usr/bin/xterm";
const std::string kSwaymsg = "/usr/bin/swaymsg";
const std::string kFirefox = "/usr/bin/firefox-esr";

DesktopSession::Options wayland() {
    DesktopSession::Options o;
    o.wayland = true;
    return o;
}

std::string skip_reason() {
    if (auto m = DesktopSession::missing_program(wayland())) return *m + " is missing (scripts/setup installs it)";
    for (const auto& p : {kZenity, kTextEditor, kFeatherPad, kXterm, kSwaymsg})
        if (access(p.c_str(), X_OK) != 0) return p + " is not installed (scripts/setup installs it)";
    if (!fs::exists(kProgram)) return "the desktop program is not built";
    return {};
}

// The node of sway's tree that has the focus: its name (the window's title)
// and its app id or X class.
struct Focused {
    std::string name, app;
};
std::optional<Focused> find_focused(const nlohmann::json& n) {
    if (!n.is_object()) return std::nullopt;
    if (n.value("focused", false)) {
        Focused f;
        if (n.contains("name") && n["name"].is_string()) f.name = n["name"].get<std::string>();
        if (n.contains("app_id") && n["app_id"].is_string()) f.app = n["app_id"].get<std::string>();
        return f;
    }
    for (const char* k : {"nodes", "floating_nodes"})
        if (n.contains(k) && n[k].is_array())
            for (const auto& c : n[k])
                if (auto f = find_focused(c)) return f;
    return std::nullopt;
}

struct Rig {
    DesktopSession session;
    // What the model server's threads use while they answer: before the
    // server, so that it outlives them.
    // While held, the model's answer waits.
    std::mutex hold_mu;
    std::condition_variable hold_cv;
    bool held = false;
    std::size_t rewrite_asks = 0;  // the rewrites the model was asked for
    // Whether the model has been asked for a rewrite `n` times (the last
    // waiting while held).
    bool asked_for(std::size_t n) {
        std::unique_lock l(hold_mu);
        return hold_cv.wait_for(l, 60s, [&] { return rewrite_asks >= n; });
    }
    void hold_model() {
        std::lock_guard l(hold_mu);
        held = true;
    }
    void release_model() {
        {
            std::lock_guard l(hold_mu);
            held = false;
        }
        hold_cv.notify_all();
    }
    testing::HonestModel honest;
    testing::FakeModelServer model;
    testing::InlineHome h{model.base_url()};
    std::optional<testing::DaemonProcess> app;
    testing::FieldDriver driver{session};

    std::size_t activity = 0;


    // The user at work: a tap of Shift every 0.3 s, as key events (nothing a field takes
    // as text), so that the capture reads as it does while the user types.
    // The taps come from one keyboard that stays, as a user's does: a new
    // virtual keyboard for each tap is a keyboard plugged in three times a
    // second, and sway answers each with the focused window's keyboard
    // focus taken away and given back and its own keyboard map sent, so
    // that a browser lost a chord of the program's keyboard that came in
    // between, which no user's keyboard does to it.
    // One program, so that stopping it stops the taps: 2000 of them, ten
    // minutes and more, outlast the test.
    void user_active() {
        std::vector<std::string> taps{"/usr/bin/wtype"};
        for (int i = 0; i < 2000; ++i) taps.insert(taps.end(), {"-k", "Shift_L", "-s", "300"});
        activity = session.start(taps);
    }
    void user_stops() { session.stop(activity); }

    explicit Rig(const DesktopSession::Options& o = wayland(), const std::map<std::string, std::string>& extra = {})
        : session(o) {
        user_active();
        model.set_text_chooser([this](const testing::RecordedRequest& r) {
            if (testing::honest_rewrite_answer(r)) {
                std::unique_lock l(hold_mu);
                ++rewrite_asks;
                hold_cv.notify_all();
                hold_cv.wait(l, [this] { return !held; });
            }
            return honest.answer(r);
        });
        auto env = h.env(session);
        for (const auto& [k, v] : extra) env[k] = v;
        app.emplace(kProgram, h.home.tmp.path(), std::vector<std::string>{}, env);
        if (!testing::wait_until_serving(h.home, *app)) throw std::runtime_error("no daemon: " + app_log());
    }
    ~Rig() {
        release_model();
        // The whole log of the run (the program's and the daemon's) for a
        // look at its steps, where asked for.
        if (const char* keep = std::getenv("TARNWICK_E2E_APP_LOG"))
            std::ofstream(keep) << app_log() << "\n--- daemon ---\n" << h.home.logs();
    }
    std::string app_log() const { return app->out() + app->err(); }
    std::optional<std::string> sway(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kSwaymsg};
        argv.insert(argv.end(), args.begin(), args.end());
        return session.output_of(argv);
    }
    std::string last_tree;  // what sway answered last, for a failure's message
    std::optional<Focused> focused() {
        auto tree = sway({"-t", "get_tree"});
        last_tree = tree.value_or("(no answer)");
        if (!tree) return std::nullopt;
        return find_focused(nlohmann::json::parse(*tree, nullptr, false));
    }
    // The focused node once sway answered: a busy session's swaymsg fails
    // or gives no tree now and then, and that is no answer about the focus.
    std::optional<Focused> answered_focus() {
        std::optional<Focused> f;
        eventually([&] { return (f = focused()).has_value(); }, 60s);
        return f;
    }
    bool focus_title(const std::string& title) {
        return eventually([&] {
            (void)sway({"[title=\"" + title + "\"] focus"});
            auto f = focused();
            return f && f->name.find(title) != std::string::npos;
        }, 60s);
    }
    nlohmann::json foreground() {
        auto r = testing::http_get_reply(h.home.port().value_or(0), "/capture/foreground-info", h.home.token());
        return nlohmann::json::parse(r ? r->body : "", nullptr, false);
    }
    // The capture names the window in front by `title` (a part of it) and
    // by its program.
    bool capture_names(const std::string& title, const std::string& program) {
        return eventually([&] {
            const auto j = foreground();
            return j.is_object() && j.value("window_title", "").find(title) != std::string::npos &&
                   j.value("app", "").find(program) != std::string::npos;
        }, 60s);
    }
    bool stored(const std::string& needle) {
        return eventually([&] {
            for (const auto& r : testing::rows(h.home.database(), "SELECT content FROM snapshots"))
                if (r.find(needle) != std::string::npos) return true;
            return false;
        }, 60s);
    }
    std::string stored_rows() {
        std::string all;
        for (const auto& r : testing::rows(h.home.database(),
                                           "SELECT app || '|' || window_title || '|' || substr(content, 1, 300) FROM "
                                           "snapshots"))
            all += r + "\n";
        return all;
    }
    int command(const std::string& option) {
        return session.run({"/usr/bin/env", "XDG_RUNTIME_DIR=" + h.runtime.string(), kProgram.string(), option});
    }
};

// Firefox on its Wayland backend, showing a page titled "Quay Draft" whose
// text area holds `text`, focused, the caret at `caret`.
//
// Firefox now and then ends in its own start-up on a loaded machine, before
// it has read its profile (its crash reporter then writes the dump to the
// temporary folder instead of the profile's "minidumps"): at that point it
// has no window and has not joined the accessibility bus, so nothing of the
// session, of the program under test or of the test has spoken to it yet.
// The user would start it again, and so does the draft, saying so in the
// test's output, up to three times (a loaded machine once saw it end so
// twice in a row), a second apart; a browser that ends later, or more
// often, fails the test.
class FirefoxDraft {
public:
    FirefoxDraft(DesktopSession& session, const std::string& text, std::size_t caret)
        : session_(session), profile_(session.home() / "firefox-profile") {
        const fs::path page = session.home() / "draft.html";
        std::ofstream(page) << "<!doctype html><html><head><meta charset=utf-8><title>Quay Draft</title></head><body>"
                               "<textarea id=t rows=12 cols=70></textarea><script>const t=document.getElementById('t');"
                               "t.value=" << nlohmann::json(text).dump() << ";t.focus();t.setSelectionRange(" << caret << ","
                            << caret << ");</script></body></html>";
        url_ = "file://" + page.string();
        fs::create_directories(profile_);
        std::ofstream(profile_ / "user.js") << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                               "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                                               "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                                               "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                                               "user_pref(\"trailhead.firstrun.didSeeAboutWelcome\", true);\n";
        start();
    }

    std::size_t index() const { return index_; }

    // Called while the test waits for the draft: a browser that ended in its
    // own start-up is started again, at most kMostStarts - 1 times.
    void keep_started() {
        if (starts_ >= kMostStarts || !ended_before_its_profile(session_.err(index_))) return;
        if (running(session_.pid(index_))) return;  // still writing its dump
        std::fprintf(stderr, "Firefox ended in its own start-up, before reading its profile; started again:\n%s\n",
                     printable(session_.err(index_).substr(0, 1500)).c_str());
        (void)session_.wait(index_);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        start();
    }

    // Whether a browser's output tells of a crash dump written before its
    // profile was known (the dump then goes to the temporary folder).
    static bool ended_before_its_profile(const std::string& err) {
        const std::string mark = "attempting to generate:";
        const auto at = err.find(mark);
        if (at == std::string::npos) return false;
        auto from = err.find('/', at + mark.size());
        if (from == std::string::npos) return false;
        const auto to = err.find_first_of(std::string("\n \0", 3), from);
        const std::string path = err.substr(from, to == std::string::npos ? std::string::npos : to - from);
        return path.find("/minidumps/") == std::string::npos;
    }

private:
    void start() {
        // Firefox refuses to run as root in a session whose X key file is
        // another user's (GNOME's XWayland): on Wayland it needs none.
        index_ = session_.start({kFirefox, "--no-remote", "--profile", profile_.string(), url_},
                                {{"MOZ_ENABLE_WAYLAND", "1"}, {"GNOME_ACCESSIBILITY", "1"}, {"XAUTHORITY", ""}});
        ++starts_;
    }
    // Alive and not yet a zombie.
    static bool running(pid_t pid) {
        if (::kill(pid, 0) != 0) return false;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        return close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z';
    }
    static std::string printable(std::string s) {
        for (char& c : s)
            if (c == '\0') c = ' ';
        return s;
    }

    DesktopSession& session_;
    fs::path profile_;
    std::string url_;
    std::size_t index_ = 0;
    static constexpr int kMostStarts = 4;
    int starts_ = 0;
};

// Only a crash before the profile was read starts the browser again: the
// dump's folder tells it (Firefox's own words, with the NUL it prints).
TEST(WaylandE2E, FirefoxIsStartedAgainOnlyAfterACrashBeforeItReadItsProfile) {
    const struct {
        std::string err;
        bool again;
    } cases[] = {
        {std::string("ExceptionHandler::GenerateDump attempting to generate:\0/tmp//2c618e2c.dmp\nExceptionHandler::", 92), true},
        {"ExceptionHandler::GenerateDump attempting to generate: /tmp/s/firefox-profile/minidumps/5fd8.dmp\n", false},
        {"[GFX1-]: RenderCompositorSWGL failed mapping default framebuffer, no dt\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FirefoxDraft::ended_before_its_profile(c.err), c.again) << c.err;
}

const std::string kFirst = "Ann asked about the harbour plan on Monday.";
const std::string kMiddle = "the divers can come thursday if the tide allows it";
const std::string kLast = "Let me know which day suits the crew best.";

// Sets three paragraphs in the program's focused field, the caret at the end
// of the middle one, runs the command, and checks the whole field after.
void rewrite_middle_paragraph(Rig& r, const std::string& bus_name, const std::string& title, std::size_t sessions) {
    SCOPED_TRACE(bus_name);
    const std::string text = kFirst + "\n\n" + kMiddle + "\n\n" + kLast;
    const std::size_t caret = kFirst.size() + 2 + kMiddle.size();
    ASSERT_TRUE(eventually([&] { return r.driver.run({"set", bus_name, text, std::to_string(caret)}).has_value(); },
                           60s))
        << r.driver.last_error();
    ASSERT_TRUE(r.focus_title(title));
    const auto asked = r.honest.answered_count();
    ASSERT_EQ(r.command("--rewrite"), 0) << r.app_log();
    ASSERT_TRUE(eventually([&] { return r.h.sessions().size() >= sessions; }, 90s)) << r.app_log();
    const auto done = r.h.sessions()[sessions - 1];
    EXPECT_EQ(done.value("trigger", ""), "command") << done.dump();
    EXPECT_EQ(done.value("ok", false), true) << done.dump() << r.app_log();
    ASSERT_GT(r.honest.answered_count(), asked);
    // What the prompt marked (the middle paragraph, or the whole draft the
    // caret stands in) is replaced by the model's rewrite of it, once, and
    // everything else stays: three paragraphs still.
    const std::string slice = r.honest.answered().back().ask.slice;
    const auto at = text.find(slice);
    ASSERT_FALSE(slice.empty());
    ASSERT_NE(at, std::string::npos) << slice;
    const std::string want = text.substr(0, at) + testing::honest_rewrite_of(slice) + text.substr(at + slice.size());
    std::optional<std::string> got;
    EXPECT_TRUE(eventually([&] {
        auto out = r.driver.run({"get", bus_name});
        if (!out) return false;
        got = nlohmann::json::parse(*out, nullptr, false).get<std::string>();
        return *got == want;
    }, 30s)) << "the field holds: " << got.value_or("(unreadable)") << r.app_log();
    // The user's field kept the focus: no window of the program took it.
    const auto f = r.answered_focus();
    ASSERT_TRUE(f.has_value()) << r.last_tree << r.app_log();
    EXPECT_NE(f->name.find(title), std::string::npos) << "the focus is on " << f->name << " (" << f->app << ")";
}

TEST(WaylandE2E, CaptureRewriteByCommandAndNoFocusTakenInASwaySession) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    Rig r;

    // GTK 3: a dialog's editable text.
    r.session.start({kZenity, "--text-info", "--editable", "--title", "Harbour Notes", "--width", "900", "--height",
                     "600"});
    ASSERT_TRUE(r.focus_title("Harbour Notes"));
    ASSERT_TRUE(r.capture_names("Harbour Notes", "zenity")) << r.foreground().dump() << r.app_log() << r.h.home.logs();
    rewrite_middle_paragraph(r, "zenity", "Harbour Notes", 1);
    EXPECT_TRUE(r.stored("HARBOUR PLAN")) << r.stored_rows();

    // GTK 4: a text editor.
    r.session.start({kTextEditor, "--standalone"});
    ASSERT_TRUE(r.focus_title("Text Editor"));
    ASSERT_TRUE(r.capture_names("Text Editor", "gnome-text-editor")) << r.foreground().dump() << r.app_log();
    rewrite_middle_paragraph(r, "gnome-text-editor", "Text Editor", 2);
    // What the editor shows is stored, not the names GTK 4 gives its
    // unnamed widgets, its own classes among them.
    EXPECT_TRUE(r.stored(testing::honest_rewrite_of(kMiddle))) << r.stored_rows();
    for (const char* cls : {"EditorPage", "EditorInfoBar", "EditorSourceView", "GtkStackPage"})
        EXPECT_EQ(r.stored_rows().find(cls), std::string::npos) << cls << " stored:\n" << r.stored_rows();

    // Qt, on its Wayland platform: started after the daemon switched the
    // session's accessibility on, it brings its bridge up with nothing set.
    const auto qt = r.session.start({kFeatherPad, "--standalone"},
                                    {{"QT_QPA_PLATFORM", "wayland"}});
    ASSERT_TRUE(r.focus_title("Untitled")) << r.session.err(qt);
    ASSERT_TRUE(r.capture_names("Untitled", "featherpad")) << r.foreground().dump() << r.app_log();
    ASSERT_TRUE(eventually([&] {
        return r.driver.run({"set", "featherpad", "Qt notes about the slipway crane", "0"}).has_value();
    }, 60s)) << r.driver.last_error();
    EXPECT_TRUE(r.stored("Qt notes about the slipway crane")) << r.stored_rows();

    // An X program through XWayland: no tree, named by program and title.
    r.session.start({kXterm, "-T", "Quay Ledger", "-e", "cat"});
    ASSERT_TRUE(r.focus_title("Quay Ledger"));
    EXPECT_TRUE(r.capture_names("Quay Ledger", "xterm")) << r.foreground().dump() << r.app_log();

    // A Wayland program that shows no accessibility tree: named by the
    // title, app and process sway gives its focused window.
    r.session.start({kZenity, "--info", "--title", "Slipway Rota", "--text", "crane at noon"}, {{"NO_AT_BRIDGE", "1"}});
    ASSERT_TRUE(r.focus_title("Slipway Rota"));
    EXPECT_TRUE(r.capture_names("Slipway Rota", "zenity")) << r.foreground().dump() << r.app_log();
    // And a window with a tree is read through it again once in front.
    ASSERT_TRUE(r.focus_title("Untitled"));
    EXPECT_TRUE(r.capture_names("Untitled", "featherpad")) << r.foreground().dump() << r.app_log();

    // The idle time, as the compositor tells it: it grows while the user
    // leaves the keyboard alone, and starts again at the next key.
    r.user_stops();
    r.session.enter();
    auto idle = platform::linux_backend::open_wayland_idle();
    ASSERT_TRUE(idle.has_value()) << idle.error().to_string();
    const auto idle_ms = [&] {
        auto i = (*idle)->idle();
        return i ? i->count() : -1;
    };
    EXPECT_TRUE(eventually([&] { return idle_ms() >= 1500; }, 30s)) << idle_ms();
    ASSERT_EQ(r.session.run({"/usr/bin/wtype", "-k", "Shift_L"}), 0);
    EXPECT_TRUE(eventually([&] {
        const auto ms = idle_ms();
        return ms >= 0 && ms < 1000;
    }, 30s)) << idle_ms();
}

// A wlroots compositor other than sway (Phosh's phoc), which names its
// windows through the foreign-toplevel protocol alone: the window in front
// follows the focus as it moves from one program to another and back, to
// an XWayland program and to a Wayland program without an accessibility
// tree, each named by its program and title, and the time in front is
// booked to each.
TEST(WaylandE2E, PhocNamesTheWindowInFrontFromItsWindowListAndBooksTheTimeToIt) {
    auto o = wayland();
    o.phoc = true;
    if (auto m = DesktopSession::missing_program(o)) GTEST_SKIP() << *m << " is missing (scripts/setup installs it)";
    for (const auto& p : {kZenity, kTextEditor, kXterm})
        if (access(p.c_str(), X_OK) != 0) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
    if (!fs::exists(kProgram)) GTEST_SKIP() << "the desktop program is not built";
    Rig r(o);
    // The seconds in front, in the ledger or staged for it.
    const std::string kLedger =
        "SELECT app, title, seconds FROM time_ledger UNION ALL "
        "SELECT app, title, seconds FROM capture_progress WHERE slot = 'ledger'";
    const auto booked = [&](const std::string& app, const std::string& title) {
        return eventually([&] {
            for (const auto& s : testing::rows(r.h.home.database(), "SELECT seconds FROM (" + kLedger +
                                                                        ") WHERE app = '" + app +
                                                                        "' AND instr(title, '" + title + "') > 0"))
                if (std::stod(s) > 0) return true;
            return false;
        }, 60s);
    };
    const auto ledger = [&] {
        std::string all;
        for (const auto& row :
             testing::rows(r.h.home.database(), "SELECT app || '|' || title || '|' || seconds FROM (" + kLedger + ")"))
            all += row + "\n";
        return all;
    };

    // A new window takes the focus: GTK 3, then GTK 4.
    const auto notes = r.session.start({kZenity, "--text-info", "--editable", "--title", "Harbour Notes", "--width",
                                        "700", "--height", "500"});
    ASSERT_TRUE(r.capture_names("Harbour Notes", "zenity"))
        << r.foreground().dump() << r.session.err(notes) << r.app_log() << r.h.home.logs();
    const auto editor = r.session.start({kTextEditor, "--standalone"});
    ASSERT_TRUE(r.capture_names("Text Editor", "gnome-text-editor"))
        << r.foreground().dump() << r.session.err(editor) << r.app_log();
    EXPECT_TRUE(booked("gnome-text-editor", "Text Editor")) << ledger();
    // Its window closed, the focus goes back to the first program.
    r.session.stop(editor);
    ASSERT_TRUE(r.capture_names("Harbour Notes", "zenity")) << r.foreground().dump() << r.app_log();
    EXPECT_TRUE(booked("zenity", "Harbour Notes")) << ledger();

    // An X program through XWayland: no tree, named by program and title.
    const auto term = r.session.start({kXterm, "-T", "Quay Ledger", "-e", "cat"});
    ASSERT_TRUE(r.capture_names("Quay Ledger", "xterm")) << r.foreground().dump() << r.session.err(term) << r.app_log();
    EXPECT_TRUE(booked("xterm", "Quay Ledger")) << ledger();

    // A Wayland program that shows no tree, while the tree's active frame is
    // still the first program's: named by the compositor's title and app id
    // and the program behind it, not as the window read last.
    const auto rota = r.session.start({kZenity, "--info", "--title", "Slipway Rota", "--text", "crane at noon"},
                                      {{"NO_AT_BRIDGE", "1"}});
    ASSERT_TRUE(r.capture_names("Slipway Rota", "zenity")) << r.foreground().dump() << r.session.err(rota) << r.app_log();
    EXPECT_TRUE(booked("zenity", "Slipway Rota")) << ledger();
}

// Two outputs side by side, the user on the right one: the companion
// shows there from its first map, drawn where the compositor puts it, and
// goes to the left one when the user moves there; the user's window keeps
// the keyboard.
TEST(WaylandE2E, TheCompanionShowsOnTheOutputTheUserWorksOnAndGoesWithThemToAnother) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    auto o = wayland();
    o.outputs = 2;
    o.focused_output = 2;
    Rig r(o);
    nlohmann::json seen;
    // The companion shown and drawn on the output that starts at `left`
    // (the monitor the compositor says its surface entered), placed inside it.
    const auto companion_on = [&](int left) {
        return eventually([&] {
            seen = nlohmann::json::parse(testing::http_get(r.h.control, "/window?label=companion").value_or(""),
                                         nullptr, false);
            if (!seen.is_object() || seen.value("painted", false) != true || !seen["monitor"].is_object() ||
                !seen["frame"].is_object())
                return false;
            const int x = seen["frame"].value("x", -1), w = seen["frame"].value("width", 0);
            return seen["monitor"]["position"].value("x", -1) == left && x >= left && x + w <= left + 1280;
        }, 60s);
    };
    ASSERT_TRUE(companion_on(1280)) << seen.dump() << r.app_log();

    // The user opens a window on the left output and works there.
    ASSERT_TRUE(r.sway({"focus", "output", "HEADLESS-1"}).has_value());
    r.session.start({kZenity, "--text-info", "--editable", "--title", "Pier Log"});
    ASSERT_TRUE(r.focus_title("Pier Log"));
    EXPECT_TRUE(companion_on(0)) << seen.dump() << r.app_log();
    const auto f = r.answered_focus();
    ASSERT_TRUE(f.has_value()) << r.last_tree;
    EXPECT_EQ(f->name, "Pier Log") << "the focus is on " << f->app;

    // And back to the right one, where no window is.
    ASSERT_TRUE(r.sway({"focus", "output", "HEADLESS-2"}).has_value());
    EXPECT_TRUE(companion_on(1280)) << seen.dump() << r.app_log();
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// What another program reads from the session's clipboard (a connection of
// its own to the compositor, as a clipboard manager has).
std::optional<std::string> clipboard_text(platform::Clipboard& cb) {
    auto s = cb.open();
    if (!s) return std::nullopt;
    auto t = (*s)->text();
    if (!t) return std::nullopt;
    return *t;
}
bool put_on_clipboard(platform::Clipboard& cb, const std::string& text) {
    auto s = cb.open();
    return s && (*s)->empty() && (*s)->set_text(text);
}

// Keys and the clipboard on a wlroots compositor, which gives both to a
// program without a window: the program's virtual keyboard types any
// character and its chords reach the focused field; its clipboard is
// every program's. A browser's text area, which takes no edit through the
// tree, then gets the rewrite by the checked selection and a paste, the
// user's clipboard coming back after it, and the user's own words typed
// while the rewrite ran stay.
TEST(WaylandE2E, KeysAndTheClipboardOfASwaySessionReachTheFieldsABrowserTextAreaIsRewrittenByPaste) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    if (access(kFirefox.c_str(), X_OK) != 0) GTEST_SKIP() << kFirefox << " is not installed (scripts/setup installs it)";
    Rig r;
    r.session.enter();
    auto keyboard = platform::linux_backend::open_wayland_keyboard();
    ASSERT_TRUE(keyboard.has_value()) << keyboard.error().to_string();
    auto mine = platform::linux_backend::open_wayland_clipboard();
    auto theirs = platform::linux_backend::open_wayland_clipboard();
    ASSERT_TRUE(mine.has_value() && theirs.has_value()) << (mine ? theirs.error() : mine.error()).to_string();

    // One program's copy is what another reads, whatever its characters.
    const std::string copied = "Kelp \u00e9t\u00e9 \u2713 \U0001F30A \u05e9\u05dc\u05d5\u05dd";
    const auto before = (*theirs)->sequence_number();
    ASSERT_TRUE(put_on_clipboard(**mine, copied));
    EXPECT_TRUE(eventually([&] { return (*theirs)->sequence_number() != before; }, 10s));
    EXPECT_TRUE(eventually([&] { return clipboard_text(**theirs) == copied; }, 10s)) << clipboard_text(**theirs).value_or("");

    // The keyboard types characters no keyboard map of the user's holds,
    // and its chords select and copy in the focused field. The simulated
    // user's Shift taps come from a second virtual keyboard with a map of
    // its own, and sway hands the field each keyboard's map as its keys
    // come: on a busy session a key of this one was read under the taps'
    // map now and then (a chord that copied nothing), which says nothing
    // of this keyboard. The taps pause for these two checks.
    r.user_stops();
    r.session.start({kZenity, "--text-info", "--editable", "--title", "Tide Log", "--width", "700", "--height", "400"});
    ASSERT_TRUE(r.focus_title("Tide Log"));
    ASSERT_TRUE(eventually([&] { return r.driver.run({"set", "zenity", "", "0"}).has_value(); }, 60s))
        << r.driver.last_error();
    const std::string typed = "Tide at 6 \u2014 na\u00efve \u00c6gir \u2713 \U0001F30A";
    std::vector<platform::KeyRecord> records;
    for (char32_t c : text::to_u32(typed)) {
        records.push_back(platform::KeyRecord::character(c, false));
        records.push_back(platform::KeyRecord::character(c, true));
    }
    ASSERT_TRUE((*keyboard)->send_input(records).has_value());
    std::optional<std::string> got;
    EXPECT_TRUE(eventually([&] {
        auto out = r.driver.run({"get", "zenity"});
        got = out ? nlohmann::json::parse(*out, nullptr, false).get<std::string>() : std::string();
        return *got == typed;
    }, 20s)) << got.value_or("");
    const std::vector<platform::KeyRecord> select_all_copy{
        platform::KeyRecord::press(platform::Key::control), platform::KeyRecord::press(platform::Key::a),
        platform::KeyRecord::release(platform::Key::a),     platform::KeyRecord::press(platform::Key::c),
        platform::KeyRecord::release(platform::Key::c),     platform::KeyRecord::release(platform::Key::control)};
    ASSERT_TRUE((*keyboard)->send_input(select_all_copy).has_value());
    EXPECT_TRUE(eventually([&] { return clipboard_text(**theirs) == typed; }, 20s)) << clipboard_text(**theirs).value_or("");
    EXPECT_FALSE((*keyboard)->is_key_down(platform::Key::control));
    r.user_active();

    // A browser's text area: three paragraphs, the caret at the end of the
    // middle one.
    const std::string text = kFirst + "\n\n" + kMiddle + "\n\n" + kLast;
    const std::size_t caret = kFirst.size() + 2 + kMiddle.size();
    FirefoxDraft fx(r.session, text, caret);
    ASSERT_TRUE(eventually([&] {
        fx.keep_started();
        return r.focus_title("Quay Draft");
    }, 120s)) << r.session.err(fx.index()).substr(0, 2000);
    ASSERT_TRUE(r.capture_names("Quay Draft", "firefox")) << r.foreground().dump() << r.app_log();
    ASSERT_TRUE(eventually([&] {
        auto out = r.driver.run({"get", "firefox"});
        return out && nlohmann::json::parse(*out, nullptr, false) == text;
    }, 60s)) << r.driver.last_error();
    // The page from a file is stored with its address, which is no line of
    // its text.
    EXPECT_TRUE(eventually([&] {
        for (const auto& u : testing::rows(r.h.home.database(),
                                           "SELECT url FROM snapshots WHERE app LIKE 'firefox%' AND url IS NOT NULL"))
            if (u.starts_with("file:///") && u.ends_with("/draft.html")) return true;
        return false;
    }, 60s)) << r.stored_rows();
    EXPECT_EQ(r.stored_rows().find("file:///"), std::string::npos) << r.stored_rows();

    // The user's own clipboard, which the rewrite's paste borrows.
    const std::string users = "the user's own clipboard";
    ASSERT_TRUE(put_on_clipboard(**mine, users));
    ASSERT_TRUE(eventually([&] { return clipboard_text(**theirs) == users; }, 10s));

    ASSERT_EQ(r.command("--rewrite"), 0) << r.app_log();
    ASSERT_TRUE(eventually([&] { return r.h.sessions().size() >= 1; }, 90s)) << r.app_log();
    const auto done = r.h.sessions()[0];
    EXPECT_EQ(done.value("ok", false), true) << done.dump() << r.app_log();
    ASSERT_FALSE(r.honest.answered().empty());
    const std::string slice = r.honest.answered().back().ask.slice;
    const auto at = text.find(slice);
    ASSERT_FALSE(slice.empty());
    ASSERT_NE(at, std::string::npos) << slice;
    const std::string want = text.substr(0, at) + testing::honest_rewrite_of(slice) + text.substr(at + slice.size());
    EXPECT_TRUE(eventually([&] {
        auto out = r.driver.run({"get", "firefox"});
        got = out ? nlohmann::json::parse(*out, nullptr, false).get<std::string>() : std::string();
        return *got == want;
    }, 30s)) << "the field holds: " << got.value_or("(unreadable)") << r.app_log();
    // It went in by keys and a paste (the text area takes no edit through
    // the tree), not by the field's own editing: the slice pasted over its
    // checked selection (whole, or line by line); where the caret could not
    // be read yet and the slice is the whole draft, the whole draft
    // selected and pasted over once the selection read back as it; or,
    // where the tree gave the text area's text as empty at the press (a
    // busy browser), the text before the caret read by keys and the slice
    // selected by keys and pasted over once the copy of the selection read
    // back as it.
    const std::string method = done.value("final_write_method", std::string());
    EXPECT_TRUE(method == "deliver_range_paste" || method == "deliver_range_keyboard_select_paste" ||
                method == "final_select_all_paste" || method == "final_cascade_paste")
        << method << " " << done.dump() << r.app_log();
    // The user's clipboard is theirs again once the paste was read.
    EXPECT_TRUE(eventually([&] { return clipboard_text(**theirs) == users; }, 20s))
        << clipboard_text(**theirs).value_or("(none)");
    const auto f = r.answered_focus();
    ASSERT_TRUE(f.has_value()) << r.last_tree << r.app_log();
    EXPECT_NE(f->name.find("Quay Draft"), std::string::npos) << "the focus is on " << f->name;

    // A rewrite run through while the model is held: `meanwhile` is what
    // the user does before the answer comes.
    const auto held_rewrite = [&](std::size_t n, const std::function<void()>& meanwhile) -> std::optional<std::string> {
        r.hold_model();
        if (r.command("--rewrite") != 0) return std::nullopt;
        // The ask reached the model, whose answer waits.
        const bool waiting = r.asked_for(n);
        if (waiting) meanwhile();
        r.release_model();
        if (!waiting || !eventually([&] { return r.h.sessions().size() >= n && r.honest.answered_count() >= n; }, 90s))
            return std::nullopt;
        return r.honest.answered().back().ask.slice;
    };
    const auto field_text = [&] {
        auto out = r.driver.run({"get", "firefox"});
        return out ? nlohmann::json::parse(*out, nullptr, false).get<std::string>() : std::string();
    };
    const auto type = [&](const std::string& s) {
        std::vector<platform::KeyRecord> rec;
        for (char32_t c : text::to_u32(s)) {
            rec.push_back(platform::KeyRecord::character(c, false));
            rec.push_back(platform::KeyRecord::character(c, true));
        }
        return (*keyboard)->send_input(rec).has_value();
    };
    // The text area holds the three paragraphs again, typed over all it
    // held, the caret at the end of the middle one.
    const auto reset = [&] {
        using platform::Key;
        using platform::KeyRecord;
        const auto tap = [](Key k) { return std::vector<KeyRecord>{KeyRecord::press(k), KeyRecord::release(k)}; };
        const auto chord = [](Key k) {
            return std::vector<KeyRecord>{KeyRecord::press(Key::control), KeyRecord::press(k), KeyRecord::release(k),
                                          KeyRecord::release(Key::control)};
        };
        if (!r.focus_title("Quay Draft") || !(*keyboard)->send_input(chord(Key::a)) || !type(text)) return false;
        if (!eventually([&] { return field_text() == text; }, 30s)) return false;
        for (const auto& keys : {chord(Key::end), tap(Key::up), tap(Key::up), tap(Key::end)})
            if (!(*keyboard)->send_input(keys)) return false;
        return true;
    };

    // The user types on while the model answers: the words typed stay; the
    // paragraph is rewritten around them or the field keeps them as typed
    // and the result waits on the clipboard.
    {
        SCOPED_TRACE("typing on while the model answers");
        ASSERT_TRUE(reset()) << field_text();
        ASSERT_TRUE(put_on_clipboard(**mine, users));
        const auto slice2 = held_rewrite(2, [&] {
            ASSERT_TRUE(type(" ok"));
            ASSERT_TRUE(eventually([&] { return field_text().find(" ok") != std::string::npos; }, 20s));
        });
        ASSERT_TRUE(slice2) << r.app_log();
        const std::string typed = field_text();
        EXPECT_NE(typed.find(" ok"), std::string::npos) << typed;
        const auto done2 = r.h.sessions()[1];
        if (done2.value("ok", false)) {
            EXPECT_NE(typed.find(testing::honest_rewrite_of(*slice2)), std::string::npos) << typed;
            EXPECT_TRUE(eventually([&] { return clipboard_text(**theirs) == users; }, 20s));
        } else {
            EXPECT_EQ(typed.find(testing::honest_rewrite_of(*slice2)), std::string::npos) << typed;
            EXPECT_TRUE(eventually([&] {
                return clipboard_text(**theirs).value_or("").find(testing::honest_rewrite_of(*slice2)) !=
                       std::string::npos;
            }, 20s)) << clipboard_text(**theirs).value_or("(none)");
        }
    }

    // The user switches to another window meanwhile: the focus stays there,
    // the field keeps its text, and the result waits on the clipboard.
    {
        SCOPED_TRACE("switching windows meanwhile");
        ASSERT_TRUE(reset()) << field_text();
        const std::string before = field_text();
        const auto slice3 = held_rewrite(3, [&] { ASSERT_TRUE(r.focus_title("Tide Log")); });
        ASSERT_TRUE(slice3) << r.app_log();
        EXPECT_EQ(r.h.sessions()[2].value("ok", true), false) << r.h.sessions()[2].dump();
        EXPECT_TRUE(eventually([&] { return clipboard_text(**theirs) == testing::honest_rewrite_of(*slice3); }, 20s))
            << clipboard_text(**theirs).value_or("(none)");
        EXPECT_EQ(field_text(), before);
        const auto f3 = r.answered_focus();
        ASSERT_TRUE(f3.has_value());
        EXPECT_NE(f3->name.find("Tide Log"), std::string::npos) << "the focus is on " << f3->name;
    }
    if (getenv("TW_DUMP")) std::cerr << r.app_log();
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// What each unique name of the bus other than KWin answers when this test's
// own connection tells it a window is active, as the script does: the
// number of them that refused it in words.
int refusals_of_forged_reports(GDBusConnection* bus, const std::string& kwin) {
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!names) return -1;
    int refused = 0;
    GVariantIter* it = nullptr;
    g_variant_get(names, "(as)", &it);
    const gchar* name = nullptr;
    const std::string self = g_dbus_connection_get_unique_name(bus);
    while (g_variant_iter_next(it, "&s", &name)) {
        if (name[0] != ':' || name == kwin || name == self) continue;
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(
            bus, name, "/io/tarnwick/ActiveWindow", "io.tarnwick.ActiveWindow", "Activated",
            g_variant_new("(s)", R"({"id":"{forged}","caption":"Forged","app":"forged","pid":1})"), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &e);
        if (r) g_variant_unref(r);
        if (e) {
            gchar* remote = g_dbus_error_get_remote_error(e);
            if (remote && std::string(remote) == "org.freedesktop.DBus.Error.AccessDenied") ++refused;
            g_free(remote);
            g_error_free(e);
        }
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    return refused;
}

// KDE's compositor names no window to a program; the script the backend
// loads into it does: a Wayland program that shows no accessibility tree is
// in front by the title, class and process KWin gives, the next window in
// front replaces it, a window that closed is no longer named, nobody but
// KWin can say which window is active (an XWayland window too), and the
// script goes when the backend ends. The idle time and the clipboard come from KWin's protocols;
// KWin gives no keyboard to a program without a window.
TEST(WaylandE2E, KwinSessionNamesTheWindowInFrontReadsIdleAndTheClipboardAndGivesNoKeys) {
    DesktopSession::Options o;
    o.wayland = true;
    o.kwin = true;
    o.kwin_xwayland = true;
    if (auto m = DesktopSession::missing_program(o)) GTEST_SKIP() << *m << " is missing (scripts/setup installs it)";
    for (const auto& p : {kZenity, kXterm})
        if (access(p.c_str(), X_OK) != 0) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
    DesktopSession session(o);
    session.enter();

    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        session.env().at("DBUS_SESSION_BUS_ADDRESS").c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    const auto kwin_owner = [&]() -> std::string {
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", "org.kde.KWin"), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (!r) return {};
        const gchar* s = nullptr;
        g_variant_get(r, "(&s)", &s);
        std::string out = s;
        g_variant_unref(r);
        return out;
    };
    // Whether KWin has the script loaded; none before KWin's scripting
    // answers (it takes its name on the bus first).
    const auto loaded = [&]() -> std::optional<bool> {
        GVariant* r = g_dbus_connection_call_sync(bus, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                                                  "isScriptLoaded", g_variant_new("(s)", "tarnwick-active-window"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                  nullptr);
        if (!r) return std::nullopt;
        gboolean b = FALSE;
        g_variant_get(r, "(b)", &b);
        g_variant_unref(r);
        return b == TRUE;
    };
    const auto script_loaded = [&] { return loaded().value_or(false); };
    ASSERT_TRUE(eventually([&] { return loaded().has_value(); }, 30s)) << "KWin's scripting does not answer";
    const std::string kwin = kwin_owner();
    {
        // The user's runtime folder, which KWin reads the script from. KWin
        // runs as the session's own user; under root the script is written
        // as that user (the file system's identity of this thread alone).
        setenv("XDG_RUNTIME_DIR", (session.home() / "kwin" / "runtime").c_str(), 1);
        const passwd* pw = geteuid() == 0 ? getpwnam(DesktopSession::kWaylandUser) : nullptr;
        if (pw) {
            setfsgid(pw->pw_gid);
            setfsuid(pw->pw_uid);
        }
        auto windows = platform::linux_backend::open_kwin_windows();
        if (pw) {
            setfsuid(0);
            setfsgid(0);
        }
        ASSERT_TRUE(windows.has_value()) << windows.error().to_string();
        auto& d = **windows;
        EXPECT_TRUE(script_loaded());
        struct Front {
            std::string title, app;
            platform::ProcessId pid = 0;
        };
        const auto front = [&]() -> std::optional<Front> {
            auto w = d.foreground_window();
            if (!w || *w == platform::no_window) return std::nullopt;
            return Front{d.window_title(*w, 4096).value_or(""), d.window_class(*w, 256).value_or(""),
                         d.window_process_id(*w)};
        };
        std::optional<Front> f;
        const auto no_tree = std::map<std::string, std::string>{{"NO_AT_BRIDGE", "1"}};
        const auto rota = session.start({kZenity, "--info", "--title", "Slipway Rota", "--text", "crane at noon"}, no_tree);
        ASSERT_TRUE(eventually([&] { return (f = front()) && f->title == "Slipway Rota"; }, 30s))
            << (f ? f->title : "(none)") << session.err(rota);
        EXPECT_EQ(f->app, "zenity");
        EXPECT_EQ(f->pid, static_cast<platform::ProcessId>(session.pid(rota)));
        const auto ledger = session.start({kZenity, "--info", "--title", "Quay Ledger", "--text", "tides"}, no_tree);
        ASSERT_TRUE(eventually([&] { return (f = front()) && f->title == "Quay Ledger"; }, 30s))
            << (f ? f->title : "(none)") << session.err(ledger);
        EXPECT_EQ(f->pid, static_cast<platform::ProcessId>(session.pid(ledger)));

        // Another program of the session cannot book the time elsewhere.
        EXPECT_EQ(refusals_of_forged_reports(bus, kwin), 1);
        f = front();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->title, "Quay Ledger");

        // Opened again before the first one ends (the daemon starting its
        // session anew), the second one keeps the script when the first goes
        // and follows the window in front from then on: a window that closed
        // is no longer named.
        if (pw) {
            setfsgid(pw->pw_gid);
            setfsuid(pw->pw_uid);
        }
        auto again = platform::linux_backend::open_kwin_windows();
        if (pw) {
            setfsuid(0);
            setfsgid(0);
        }
        ASSERT_TRUE(again.has_value()) << again.error().to_string();
        std::string seen = "(none)";
        const auto seen_by_again = [&] {
            auto w = (*again)->foreground_window();
            if (!w) seen = w.error().to_string();
            else if (*w == platform::no_window) seen = "(no window)";
            else seen = (*again)->window_title(*w, 4096).value_or("(untitled)");
            return seen;
        };
        ASSERT_TRUE(eventually([&] { return seen_by_again() == "Quay Ledger"; }, 30s)) << seen;
        windows->reset();
        EXPECT_TRUE(script_loaded());
        session.stop(ledger);
        EXPECT_TRUE(eventually([&] { return seen_by_again() != "Quay Ledger"; }, 30s)) << seen;

        // An X program through KWin's XWayland, which shows no tree: named
        // by its title, program and process all the same.
        const auto harbour = session.start({kXterm, "-T", "Harbour Ledger", "-e", "cat"});
        ASSERT_TRUE(eventually([&] { return seen_by_again() == "Harbour Ledger"; }, 30s)) << seen << session.err(harbour);
        const auto w = (*again)->foreground_window();
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ((*again)->window_class(*w, 256).value_or(""), "xterm");
        EXPECT_EQ((*again)->window_process_id(*w), static_cast<platform::ProcessId>(session.pid(harbour)));
    }
    EXPECT_FALSE(script_loaded());

    // What else KWin gives a program without a window: the idle time and its
    // clipboard, but no keyboard of its own.
    auto idle = platform::linux_backend::open_wayland_idle();
    ASSERT_TRUE(idle.has_value()) << idle.error().to_string();
    std::int64_t idle_ms = -1;
    EXPECT_TRUE(eventually([&] {
        auto i = (*idle)->idle();
        idle_ms = i ? i->count() : -1;
        return idle_ms >= 1500;
    }, 30s)) << idle_ms;
    auto mine = platform::linux_backend::open_wayland_clipboard();
    auto theirs = platform::linux_backend::open_wayland_clipboard();
    ASSERT_TRUE(mine.has_value() && theirs.has_value()) << (mine ? theirs.error() : mine.error()).to_string();
    const std::string copied = "crane at noon, quay 4";
    ASSERT_TRUE(put_on_clipboard(**mine, copied));
    EXPECT_TRUE(eventually([&] { return clipboard_text(**theirs) == copied; }, 10s))
        << clipboard_text(**theirs).value_or("(none)");
    EXPECT_FALSE(platform::linux_backend::open_wayland_keyboard().has_value());
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace
}  // namespace tarnwick

#include "platform/linux/gnome_windows.h"

namespace tarnwick {
namespace {

// GNOME Shell names no window to a program; our extension does, once the
// user let it in and the shell started again (it reads its extensions when
// it starts, as at the next sign-in). Before that, nothing of ours runs in
// the shell. Then a Wayland program without a tree and an X program through
// XWayland are in front by title, program and process; a report from
// another program of the session is not heard; the idle time comes from
// Mutter's idle monitor.
TEST(WaylandE2E, GnomeShellNamesTheWindowInFrontThroughTheExtensionTheUserLetIn) {
    DesktopSession::Options o;
    o.wayland = true;
    o.gnome = true;
    if (auto m = DesktopSession::missing_program(o)) GTEST_SKIP() << *m << " is missing (scripts/setup installs it)";
    for (const auto& p : {kZenity, kXterm})
        if (access(p.c_str(), X_OK) != 0) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
    DesktopSession session(o);
    session.enter();
    namespace lb = platform::linux_backend;

    const auto major = lb::running_gnome_shell_major();
    ASSERT_TRUE(major.has_value());
    EXPECT_GE(*major, 43);
    auto before = lb::open_gnome_windows();
    ASSERT_FALSE(before.has_value()) << "a window source without the user's yes";
    EXPECT_FALSE(lb::gnome_extension_state(session.gnome_data_home()).installed);

    auto yes = lb::install_gnome_extension(session.gnome_data_home(), *major);
    ASSERT_TRUE(yes.has_value()) << yes.error().to_string();
    EXPECT_TRUE(yes->installed);
    EXPECT_TRUE(yes->enabled);
    EXPECT_FALSE(yes->user_extensions_off);

    session.restart_gnome_shell();
    session.enter();
    ASSERT_TRUE(eventually([&] { return lb::gnome_extension_state(session.gnome_data_home()).running; }, 60s))
        << "the shell runs no extension of ours";
    // The extension answers the daemon's program alone: this test's own
    // process, like any other program of the session, is told nothing.
    auto refused = lb::open_gnome_windows();
    ASSERT_FALSE(refused.has_value()) << "a program that is not the daemon was told which window is in front";
    EXPECT_NE(refused.error().to_string().find("answers only Tarnwick's daemon"), std::string::npos)
        << refused.error().to_string();

    // The idle time, from Mutter's idle monitor: nobody touches this
    // session's keyboard or pointer.
    auto idle = lb::open_wayland_idle();
    ASSERT_TRUE(idle.has_value()) << idle.error().to_string();
    std::int64_t idle_ms = -1;
    EXPECT_TRUE(eventually([&] {
        auto i = (*idle)->idle();
        idle_ms = i ? i->count() : -1;
        return idle_ms >= 1500;
    }, 30s)) << idle_ms;

    // The program itself in this session: its daemon names the window in
    // front through the extension, an X window by program and title, and
    // the program's start leaves it in front (a window shown there unasked
    // would take the keyboard).
    if (!fs::exists(kProgram)) GTEST_SKIP() << "the desktop program is not built";
    testing::FakeModelServer model;
    testing::InlineHome h{model.base_url()};
    // Its own folders, where the test's home has its settings (the shell's
    // are the shell user's).
    auto env = h.env(session);
    env.erase("XDG_DATA_HOME");
    env.erase("XDG_CONFIG_HOME");
    testing::DaemonProcess app(kProgram, h.home.tmp.path(), std::vector<std::string>{}, env);
    ASSERT_TRUE(testing::wait_until_serving(h.home, app)) << app.out() << app.err();
    nlohmann::json said;
    const auto named = [&](const std::string& title, const std::string& program) {
        auto r = testing::http_get_reply(h.home.port().value_or(0), "/capture/foreground-info", h.home.token());
        said = nlohmann::json::parse(r ? r->body : "", nullptr, false);
        return said.is_object() && said.value("window_title", "") == title &&
               said.value("app", "").find(program) != std::string::npos;
    };
    // A Wayland window and an X window, each by program and title; the one
    // behind comes back when the one in front closes.
    const auto rota = session.start({kZenity, "--info", "--title", "Slipway Rota", "--text", "crane at noon"},
                                    {{"NO_AT_BRIDGE", "1"}, {"GDK_BACKEND", "wayland"}});
    EXPECT_TRUE(eventually([&] { return named("Slipway Rota", "zenity"); }, 90s)) << said.dump() << session.err(rota);
    const auto harbour = session.start({kXterm, "-T", "Harbour Ledger", "-e", "cat"});
    EXPECT_TRUE(eventually([&] { return named("Harbour Ledger", "xterm"); }, 90s)) << said.dump() << session.err(harbour);
    // The start has come to its first window.
    ASSERT_TRUE(eventually([&] { return (app.out() + app.err()).find("companion not shown at start") != std::string::npos; }, 60s))
        << app.out() << app.err();
    EXPECT_TRUE(named("Harbour Ledger", "xterm")) << "in front: " << said.dump();
    session.stop(harbour);
    EXPECT_TRUE(eventually([&] { return named("Slipway Rota", "zenity"); }, 60s)) << said.dump();
}

// GNOME gives a program no keyboard of its own, and a browser's text area
// takes no edit through the tree: the rewrite goes in as keys the desktop
// types for the program through its remote-desktop portal, once the user
// said yes on the Inline rewrite page and then in the desktop's own dialog,
// which the user answers as a user does (its box ticked, then Share). The
// middle paragraph of three is rewritten, the other two kept, and the
// browser keeps the focus.
TEST(WaylandE2E, GnomeTypesTheRewriteIntoABrowserTextAreaThroughTheDesktopPortalOnTheUsersYes) {
    DesktopSession::Options o;
    o.wayland = true;
    o.gnome = true;
    if (auto m = DesktopSession::missing_program(o)) GTEST_SKIP() << *m << " is missing (scripts/setup installs it)";
    for (const std::string& p : {kFirefox, std::string("/usr/libexec/xdg-desktop-portal"),
                                std::string("/usr/libexec/xdg-desktop-portal-gnome"), std::string("/usr/bin/pipewire")})
        if (access(p.c_str(), X_OK) != 0) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
    if (!fs::exists(kProgram)) GTEST_SKIP() << "the desktop program is not built";
    DesktopSession session(o);
    testing::HonestModel honest;
    testing::FakeModelServer model;
    model.set_text_chooser([&](const testing::RecordedRequest& r) { return honest.answer(r); });
    testing::InlineHome h{model.base_url()};
    // The user's yes on the Inline rewrite page, kept in the data folder.
    fs::create_directories(h.home.tmp.path() / ".tarnwick");
    std::ofstream(h.home.tmp.path() / ".tarnwick" / "desktop-typing-yes") << "";
    auto env = h.env(session);
    env.erase("XDG_DATA_HOME");
    env.erase("XDG_CONFIG_HOME");
    testing::DaemonProcess app(kProgram, h.home.tmp.path(), std::vector<std::string>{}, env);
    ASSERT_TRUE(testing::wait_until_serving(h.home, app)) << app.out() << app.err();
    const auto log = [&] { return app.out() + app.err() + "\n--- daemon ---\n" + h.home.logs(); };
    ASSERT_TRUE(eventually([&] { return h.home.logs().find("remote-desktop portal after the user's yes") !=
                                        std::string::npos; }, 60s))
        << log();

    const std::string text = kFirst + "\n\n" + kMiddle + "\n\n" + kLast;
    const std::size_t caret = kFirst.size() + 2 + kMiddle.size();
    FirefoxDraft fx(session, text, caret);
    testing::FieldDriver driver{session};
    ASSERT_TRUE(eventually([&] {
        fx.keep_started();
        auto out = driver.run({"focus", "firefox"});
        if (!out) return false;
        auto got = driver.run({"get", "firefox"});
        return got && nlohmann::json::parse(*got, nullptr, false) == text;
    }, 120s)) << driver.last_error() << session.err(fx.index()).substr(0, 2000);

    ASSERT_EQ(session.run({"/usr/bin/env", "XDG_RUNTIME_DIR=" + h.runtime.string(), kProgram.string(), "--rewrite"}), 0)
        << log();
    // The desktop asks the user once: the dialog is answered as it shows.
    std::optional<std::string> answered;
    ASSERT_TRUE(eventually([&] {
        return (answered = driver.run({"answer", "xdg-desktop-portal-gnome", "Remote desktop", "Share"})).has_value();
    }, 90s)) << driver.last_error() << log();
    EXPECT_EQ(nlohmann::json::parse(*answered, nullptr, false).value("ticked", -1), 1) << *answered;

    ASSERT_TRUE(eventually([&] { return h.sessions().size() >= 1; }, 90s)) << log();
    const auto done = h.sessions()[0];
    EXPECT_EQ(done.value("ok", false), true) << done.dump() << log();
    ASSERT_FALSE(honest.answered().empty());
    const std::string slice = honest.answered().back().ask.slice;
    const auto at = text.find(slice);
    ASSERT_FALSE(slice.empty());
    ASSERT_NE(at, std::string::npos) << slice;
    const std::string want = text.substr(0, at) + testing::honest_rewrite_of(slice) + text.substr(at + slice.size());
    std::optional<std::string> got;
    EXPECT_TRUE(eventually([&] {
        auto out = driver.run({"get", "firefox"});
        got = out ? nlohmann::json::parse(*out, nullptr, false).get<std::string>() : std::string();
        return *got == want;
    }, 30s)) << "the field holds: " << got.value_or("(unreadable)") << log();
    // Typed by the desktop: none of the ways in that have a label of their
    // own (the field's own editing, a paste).
    EXPECT_EQ(done.value("final_write_method", std::string()), "deliver_other") << done.dump();
    EXPECT_NE(h.home.logs().find("the field did not take the edit (unchanged)"), std::string::npos) << log();
    // The text area has the focus still: no window of the program took it.
    EXPECT_TRUE(driver.run({"focus", "firefox"}).has_value()) << driver.last_error();
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// KDE gives a program no keyboard of its own either, and a browser's text
// area takes no edit through the tree: the rewrite goes in as keys that
// KDE's portal types for the program, once the user said yes on the Inline
// rewrite page. KDE asks nothing more for a session of keys alone (it shows
// no dialog then). The middle paragraph of three is rewritten, the other
// two kept, and the browser keeps the focus. KDE's portal of this release
// binds no shortcut for a program it knows by no app id (one outside a
// sandbox, before the portal's host registry): the program's start, with
// the user's earlier yes to the desktop's shortcuts, says so.
TEST(WaylandE2E, KdeTypesTheRewriteIntoABrowserTextAreaThroughTheDesktopPortalOnTheUsersYes) {
    DesktopSession::Options o;
    o.wayland = true;
    o.kwin = true;
    o.kwin_xwayland = true;
    o.kde_portal = true;
    if (auto m = DesktopSession::missing_program(o)) GTEST_SKIP() << *m << " is missing (scripts/setup installs it)";
    if (access(kFirefox.c_str(), X_OK) != 0) GTEST_SKIP() << kFirefox << " is not installed (scripts/setup installs it)";
    if (!fs::exists(kProgram)) GTEST_SKIP() << "the desktop program is not built";
    DesktopSession session(o);
    testing::HonestModel honest;
    testing::FakeModelServer model;
    model.set_text_chooser([&](const testing::RecordedRequest& r) { return honest.answer(r); });
    testing::InlineHome h{model.base_url()};
    // The user's yes on the Inline rewrite page, kept in the data folder.
    fs::create_directories(h.home.tmp.path() / ".tarnwick");
    std::ofstream(h.home.tmp.path() / ".tarnwick" / "desktop-typing-yes") << "";
    std::ofstream(h.home.tmp.path() / ".tarnwick" / "desktop-shortcuts-yes") << "yes\n";
    testing::DaemonProcess app(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
    ASSERT_TRUE(testing::wait_until_serving(h.home, app)) << app.out() << app.err();
    const auto log = [&] {
        return app.out() + app.err() + "\n--- daemon ---\n" + h.home.logs() + "\n--- portal ---\n" +
               testing::slurp(session.home() / "kde-portal.err");
    };
    ASSERT_TRUE(eventually([&] { return h.home.logs().find("remote-desktop portal after the user's yes") !=
                                        std::string::npos; }, 60s))
        << log();
    EXPECT_TRUE(eventually([&] {
        const std::string said = app.out() + app.err();
        return said.find("desktop shortcuts not bound again: the desktop bound none of Tarnwick's shortcuts") !=
               std::string::npos;
    }, 60s)) << log();

    const std::string text = kFirst + "\n\n" + kMiddle + "\n\n" + kLast;
    const std::size_t caret = kFirst.size() + 2 + kMiddle.size();
    FirefoxDraft fx(session, text, caret);
    testing::FieldDriver driver{session};
    ASSERT_TRUE(eventually([&] {
        fx.keep_started();
        auto out = driver.run({"focus", "firefox"});
        if (!out) return false;
        auto got = driver.run({"get", "firefox"});
        return got && nlohmann::json::parse(*got, nullptr, false) == text;
    }, 120s)) << driver.last_error() << session.err(fx.index()).substr(0, 2000) << "\n--- the field ---\n"
              << driver.run({"get", "firefox"}).value_or(driver.last_error()) << "\n--- KWin ---\n"
              << testing::slurp(session.home() / "kwin.err") << log();

    ASSERT_EQ(session.run({"/usr/bin/env", "XDG_RUNTIME_DIR=" + h.runtime.string(), kProgram.string(), "--rewrite"}), 0)
        << log();
    ASSERT_TRUE(eventually([&] { return h.sessions().size() >= 1; }, 90s)) << log();
    const auto done = h.sessions()[0];
    EXPECT_EQ(done.value("ok", false), true) << done.dump() << log();
    ASSERT_FALSE(honest.answered().empty());
    const std::string slice = honest.answered().back().ask.slice;
    const auto at = text.find(slice);
    ASSERT_FALSE(slice.empty());
    ASSERT_NE(at, std::string::npos) << slice;
    const std::string want = text.substr(0, at) + testing::honest_rewrite_of(slice) + text.substr(at + slice.size());
    std::optional<std::string> got;
    EXPECT_TRUE(eventually([&] {
        auto out = driver.run({"get", "firefox"});
        got = out ? nlohmann::json::parse(*out, nullptr, false).get<std::string>() : std::string();
        return *got == want;
    }, 30s)) << "the field holds: " << got.value_or("(unreadable)") << log();
    // Typed by the desktop, after the field's own editing changed nothing:
    // none of the ways in that have a label of their own (the field's own
    // editing, a paste).
    EXPECT_EQ(done.value("final_write_method", std::string()), "deliver_other") << done.dump();
    EXPECT_NE(h.home.logs().find("the field did not take the edit (unchanged)"), std::string::npos) << log();
    // The text area has the focus still: no window of the program took it.
    EXPECT_TRUE(driver.run({"focus", "firefox"}).has_value()) << driver.last_error();
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// Two outputs side by side on KDE, the user's pointer on the right one (KDE's
// active output is the one under the pointer): the companion shows there
// from its first map, drawn where KWin puts it, and goes to the left one
// when the user moves the pointer there, and back (which only the
// program's script in KWin tells it: a shown companion stays where it is
// otherwise).
TEST(WaylandE2E, TheCompanionShowsOnTheOutputKwinHasActiveAndGoesWithTheUserToAnother) {
    DesktopSession::Options o;
    o.wayland = true;
    o.kwin = true;
    o.kde_portal = true;
    o.outputs = 2;
    if (auto m = DesktopSession::missing_program(o)) GTEST_SKIP() << *m << " is missing (scripts/setup installs it)";
    if (!fs::exists(kProgram)) GTEST_SKIP() << "the desktop program is not built";
    DesktopSession session(o);
    // The user's mouse, moved through KDE's portal.
    const std::string pointer = (testing::source_dir() / "testing" / "portal_pointer.py").string();
    const auto move = [&](int dx) { return session.run({"/usr/bin/python3", pointer, std::to_string(dx), "0"}); };
    ASSERT_EQ(move(1280), 0) << testing::slurp(session.home() / "kde-portal.err");

    testing::FakeModelServer model;
    testing::InlineHome h{model.base_url()};
    auto env = h.env(session);
    // KWin runs as another user than the test's program: the program's
    // runtime folder is one KWin can pass through, and the folder and file
    // of the program's KWin script are made KWin's user's before the
    // program writes the script into them (the program keeps their owner).
    const fs::path runtime = session.home() / "kwin" / "runtime" / "program";
    fs::create_directories(runtime / "tarnwick-kwin");
    fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path script = runtime / "tarnwick-kwin" / "kwin-active-output.js";
    std::ofstream(script) << "";
    if (geteuid() == 0) {
        const passwd* pw = getpwnam(DesktopSession::kWaylandUser);
        ASSERT_NE(pw, nullptr);
        for (const auto& p : {runtime / "tarnwick-kwin", script}) ASSERT_EQ(chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    env["XDG_RUNTIME_DIR"] = runtime.string();
    testing::DaemonProcess app(kProgram, h.home.tmp.path(), std::vector<std::string>{}, env);
    ASSERT_TRUE(testing::wait_until_serving(h.home, app)) << app.out() << app.err();

    nlohmann::json seen;
    // The companion shown and drawn on the output that starts at `left`
    // (the monitor the compositor says its surface entered), placed inside it.
    const auto companion_on = [&](int left) {
        return eventually([&] {
            seen = nlohmann::json::parse(testing::http_get(h.control, "/window?label=companion").value_or(""),
                                         nullptr, false);
            if (!seen.is_object() || seen.value("painted", false) != true || !seen["monitor"].is_object() ||
                !seen["frame"].is_object())
                return false;
            const int x = seen["frame"].value("x", -1), w = seen["frame"].value("width", 0);
            return seen["monitor"]["position"].value("x", -1) == left && x >= left && x + w <= left + 1280;
        }, 60s);
    };
    ASSERT_TRUE(companion_on(1280)) << seen.dump() << app.out() << app.err();
    ASSERT_EQ(move(-1280), 0);
    EXPECT_TRUE(companion_on(0)) << seen.dump() << app.out() << app.err();
    ASSERT_EQ(move(1280), 0);
    EXPECT_TRUE(companion_on(1280)) << seen.dump() << app.out() << app.err();
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// The card that tells a sway user how to bind the program's commands (the
// session gives no key state) is shown inside the screen: the quib's window
// grows to hold its message (a layer surface takes no resize of its window,
// only its size request) and stays on the output, and the chat's nudge card
// takes its own small size there too, so that the `bindsym` lines are there
// to be read instead of cut off above the screen's top.
TEST(WaylandE2E, TheShortcutCardOfASwaySessionIsShownInsideTheScreen) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    Rig r;
    nlohmann::json seen;
    const auto inside = [&](const std::string& label, int width, int height) {
        return eventually([&] {
            seen = nlohmann::json::parse(testing::http_get(r.h.control, "/window?label=" + label).value_or(""),
                                         nullptr, false);
            if (!seen.is_object() || seen.value("painted", false) != true || !seen["frame"].is_object() ||
                !seen["monitor"].is_object())
                return false;
            const auto& f = seen["frame"];
            const auto& m = seen["monitor"];
            const int x = f.value("x", -1), y = f.value("y", -1), w = f.value("width", 0), h = f.value("height", 0);
            const int mx = m["position"].value("x", 0), my = m["position"].value("y", 0);
            const int mw = m["size"].value("width", 0), mh = m["size"].value("height", 0);
            return w == width && h == height && x >= mx && y >= my && x + w <= mx + mw && y + h <= my + mh;
        }, 90s);
    };
    ASSERT_TRUE(eventually([&] { return r.app_log().find("[nudge] card shown source=inline") != std::string::npos; },
                           90s)) << r.app_log();
    // The quib's window at its size with a message (560 x 400), inside the
    // output, and the card at its own (372 x 108).
    EXPECT_TRUE(inside("companion", 560, 400)) << seen.dump();
    EXPECT_TRUE(inside("companion-chat", 372, 108)) << seen.dump() << r.app_log();
    if (const char* shot = std::getenv("TARNWICK_E2E_SHOT")) (void)r.session.run({"/usr/bin/grim", shot});
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// sway's own bindings, fired by keys from a virtual keyboard as a user's
// key press fires them. sway runs a binding's command as the session's
// user, whom the program (the test's user) does not take commands from: the
// binding writes its command's option to a file the test reads, and the
// test runs `tarnwick <option>` as the user's own shortcut would.
class SwayBindings {
public:
    explicit SwayBindings(Rig& r) : r_(r), dir_(r.session.home() / "bindings"), said_(dir_ / "said") {
        fs::create_directories(dir_);
        std::ofstream(said_) << "";
        fs::permissions(dir_, fs::perms::all);
        fs::permissions(said_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    }
    // Binds `chord` (sway's words) to the program's `option`.
    bool bind(const std::string& chord, const std::string& option, bool release = false) {
        // After "--": swaymsg would read the binding's flags as its own.
        std::vector<std::string> args{"--", "bindsym"};
        if (release) args.push_back("--release");
        else args.push_back("--no-repeat");
        args.insert(args.end(), {chord, "exec", "echo " + option + " >> " + said_.string()});
        return r_.sway(args).has_value();
    }
    // Binds a `bindsym` line as the program offers it ("bindsym [flags]
    // CHORD exec tarnwick OPTION"), its command relayed.
    bool bind_offered(const std::string& line) {
        std::vector<std::string> words;
        for (std::size_t at = 0; at < line.size();) {
            const auto end = line.find(' ', at);
            words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        if (words.size() < 4 || words[0] != "bindsym" || words[words.size() - 3] != "exec" ||
            words[words.size() - 2] != "tarnwick")
            return false;
        std::vector<std::string> args{"--"};
        args.insert(args.end(), words.begin(), words.end() - 2);
        args.push_back("echo " + words.back() + " >> " + said_.string());
        return r_.sway(args).has_value();
    }
    // What the bindings said so far, in order.
    std::vector<std::string> said() const { return lines(); }
    // Sends `keys` (wtype's arguments) into sway; true once the binding
    // said `option` and the program's command for it ran.
    bool press(const std::vector<std::string>& keys, const std::string& option) {
        std::vector<std::string> argv{"/usr/bin/wtype"};
        argv.insert(argv.end(), keys.begin(), keys.end());
        if (r_.session.run(argv) != 0) return false;
        if (!eventually([&] { return lines().size() > seen_; }, 20s)) return false;
        const auto all = lines();
        const std::string said = all[seen_];
        seen_ = all.size();
        return said == option && r_.command(option) == 0;
    }

private:
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(said_);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) out.push_back(l);
        return out;
    }
    Rig& r_;
    fs::path dir_, said_;
    std::size_t seen_ = 0;
};

const std::vector<std::string> kSuperShiftE{"-M", "logo", "-M", "shift", "-k", "e", "-m", "shift", "-m", "logo"};
const std::vector<std::string> kSuperShiftG{"-M", "logo", "-M", "shift", "-k", "g", "-m", "shift", "-m", "logo"};

bool pad_open(Rig& r) {
    const auto j = nlohmann::json::parse(testing::http_get(r.h.control, "/edit-mode").value_or(""), nullptr, false);
    return j.is_object() && j.value("open", false) && j.value("page_ready", false);
}

// The field's whole text once the model's answer is in: the marked slice
// rewritten, everything else byte for byte.
void expect_slice_rewritten(Rig& r, const std::string& bus_name, const std::string& text, std::size_t asked) {
    ASSERT_TRUE(eventually([&] { return r.honest.answered_count() > asked; }, 90s)) << r.app_log();
    const std::string slice = r.honest.answered().back().ask.slice;
    const auto at = text.find(slice);
    ASSERT_FALSE(slice.empty());
    ASSERT_NE(at, std::string::npos) << slice;
    const std::string want = text.substr(0, at) + testing::honest_rewrite_of(slice) + text.substr(at + slice.size());
    std::optional<std::string> got;
    EXPECT_TRUE(eventually([&] {
        auto out = r.driver.run({"get", bus_name});
        if (!out) return false;
        got = nlohmann::json::parse(*out, nullptr, false).get<std::string>();
        return *got == want;
    }, 60s)) << "the field holds: " << got.value_or("(unreadable)") << "\n" << r.app_log();
}

// Through sway's own bindings, on a GTK 3 and a GTK 4 field: the rewrite's
// binding rewrites the paragraph at the caret; the edit pad's binding opens
// "Tarnwick Edit", which holds the keyboard while open (the instruction
// typed goes into it, not into the field under it), and its instruction
// edits the field the pad was opened for through its editable text; the
// pad closes on Esc and the field has the focus again. Every text outside
// the rewritten slice stays byte for byte.
TEST(WaylandE2E, SwaysOwnBindingsRewriteAndEditTheFieldTheyWereOpenedFor) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/kate"})
        if (access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
    if (access(kFirefox.c_str(), X_OK) != 0) GTEST_SKIP() << kFirefox << " is not installed (scripts/setup installs it)";
    Rig r;
    SwayBindings keys(r);
    ASSERT_TRUE(keys.bind("Mod4+Shift+g", "--rewrite"));
    ASSERT_TRUE(keys.bind("Mod4+Shift+e", "--edit"));
    const std::string text = kFirst + "\n\n" + kMiddle + "\n\n" + kLast;
    const std::size_t caret = kFirst.size() + 2 + kMiddle.size();
    const fs::path page = r.session.home() / "quay-draft.html";
    std::ofstream(page) << "<!doctype html><html><head><meta charset=utf-8><title>Quay Draft</title></head><body>"
                           "<textarea id=t rows=12 cols=70></textarea><script>const t=document.getElementById('t');"
                           "t.value=" << nlohmann::json(text).dump() << ";t.focus();t.setSelectionRange(" << caret
                        << "," << caret << ");</script></body></html>";
    const fs::path doc = r.session.home() / "quay-notes.txt";
    std::ofstream(doc) << text;
    // A box of a page's own editing: its text in one text node, the caret
    // at the end of the middle paragraph.
    const fs::path box = r.session.home() / "quay-box.html";
    std::ofstream(box) << "<!doctype html><html><head><meta charset=utf-8><title>Quay Box</title></head><body>"
                          "<div id=c contenteditable=true style='white-space:pre-wrap;width:640px;min-height:300px'>"
                          "</div><script>const c=document.getElementById('c');c.textContent="
                       << nlohmann::json(text).dump()
                       << ";c.focus();const r=document.createRange();r.setStart(c.firstChild," << caret
                       << ");r.collapse(true);const s=getSelection();s.removeAllRanges();s.addRange(r);</script>"
                          "</body></html>";
    fs::create_directories(r.session.home() / "ff");
    std::ofstream(r.session.home() / "ff" / "user.js") << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                                          "user_pref(\"browser.aboutwelcome.enabled\", false);\n";
    // Each kind of field, started with the three paragraphs (a field the
    // tree lets be set is set instead, the caret at the end of the middle
    // one; the others are started anew for each action).
    const struct {
        std::string name;
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        std::string bus, title;
        bool settable;
    } fields[] = {
        {"GTK 3", {kZenity, "--text-info", "--editable", "--title", "Harbour Notes", "--width", "900", "--height", "600"},
         {}, "zenity", "Harbour Notes", true},
        {"GTK 4", {kTextEditor, "--standalone"}, {}, "gnome-text-editor", "Text Editor", true},
        {"Firefox text area",
         {kFirefox, "--no-remote", "--profile", (r.session.home() / "ff").string(), "file://" + page.string()},
         {{"MOZ_ENABLE_WAYLAND", "1"}, {"GNOME_ACCESSIBILITY", "1"}},
         "firefox", "Quay Draft", false},
        {"Chromium text area",
         {"/usr/bin/chromium", "--no-sandbox", "--no-first-run", "--password-store=basic", "--ozone-platform=wayland",
          "--force-renderer-accessibility", "--user-data-dir=" + (r.session.home() / "chromium").string(),
          "file://" + page.string()},
         {},
         "chromium", "Quay Draft", false},
        {"Kate", {"/usr/bin/kate", "-n", doc.string()}, {{"QT_QPA_PLATFORM", "wayland"}}, "kate", "quay-notes", false},
        {"Firefox contenteditable box",
         {kFirefox, "--no-remote", "--profile", (r.session.home() / "ff").string(), "file://" + box.string()},
         {{"MOZ_ENABLE_WAYLAND", "1"}, {"GNOME_ACCESSIBILITY", "1"}},
         "firefox", "Quay Box", false},
    };
    std::size_t sessions = 0, edits = 0;
    const auto readied = [&] {
        std::size_t n = 0;
        const std::string log = r.app_log();
        for (auto at = log.find("ready for the next instruction"); at != std::string::npos;
             at = log.find("ready for the next instruction", at + 1))
            ++n;
        return n;
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        std::optional<std::size_t> program;
        // The field shows the three paragraphs, in front: set through the
        // tree where it lets itself be set, else started with them, and
        // typed over again on the user's keyboard for the next action once
        // the focused field read back as the rewrite left it (the caret
        // then put at the end of the middle paragraph by keys).
        std::optional<std::string> left;
        const auto ready = [&]() -> bool {
            if (!program) program = r.session.start(f.argv, f.env);
            if (!r.focus_title(f.title)) return false;
            if (f.settable)
                return eventually([&] { return r.driver.run({"set", f.bus, text, std::to_string(caret)}).has_value(); },
                                  90s);
            const auto reads = [&](const std::string& want) {
                return eventually([&] {
                    auto out = r.driver.run({"get", f.bus});
                    return out && nlohmann::json::parse(*out, nullptr, false) == want;
                }, 90s);
            };
            if (!left) return reads(text);
            if (!r.driver.run({"focus", f.bus}) || !reads(*left)) return false;
            r.user_stops();
            const bool typed = r.session.run({"/usr/bin/wtype", "-M", "ctrl", "a", "-m", "ctrl"}) == 0 &&
                               r.session.run({"/usr/bin/wtype", text}) == 0 && reads(text) &&
                               r.session.run({"/usr/bin/wtype", "-M", "ctrl", "-k", "End", "-m", "ctrl", "-k", "Up",
                                              "-k", "Up", "-k", "End"}) == 0;
            r.user_active();
            return typed;
        };

        // The rewrite's binding.
        ASSERT_TRUE(ready()) << r.driver.last_error() << r.session.err(*program).substr(0, 2000);
        auto asked = r.honest.answered_count();
        ASSERT_TRUE(keys.press(kSuperShiftG, "--rewrite")) << r.app_log();
        ASSERT_TRUE(eventually([&] { return r.h.sessions().size() > sessions; }, 90s)) << r.app_log();
        ++sessions;
        EXPECT_EQ(r.h.sessions().back().value("ok", false), true) << r.h.sessions().back().dump();
        expect_slice_rewritten(r, f.bus, text, asked);
        if (auto out = r.driver.run({"get", f.bus})) left = nlohmann::json::parse(*out, nullptr, false).get<std::string>();

        // The edit pad's binding, and an instruction typed into the pad.
        ASSERT_TRUE(ready()) << r.driver.last_error();
        asked = r.honest.answered_count();
        ASSERT_TRUE(keys.press(kSuperShiftE, "--edit")) << r.app_log();
        ASSERT_TRUE(eventually([&] { return pad_open(r); }, 60s)) << r.app_log();
        // The user's keys, from the keyboard they type on (no taps beside it).
        r.user_stops();
        // Typed a while after the pad came up, as a user reads it first:
        // the pad still holds the keyboard then.
        std::this_thread::sleep_for(1500ms);
        ASSERT_EQ(r.session.run({"/usr/bin/wtype", "fix the spelling"}), 0);
        ASSERT_EQ(r.session.run({"/usr/bin/wtype", "-k", "Return"}), 0);
        ASSERT_TRUE(eventually([&] { return r.h.sessions().size() > sessions; }, 90s)) << r.app_log();
        ++sessions;
        EXPECT_EQ(r.h.sessions().back().value("trigger", ""), "edit_mode") << r.h.sessions().back().dump();
        EXPECT_EQ(r.h.sessions().back().value("ok", false), true) << r.h.sessions().back().dump() << r.app_log();
        // The field holds the edit and nothing of the instruction, which
        // went into the pad.
        expect_slice_rewritten(r, f.bus, text, asked);
        ++edits;
        // Esc closes the pad once it holds the keyboard again for the next
        // instruction (while the edit ran the field had it); the field's
        // window has the focus then.
        ASSERT_TRUE(eventually([&] { return readied() >= edits; }, 60s)) << r.app_log();
        ASSERT_TRUE(pad_open(r));
        std::this_thread::sleep_for(500ms);
        ASSERT_EQ(r.session.run({"/usr/bin/wtype", "-k", "Escape"}), 0);
        EXPECT_TRUE(eventually([&] { return !pad_open(r); }, 30s)) << r.app_log();
        const auto focus = r.answered_focus();
        ASSERT_TRUE(focus.has_value()) << r.last_tree;
        EXPECT_NE(focus->name.find(f.title), std::string::npos) << "the focus is on " << focus->name;
        r.user_active();
        r.session.stop(*program);
    }
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// KDE, with the user's yes to typing: fields whose text the tree offers
// read-only (Chromium's text area on Wayland, Kate's text view) get the
// rewrite typed through KDE's remote-desktop portal, as Firefox's text
// area does, instead of being told the desktop lets nothing in; and so
// does an instruction typed into the edit pad opened on them (typed on the
// user's keyboard through KDE's portal, as KWin gives no program a keyboard
// of its own). The rewrite and the pad are run by the commands KDE's
// shortcuts would run: no kglobalaccel runs in this session, so no
// shortcut of the desktop can be pressed. The slice is rewritten, every
// other byte kept, and the field's program keeps the focus.
TEST(WaylandE2E, KdeTypesTheRewriteIntoChromiumAndKateFieldsThroughThePortalOnTheUsersYes) {
    DesktopSession::Options o;
    o.wayland = true;
    o.kwin = true;
    o.kwin_xwayland = true;
    o.kde_portal = true;
    if (auto m = DesktopSession::missing_program(o)) GTEST_SKIP() << *m << " is missing (scripts/setup installs it)";
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/kate"})
        if (access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
    if (!fs::exists(kProgram)) GTEST_SKIP() << "the desktop program is not built";
    DesktopSession session(o);
    testing::HonestModel honest;
    testing::FakeModelServer model;
    model.set_text_chooser([&](const testing::RecordedRequest& r) { return honest.answer(r); });
    testing::InlineHome h{model.base_url()};
    fs::create_directories(h.home.tmp.path() / ".tarnwick");
    std::ofstream(h.home.tmp.path() / ".tarnwick" / "desktop-typing-yes") << "";
    testing::DaemonProcess app(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
    ASSERT_TRUE(testing::wait_until_serving(h.home, app)) << app.out() << app.err();
    const auto log = [&] {
        return app.out() + app.err() + "\n--- daemon ---\n" + h.home.logs() + "\n--- portal ---\n" +
               testing::slurp(session.home() / "kde-portal.err");
    };
    ASSERT_TRUE(eventually([&] { return h.home.logs().find("remote-desktop portal after the user's yes") !=
                                        std::string::npos; }, 60s))
        << log();
    const std::string text = kFirst + "\n\n" + kMiddle + "\n\n" + kLast;
    const std::size_t caret = kFirst.size() + 2 + kMiddle.size();
    const fs::path page = session.home() / "quay-draft.html";
    std::ofstream(page) << "<!doctype html><html><head><meta charset=utf-8><title>Quay Draft</title></head><body>"
                           "<textarea id=t rows=12 cols=70></textarea><script>const t=document.getElementById('t');"
                           "t.value=" << nlohmann::json(text).dump() << ";t.focus();t.setSelectionRange(" << caret
                        << "," << caret << ");</script></body></html>";
    const fs::path doc = session.home() / "quay-notes.txt";
    std::ofstream(doc) << text;
    testing::FieldDriver driver{session};
    const struct {
        const char* name;
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        std::string bus;
    } fields[] = {
        {"Chromium text area",
         {"/usr/bin/chromium", "--no-sandbox", "--no-first-run", "--password-store=basic", "--ozone-platform=wayland",
          "--force-renderer-accessibility", "--user-data-dir=" + (session.home() / "chromium").string(),
          "file://" + page.string()},
         {{"XAUTHORITY", ""}},
         "chromium"},
        {"Kate", {"/usr/bin/kate", "-n", doc.string()}, {{"QT_QPA_PLATFORM", "wayland"}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}}, "kate"},
    };
    // The user's keys, through KDE's portal (KWin gives no program a
    // keyboard of its own): keysyms pressed and released in turn.
    const std::string keys_script = (testing::source_dir() / "testing" / "portal_keys.py").string();
    const auto type = [&](const std::string& s, std::vector<std::uint32_t> then = {}) {
        std::vector<std::string> argv{"/usr/bin/python3", keys_script};
        for (unsigned char c : s) argv.push_back(std::to_string(c));
        for (auto k : then) argv.push_back(std::to_string(k));
        return session.run(argv) == 0;
    };
    const auto pad = [&] {
        auto j = nlohmann::json::parse(testing::http_get(h.control, "/edit-mode").value_or(""), nullptr, false);
        return j.is_object() && j.value("open", false) && j.value("page_ready", false);
    };
    const auto readied = [&] {
        std::size_t n = 0;
        const std::string said = app.out() + app.err();
        for (auto at = said.find("ready for the next instruction"); at != std::string::npos;
             at = said.find("ready for the next instruction", at + 1))
            ++n;
        return n;
    };
    constexpr std::uint32_t kReturn = 0xff0d, kEscape = 0xff1b;
    std::size_t sessions = 0, edits = 0;
    for (const auto& f : fields) {
        // The rewrite, then the edit pad with an instruction typed into it,
        // each on the field started anew with the three paragraphs.
        for (const bool edit : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (edit ? ", edit instruction" : ", rewrite"));
            auto argv = f.argv;
            for (auto& a : argv)
                if (a.starts_with("--user-data-dir=")) a += edit ? "-edit" : "-rewrite";
            const auto program = session.start(argv, f.env);
            std::optional<std::string> got;
            ASSERT_TRUE(eventually([&] {
                if (!driver.run({"focus", f.bus})) return false;
                auto out = driver.run({"get", f.bus});
                return out && (got = nlohmann::json::parse(*out, nullptr, false).get<std::string>()) == text;
            }, 120s)) << driver.last_error() << got.value_or("") << session.err(program).substr(0, 2000) << log();
            const auto asked = honest.answered_count();
            ASSERT_EQ(session.run({"/usr/bin/env", "XDG_RUNTIME_DIR=" + h.runtime.string(), kProgram.string(),
                                   edit ? "--edit" : "--rewrite"}),
                      0) << log();
            if (edit) {
                ASSERT_TRUE(eventually(pad, 60s)) << log();
                std::this_thread::sleep_for(1500ms);
                ASSERT_TRUE(type("fix the spelling", {kReturn})) << log();
            }
            ASSERT_TRUE(eventually([&] { return h.sessions().size() > sessions; }, 90s)) << log();
            const auto done = h.sessions()[sessions++];
            EXPECT_EQ(done.value("ok", false), true) << done.dump() << log();
            if (edit) EXPECT_EQ(done.value("trigger", ""), "edit_mode") << done.dump();
            ASSERT_GT(honest.answered_count(), asked);
            const std::string slice = honest.answered().back().ask.slice;
            const auto at = text.find(slice);
            ASSERT_FALSE(slice.empty());
            ASSERT_NE(at, std::string::npos) << slice;
            const std::string want =
                text.substr(0, at) + testing::honest_rewrite_of(slice) + text.substr(at + slice.size());
            EXPECT_TRUE(eventually([&] {
                auto out = driver.run({"get", f.bus});
                got = out ? nlohmann::json::parse(*out, nullptr, false).get<std::string>() : std::string();
                return *got == want;
            }, 30s)) << "the field holds: " << got.value_or("(unreadable)") << log();
            EXPECT_EQ(done.value("final_write_method", std::string()), "deliver_other") << done.dump();
            if (edit) {
                // Esc closes the pad once it holds the keyboard again.
                ASSERT_TRUE(eventually([&] { return readied() > edits; }, 60s)) << log();
                ++edits;
                std::this_thread::sleep_for(500ms);
                ASSERT_TRUE(type("", {kEscape}));
                EXPECT_TRUE(eventually([&] { return !pad(); }, 30s)) << log();
            }
            EXPECT_TRUE(eventually([&] { return driver.run({"focus", f.bus}).has_value(); }, 30s))
                << driver.last_error();
            session.stop(program);
        }
    }
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// GNOME's own custom shortcuts, as the user makes them in Settings: GNOME's
// shortcut daemon (gsd-media-keys) grabs them from the shell and runs their
// command on a key of the user's keyboard (Mutter's remote-desktop keyboard
// stands for it). The daemon runs as the shell's user, whom the program
// (the test's user) takes no commands from: the shortcut writes its
// command's option to a file the test reads, and the test runs `tarnwick
// <option>` as the shortcut would.
class GnomeShortcuts {
public:
    // `bindings`: GNOME's accelerator ("<Super><Shift>e") and the option.
    GnomeShortcuts(DesktopSession& session, const std::vector<std::pair<std::string, std::string>>& bindings,
                   const fs::path& runtime)
        : session_(session), said_(session.home() / "shortcuts-said") {
        std::ofstream(said_) << "";
        fs::permissions(said_, fs::perms::all);
        const fs::path settings = session.gnome_config_home() / "glib-2.0" / "settings";
        fs::create_directories(settings);
        std::string list, entries;
        for (std::size_t i = 0; i < bindings.size(); ++i) {
            const std::string path = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom" +
                                     std::to_string(i) + "/";
            list += (i ? ", '" : "'") + path + "'";
            entries += "[" + path.substr(1, path.size() - 2) + "]\nname='Tarnwick " + bindings[i].second +
                       "'\ncommand='sh -c \"echo " + bindings[i].second + " >> " + said_.string() +
                       "\"'\nbinding='" + bindings[i].first + "'\n\n";
        }
        std::ofstream(settings / "keyfile") << "[org/gnome/settings-daemon/plugins/media-keys]\ncustom-keybindings=["
                                            << list << "]\n\n" << entries;
        for (const auto& p : {settings.parent_path(), settings, settings / "keyfile"}) fs::permissions(p, fs::perms::all);
        std::vector<std::string> argv{"/usr/libexec/gsd-media-keys"};
        if (geteuid() == 0)
            argv.insert(argv.begin(), {"/usr/bin/setpriv", std::string("--reuid=") + DesktopSession::kWaylandUser,
                                       std::string("--regid=") + DesktopSession::kWaylandUser, "--init-groups", "--"});
        daemon_ = session.start(argv, {{"GSETTINGS_BACKEND", "keyfile"},
                                       {"XDG_CONFIG_HOME", session.gnome_config_home().string()},
                                       {"HOME", runtime.parent_path().string()},
                                       {"XDG_RUNTIME_DIR", runtime.string()}});
    }
    ~GnomeShortcuts() { session_.stop(daemon_); }
    // Presses Super+Shift+`key` on the user's keyboard; true once the
    // shortcut said `option` and the program's command for it ran. The
    // daemon grabs its shortcuts a moment after its start: a press before
    // that reaches the focused window as a chord that types nothing, and
    // is made again.
    bool press(std::uint32_t key, const std::string& option, const std::function<int(const std::string&)>& run) {
        constexpr std::uint32_t kSuper = 0xffeb, kShift = 0xffe1;
        for (int tries = 0; tries < 6; ++tries) {
            if (!session_.gnome_keys({{kSuper, true}, {kShift, true}, {key, true}, {key, false}, {kShift, false},
                                      {kSuper, false}}))
                return false;
            if (eventually([&] { return lines().size() > seen_; }, 5s)) {
                const auto all = lines();
                const std::string said = all[seen_];
                seen_ = all.size();
                return said == option && run(option) == 0;
            }
        }
        return false;
    }
    std::string err() const { return session_.err(daemon_); }

private:
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(said_);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) out.push_back(l);
        return out;
    }
    DesktopSession& session_;
    fs::path said_;
    std::size_t daemon_ = 0;
    std::size_t seen_ = 0;
};

// GNOME on Wayland: the edit pad is a window of its own that GNOME gives the
// keyboard as it opens. The user's instruction, typed on the user's
// keyboard (Mutter's remote-desktop keyboard stands for it), goes into the
// pad; the pad gives the keyboard back to the field's window for the run
// (GNOME lets no program bring another's window forward) and the field it
// was opened for takes the edit through its editable text, every other
// byte kept; Esc closes the pad and the field has the focus. The pad is
// opened by GNOME's own custom shortcut, pressed on that keyboard.
TEST(WaylandE2E, GnomeEditPadsInstructionEditsTheFieldItWasOpenedFor) {
    DesktopSession::Options o;
    o.wayland = true;
    o.gnome = true;
    if (auto m = DesktopSession::missing_program(o)) GTEST_SKIP() << *m << " is missing (scripts/setup installs it)";
    for (const auto& p : {kZenity, kTextEditor, std::string("/usr/libexec/gsd-media-keys")})
        if (access(p.c_str(), X_OK) != 0) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
    if (!fs::exists(kProgram)) GTEST_SKIP() << "the desktop program is not built";
    DesktopSession session(o);
    testing::HonestModel honest;
    testing::FakeModelServer model;
    model.set_text_chooser([&](const testing::RecordedRequest& r) { return honest.answer(r); });
    testing::InlineHome h{model.base_url()};
    auto env = h.env(session);
    env.erase("XDG_DATA_HOME");
    env.erase("XDG_CONFIG_HOME");
    testing::DaemonProcess app(kProgram, h.home.tmp.path(), std::vector<std::string>{}, env);
    ASSERT_TRUE(testing::wait_until_serving(h.home, app)) << app.out() << app.err();
    const auto log = [&] { return app.out() + app.err() + "\n--- daemon ---\n" + h.home.logs(); };
    testing::FieldDriver driver{session};
    const std::string text = kFirst + "\n\n" + kMiddle + "\n\n" + kLast;
    const std::size_t caret = kFirst.size() + 2 + kMiddle.size();
    const auto pad = [&] {
        auto j = nlohmann::json::parse(testing::http_get(h.control, "/edit-mode").value_or(""), nullptr, false);
        return j.is_object() && j.value("open", false) && j.value("page_ready", false);
    };
    const auto readied = [&] {
        std::size_t n = 0;
        const std::string said = app.out() + app.err();
        for (auto at = said.find("ready for the next instruction"); at != std::string::npos;
             at = said.find("ready for the next instruction", at + 1))
            ++n;
        return n;
    };
    constexpr std::uint32_t kReturn = 0xff0d, kEscape = 0xff1b;
    const struct {
        std::vector<std::string> argv;
        std::string bus;
    } fields[] = {
        {{kZenity, "--text-info", "--editable", "--title", "Harbour Notes", "--width", "900", "--height", "600"},
         "zenity"},
        {{kTextEditor, "--standalone"}, "gnome-text-editor"},
    };
    const auto command = [&](const std::string& option) {
        return session.run({"/usr/bin/env", "XDG_RUNTIME_DIR=" + h.runtime.string(), kProgram.string(), option});
    };
    GnomeShortcuts shortcuts(session, {{"<Super><Shift>e", "--edit"}}, session.home() / "gnome" / "runtime");
    std::size_t edits = 0;
    for (const auto& f : fields) {
        SCOPED_TRACE(f.bus);
        const auto program = session.start(f.argv, {{"GDK_BACKEND", "wayland"}});
        ASSERT_TRUE(eventually([&] {
            return driver.run({"set", f.bus, text, std::to_string(caret)}).has_value() &&
                   driver.run({"focus", f.bus}).has_value();
        }, 90s)) << driver.last_error() << session.err(program);
        const auto asked = honest.answered_count();
        ASSERT_TRUE(shortcuts.press(0x65, "--edit", command)) << log() << shortcuts.err();
        ASSERT_TRUE(eventually(pad, 60s)) << log();
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(session.gnome_type("fix the spelling"));
        ASSERT_TRUE(session.gnome_keys({{kReturn, true}, {kReturn, false}}));
        ASSERT_TRUE(eventually([&] { return h.sessions().size() > edits; }, 90s)) << log();
        const auto done = h.sessions()[edits++];
        EXPECT_EQ(done.value("trigger", ""), "edit_mode") << done.dump();
        EXPECT_EQ(done.value("ok", false), true) << done.dump() << log();
        ASSERT_GT(honest.answered_count(), asked) << log();
        const std::string slice = honest.answered().back().ask.slice;
        const auto at = text.find(slice);
        ASSERT_FALSE(slice.empty());
        ASSERT_NE(at, std::string::npos) << slice;
        const std::string want = text.substr(0, at) + testing::honest_rewrite_of(slice) + text.substr(at + slice.size());
        std::optional<std::string> got;
        EXPECT_TRUE(eventually([&] {
            auto out = driver.run({"get", f.bus});
            got = out ? nlohmann::json::parse(*out, nullptr, false).get<std::string>() : std::string();
            return *got == want;
        }, 30s)) << "the field holds: " << got.value_or("(unreadable)") << log();
        ASSERT_TRUE(eventually([&] { return readied() >= edits; }, 60s)) << log();
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(session.gnome_keys({{kEscape, true}, {kEscape, false}}));
        EXPECT_TRUE(eventually([&] { return !pad(); }, 30s)) << log();
        EXPECT_TRUE(eventually([&] { return driver.run({"focus", f.bus}).has_value(); }, 30s)) << driver.last_error();
        session.stop(program);
    }
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// GNOME, with the user's yes on the Inline rewrite page: Chromium's text
// area and Kate's view, whose text the tree offers read-only, get the
// rewrite typed through GNOME's remote-desktop portal once the user said
// Share in GNOME's own dialog (asked at the first rewrite), instead of
// being told the desktop lets nothing in; and so does an instruction typed
// into the edit pad opened on them. Run by GNOME's own custom shortcuts,
// pressed on the user's keyboard. The slice is rewritten, every other byte
// kept, and the field's program keeps the focus.
TEST(WaylandE2E, GnomeTypesTheRewriteIntoChromiumAndKateFieldsThroughThePortalOnTheUsersYes) {
    DesktopSession::Options o;
    o.wayland = true;
    o.gnome = true;
    if (auto m = DesktopSession::missing_program(o)) GTEST_SKIP() << *m << " is missing (scripts/setup installs it)";
    for (const std::string& p : {std::string("/usr/bin/chromium"), std::string("/usr/bin/kate"),
                                std::string("/usr/libexec/gsd-media-keys"),
                                std::string("/usr/libexec/xdg-desktop-portal"),
                                std::string("/usr/libexec/xdg-desktop-portal-gnome"), std::string("/usr/bin/pipewire")})
        if (access(p.c_str(), X_OK) != 0) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
    if (!fs::exists(kProgram)) GTEST_SKIP() << "the desktop program is not built";
    DesktopSession session(o);
    testing::HonestModel honest;
    testing::FakeModelServer model;
    model.set_text_chooser([&](const testing::RecordedRequest& r) { return honest.answer(r); });
    testing::InlineHome h{model.base_url()};
    fs::create_directories(h.home.tmp.path() / ".tarnwick");
    std::ofstream(h.home.tmp.path() / ".tarnwick" / "desktop-typing-yes") << "";
    auto env = h.env(session);
    env.erase("XDG_DATA_HOME");
    env.erase("XDG_CONFIG_HOME");
    testing::DaemonProcess app(kProgram, h.home.tmp.path(), std::vector<std::string>{}, env);
    ASSERT_TRUE(testing::wait_until_serving(h.home, app)) << app.out() << app.err();
    const auto log = [&] { return app.out() + app.err() + "\n--- daemon ---\n" + h.home.logs(); };
    ASSERT_TRUE(eventually([&] { return h.home.logs().find("remote-desktop portal after the user's yes") !=
                                        std::string::npos; }, 60s))
        << log();
    const std::string text = kFirst + "\n\n" + kMiddle + "\n\n" + kLast;
    const std::size_t caret = kFirst.size() + 2 + kMiddle.size();
    const fs::path page = session.home() / "quay-draft.html";
    std::ofstream(page) << "<!doctype html><html><head><meta charset=utf-8><title>Quay Draft</title></head><body>"
                           "<textarea id=t rows=12 cols=70></textarea><script>const t=document.getElementById('t');"
                           "t.value=" << nlohmann::json(text).dump() << ";t.focus();t.setSelectionRange(" << caret
                        << "," << caret << ");</script></body></html>";
    const fs::path doc = session.home() / "quay-notes.txt";
    std::ofstream(doc) << text;
    testing::FieldDriver driver{session};
    const auto command = [&](const std::string& option) {
        return session.run({"/usr/bin/env", "XDG_RUNTIME_DIR=" + h.runtime.string(), kProgram.string(), option});
    };
    GnomeShortcuts shortcuts(session, {{"<Super><Shift>g", "--rewrite"}, {"<Super><Shift>e", "--edit"}},
                             session.home() / "gnome" / "runtime");
    const struct {
        const char* name;
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        std::string bus;
    } fields[] = {
        {"Chromium text area",
         {"/usr/bin/chromium", "--no-sandbox", "--no-first-run", "--password-store=basic", "--ozone-platform=wayland",
          "--force-renderer-accessibility", "--user-data-dir=" + (session.home() / "chromium").string(),
          "file://" + page.string()},
         {{"XAUTHORITY", ""}},
         "chromium"},
        {"Kate", {"/usr/bin/kate", "-n", doc.string()}, {{"QT_QPA_PLATFORM", "wayland"}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}}, "kate"},
    };
    const auto pad = [&] {
        auto j = nlohmann::json::parse(testing::http_get(h.control, "/edit-mode").value_or(""), nullptr, false);
        return j.is_object() && j.value("open", false) && j.value("page_ready", false);
    };
    const auto readied = [&] {
        std::size_t n = 0;
        const std::string said = app.out() + app.err();
        for (auto at = said.find("ready for the next instruction"); at != std::string::npos;
             at = said.find("ready for the next instruction", at + 1))
            ++n;
        return n;
    };
    constexpr std::uint32_t kReturn = 0xff0d, kEscape = 0xff1b;
    std::size_t sessions = 0, edits = 0;
    for (const auto& f : fields) {
        // The rewrite's shortcut, then the edit pad's with an instruction
        // typed into the pad, each on the field started anew with the
        // three paragraphs (its text cannot be set through the tree).
        for (const bool edit : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (edit ? ", edit instruction" : ", rewrite"));
            auto argv = f.argv;
            for (auto& a : argv)
                if (a.starts_with("--user-data-dir=")) a += edit ? "-edit" : "-rewrite";
            const auto program = session.start(argv, f.env);
            std::optional<std::string> got;
            ASSERT_TRUE(eventually([&] {
                if (!driver.run({"focus", f.bus})) return false;
                auto out = driver.run({"get", f.bus});
                return out && (got = nlohmann::json::parse(*out, nullptr, false).get<std::string>()) == text;
            }, 120s)) << driver.last_error() << got.value_or("") << session.err(program).substr(0, 2000) << log();
            const auto asked = honest.answered_count();
            if (!edit) {
                ASSERT_TRUE(shortcuts.press(0x67, "--rewrite", command)) << log() << shortcuts.err();
            } else {
                ASSERT_TRUE(shortcuts.press(0x65, "--edit", command)) << log() << shortcuts.err();
                ASSERT_TRUE(eventually(pad, 60s)) << log();
                std::this_thread::sleep_for(1500ms);
                ASSERT_TRUE(session.gnome_type("fix the spelling"));
                ASSERT_TRUE(session.gnome_keys({{kReturn, true}, {kReturn, false}}));
            }
            // GNOME asks the user once, at the first rewrite typed.
            if (sessions == 0) {
                std::optional<std::string> answered;
                ASSERT_TRUE(eventually([&] {
                    return (answered = driver.run({"answer", "xdg-desktop-portal-gnome", "Remote desktop", "Share"}))
                        .has_value();
                }, 90s)) << driver.last_error() << log();
            }
            ASSERT_TRUE(eventually([&] { return h.sessions().size() > sessions; }, 90s)) << log();
            const auto done = h.sessions()[sessions++];
            EXPECT_EQ(done.value("ok", false), true) << done.dump() << log();
            if (edit) EXPECT_EQ(done.value("trigger", ""), "edit_mode") << done.dump();
            ASSERT_GT(honest.answered_count(), asked);
            const std::string slice = honest.answered().back().ask.slice;
            const auto at = text.find(slice);
            ASSERT_FALSE(slice.empty());
            ASSERT_NE(at, std::string::npos) << slice;
            const std::string want =
                text.substr(0, at) + testing::honest_rewrite_of(slice) + text.substr(at + slice.size());
            EXPECT_TRUE(eventually([&] {
                auto out = driver.run({"get", f.bus});
                got = out ? nlohmann::json::parse(*out, nullptr, false).get<std::string>() : std::string();
                return *got == want;
            }, 30s)) << "the field holds: " << got.value_or("(unreadable)") << log();
            EXPECT_EQ(done.value("final_write_method", std::string()), "deliver_other") << done.dump();
            if (edit) {
                // Esc closes the pad once it holds the keyboard again.
                ASSERT_TRUE(eventually([&] { return readied() > edits; }, 60s)) << log();
                ++edits;
                std::this_thread::sleep_for(500ms);
                ASSERT_TRUE(session.gnome_keys({{kEscape, true}, {kEscape, false}}));
                EXPECT_TRUE(eventually([&] { return !pad(); }, 30s)) << log();
            }
            EXPECT_TRUE(eventually([&] { return driver.run({"focus", f.bus}).has_value(); }, 30s))
                << driver.last_error();
            session.stop(program);
        }
    }
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// Dictation held on sway's own binding, as the program offers it: the
// press bound once per hold (--no-repeat) and the release on the key's
// release. A key held two seconds says the press once and the release
// once (sway repeats a held key's binding otherwise, and each repeat
// started a recorder), and the program takes both.
TEST(WaylandE2E, SwaysDictationBindingSaysThePressOncePerHoldAndTheRelease) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    Rig r;
    SwayBindings keys(r);
    // The dictation lines of what the program tells a sway user to add.
    const std::string notice = gui::wayland_keys_notice(true, gui::DesktopKind::sway).value_or("");
    std::vector<std::string> offered;
    for (std::size_t at = notice.find("bindsym"); at != std::string::npos; at = notice.find("bindsym", at + 1)) {
        const auto end = notice.find_first_of(";(", at);
        std::string line = notice.substr(at, end == std::string::npos ? std::string::npos : end - at);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.find("--dictate") != std::string::npos) offered.push_back(line);
    }
    ASSERT_EQ(offered.size(), 2u) << notice;
    for (const auto& line : offered) ASSERT_TRUE(keys.bind_offered(line)) << line;
    r.user_stops();
    ASSERT_EQ(r.session.run({"/usr/bin/wtype", "-M", "logo", "-M", "shift", "-P", "d", "-s", "2000", "-p", "d", "-m",
                             "shift", "-m", "logo"}),
              0);
    ASSERT_TRUE(eventually([&] { return keys.said().size() >= 2; }, 20s));
    // Time for any repeat sway would have run to show.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(keys.said(), (std::vector<std::string>{"--dictate=press", "--dictate=release"}));
    for (const auto& option : keys.said()) EXPECT_EQ(r.command(option), 0) << option << r.app_log();
    EXPECT_TRUE(eventually([&] {
        const std::string log = r.app_log();
        return log.find("key command --dictate=press") != std::string::npos &&
               log.find("key command --dictate=release") != std::string::npos;
    }, 30s)) << r.app_log();
}

}  // namespace
}  // namespace tarnwick
