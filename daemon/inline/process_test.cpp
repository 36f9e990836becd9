#include "daemon/inline/process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/a11y/a11y.h"
#include "platform/sim/sim_desktop.h"

namespace tarnwick::inline_windows {
namespace {

using nlohmann::json;

std::shared_ptr<platform::sim::SimDesktop> processes() {
    auto sim = platform::sim::SimDesktop::load_json(json{
        {"processes",
         {{{"pid", 200}, {"image", "/usr/bin/epiphany"}, {"start_time", 100}},
          // GNOME Web draws its pages in WebKitGTK's web process, started
          // inside its sandbox: the program, bwrap, bwrap, the web process.
          {{"pid", 210}, {"image", "/usr/bin/bwrap"}, {"parent", 200}, {"start_time", 140}},
          {{"pid", 211}, {"image", "/usr/bin/bwrap"}, {"parent", 210}, {"start_time", 141}},
          {{"pid", 300}, {"image", "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess"}, {"parent", 211},
           {"start_time", 150}},
          {{"pid", 310}, {"image", "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess"}, {"parent", 320},
           {"start_time", 150}},
          {{"pid", 330}, {"image", "/usr/bin/bwrap"}, {"parent", 200}, {"start_time", 140}},
          {{"pid", 305}, {"image", "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess"}, {"parent", 330},
           {"start_time", 150}},
          {{"pid", 320}, {"image", "/usr/bin/young"}, {"start_time", 900}},
          {{"pid", 400}, {"image", "/usr/bin/browser"}, {"start_time", 1}},
          {{"pid", 401}, {"image", "/usr/bin/browser"}, {"start_time", 2}},
          {{"pid", 500}, {"image", "/usr/bin/python3.11"}, {"start_time", 1}},
          {{"pid", 501}, {"image", "/usr/bin/python3.11"}, {"start_time", 1}},
          {{"pid", 600}, {"image", "/usr/bin/Code"}},
          {{"pid", 601}, {"image", "/opt/archive.tar/archive.tar.AppImage"}},
          // A program installed deep in a folder tree, past the 260 units
          // another system allows a path.
          {{"pid", 602}, {"image", "/home/ann/" + std::string(300, 'd') + "/bin/deep-tool"}}}}});
    EXPECT_TRUE(sim.has_value());
    return *sim;
}

TEST(ProcessIdentity, ChainsDecideWhatIsOneApplication) {
    auto sim = processes();
    auto services = sim->services();
    auto& d = *services.desktop;
    EXPECT_TRUE(same_application(d, 300, 200));   // a web process and its program, through the sandbox
    EXPECT_EQ(process_chain(d, 300).size(), 4u);
    EXPECT_EQ(process_chain(d, 300).back().pid, 200);
    EXPECT_TRUE(same_application(d, 300, 305));   // two web processes of one program
    EXPECT_TRUE(same_application(d, 400, 401));   // one installed program
    EXPECT_FALSE(same_application(d, 500, 501));  // a generic host runs unrelated programs
    EXPECT_FALSE(same_application(d, 310, 320));  // the "parent" is younger: a reused id
    EXPECT_EQ(process_chain(d, 310).size(), 1u);
    EXPECT_FALSE(same_application(d, 0, 5));
    EXPECT_TRUE(same_application(d, 7, 7));
    EXPECT_EQ(describe(process_chain(d, 200), 200), "epiphany (pid 200)");
    EXPECT_EQ(describe({}, 42), "pid 42");
}

TEST(ProcessIdentity, NamesOfWebViewsHostsAndOwnPrograms) {
    EXPECT_TRUE(is_webview_child_name(" WebKitWebProcess "));
    EXPECT_TRUE(is_webview_child_name("QtWebEngineProcess"));
    EXPECT_FALSE(is_webview_child_name("WebKitWebProcessX"));
    EXPECT_FALSE(is_webview_child_name("bwrap"));
    EXPECT_TRUE(is_webview_link_name("bwrap"));
    for (const char* n : {"Tarnwick.exe", "tarnwick_d", "tarnwick-mcp.exe"}) EXPECT_TRUE(is_own_program_name(n)) << n;
    EXPECT_FALSE(is_own_program_name("tarnwick2.exe"));
    for (const char* n : {"python3.11", "Python", "gjs", "bwrap", "node"}) EXPECT_TRUE(is_generic_host_name(n)) << n;
    for (const char* n : {"python3.x", "epiphany", "3.11"}) EXPECT_FALSE(is_generic_host_name(n)) << n;
}

TEST(AppIdentity, AppNamesTerminalsAndOffice) {
    auto sim = processes();
    auto services = sim->services();
    auto& d = *services.desktop;
    EXPECT_EQ(app_name_for_pid(d, 600), "Code");
    EXPECT_EQ(app_name_for_pid(d, 601), "archive.tar");
    EXPECT_EQ(app_name_for_pid(d, 602), "deep-tool");
    EXPECT_EQ(app_name_for_pid(d, 0), "unknown");
    EXPECT_EQ(app_name_for_pid(d, -1), "unknown");
    for (const char* t : {"gnome-terminal-server", "konsole", "xterm", "sakura", "kitty", "org.gnome.Console"})
        EXPECT_TRUE(is_terminal_app(t)) << t;
    EXPECT_FALSE(is_terminal_app("bash"));
    EXPECT_FALSE(is_terminal_app("WindowsTerminal"));
    for (const char* o : {"soffice", "libreoffice-writer", "abiword", "desktopeditors"}) EXPECT_TRUE(is_office_app(o)) << o;
    EXPECT_FALSE(is_office_app("gedit"));
}

// A window of a chat or mail program whose focused element is a bare box, with
// the labelled fields and buttons of `around` beside it.
struct ComposerScene {
    std::string title = "general - Slack";
    std::vector<nlohmann::json> child_windows;  // {window, pid, element}
    json pane{{"id", "pane"}, {"role", "panel"}, {"name", ""}, {"rect", {10, 400, 600, 48}}, {"focusable", true}};
    std::vector<json> around;
    std::string focus = "pane";
    std::int32_t foreground = 100;
};

std::shared_ptr<platform::sim::SimDesktop> composer_desktop(const ComposerScene& c) {
    json kids = json::array({c.pane});
    for (const auto& a : c.around) kids.push_back(a);
    json windows = json::array();
    json main{{"window", 100},
              {"pid", 500},
              {"title", c.title},
              {"rect", {0, 0, 800, 600}},
              {"element", {{"id", "root"}, {"role", "frame"}, {"name", c.title}, {"children", kids}}}};
    if (!c.child_windows.empty()) main["children"] = c.child_windows;
    windows.push_back(main);
    windows.push_back({{"window", 200}, {"pid", 600}, {"title", "Other"}, {"rect", {0, 0, 300, 200}}});
    auto sim = platform::sim::SimDesktop::load_json(json{
        {"processes", {{{"pid", 500}, {"image", "/usr/lib/slack/slack"}}, {{"pid", 600}, {"image", "/usr/bin/other"}},
                       {{"pid", 700}, {"image", "/usr/lib/slack/renderer"}}}},
        {"windows", windows},
        {"foreground", c.foreground},
        {"focus", c.focus}});
    EXPECT_TRUE(sim.has_value()) << (sim ? "" : sim.error().to_string());
    return *sim;
}

std::optional<KeyboardComposer> composer_of(const ComposerScene& c, std::optional<std::int32_t> pid = std::nullopt) {
    auto sim = composer_desktop(c);
    auto services = sim->services();
    auto client = a11y::create_automation(*services.automation);
    EXPECT_TRUE(client.has_value());
    auto focused = (*client)->focused_element();
    EXPECT_TRUE(focused && *focused);
    const auto p = pid.value_or(element_pid(**focused));
    return keyboard_only_composer(services, **client, **focused, p);
}

json named(const char* role, const char* name, const char* value = nullptr) {
    static int n = 0;
    json e{{"id", "e" + std::to_string(++n)}, {"role", role}, {"name", name}, {"rect", {0, 0, 80, 20}}};
    if (value) e["value"] = value;
    return e;
}

TEST(KeyboardComposer, AFocusDeadChatHostIsAComposerByItsChromiumDrawing) {
    // Chromium gives no child window per renderer on X11: the focused
    // element's toolkit says the page is drawn by Chromium.
    ComposerScene x11;
    x11.pane["framework"] = "Chromium";
    auto by_toolkit = composer_of(x11);
    ASSERT_TRUE(by_toolkit);
    EXPECT_EQ(by_toolkit->label, "Message");
    EXPECT_TRUE(by_toolkit->fields.empty());
    // Drawn by another toolkit, with no send button: nothing.
    ComposerScene gtk;
    gtk.pane["framework"] = "GTK";
    EXPECT_FALSE(composer_of(gtk));
    // A title of no chat program: the chat-host rule does not hold.
    ComposerScene notes = x11;
    notes.title = "Notes - Chromium";
    EXPECT_FALSE(composer_of(notes));
    // Too small to be a composer.
    ComposerScene small = x11;
    small.pane["rect"] = json::array({10, 400, 120, 48});
    EXPECT_FALSE(composer_of(small));
}

TEST(KeyboardComposer, ALabelledPaneBesideASendButtonIsAChatComposerOfAChatHeight) {
    ComposerScene c;
    c.title = "Ann - Notes";
    c.pane["name"] = "Type a Message";
    c.around = {named("push button", "Send")};
    auto chat = composer_of(c);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->label, "Message");
    c.pane["rect"] = json::array({10, 100, 600, 300});
    EXPECT_FALSE(composer_of(c));
    // Without the send button, nothing.
    c.pane["rect"] = json::array({10, 400, 600, 48});
    c.around.clear();
    EXPECT_FALSE(composer_of(c));
}

TEST(KeyboardComposer, RecipientSubjectAndSendMakeAnyQualifyingPaneAMailBody) {
    ComposerScene c;
    c.title = "New message";
    c.pane["rect"] = json::array({10, 100, 600, 400});
    c.around = {named("entry", "To:", "ann@example.com"), named("entry", "Subject", "The plan"),
                named("entry", "Cc", ""), named("push button", "Send")};
    auto mail = composer_of(c);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->label, "Message body");
    // The labelled fields with text, in the order found; an empty one is left out.
    const std::vector<std::pair<std::string, std::string>> want{{"To:", "ann@example.com"}, {"Subject", "The plan"}};
    EXPECT_EQ(mail->fields, want);
    // Only a bare box, of a real process, in the window in front, qualifies:
    // a section is one too, a button or a page is not.
    for (const char* box : {"panel", "section", "filler"}) {
        ComposerScene other = c;
        other.pane["role"] = box;
        EXPECT_TRUE(composer_of(other)) << box;
    }
    for (const char* not_box : {"push button", "document web", "list item"}) {
        ComposerScene other = c;
        other.pane["role"] = not_box;
        EXPECT_FALSE(composer_of(other)) << not_box;
    }
    EXPECT_FALSE(composer_of(c, 0));
    ComposerScene behind = c;
    behind.foreground = 200;
    EXPECT_FALSE(composer_of(behind));
    // A pane that does not hold the keyboard focus.
    ComposerScene unfocused = c;
    unfocused.focus = "root";
    {
        auto sim = composer_desktop(unfocused);
        auto services = sim->services();
        auto client = a11y::create_automation(*services.automation);
        ASSERT_TRUE(client);
        auto root = (*client)->element_from_window(100);
        ASSERT_TRUE(root && *root);
        auto pane = (*client)->find_first(**root, platform::TreeScope::descendants,
                                          platform::Condition::equals(platform::ElementProperty::name, std::string("")));
        ASSERT_TRUE(pane && *pane);
        EXPECT_FALSE(keyboard_only_composer(services, **client, **pane, 500));
    }
}

TEST(KeyboardComposer, ASpreadsheetsCellAndTheForegroundTest) {
    // A focused "table cell" of an office suite is a cell of its sheet;
    // a cell of another program's table, or another element of the suite,
    // is not.
    struct Case {
        const char* role;
        const char* app;
        bool cell;
    } cases[] = {
        {"table cell", "soffice", true},      {"table cell", "libreoffice-calc", true},
        {"table cell", "gnumeric", true},     {"table cell", "nautilus", false},
        {"panel", "soffice", false},          {"entry", "soffice", false},
    };
    for (const auto& k : cases) {
        ComposerScene cell;
        cell.pane["role"] = k.role;
        auto cs = composer_desktop(cell);
        auto cc = a11y::create_automation(*cs->services().automation);
        ASSERT_TRUE(cc);
        auto cf = (*cc)->focused_element();
        ASSERT_TRUE(cf && *cf);
        EXPECT_EQ(is_excel_grid(**cf, k.app), k.cell) << k.role << " " << k.app;
    }
    ComposerScene c;
    auto sim = composer_desktop(c);
    auto services = sim->services();
    auto client = a11y::create_automation(*services.automation);
    ASSERT_TRUE(client);
    auto focused = (*client)->focused_element();
    ASSERT_TRUE(focused && *focused);
    // The foreground window's own process, or an element whose window has
    // the foreground window as its root.
    EXPECT_TRUE(element_in_foreground(services, **focused, 500));
    EXPECT_FALSE(element_in_foreground(services, **focused, 600));
    ASSERT_TRUE(sim->set_foreground(platform::no_window));
    EXPECT_FALSE(element_in_foreground(services, **focused, 500));

    ComposerScene hosted;
    hosted.child_windows = {{{"window", 101},
                             {"pid", 700},
                             {"element", {{"id", "page"}, {"role", "panel"}, {"name", "page"}}}}};
    auto hs = composer_desktop(hosted);
    auto hsv = hs->services();
    auto hc = a11y::create_automation(*hsv.automation);
    ASSERT_TRUE(hc);
    auto child_root = (*hc)->element_from_window(101);
    ASSERT_TRUE(child_root && *child_root);
    EXPECT_TRUE(element_in_foreground(hsv, **child_root, 700));
    ASSERT_TRUE(hs->set_foreground(200));
    EXPECT_FALSE(element_in_foreground(hsv, **child_root, 700));
}

TEST(KeyboardComposer, ChromiumDrawingIsToldByTheToolkit) {
    struct Case {
        const char* framework;
        bool chromium;
    };
    for (const auto& c : {Case{"Chromium", true}, Case{"chrome", true}, Case{"GTK", false}, Case{"Gecko", false},
                          Case{"", false}}) {
        ComposerScene scene;
        if (*c.framework) scene.pane["framework"] = c.framework;
        auto sim = composer_desktop(scene);
        auto services = sim->services();
        auto client = a11y::create_automation(*services.automation);
        ASSERT_TRUE(client);
        auto focused = (*client)->focused_element();
        ASSERT_TRUE(focused && *focused);
        EXPECT_EQ(drawn_by_chromium(**focused), c.chromium) << c.framework;
    }
}

}  // namespace
}  // namespace tarnwick::inline_windows
