// The Linux backend against a real desktop: a private X server with a
// window manager and session bus, our GTK test program, and the services
// opened on that display. Skipped only where the machine lacks the programs.
// gtest first: Xlib's None and Bool macros would rename gtest's own names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <glib.h>

#include "base/unicode.h"
#include "platform/errors.h"
#include "platform/linux/backend.h"
#include "platform/linux/secret_credentials.h"
#include "platform/linux/x11_input.h"
#include "platform/linux/x11_pointer_watch.h"
#include "testing/daemon_process.h"
#include "testing/desktop_session.h"
#include "testing/scoped_env.h"
#include "testing/build_paths.h"

namespace lb = tarnwick::platform::linux_backend;
namespace pf = tarnwick::platform;
using tarnwick::testing::DesktopSession;
using tarnwick::testing::eventually;
using namespace std::chrono_literals;

namespace {

// What a reader of the tree tells from an element's role and its
// multi-line state, live or from a bulk read: a field of one line (GTK's
// entry), a text of several lines (GTK's text view) and a button.
enum class Kind { one_line, several_lines, button, other };

Kind kind_of(tarnwick::Result<pf::PropertyValue> role, tarnwick::Result<pf::PropertyValue> multi_line) {
    const auto r = static_cast<pf::Role>(pf::as_int(std::move(role)).value_or(0));
    if (pf::is_button_role(r)) return Kind::button;
    if (!pf::is_text_field_role(r)) return Kind::other;
    return pf::as_bool(std::move(multi_line)).value_or(false) ? Kind::several_lines : Kind::one_line;
}
Kind kind_now(pf::Element& e) { return kind_of(e.current(pf::ElementProperty::role), e.current(pf::ElementProperty::is_multi_line)); }
Kind kind_cached(pf::Element& e) { return kind_of(e.cached(pf::ElementProperty::role), e.cached(pf::ElementProperty::is_multi_line)); }

const std::string kProbe = tarnwick::testing::built("testing/tarnwick_gtk_probe");
const std::string kXdo = tarnwick::testing::built("testing/tarnwick_xdo");

// One session per test program run; the services of the accessibility bus
// belong to the process, so every test here shares it.
class Desktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (auto missing = DesktopSession::missing_program()) {
            skip_reason_ = "this machine lacks " + *missing + " (scripts/setup installs it)";
            return;
        }
        session_ = new DesktopSession();
        session_->enter();
        // The process's shared session bus connection (AT-SPI's switch and
        // the settings' writes use it) raises SIGTERM in this process when
        // its bus closes; the bus is closed on purpose at the end, so the
        // connection is held, with that off, for the whole run.
        GError* bus_error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
        if (bus_) g_dbus_connection_set_exit_on_close(bus_, FALSE);
        if (bus_error) g_error_free(bus_error);
        if (session_->run({kXdo, "wait-wm", "20"}) != 0) skip_reason_ = "the window manager did not start";
        // Accessibility is switched on before the program starts, as the
        // daemon does at its start.
        auto o = lb::open_session();
        if (!o) {
            skip_reason_.clear();
            open_error_ = o.error().to_string();
            return;
        }
        opened_ = new lb::Opened(std::move(*o));
        probe_ = session_->start({kProbe, "--title", "Probe One", "--second", "Probe Two", "--notes",
                                  "Tide \xF0\x9F\x8C\x8A log\nsecond line", "--password", "hunter2-Zx9"});
        session_->run({kXdo, "wait-window", "Probe One", "20"});
        session_->run({kXdo, "wait-window", "Probe Two", "20"});
    }
    static void TearDownTestSuite() {
        delete opened_;
        opened_ = nullptr;
        delete session_;
        session_ = nullptr;
        if (bus_) g_object_unref(bus_);
        bus_ = nullptr;
    }
    // Each test starts from the probe as it started (its menus closed, its
    // texts as given, the focus in its entry): the tests share one probe, and
    // some click into its window or move its focus, where others type into
    // its entry or read the entry as the focused field (in other orders
    // those found the focus elsewhere).
    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        ASSERT_TRUE(opened_) << open_error_;
        const auto resets = [] {
            const std::string out = session_->out(probe_);
            long n = 0;
            for (auto at = out.find("reset: "); at != std::string::npos; at = out.find("reset: ", at + 1)) ++n;
            return n;
        };
        const long before = resets();
        ASSERT_EQ(::kill(session_->pid(probe_), SIGUSR2), 0);
        ASSERT_TRUE(eventually([&] { return resets() > before; }, 20s)) << session_->out(probe_);
    }

    static pf::Services& services() { return opened_->services; }

    // Brings the window of that title to the front and waits until it is.
    static std::optional<pf::WindowHandle> front(const std::string& title) {
        session_->run({kXdo, "activate", title});
        std::optional<pf::WindowHandle> w;
        eventually([&] {
            auto fg = services().desktop->foreground_window();
            if (!fg) return false;
            if (services().desktop->window_title(*fg, 512).value_or("") != title) return false;
            w = *fg;
            return true;
        }, 20s);
        return w;
    }

    // Where the probe last said its button's middle is (it says so again
    // each time its window moves).
    static std::pair<int, int> button_position() {
        std::pair<int, int> at{-1, -1};
        eventually([&] {
            auto last = tarnwick::testing::last_button_at(session_->out(probe_));
            if (last) at = *last;
            return last.has_value();
        }, 20s);
        return at;
    }

    static inline DesktopSession* session_ = nullptr;
    static inline lb::Opened* opened_ = nullptr;
    static inline GDBusConnection* bus_ = nullptr;
    static inline std::size_t probe_ = 0;
    static inline std::string skip_reason_;
    static inline std::string open_error_;
};

TEST_F(Desktop, WindowsAndProcessesComeFromTheWindowManager) {
    auto& d = *services().desktop;
    auto one = front("Probe One");
    ASSERT_TRUE(one) << session_->err(probe_);
    EXPECT_EQ(d.window_class(*one, 64).value_or(""), "Tarnwick_gtk_probe");
    EXPECT_EQ(d.window_process_id(*one), static_cast<pf::ProcessId>(session_->pid(probe_)));
    auto path = d.process_image_path(d.window_process_id(*one));
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->ends_with("/tarnwick_gtk_probe")) << *path;
    // A title read into a small buffer is cut to one unit less than it.
    EXPECT_EQ(d.window_title(*one, 6).value_or(""), "Probe");
    EXPECT_EQ(d.window_title_length(*one), 9u);
    EXPECT_EQ(d.ancestor(*one, pf::AncestorKind::root), *one);
    EXPECT_TRUE(d.is_window_visible(*one));
    auto rect = d.window_rect(*one);
    ASSERT_TRUE(rect);
    EXPECT_TRUE(rect->has_area());

    auto two = front("Probe Two");
    ASSERT_TRUE(two);
    EXPECT_NE(*two, *one);
    auto tops = d.top_level_windows();
    ASSERT_FALSE(tops.empty());
    EXPECT_EQ(tops.front(), *two) << "topmost first";
    EXPECT_NE(std::find(tops.begin(), tops.end(), *one), tops.end());

    // A window that is gone fails the way a dead handle does.
    EXPECT_FALSE(d.is_window(0x7FFFFF));
    EXPECT_EQ(d.window_title(0x7FFFFF, 512).error().code(), pf::errc::element_gone);
}

// What the desktop keeps of windows between reads must follow the server:
// a window of this test's own renamed, put in front and behind, and closed.
// A window that names itself a utility or toolbar window and is kept
// above another is a tool window of that one; a plain window kept above
// another (a dialog) is not.
TEST_F(Desktop, AToolWindowIsToldByItsWindowTypeAndBelongsToItsOwner) {
    auto& d = *services().desktop;
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    auto make = [&](const char* title, const char* type, Window owner) {
        const Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 200, 100, 0, 0, 0);
        XStoreName(x, w, title);
        if (type) {
            const Atom t[] = {XInternAtom(x, type, False), XInternAtom(x, "_NET_WM_WINDOW_TYPE_NORMAL", False)};
            XChangeProperty(x, w, XInternAtom(x, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(t), 2);
        }
        if (owner) XSetTransientForHint(x, w, owner);
        XMapWindow(x, w);
        return w;
    };
    const Window doc = make("Tool Owner", nullptr, 0);
    const Window palette = make("Tool Palette", "_NET_WM_WINDOW_TYPE_UTILITY", doc);
    const Window bar = make("Tool Bar", "_NET_WM_WINDOW_TYPE_TOOLBAR", doc);
    const Window dialog = make("Tool Dialog", "_NET_WM_WINDOW_TYPE_DIALOG", doc);
    XFlush(x);
    for (const char* t : {"Tool Owner", "Tool Palette", "Tool Bar", "Tool Dialog"})
        ASSERT_EQ(session_->run({kXdo, "wait-window", t, "20"}), 0) << t;
    EXPECT_FALSE(d.is_tool_window(doc));
    EXPECT_TRUE(d.is_tool_window(palette));
    EXPECT_TRUE(d.is_tool_window(bar));
    EXPECT_FALSE(d.is_tool_window(dialog));
    EXPECT_EQ(d.ancestor(palette, pf::AncestorKind::root_owner), static_cast<pf::WindowHandle>(doc));
    for (Window w : {dialog, bar, palette, doc}) XDestroyWindow(x, w);
    XCloseDisplay(x);
}

TEST_F(Desktop, TitlesTheWindowInFrontAndClosedWindowsFollowTheServer) {
    auto& d = *services().desktop;
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    const Window own = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 240, 120, 0, 0, 0);
    const Atom utf8 = XInternAtom(x, "UTF8_STRING", False), net_name = XInternAtom(x, "_NET_WM_NAME", False);
    auto name = [&](const std::string& t) {
        XChangeProperty(x, own, net_name, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(t.data()),
                        static_cast<int>(t.size()));
        XFlush(x);
    };
    const long pid = static_cast<long>(::getpid());
    XChangeProperty(x, own, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XClassHint hint{const_cast<char*>("own"), const_cast<char*>("Own_window")};
    XSetClassHint(x, own, &hint);
    name("Own Window One");
    XMapWindow(x, own);
    XFlush(x);
    ASSERT_EQ(session_->run({kXdo, "wait-window", "Own Window One", "20"}), 0);

    auto mine = front("Own Window One");
    ASSERT_TRUE(mine);
    EXPECT_EQ(*mine, static_cast<pf::WindowHandle>(own));
    EXPECT_EQ(d.window_process_id(*mine), static_cast<pf::ProcessId>(pid));
    EXPECT_EQ(d.window_class(*mine, 64).value_or(""), "Own_window");

    // Renamed: read again, the new title, and its length.
    name("Own Window Renamed");
    EXPECT_TRUE(eventually([&] { return d.window_title(*mine, 512).value_or("") == "Own Window Renamed"; }));
    EXPECT_EQ(d.window_title_length(*mine), 18u);

    // Another window in front and back again.
    auto probe = front("Probe One");
    ASSERT_TRUE(probe);
    EXPECT_NE(*probe, *mine);
    auto again = front("Own Window Renamed");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *mine);

    // Closed: gone, as a dead handle is.
    XDestroyWindow(x, own);
    XFlush(x);
    EXPECT_TRUE(eventually([&] { return !d.is_window(*mine); }));
    EXPECT_EQ(d.window_title(*mine, 512).error().code(), pf::errc::element_gone);
    EXPECT_EQ(d.window_process_id(*mine), 0u);
    XCloseDisplay(x);
}

TEST_F(Desktop, TheAccessibilityTreeShowsFieldsTextAndNoPasswords) {
    auto one = front("Probe One");
    ASSERT_TRUE(one);
    auto client = services().automation->create_automation({std::nullopt, 3000ms});
    ASSERT_TRUE(client);
    auto& c = **client;

    // The entry has the focus when the window opens.
    std::shared_ptr<pf::Element> focused;
    ASSERT_TRUE(eventually([&] {
        auto f = c.focused_element();
        if (!f || !*f) return false;
        focused = *f;
        return kind_now(*focused) == Kind::one_line;
    }, 20s));
    EXPECT_FALSE(pf::as_bool(focused->current(pf::ElementProperty::is_password)).value_or(true));

    auto root = c.element_from_window(*one);
    ASSERT_TRUE(root && *root) << (root ? "null" : root.error().to_string());
    pf::CacheRequest r;
    r.properties = {pf::ElementProperty::name, pf::ElementProperty::role, pf::ElementProperty::is_multi_line, pf::ElementProperty::is_password,
                    pf::ElementProperty::value};
    r.capabilities = {pf::Capability::value};
    r.scope = pf::TreeScope::subtree;
    auto tree = c.build_updated_cache(**root, r);
    ASSERT_TRUE(tree) << tree.error().to_string();
    EXPECT_EQ(pf::as_string((*tree)->cached(pf::ElementProperty::name)).value_or(""), "Probe One");

    // Every element below, flat.
    std::vector<pf::ElementPtr> all;
    auto collect = [&](auto&& self, pf::Element& e) -> void {
        auto kids = e.cached_children();
        ASSERT_TRUE(kids);
        for (auto& k : *kids) {
            all.push_back(k);
            self(self, *k);
        }
    };
    collect(collect, **tree);
    pf::ElementPtr password, notes, button;
    for (auto& e : all) {
        if (pf::as_bool(e->cached(pf::ElementProperty::is_password)).value_or(false)) password = e;
        if (kind_cached(*e) == Kind::several_lines) notes = e;
        if (pf::as_string(e->cached(pf::ElementProperty::name)).value_or("") == "Save draft") button = e;
    }
    ASSERT_TRUE(password && notes && button);
    // The password field answers with no value at all, cached or live.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*password->cached(pf::ElementProperty::value)));
    auto pv = password->value_interface();
    ASSERT_TRUE(pv && *pv);
    EXPECT_EQ((*pv)->value().error().code(), pf::errc::password);
    EXPECT_EQ(password->text_interface().error().code(), pf::errc::password);

    // The text view's text, and a limit in UTF-16 units that would split
    // the surrogate pair of the emoji leaves the emoji out.
    EXPECT_EQ(pf::as_string(notes->cached(pf::ElementProperty::value)).value_or(""),
              "Tide \xF0\x9F\x8C\x8A log\nsecond line");
    auto tp = notes->text_interface();
    ASSERT_TRUE(tp && *tp);
    auto doc = (*tp)->document_range();
    ASSERT_TRUE(doc && *doc);
    EXPECT_EQ((*doc)->text(6).value_or("?"), "Tide ");
    EXPECT_EQ((*doc)->text(7).value_or("?"), "Tide \xF0\x9F\x8C\x8A");
    auto found = (*doc)->find_text("LOG", false, true);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->text(-1).value_or(""), "log");

    // The element under the button's middle is the button.
    // The window manager may still be placing the window: asked again until
    // the point lands on it.
    auto at = c.element_from_point(0, 0);
    eventually([&] {
        auto [bx, by] = button_position();
        at = c.element_from_point(bx, by);
        return at && *at && pf::as_string((*at)->current(pf::ElementProperty::name)).value_or("") == "Save draft";
    }, 20s);
    ASSERT_TRUE(at && *at) << (at ? "null" : at.error().to_string());
    EXPECT_EQ(pf::as_string((*at)->current(pf::ElementProperty::name)).value_or(""), "Save draft");
    EXPECT_EQ(kind_now(**at), Kind::button);

    // AT-SPI's own states: the entry is editable and not read-only, the
    // button is not editable. The button's default action is GTK's "click",
    // and doing it clicks the button; an entry's is "activate" (Enter).
    EXPECT_TRUE(pf::as_bool(focused->current(pf::ElementProperty::is_editable)).value_or(false));
    EXPECT_FALSE(pf::as_bool(focused->current(pf::ElementProperty::is_read_only)).value_or(true));
    EXPECT_FALSE(pf::as_bool((*at)->current(pf::ElementProperty::is_editable)).value_or(true));
    EXPECT_EQ(pf::as_string((*at)->current(pf::ElementProperty::default_action)).value_or(""), "click");
    EXPECT_EQ(pf::as_string(password->current(pf::ElementProperty::default_action)).value_or("?"), "activate");
    auto clicks = [&] {
        const std::string out = session_->out(probe_);
        std::size_t n = 0;
        for (auto p = out.find("button clicked\n"); p != std::string::npos; p = out.find("button clicked\n", p + 1)) ++n;
        return n;
    };
    const std::size_t clicked_before = clicks();
    auto action = (*at)->action_interface();
    ASSERT_TRUE(action && *action) << (action ? "null" : action.error().to_string());
    EXPECT_EQ((*action)->default_action().value_or(""), "click");
    ASSERT_TRUE((*action)->do_default_action());
    EXPECT_TRUE(eventually([&] { return clicks() == clicked_before + 1; }, 20s));
    // A text view offers no action at all.
    EXPECT_EQ(pf::as_string(notes->current(pf::ElementProperty::default_action)).value_or("?"), "");
    EXPECT_EQ(notes->action_interface().error().code(), pf::errc::not_supported);

    // Writing a field through its value reaches the program.
    auto fv = focused->value_interface();
    ASSERT_TRUE(fv && *fv);
    ASSERT_TRUE((*fv)->set_value("written by value"));
    EXPECT_TRUE(eventually([&] { return session_->out(probe_).find("entry: written by value\n") != std::string::npos; }, 20s));
}

// The names of a window come in one read of the program's cache, in the
// same order and with the same texts as read element by element; a read
// stops at its limit, and the window is the last element below the program.
TEST_F(Desktop, AWindowsNamesComeInOneReadAndTheProgramStandsAboveIt) {
    auto one = front("Probe One");
    ASSERT_TRUE(one);
    auto client = services().automation->create_automation({std::nullopt, 3000ms});
    ASSERT_TRUE(client);
    auto& c = **client;
    auto root = c.element_from_window(*one);
    ASSERT_TRUE(root && *root);

    auto bulk = c.subtree_names(**root, 3000);
    ASSERT_TRUE(bulk) << bulk.error().to_string();
    auto each = c.pf::Automation::subtree_names(**root, 3000);
    ASSERT_TRUE(each) << each.error().to_string();
    EXPECT_TRUE(bulk->complete);
    EXPECT_EQ(bulk->names, each->names);
    ASSERT_FALSE(bulk->names.empty());
    EXPECT_EQ(bulk->names.front(), "Probe One");
    auto has = [&](std::string_view n) { return std::find(bulk->names.begin(), bulk->names.end(), n) != bulk->names.end(); };
    EXPECT_TRUE(has("Save draft"));
    EXPECT_FALSE(has("Second window with the travel checklist for Lisbon"));

    auto cut = c.subtree_names(**root, 2);
    ASSERT_TRUE(cut);
    EXPECT_FALSE(cut->complete);
    EXPECT_EQ(cut->names.size(), 2u);

    EXPECT_FALSE(c.above_windows(**root));
    auto walker = c.tree_walker(pf::TreeView::raw);
    ASSERT_TRUE(walker && *walker);
    auto program = (*walker)->parent(**root);
    ASSERT_TRUE(program && *program);
    EXPECT_TRUE(c.above_windows(**program));
}

// A closed menu's items are no part of what the window shows: a text
// editor's whole menu tree (hundreds of file types) stays out of its names,
// while the menu bar's own entries stay in.
TEST_F(Desktop, AClosedMenuTreeIsNoPartOfAWindowsNames) {
    const auto menu = session_->start({kProbe, "--title", "Probe Menu", "--menu", "250"});
    ASSERT_EQ(session_->run({kXdo, "wait-window", "Probe Menu", "20"}), 0) << session_->err(menu);
    auto w = front("Probe Menu");
    ASSERT_TRUE(w);
    auto client = services().automation->create_automation({std::nullopt, 3000ms});
    ASSERT_TRUE(client);
    std::vector<std::string> names;
    ASSERT_TRUE(eventually([&] {
        auto root = (*client)->element_from_window(*w);
        if (!root || !*root) return false;
        auto got = (*client)->subtree_names(**root, 3000);
        if (!got) return false;
        names = got->names;
        return std::find(names.begin(), names.end(), "Document") != names.end();
    }, 20s));
    EXPECT_EQ(std::find(names.begin(), names.end(), "Filetype"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "Filetype 17"), names.end());
    EXPECT_LT(names.size(), 60u);
    session_->stop(menu);
}

// A list in a popover that is not open (an editor's language chooser) makes
// its rows when asked for them: a reading of the window, whole or searched,
// asks for none of them, and still gives the button that opens it.
TEST_F(Desktop, AListInAClosedPopoverIsNotAskedForItsRows) {
    const auto chooser = session_->start({kProbe, "--title", "Probe Chooser", "--hidden-list", "150"});
    ASSERT_EQ(session_->run({kXdo, "wait-window", "Probe Chooser", "20"}), 0) << session_->err(chooser);
    auto w = front("Probe Chooser");
    ASSERT_TRUE(w);
    auto client = services().automation->create_automation({std::nullopt, 3000ms});
    ASSERT_TRUE(client);
    std::vector<std::string> names, found;
    bool list_seen = false;
    ASSERT_TRUE(eventually([&] {
        auto root = (*client)->element_from_window(*w);
        if (!root || !*root) return false;
        auto got = (*client)->subtree_names(**root, 3000);
        if (!got) return false;
        names = got->names;
        auto all = (*client)->find_all(**root, pf::TreeScope::subtree, pf::Condition::true_condition());
        if (!all) return false;
        found.clear();
        list_seen = false;
        for (auto& e : *all) {
            if (!e) continue;
            found.push_back(pf::as_string(e->current(pf::ElementProperty::name)).value_or(""));
            // The list itself is part of the window.
            const auto r = static_cast<pf::Role>(pf::as_int(e->current(pf::ElementProperty::role)).value_or(0));
            if (r == pf::Role::tree_table || r == pf::Role::table || r == pf::Role::list_box || r == pf::Role::tree)
                list_seen = true;
        }
        return std::find(names.begin(), names.end(), "Plain Text") != names.end();
    }, 20s));
    for (const auto& n : names) EXPECT_FALSE(n.starts_with("Language")) << n;
    for (const auto& n : found) EXPECT_FALSE(n.starts_with("Language")) << n;
    EXPECT_LT(found.size(), 60u);
    EXPECT_TRUE(list_seen) << found.size() << " elements found";
    session_->stop(chooser);
}

TEST_F(Desktop, AWindowsChangeStampMovesWhenItsProgramChangesSomething) {
    auto one = front("Probe One");
    ASSERT_TRUE(one);
    auto client = services().automation->create_automation({std::nullopt, 3000ms});
    ASSERT_TRUE(client);
    auto& c = **client;
    // Left alone, the window's stamp stands still (the window settles first).
    std::optional<std::uint64_t> before;
    ASSERT_TRUE(eventually([&] {
        before = c.change_stamp(*one);
        std::this_thread::sleep_for(500ms);
        return before && c.change_stamp(*one) == before;
    }, 20s));

    // A change made by the program moves it.
    std::shared_ptr<pf::Element> focused;
    ASSERT_TRUE(eventually([&] {
        auto f = c.focused_element();
        if (!f || !*f) return false;
        focused = *f;
        return kind_now(*focused) == Kind::one_line &&
               !pf::as_bool(focused->current(pf::ElementProperty::is_password)).value_or(true);
    }, 20s));
    auto fv = focused->value_interface();
    ASSERT_TRUE(fv && *fv);
    ASSERT_TRUE((*fv)->set_value("stamped by a change"));
    EXPECT_TRUE(eventually([&] {
        auto now = c.change_stamp(*one);
        return now && *now != *before;
    }, 20s));
}

// What the backend keeps of an element between reads follows the program:
// a label whose text counts up is read with its new name, a field's text
// with what was written into it, and a field that gave up the focus no
// longer says it has it, on the same element objects.
TEST_F(Desktop, AnElementReadAgainFollowsItsProgramsChanges) {
    const auto counting = session_->start({kProbe, "--title", "Counting Probe", "--counter", "1"});
    ASSERT_EQ(session_->run({kXdo, "wait-window", "Counting Probe", "20"}), 0) << session_->err(counting);
    auto w = front("Counting Probe");
    ASSERT_TRUE(w);
    auto client = services().automation->create_automation({std::nullopt, 3000ms});
    ASSERT_TRUE(client);
    auto& c = **client;
    auto name_of = [](pf::Element& e) { return pf::as_string(e.current(pf::ElementProperty::name)).value_or(""); };
    auto focus_of = [](pf::Element& e) { return pf::as_bool(e.current(pf::ElementProperty::has_keyboard_focus)); };

    pf::ElementPtr label, button, entry;
    ASSERT_TRUE(eventually([&] {
        auto root = c.element_from_window(*w);
        if (!root || !*root) return false;
        auto all = c.find_all(**root, pf::TreeScope::descendants, pf::Condition::true_condition());
        if (!all) return false;
        for (auto& e : *all) {
            const std::string n = name_of(*e);
            if (n.starts_with("Counter ")) label = e;
            if (n == "Save draft") button = e;
        }
        auto f = c.focused_element();
        if (f && *f && kind_now(*(*f)) == Kind::one_line)
            entry = *f;
        return label && button && entry;
    }, 20s));

    const std::string first = name_of(*label);
    ASSERT_TRUE(first.starts_with("Counter ")) << first;
    EXPECT_TRUE(eventually([&] {
        const std::string now = name_of(*label);
        return now.starts_with("Counter ") && now != first;
    }, 20s)) << "still " << name_of(*label);

    // The field's text, read once and kept, follows what is written into it:
    // the read right after this process's own write already gives the new
    // text, whether or not the program's notice of the change came in.
    auto value = entry->value_interface();
    ASSERT_TRUE(value && *value);
    const std::string text_before = (*value)->value().value_or("?");
    ASSERT_EQ((*value)->value().value_or("!"), text_before);
    ASSERT_TRUE((*value)->set_value("kept text moved on"));
    EXPECT_EQ((*value)->value().value_or(""), "kept text moved on") << "was " << text_before;
    {
        // Another thread that holds the main context keeps the program's
        // notices from being handled here, as a busy desktop does.
        std::promise<void> held, release;
        std::thread holder([&] {
            g_main_context_acquire(nullptr);
            held.set_value();
            release.get_future().wait();
            g_main_context_release(nullptr);
        });
        held.get_future().wait();
        const std::string kept = (*value)->value().value_or("!");
        const auto written = (*value)->set_value("written while notices wait");
        const std::string after = (*value)->value().value_or("");
        release.set_value();
        holder.join();
        ASSERT_EQ(kept, "kept text moved on");
        ASSERT_TRUE(written);
        EXPECT_EQ(after, "written while notices wait");
    }

    ASSERT_EQ(focus_of(*entry).value_or(false), true);
    ASSERT_TRUE(button->set_focus());
    EXPECT_TRUE(eventually([&] { return focus_of(*entry) == false && focus_of(*button) == true; }, 20s));
    ASSERT_TRUE(entry->set_focus());
    EXPECT_TRUE(eventually([&] { return focus_of(*entry) == true && focus_of(*button) == false; }, 20s));
    session_->stop(counting);
}

// A window read whole again (as the capture reads it at each change) is
// read from what was kept of its first read, asking the program only about
// what changed: every later read shows what the program changed since, a
// label renamed by the program and a field written into, and the rest as
// the first read gave it.
TEST_F(Desktop, AWindowReadAgainShowsWhatItsProgramChangedSince) {
    const auto counting = session_->start({kProbe, "--title", "Recount Probe", "--counter", "1"});
    ASSERT_EQ(session_->run({kXdo, "wait-window", "Recount Probe", "20"}), 0) << session_->err(counting);
    auto w = front("Recount Probe");
    ASSERT_TRUE(w);
    auto client = services().automation->create_automation({std::nullopt, 3000ms});
    ASSERT_TRUE(client);
    auto& c = **client;
    pf::CacheRequest r;
    r.properties = {pf::ElementProperty::name, pf::ElementProperty::role, pf::ElementProperty::is_multi_line, pf::ElementProperty::value};
    r.capabilities = {pf::Capability::value};
    r.scope = pf::TreeScope::subtree;
    // The counter's name, the fields' values and every other name, of one
    // read.
    struct Read {
        std::string counter;
        std::vector<std::string> fields, names;
    };
    auto read = [&]() -> std::optional<Read> {
        auto root = c.element_from_window(*w);
        if (!root || !*root) return std::nullopt;
        auto tree = c.build_updated_cache(**root, r);
        if (!tree) return std::nullopt;
        Read out;
        auto walk = [&](auto&& self, pf::Element& e) -> void {
            const std::string n = pf::as_string(e.cached(pf::ElementProperty::name)).value_or("");
            if (n.starts_with("Counter ")) out.counter = n;
            else out.names.push_back(n);
            if (kind_cached(e) == Kind::one_line)
                out.fields.push_back(pf::as_string(e.cached(pf::ElementProperty::value)).value_or(""));
            if (auto kids = e.cached_children())
                for (auto& k : *kids) self(self, *k);
        };
        walk(walk, **tree);
        return out;
    };
    std::optional<Read> first;
    ASSERT_TRUE(eventually([&] { return (first = read()) && !first->counter.empty(); }, 20s));
    std::optional<Read> later;
    EXPECT_TRUE(eventually([&] { return (later = read()) && !later->counter.empty() && later->counter != first->counter; },
                           20s))
        << "still " << (later ? later->counter : "(no read)");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->names, first->names);

    pf::ElementPtr entry;
    ASSERT_TRUE(eventually([&] {
        auto f = c.focused_element();
        if (!f || !*f || kind_now(*(*f)) != Kind::one_line)
            return false;
        entry = *f;
        return true;
    }, 20s));
    auto value = entry->value_interface();
    ASSERT_TRUE(value && *value);
    ASSERT_TRUE((*value)->set_value("typed after the first read"));
    const std::string typed = "typed after the first read";
    EXPECT_TRUE(eventually([&] {
        return (later = read()) && std::find(later->fields.begin(), later->fields.end(), typed) != later->fields.end();
    }, 20s)) << "the fields read \"" << (later ? testing::PrintToString(later->fields) : "(no read)") << "\"";
    session_->stop(counting);
}

TEST_F(Desktop, AScrolledTextShowsOnlyItsVisibleLines) {
    const auto long_notes =
        session_->start({kProbe, "--title", "Long Notes", "--notes", "Opening line", "--notes-lines", "300"});
    ASSERT_EQ(session_->run({kXdo, "wait-window", "Long Notes", "20"}), 0) << session_->err(long_notes);
    auto w = front("Long Notes");
    ASSERT_TRUE(w);
    auto client = services().automation->create_automation({std::nullopt, 3000ms});
    ASSERT_TRUE(client);
    auto root = (*client)->element_from_window(*w);
    ASSERT_TRUE(root && *root) << (root ? "null" : root.error().to_string());
    pf::CacheRequest r;
    r.properties = {pf::ElementProperty::role, pf::ElementProperty::is_multi_line};
    r.scope = pf::TreeScope::subtree;
    auto tree = (*client)->build_updated_cache(**root, r);
    ASSERT_TRUE(tree) << tree.error().to_string();
    pf::ElementPtr notes;
    auto find = [&](auto&& self, pf::Element& e) -> void {
        auto kids = e.cached_children();
        if (!kids) return;
        for (auto& k : *kids) {
            if (kind_cached(*k) == Kind::several_lines) notes = k;
            self(self, *k);
        }
    };
    find(find, **tree);
    ASSERT_TRUE(notes);
    auto tp = notes->text_interface();
    ASSERT_TRUE(tp && *tp);

    // The view shows its first lines; the document behind it has all 300.
    std::string shown;
    ASSERT_TRUE(eventually([&] {
        auto ranges = (*tp)->visible_ranges();
        if (!ranges || ranges->size() != 1) return false;
        shown = (*ranges)[0]->text(-1).value_or("");
        return shown.find("Line 2 of the notes") != std::string::npos;
    }, 20s)) << shown;
    EXPECT_TRUE(shown.starts_with("Opening line\nLine 1 of the notes")) << shown;
    EXPECT_EQ(shown.find("Line 300 of the notes"), std::string::npos) << shown;
    EXPECT_LT(shown.size(), 1000u) << shown;
    auto doc = (*tp)->document_range();
    ASSERT_TRUE(doc && *doc);
    EXPECT_NE((*doc)->text(-1).value_or("").find("Line 300 of the notes"), std::string::npos);
    session_->stop(long_notes);
}

// A range of the entry's text takes an edit of its own: only that range
// changes, with characters above the basic plane counted as one, and the
// toolkit is named.
TEST_F(Desktop, ARangeOfTheEntryTakesAnEditOfItsOwn) {
    ASSERT_TRUE(front("Probe One"));
    auto client = services().automation->create_automation({std::nullopt, 3000ms});
    ASSERT_TRUE(client);
    std::shared_ptr<pf::Element> entry;
    ASSERT_TRUE(eventually([&] {
        auto f = (*client)->focused_element();
        if (!f || !*f) return false;
        entry = *f;
        return kind_now(*entry) == Kind::one_line;
    }, 20s));
    EXPECT_TRUE(tarnwick::text::iequals_ascii(pf::as_string(entry->current(pf::ElementProperty::toolkit)).value_or(""), "gtk"));
    auto v = entry->value_interface();
    ASSERT_TRUE(v && *v);
    ASSERT_TRUE((*v)->set_value("Tide \xF0\x9F\x8C\x8A is in at ten"));
    auto tp = entry->text_interface();
    ASSERT_TRUE(tp && *tp);
    auto doc = (*tp)->document_range();
    ASSERT_TRUE(doc && *doc);
    auto range = (*doc)->clone();
    ASSERT_TRUE(range && *range);
    // "in" is characters 10 to 12 (the wave is one).
    ASSERT_TRUE((*range)->move_endpoint_by_range(pf::Endpoint::end, **doc, pf::Endpoint::start));
    ASSERT_EQ((*range)->move_endpoint_by_unit(pf::Endpoint::end, pf::TextUnit::character, 12).value_or(-1), 12);
    ASSERT_EQ((*range)->move_endpoint_by_unit(pf::Endpoint::start, pf::TextUnit::character, 10).value_or(-1), 10);
    ASSERT_EQ((*range)->text(-1).value_or(""), "in");
    ASSERT_TRUE((*range)->replace_text("out \xC3\xA9"));
    EXPECT_EQ((*range)->text(-1).value_or(""), "out \xC3\xA9");
    EXPECT_EQ((*v)->value().value_or(""), "Tide \xF0\x9F\x8C\x8A is out \xC3\xA9 at ten");
    EXPECT_TRUE(eventually([&] {
        return session_->out(probe_).find("entry: Tide \xF0\x9F\x8C\x8A is out \xC3\xA9 at ten\n") != std::string::npos;
    }, 20s)) << session_->out(probe_);
}

TEST_F(Desktop, InjectedTextLandsInTheFocusedEntry) {
    ASSERT_TRUE(front("Probe One"));
    auto& in = *services().input;
    // Select what is there, then type over it, with characters no key of
    // the keyboard carries.
    using pf::Key;
    using pf::KeyRecord;
    std::vector<KeyRecord> keys = {KeyRecord::press(Key::control), KeyRecord::press(Key::a), KeyRecord::release(Key::a),
                                   KeyRecord::release(Key::control)};
    for (char32_t c : std::u32string(U"Zo\u00eb \U0001F30A ok")) {
        keys.push_back(KeyRecord::character(c, false));
        keys.push_back(KeyRecord::character(c, true));
    }
    auto sent = in.send_input(keys);
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_EQ(*sent, keys.size());
    EXPECT_TRUE(eventually([&] {
        return session_->out(probe_).find("entry: Zo\xC3\xAB \xF0\x9F\x8C\x8A ok\n") != std::string::npos;
    }, 20s)) << session_->out(probe_);
    EXPECT_FALSE(in.is_key_down(Key::control));
    EXPECT_FALSE(in.is_key_down(Key::shift));
}

// The stroke that keeps a lone Alt or Super hold from reading as a menu
// key goes to the server as a key of its own and types nothing.
TEST_F(Desktop, TheMenuMaskKeyGoesInAndTypesNothing) {
    ASSERT_TRUE(front("Probe One"));
    auto& in = *services().input;
    using pf::Key;
    using pf::KeyRecord;
    const std::vector<KeyRecord> keys = {
        KeyRecord::press(Key::control),     KeyRecord::press(Key::a),           KeyRecord::release(Key::a),
        KeyRecord::release(Key::control),   KeyRecord::character(U'm', false),  KeyRecord::character(U'm', true),
        KeyRecord::press(Key::menu_mask),   KeyRecord::release(Key::menu_mask), KeyRecord::character(U'k', false),
        KeyRecord::character(U'k', true)};
    auto sent = in.send_input(keys);
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_EQ(*sent, keys.size());
    EXPECT_TRUE(eventually([&] { return session_->out(probe_).find("entry: mk\n") != std::string::npos; }, 20s))
        << session_->out(probe_);
    EXPECT_FALSE(in.is_key_down(Key::menu_mask));
}

TEST_F(Desktop, IdleTimeAndTheClickHookSeeTheUser) {
    auto& in = *services().input;
    ASSERT_EQ(session_->run({kXdo, "click", "300", "400", "3"}), 0);
    auto last = in.last_input_tick();
    ASSERT_TRUE(last) << last.error().to_string();
    EXPECT_LT(pf::ticks_since(*last, in.tick_count()), 5000u);
    // Left alone, the idle time the X server reports counts up past a second.
    EXPECT_TRUE(eventually([&] {
        const auto t = in.last_input_tick();
        return t && pf::ticks_since(*t, in.tick_count()) >= 1000u;
    }, 30s));

    std::promise<pf::ThreadId> ready;
    std::vector<pf::PointerEvent> seen;
    std::mutex mu;
    std::thread hook([&] {
        auto ok = in.watch_pointer([&](const pf::PointerEvent& e) {
            std::lock_guard g(mu);
            seen.push_back(e);
        });
        ready.set_value(in.current_thread_id());
        if (!ok) return;
        in.run_pointer_watch();
        in.unwatch_pointer();
    });
    const auto tid = ready.get_future().get();
    ASSERT_EQ(session_->run({kXdo, "click", "120", "140"}), 0);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard g(mu);
        return seen.size() >= 2;
    }, 20s));
    ASSERT_TRUE(in.end_pointer_watch(tid));
    hook.join();
    std::lock_guard g(mu);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].action, pf::PointerAction::press);
    EXPECT_EQ(seen[0].button, pf::pointer_button::left);
    EXPECT_EQ(seen[1].action, pf::PointerAction::release);
    EXPECT_EQ(seen[1].button, pf::pointer_button::left);
    EXPECT_EQ(seen[0].x, 120);
    EXPECT_EQ(seen[0].y, 140);
    EXPECT_TRUE(seen[0].injected);
    EXPECT_EQ(in.end_pointer_watch(tid).error().code(), pf::errc::not_found) << "the loop's thread is gone";
}

TEST_F(Desktop, TheClipboardCountsChangesAndHonoursThePasswordManagerHint) {
    auto& cb = *services().clipboard;
    const auto hint = cb.register_format(pf::exclude_from_monitor_format);
    ASSERT_NE(hint, 0u);
    const auto before = cb.sequence_number();
    ASSERT_NE(before, 0u);
    // A watcher told of each change rests until then.
    std::atomic<int> told{0};
    std::atomic<std::uint32_t> seen_when_told{0};
    cb.notify_changes([&] {
        seen_when_told = cb.sequence_number();
        ++told;
    });

    const auto copier = session_->start({kXdo, "copy", "harbour log"});
    ASSERT_TRUE(eventually([&] { return cb.sequence_number() != before; }, 20s));
    ASSERT_TRUE(eventually([&] { return told.load() > 0; }, 20s));
    EXPECT_NE(seen_when_told.load(), before) << "told after the number moved";
    cb.notify_changes({});
    // Whose content it is, as the server knows the copier's connection.
    EXPECT_EQ(cb.owner_process(), static_cast<std::int32_t>(session_->pid(copier)));
    {
        auto s = cb.open();
        ASSERT_TRUE(s && *s);
        // Only one session at a time.
        EXPECT_EQ(cb.open().error().code(), pf::errc::busy);
        EXPECT_EQ((*s)->text().value_or(""), "harbour log");
        auto raw = (*s)->data(pf::unicode_text_format);
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->size(), (11u + 1u) * 2u) << "UTF-16 with a final NUL";
        EXPECT_EQ((*s)->data(cb.register_format("application/x-nothing")).error().code(), pf::errc::not_found);
    }
    EXPECT_FALSE(cb.is_format_available(hint));

    // A session another thread holds for a moment (the clipboard watcher
    // reading the last copy) is waited for, not refused: a paste that came
    // at that moment would otherwise fail.
    {
        std::promise<bool> opened;
        auto first = opened.get_future();
        std::thread holder([&] {
            auto s = cb.open();
            opened.set_value(s && *s);
            std::this_thread::sleep_for(300ms);
        });
        ASSERT_TRUE(first.get());
        auto s = cb.open();
        EXPECT_TRUE(s && *s) << (s ? "" : s.error().message());
        holder.join();
    }

    const auto after_plain = cb.sequence_number();
    session_->start({kXdo, "copy", "hunter2-Zx9", "--hint"});
    ASSERT_TRUE(eventually([&] { return cb.sequence_number() != after_plain; }, 20s));
    EXPECT_TRUE(eventually([&] { return cb.is_format_available(hint); }, 20s));
    session_->stop(copier);

    // What this backend writes, another client reads.
    {
        auto s = cb.open();
        ASSERT_TRUE(s && *s);
        ASSERT_TRUE((*s)->empty());
        ASSERT_TRUE((*s)->set_text("from the daemon \xC3\xA9"));
    }
    // Our own write counts at once, and the server's later notice of it does
    // not count again: a caller that writes, keeps the number and later puts
    // the user's clipboard back only if nobody else wrote, does put it back.
    const auto own = cb.sequence_number();
    EXPECT_NE(own, after_plain);
    EXPECT_TRUE(eventually([&] { return cb.owner_process() == static_cast<std::int32_t>(::getpid()); }, 20s));
    auto other = lb::open_x11();
    ASSERT_TRUE(other);
    std::string read_back;
    EXPECT_TRUE(eventually([&] {
        auto s = other->services.clipboard->open();
        if (!s || !*s) return false;
        read_back = (*s)->text().value_or("");
        return read_back == "from the daemon \xC3\xA9";
    }, 20s)) << read_back;
    EXPECT_FALSE(other->services.clipboard->is_format_available(hint));
    std::this_thread::sleep_for(500ms);  // the notice of our taking the selection has come by now
    EXPECT_EQ(cb.sequence_number(), own);
}

}  // namespace

// The credential store against a real Secret Service: a keyring of this
// session, unlocked with a password of the test's own.
TEST_F(Desktop, CredentialsMakeARoundTripThroughTheSecretService) {
    if (access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
    // A keyring of this test's own, unlocked, in a folder of its own, that
    // takes the name over from any keyring a test before left (whose name
    // can outlast its end, and which may be locked).
    const auto data = session_->home() / "round-trip-keyring";
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    std::ofstream(data / "password") << "session test";
    const auto keyring = session_->start(
        {"/bin/sh", "-c", "exec /usr/bin/gnome-keyring-daemon --replace --foreground --unlock --components=secrets <'" +
                              (data / "password").string() + "'"},
        {{"XDG_DATA_HOME", data.string()}});
    // Nothing may ask for the service before this keyring owns its name:
    // the bus would start one of its own, locked, whose first write waits
    // on an unlock prompt nobody answers, and another's is not this one.
    const std::string owned_by_it =
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
        "org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | grep -q '(uint32 " +
        std::to_string(session_->pid(keyring)) + ",)'";
    ASSERT_TRUE(eventually([&] { return session_->run({"/bin/sh", "-c", owned_by_it}) == 0; }, 20s))
        << session_->err(keyring);
    auto& store = *services().credentials;
    const pf::Credential c{"tarnwick:test/round-trip", "ann", std::string("s3cr\0et", 7), "a test credential"};
    std::string last_error;
    ASSERT_TRUE(eventually([&] {
        auto w = store.write(c);
        if (!w) last_error = w.error().to_string();
        return w.has_value();
    }, 20s)) << last_error << "\n" << session_->err(keyring);
    auto back = store.read(c.target);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->user_name, "ann");
    EXPECT_EQ(back->secret, c.secret);

    // Written again, the one entry is replaced, not doubled.
    auto changed = c;
    changed.secret = "another";
    ASSERT_TRUE(store.write(changed));
    EXPECT_EQ(store.read(c.target).value_or(pf::Credential{}).secret, "another");

    ASSERT_TRUE(store.remove(c.target));
    EXPECT_EQ(store.read(c.target).error().code(), pf::errc::not_found);
    EXPECT_EQ(store.remove(c.target).error().code(), pf::errc::not_found);
    // What no store can hold is refused before anything is sent.
    EXPECT_EQ(store.write(pf::Credential{"", "ann", "x", ""}).error().code(), pf::errc::invalid_argument);
    session_->stop(keyring);
}

// A keyring that took the name over from another (restarted, or a second
// one started with --replace) is met afresh: libsecret's proxy of the
// process held the transfer session of the keyring before, which the new
// one does not know ("The session wrapping the secret does not exist" on
// every write, seen when this ran after the locked keyring's test).
TEST_F(Desktop, AKeyringThatReplacedAnotherTakesTheNextCredential) {
    if (access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
    auto& store = *services().credentials;
    for (const std::string name : {"first-keyring", "second-keyring"}) {
        const auto data = session_->home() / name;
        std::filesystem::remove_all(data);
        std::filesystem::create_directories(data);
        std::ofstream(data / "password") << "session test";
        const auto keyring = session_->start(
            {"/bin/sh", "-c", "exec /usr/bin/gnome-keyring-daemon --replace --foreground --unlock "
                              "--components=secrets <'" + (data / "password").string() + "'"},
            {{"XDG_DATA_HOME", data.string()}});
        const std::string owned_by_it =
            "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
            "org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | grep -q '(uint32 " +
            std::to_string(session_->pid(keyring)) + ",)'";
        // The shell's pid is the keyring's: it execs it.
        ASSERT_TRUE(eventually([&] { return session_->run({"/bin/sh", "-c", owned_by_it}) == 0; }, 20s))
            << session_->err(keyring);
        const pf::Credential c{"tarnwick:test/" + name, "ann", "s3cret of " + name, ""};
        auto w = store.write(c);
        ASSERT_TRUE(w) << name << ": " << w.error().to_string();
        auto back = store.read(c.target);
        ASSERT_TRUE(back) << name << ": " << back.error().to_string();
        EXPECT_EQ(back->secret, c.secret);
        ASSERT_TRUE(store.remove(c.target));
        session_->stop(keyring);
    }
}

// A locked keyring answers a write with an unlock prompt, which nobody here
// answers: the write gives up at its limit instead of holding its caller
// (a sign-in, the session restore) for ever.
TEST_F(Desktop, AnUnansweredUnlockPromptEndsTheCallAtItsLimit) {
    if (access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
    // The session may have run the round trip's keyring, unlocked, whose
    // name can outlast its end by a while, and whose keyring file stays in
    // the session's home: this one takes the name over (--replace) and keeps
    // its keyring (none yet: a write must be prompted for) in a folder of
    // its own.
    const auto data = session_->home() / "locked-keyring-data";
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    const auto keyring =
        session_->start({"/usr/bin/gnome-keyring-daemon", "--replace", "--foreground", "--components=secrets"},
                        {{"XDG_DATA_HOME", data.string()}});
    // Ready once the name is this daemon's.
    const std::string owned_by_it =
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
        "org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | grep -q '(uint32 " +
        std::to_string(session_->pid(keyring)) + ",)'";
    ASSERT_TRUE(eventually([&] { return session_->run({"/bin/sh", "-c", owned_by_it}) == 0; }, 20s))
        << session_->err(keyring);
    auto store = lb::make_secret_credentials(std::chrono::seconds(2));
    const auto started = std::chrono::steady_clock::now();
    auto r = store->write(pf::Credential{"tarnwick:test/locked", "ann", "pw", ""});
    ASSERT_FALSE(r) << "a locked keyring took the credential without its password";
    EXPECT_EQ(r.error().code(), pf::errc::timeout) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find("did not answer within 2 s"), std::string::npos) << r.error().to_string();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    session_->stop(keyring);
}

// A watcher asleep on its own connection wakes when the pointer moves (and
// reads where it went), and when it is interrupted; a pointer at rest leaves
// it asleep until its time is up. It names the window in front as the
// desktop does.
TEST_F(Desktop, APointerWatchSleepsUntilThePointerMovesOrItIsInterrupted) {
    using Wake = lb::X11PointerWatch::Wake;
    lb::X11PointerWatch watch;
    ASSERT_TRUE(watch.pointer().has_value());
    auto probe = front("Probe Two");
    ASSERT_TRUE(probe);
    EXPECT_EQ(watch.active_window(), *probe);
    // Nothing moves: the whole (short) time passes. The first waits may end
    // on the activation's own property changes; once those are read, a
    // still desktop lets the time run out, and not before it.
    Wake still = Wake::news;
    for (int i = 0; i < 20 && still == Wake::news; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        still = watch.sleep(300ms);
        if (still == Wake::time_up) {
            EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms) << "it woke on its own";
        }
    }
    ASSERT_NE(still, Wake::unavailable) << "this X server reports no raw pointer motion";
    EXPECT_EQ(still, Wake::time_up) << "the watch kept waking on a still desktop";

    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    std::atomic<bool> woke{false};
    std::atomic<Wake> woke_by{Wake::unavailable};
    std::thread sleeper([&] {
        woke_by = watch.sleep(tarnwick::testing::kDaemonPatience);
        woke = true;
    });
    // Moves until the sleeper has seen one (it may not have been asleep yet
    // at the first).
    const auto until = std::chrono::steady_clock::now() + tarnwick::testing::kDaemonPatience;
    for (int px = 100; !woke && std::chrono::steady_clock::now() < until; px = px >= 1200 ? 100 : px + 10) {
        XTestFakeMotionEvent(x, -1, px, 420, CurrentTime);
        XFlush(x);
        std::this_thread::sleep_for(20ms);
    }
    sleeper.join();
    XCloseDisplay(x);
    EXPECT_EQ(woke_by.load(), Wake::news) << "the motion did not wake the watch";
    EXPECT_EQ(watch.pointer().value_or(lb::PointerState{}).y, 420);

    // An interrupt ends a wait at once, also one that starts after it, and
    // before the motion's news still waiting to be read.
    watch.interrupt();
    EXPECT_EQ(watch.sleep(tarnwick::testing::kDaemonPatience), Wake::interrupted);
    std::thread late([&] { watch.interrupt(); });
    Wake after = Wake::news;
    for (int i = 0; i < 100 && after == Wake::news; ++i) after = watch.sleep(tarnwick::testing::kDaemonPatience);
    late.join();
    EXPECT_EQ(after, Wake::interrupted);
}

// The rewrite key's rest: a wait for a key or button ends on a key pressed
// anywhere, and a stop asked from another thread ends even an hour's wait
// at once, also one asked before the wait began; a still desktop lets a
// short wait run out.
TEST_F(Desktop, AKeyWaitEndsOnAKeyOrAStopAndRunsOutOnAStillDesktop) {
    auto& in = *services().input;
    bool quiet = false;
    for (int i = 0; i < 20 && !quiet; ++i) quiet = !in.wait_for_key_activity(300ms);
    EXPECT_TRUE(quiet) << "the wait kept ending on a still desktop";

    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    const KeyCode shift = XKeysymToKeycode(x, XK_Shift_R);
    std::atomic<bool> ended{false};
    bool seen = false;
    // (Its limit is far beyond the test's own, not without end: a waiter
    // that never wakes fails the test instead of holding it.)
    std::thread sleeper([&] {
        seen = in.wait_for_key_activity(std::chrono::minutes(2));
        ended = true;
    });
    // Taps until the sleeper has seen one (it may not have been asleep yet
    // at the first).
    for (const auto tapping_until = std::chrono::steady_clock::now() + 60s;
         !ended && std::chrono::steady_clock::now() < tapping_until;) {
        XTestFakeKeyEvent(x, shift, 1, CurrentTime);
        XTestFakeKeyEvent(x, shift, 0, CurrentTime);
        XFlush(x);
        std::this_thread::sleep_for(20ms);
    }
    sleeper.join();
    EXPECT_TRUE(seen);
    while (in.wait_for_key_activity(300ms)) {
    }

    // Two waiters at once (the rewrite key's rest and the dictation key's)
    // sleep side by side: the one stopped ends while the other still
    // sleeps, and a key then ends that one.
    {
        std::atomic<bool> long_ended{false}, long_seen{false}, short_ended{false};
        std::thread long_wait([&] {
            long_seen = in.wait_for_key_activity(std::chrono::minutes(2));
            long_ended = true;
        });
        std::this_thread::sleep_for(200ms);
        std::stop_source stop;
        std::thread short_wait([&] {
            (void)in.wait_for_key_activity(std::chrono::minutes(2), stop.get_token());
            short_ended = true;
        });
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
        for (int i = 0; i < 1000 && !short_ended; ++i) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(short_ended.load());
        EXPECT_FALSE(long_ended.load()) << "no key was pressed";
        for (const auto tapping_until = std::chrono::steady_clock::now() + 60s;
             !long_ended && std::chrono::steady_clock::now() < tapping_until;) {
            XTestFakeKeyEvent(x, shift, 1, CurrentTime);
            XTestFakeKeyEvent(x, shift, 0, CurrentTime);
            XFlush(x);
            std::this_thread::sleep_for(20ms);
        }
        long_wait.join();
        short_wait.join();
        EXPECT_TRUE(long_seen.load());
    }
    XCloseDisplay(x);
    while (in.wait_for_key_activity(300ms)) {
    }

    std::stop_source stop;
    std::optional<bool> stopped;
    std::thread waiter([&] { stopped = in.wait_for_key_activity(std::chrono::hours(1), stop.get_token()); });
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
    waiter.join();
    EXPECT_EQ(stopped, false);
    EXPECT_FALSE(in.wait_for_key_activity(std::chrono::hours(1), stop.get_token())) << "a stop asked before the wait";
}

// The clipboard's owners as the server changed them: each new owner is
// told in order with its process, however little time passed before the
// next took over, and placed on the key feeds' clock, so that a key pressed
// before a copy reads as before it.
TEST_F(Desktop, TheClipboardTellsEachNewOwnerInOrderAfterTheKeysBeforeIt) {
    using pf::Key;
    auto& cb = *services().clipboard;
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    const std::array keys{Key::g};
    auto feed = services().input->open_key_feed(keys);
    ASSERT_TRUE(feed);
    const auto before = cb.sequence_number();
    ASSERT_NE(before, 0u);
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_g), 1, CurrentTime);
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_g), 0, CurrentTime);
    XSync(x, False);
    XCloseDisplay(x);
    ASSERT_TRUE(feed->wait(30s, {}));
    const auto pressed = feed->take();
    ASSERT_FALSE(pressed.empty());
    const auto first = session_->start({kXdo, "copy", "first"});
    ASSERT_TRUE(cb.wait_for_change(before, 20s)) << "the wait ends at the change";
    ASSERT_TRUE(eventually([&] { return !cb.changes_since(before).empty(); }, 20s));
    const auto second = session_->start({kXdo, "copy", "second"});
    ASSERT_TRUE(eventually([&] { return cb.changes_since(before).size() >= 2; }, 20s));
    const auto changes = cb.changes_since(before);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].owner, static_cast<std::int32_t>(session_->pid(first)));
    EXPECT_EQ(changes[1].owner, static_cast<std::int32_t>(session_->pid(second)));
    EXPECT_LT(static_cast<std::int32_t>(changes[0].sequence - before), static_cast<std::int32_t>(changes[1].sequence - before));
    EXPECT_LE(changes[0].at, changes[1].at);
    EXPECT_LT(pressed.front().at, changes[0].at) << "the key was pressed before the copy";
    EXPECT_TRUE(cb.changes_since(changes[1].sequence).empty());
    const auto now = cb.sequence_number();
    EXPECT_FALSE(cb.wait_for_change(now, 100ms)) << "no change, the wait runs out";
    session_->stop(second);
    session_->stop(first);
}

// What this program writes is the clipboard's content once the write's
// session is closed, for everybody: another program that held it does not
// still hold it a moment longer. (A paste saves the clipboard right after a
// copy's answer was put back; it saved that answer as the user's own copy
// and "gave it back" after the paste.) The other program here takes the
// clipboard and never answers a request for it, as a busy one would not.
TEST_F(Desktop, AWriteHoldsTheClipboardForEverybodyOnceItsSessionCloses) {
    auto& cb = *services().clipboard;
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    const ::Window other = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(x, "CLIPBOARD", False);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        XSetSelectionOwner(x, clipboard, other, CurrentTime);
        ASSERT_EQ(XGetSelectionOwner(x, clipboard), other);
        const std::string ours = "the result of rewrite " + std::to_string(i);
        {
            auto s = cb.open();
            ASSERT_TRUE(s && *s);
            ASSERT_TRUE((*s)->empty());
            ASSERT_TRUE((*s)->set_text(ours));
        }
        EXPECT_NE(XGetSelectionOwner(x, clipboard), other) << "the other program still holds the clipboard";
        auto s = cb.open();
        ASSERT_TRUE(s && *s);
        const auto text = (*s)->text();
        EXPECT_EQ(text.value_or("(" + (text ? std::string() : text.error().message()) + ")"), ours);
    }
    XDestroyWindow(x, other);
    XCloseDisplay(x);
}

// The rewrite key's feed: every press and release made while nobody reads
// it is told, in order, with when the server made it (so a tap shorter than
// the reader's stall is told whole), of the keys asked for only; a key held
// when the feed opened reads as down.
TEST_F(Desktop, AKeyFeedTellsEveryPressAndReleaseMadeWhileNobodyReadIt) {
    using pf::Key;
    auto& in = *services().input;
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    const auto code = [&](KeySym s) { return XKeysymToKeycode(x, s); };
    XTestFakeKeyEvent(x, code(XK_Shift_L), 1, CurrentTime);
    XSync(x, False);
    const std::array keys{Key::right_shift, Key::left_shift, Key::g, Key::pointer_left};
    auto feed = in.open_key_feed(keys);
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->initial(), (std::vector<bool>{false, true, false, false}));
    const auto before = std::chrono::steady_clock::now();
    for (const bool down : {true, false, true, false}) XTestFakeKeyEvent(x, code(XK_Shift_R), down, CurrentTime);
    XTestFakeKeyEvent(x, code(XK_Escape), 1, CurrentTime);
    XTestFakeKeyEvent(x, code(XK_Escape), 0, CurrentTime);
    XTestFakeKeyEvent(x, code(XK_g), 1, CurrentTime);
    XTestFakeKeyEvent(x, code(XK_g), 0, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XTestFakeKeyEvent(x, code(XK_Shift_L), 0, CurrentTime);
    XSync(x, False);
    const std::vector<std::pair<Key, bool>> expected{
        {Key::right_shift, true}, {Key::right_shift, false}, {Key::right_shift, true}, {Key::right_shift, false},
        {Key::g, true},           {Key::g, false},           {Key::pointer_left, true}, {Key::pointer_left, false},
        {Key::left_shift, false}};
    std::vector<pf::KeyChange> got;
    while (got.size() < expected.size() && feed->wait(30s, {}))
        for (auto& c : feed->take()) got.push_back(c);
    const auto read = std::chrono::steady_clock::now();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::pair(got[i].key, got[i].down), expected[i]) << i;
        // The server stamps whole milliseconds of a clock that may tick
        // coarsely (a few ms).
        EXPECT_LE(i == 0 ? before - 5ms : got[i - 1].at, got[i].at) << i;
        EXPECT_LE(got[i].at, read) << i;
    }
    EXPECT_TRUE(feed->take().empty());
    EXPECT_TRUE(feed->alive());
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(feed->wait(std::chrono::hours(1), stop.get_token()));
    XCloseDisplay(x);
}

// A first key event read late (the program was stopped when it came) is
// placed when it was made, so the time from it to the next, read at once,
// is the time between them. The clock used to learn the server's time from
// the key events alone: the first one, read 300 ms late, set its offset
// 300 ms too high, and the next, read at once, brought it down, so a 400 ms
// hold read as 100 ms (a 250 ms tap in the rewrite tests as 5 ms).
TEST_F(Desktop, AKeyFeedsFirstEventReadLateKeepsItsTimeToTheNext) {
    using pf::Key;
    auto& in = *services().input;
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    const KeyCode shift = XKeysymToKeycode(x, XK_Shift_R);
    const std::array keys{Key::right_shift};
    auto feed = in.open_key_feed(keys);
    ASSERT_TRUE(feed);
    // The press, unread for 300 ms; then, 100 ms later, the release, read
    // at once.
    XTestFakeKeyEvent(x, shift, 1, CurrentTime);
    XSync(x, False);
    std::this_thread::sleep_for(300ms);
    std::vector<pf::KeyChange> got;
    ASSERT_TRUE(feed->wait(30s, {}));
    for (auto& c : feed->take()) got.push_back(c);
    ASSERT_EQ(got.size(), 1u);
    std::this_thread::sleep_for(100ms);
    XTestFakeKeyEvent(x, shift, 0, CurrentTime);
    XSync(x, False);
    while (got.size() < 2 && feed->wait(30s, {}))
        for (auto& c : feed->take()) got.push_back(c);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].down);
    EXPECT_FALSE(got[1].down);
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(got[1].at - got[0].at);
    // Whole server milliseconds; the sender's sleeps only last longer.
    EXPECT_GE(held, 395ms);
    EXPECT_LE(held, 600ms);
    XCloseDisplay(x);
}

// The end-to-end tests' taps and presses (`tarnwick_xdo taps` and `keys`)
// are timed by the X server, so that a stall of the helper between two
// events does not move the second one: the stamps the program reads are
// then the ones the test asked for. The helper used to time them itself, with a sleep and a round
// trip after each event: stopped for 400 ms at its first release (as a
// loaded machine stalls a process), it made the 120 ms between two taps
// 400 ms, the taps 550 ms apart, and a double tap read as two single taps.
// The helper is stopped here for far longer than the events take, so that
// what a stall moves stands apart from what a loaded machine does to the
// server itself: a server kept from the CPU stamps its delayed events late
// (a second tap's 150 ms hold was once stamped 457 ms beside two busy
// test runs), which no helper can mend and which is not what is tested.
TEST_F(Desktop, TheTestHelpersTapsAndKeysKeepTheirTimesWhenTheHelperStalls) {
    using pf::Key;
    constexpr auto kStall = 2500ms;
    // What a stall of the helper would add stays out of the stamps: under
    // this, whatever a loaded server adds of its own.
    constexpr auto kUnmoved = 1200ms;
    const std::array keys{Key::right_shift};
    auto feed = services().input->open_key_feed(keys);
    ASSERT_TRUE(feed);
    const auto helper = session_->start({kXdo, "taps", "Shift_R", "2", "150", "120"});
    std::vector<pf::KeyChange> got;
    const auto take_until = [&](std::size_t n) {
        while (got.size() < n && feed->wait(30s, {}))
            for (auto& c : feed->take()) got.push_back(c);
    };
    // The helper holds the server for its own connection until its last
    // release is made, so the feed may hear every event at once; the stall
    // then comes after them, and the stamps must hold either way (a helper
    // already gone is not stopped).
    take_until(2);
    ASSERT_GE(got.size(), 2u);
    (void)::kill(session_->pid(helper), SIGSTOP);
    std::this_thread::sleep_for(kStall);
    (void)::kill(session_->pid(helper), SIGCONT);
    take_until(4);
    ASSERT_EQ(got.size(), 4u);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].down, i % 2 == 0) << i;
    const auto ms = [&](std::size_t from, std::size_t to) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(got[to].at - got[from].at);
    };
    // Whole server milliseconds, and never shorter than asked.
    EXPECT_GE(ms(1, 2), 119ms);
    EXPECT_LT(ms(1, 2), kUnmoved) << "the gap between the taps";
    EXPECT_GE(ms(2, 3), 149ms);
    EXPECT_LT(ms(2, 3), kUnmoved) << "the second tap's hold";
    session_->stop(helper);

    // `keys`, the same: a 250 ms tap of the rewrite key, the helper stopped
    // at its press, keeps its hold (the old helper made it as long as the
    // stall, a hold).
    got.clear();
    const auto keys_helper = session_->start({kXdo, "keys", "Shift_R", "250"});
    take_until(1);
    ASSERT_GE(got.size(), 1u);
    (void)::kill(session_->pid(keys_helper), SIGSTOP);
    std::this_thread::sleep_for(kStall);
    (void)::kill(session_->pid(keys_helper), SIGCONT);
    take_until(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_GE(ms(0, 1), 259ms);
    EXPECT_LT(ms(0, 1), kUnmoved) << "the tap's hold";
    session_->stop(keys_helper);
}

// The rarer keys of the editing block read as down while held, each alone,
// as the key pollers ask for them: Print Screen and Help from the server's
// own keyboard map, and Clear, Select, Execute and the keypad's separator,
// which that map lacks, once a keyboard gives them a key (here spare key
// codes bound to them for the test, then unbound).
TEST_F(Desktop, TheRarerEditingKeysReadAsDownWhileHeld) {
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(x, &min_code, &max_code);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(x, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
    ASSERT_TRUE(map);
    std::vector<KeyCode> spare;
    for (int code = max_code; code >= min_code && spare.size() < 4; --code) {
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && map[(code - min_code) * per + i] == NoSymbol;
        if (empty) spare.push_back(static_cast<KeyCode>(code));
    }
    XFree(map);
    ASSERT_EQ(spare.size(), 4u) << "no spare key codes";
    const KeySym bound[] = {XK_Clear, XK_Select, XK_Execute, XK_KP_Separator};
    for (std::size_t i = 0; i < 4; ++i) {
        KeySym sym = bound[i];
        XChangeKeyboardMapping(x, spare[i], 1, &sym, 1);
    }
    XSync(x, False);
    // A connection opened after the change reads the new map.
    auto conn = lb::XConnection::open("");
    ASSERT_TRUE(conn) << conn.error().to_string();
    auto input = lb::make_x11_input(*conn, "");
    ASSERT_TRUE(input) << input.error().to_string();
    auto& in = **input;

    using pf::Key;
    const struct {
        Key key;
        KeyCode code;
    } keys[] = {{Key::print_screen, XKeysymToKeycode(x, XK_Print)},
                {Key::help, XKeysymToKeycode(x, XK_Help)},
                {Key::clear, spare[0]},
                {Key::select, spare[1]},
                {Key::execute, spare[2]},
                {Key::keypad_separator, spare[3]}};
    const auto typing = pf::typing_keys();
    const std::vector<Key> asked(typing.begin(), typing.end());
    const std::vector<bool> none(asked.size(), false);
    for (const auto& k : keys) {
        SCOPED_TRACE(static_cast<int>(k.key));
        ASSERT_NE(k.code, 0);
        const auto at = std::find(asked.begin(), asked.end(), k.key);
        ASSERT_NE(at, asked.end()) << "not a typing key";
        std::vector<bool> want = none;
        want[static_cast<std::size_t>(at - asked.begin())] = true;
        XTestFakeKeyEvent(x, k.code, True, CurrentTime);
        XSync(x, False);
        EXPECT_EQ(in.keys_down(asked), want);
        XTestFakeKeyEvent(x, k.code, False, CurrentTime);
        XSync(x, False);
        EXPECT_EQ(in.keys_down(asked), none);
    }
    for (KeyCode code : spare) {
        KeySym sym = NoSymbol;
        XChangeKeyboardMapping(x, code, 1, &sym, 1);
    }
    XSync(x, False);
    XCloseDisplay(x);
}
