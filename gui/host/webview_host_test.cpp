// The host with real WebKit pages: run under a private Xvfb display.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/desktop/app_version.h"
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "gui/assets/asset_table.h"
#include "gui/commands/args.h"
#include "gui/host/main_thread.h"
#include "gui/host/gl_off.h"
#include "gui/host/webview_host.h"
#include "testing/eventually.h"
#include "testing/fake_daemon.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

#include <gdk/gdkx.h>

#include "gui/host/xtest_click.h"

const tarnwick::gui::AssetTable& tw_host_fixture_table();

namespace tarnwick::gui {
namespace {

using nlohmann::json;

// A private X display for the test process, and a private home for it and
// for the process's WebKit (its caches, its data and the bus's sockets would
// otherwise go into the user's own folders), set before anything starts.
class Display {
public:
    Display() {
        const auto runtime = home_.path() / "run";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        for (const char* v : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
        if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
        for (int n = 100 + (::getpid() % 300); n < 1000 && pid_ <= 0; n += 7) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            const pid_t parent = ::getpid();
            const auto d = ":" + std::to_string(n);
            pid_t p = ::fork();
            if (p == 0) {
                ::setpgid(0, 0);
                // The server ends with the test program, also when that
                // crashes, and holds none of its output: ctest reads the
                // program's output to its end, and a server left with it
                // kept a crashed test waiting for its time-out.
                ::prctl(PR_SET_PDEATHSIG, SIGTERM);
                if (::getppid() != parent) ::_exit(127);
                const int null = ::open("/dev/null", O_RDWR);
                if (null >= 0) {
                    ::dup2(null, 0);
                    ::dup2(null, 1);
                    ::dup2(null, 2);
                }
                ::execl("/usr/bin/Xvfb", "Xvfb", d.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                        static_cast<char*>(nullptr));
                ::_exit(127);
            }
            for (int i = 0; i < 100; ++i) {
                if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
                    pid_ = p;
                    name_ = ":" + std::to_string(n);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (pid_ <= 0) {
                ::kill(p, SIGTERM);
                ::waitpid(p, nullptr, 0);
            }
        }
    }
    ~Display() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return pid_ > 0; }
    const std::string& name() const { return name_; }

private:
    testing::TempDir home_;
    pid_t pid_ = -1;
    std::string name_;
};

// One display for the whole test program: GTK keeps the first display it
// opened for the life of the process.
Display& shared_display() {
    static Display d;
    return d;
}

// Run as the test program with TW_CRASH_WITH_DISPLAY set: makes its display,
// prints its name and crashes, as a test that dies under its display does.
[[maybe_unused]] const bool crash_with_display = [] {
    if (std::getenv("TW_CRASH_WITH_DISPLAY") == nullptr) return false;
    const std::string& name = shared_display().name();
    (void)!::write(1, (name + "\n").data(), name.size() + 1);
    ::raise(SIGKILL);
    return true;
}();

// A test program that crashes under its display leaves no server behind,
// nor one holding its output: whoever reads that output sees it end.
TEST(WebviewHost, ACrashedTestLeavesNoDisplayServerBehind) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.emplace_back("TW_CRASH_WITH_DISPLAY=1");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=-*";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The output ends although its writer died without closing it.
    std::string got;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) ended = true;
        else got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const std::string name = got.substr(0, got.find('\n'));
    ASSERT_EQ(name.rfind(":", 0), 0u) << got;
    // The server (named by its lock file) ends, and takes its socket along.
    pid_t server = 0;
    std::ifstream("/tmp/.X" + name.substr(1) + "-lock") >> server;
    const std::string socket = "/tmp/.X11-unix/X" + name.substr(1);
    const bool gone = testing::eventually(
        [&] { return !std::filesystem::exists(socket) && (server <= 0 || ::kill(server, 0) != 0); },
        std::chrono::seconds(30));
    if (!gone && server > 0) ::kill(server, SIGTERM);  // so that the failure leaves no server either
    EXPECT_TRUE(ended) << "a display server still holds the crashed program's output";
    EXPECT_TRUE(gone) << "the display server " << name << " outlived the crashed program";
}

// Turns the main loop until `done` holds or `limit` has passed. The loop
// sleeps between its events: what these tests wait for comes to the main
// thread as one (a page's report, a command's answer, a size allocated),
// and a state that changes on another thread is looked at every
// `look_every` where one is given.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::optional<std::chrono::milliseconds> look_every = std::nullopt) {
    bool out_of_time = false;
    const guint end = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer p) -> gboolean {
            *static_cast<bool*>(p) = true;
            return G_SOURCE_REMOVE;
        },
        &out_of_time);
    const guint look = look_every ? g_timeout_add(
                                        static_cast<guint>(look_every->count()),
                                        [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr)
                                  : 0;
    while (!done() && !out_of_time) g_main_context_iteration(nullptr, TRUE);
    if (!out_of_time) g_source_remove(end);
    if (look != 0) g_source_remove(look);
    return done();
}

// The main loop turned for `d` while nothing is awaited: the time a check
// that something never comes gives it.
void pump_for(std::chrono::milliseconds d) { pump_until([] { return false; }, d); }

// The shared display and a private home for one test.
struct HostTestHome {
    testing::TempDir home;
    testing::ScopedEnv env;
    HostTestHome() {
        env.set("DISPLAY", shared_display().name());
        env.set("HOME", home.path().string());
        env.set("XDG_DATA_HOME", (home.path() / "data").string());
        env.set("WAYLAND_DISPLAY", std::nullopt);
    }
};

// A large answer with every kind of text a script could trip over.
json large_answer() {
    json rows = json::array();
    for (int i = 0; i < 400; ++i)
        rows.push_back({{"slug", "topic-" + std::to_string(i)},
                        {"summary", "quote \" backslash \\ </script> line\u2028sep\u2029 tab\t \xF0\x9F\x90\x9F end"},
                        {"n", i * 1.5}});
    return json{{"nodes", rows}, {"empty", json::object()}, {"none", nullptr}};
}

TEST(WebviewHost, AnswersAreScriptLiteralsOrJsonTextReadByThePage) {
    // The argument of resolve(id, ok, <value>) in a script.
    auto value_of = [](const std::string& script) {
        const auto at = script.find("resolve(7, true, ");
        EXPECT_NE(at, std::string::npos) << script.substr(0, 200);
        std::string arg = script.substr(at + 17);
        arg = arg.substr(0, arg.rfind(");"));
        if (arg.starts_with("JSON.parse(")) return json::parse(json::parse(arg.substr(11, arg.size() - 12)).get<std::string>());
        return json::parse(arg);
    };
    const json small = {{"ok", 1}, {"text", "a\"b"}};
    const std::string small_script = resolve_script(7, true, small);
    EXPECT_EQ(small_script.find("JSON.parse"), std::string::npos);
    EXPECT_EQ(value_of(small_script), small);

    const json large = large_answer();
    const std::string large_script = resolve_script(7, true, large);
    EXPECT_NE(large_script.find("JSON.parse(\""), std::string::npos);
    EXPECT_EQ(value_of(large_script), large);

    // Text that is not UTF-8 arrives with U+FFFD in its place instead of
    // ending the program.
    const std::string broken = resolve_script(7, true, json{{"name", std::string("caf\xE9")}});
    EXPECT_EQ(value_of(broken), (json{{"name", "caf\xEF\xBF\xBD"}}));
    EXPECT_NE(resolve_script(7, false, "it failed").find("resolve(7, false, \"it failed\")"), std::string::npos);
}

// The front-end's build names the senders of every event of its table by
// window label: the program's own events have none, and a page's event
// only the windows of the pages the table names.
TEST(EventSenders, TheBuiltTableNamesEachEventsSenders) {
    auto text = embedded_assets().get("/_app/routes.json");
    ASSERT_TRUE(text) << "the embedded front-end carries no _app/routes.json";
    auto senders = EventSenders::parse(*text);
    ASSERT_TRUE(senders) << senders.error().to_string();
    struct Case {
        const char* label;
        const char* event;
        bool allowed;
    };
    const Case cases[] = {
        {"companion-chat", "tarnwick:chat-tool-confirm", false},
        {"aquarium", "tarnwick:chat-tool-confirm", false},
        {"caret-quib", "tarnwick:open-chat", false},
        {"aquarium", "tarnwick:open-chat", false},
        {"companion", "tarnwick:open-chat", true},
        {"companion", "tarnwick:message", true},
        {"settings", "tarnwick:message", false},
        {"settings", "health-status", false},
        {"settings", "tarnwick:aquarium-hide", true},
        {"aquarium", "tarnwick:aquarium-hide", false},
        {"aquarium-window", "tarnwick:thread-updated", true},
        {"onboarding-guide", "tarnwick:onboarding-guide-choice", true},
        {"onboarding", "tarnwick:onboarding-guide-choice", false},
        {"companion", "no-such-event", false},
    };
    for (const auto& c : cases) EXPECT_EQ(senders->allows(c.label, c.event), c.allowed) << c.label << " " << c.event;
    EXPECT_FALSE(EventSenders::parse(R"({"pages":[]})"));
    EXPECT_FALSE(EventSenders::parse(R"({"senders":{"x":"companion"}})"));
}

TEST(WebviewHost, PagesReachGrantedCommandsUnderThePolicyAndStayOnTheirPages) {
    if (!shared_display().ok()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    HostTestHome home;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    CommandTable table;
    std::vector<json> reports;
    register_command(table, "echo", [](const json& a, CommandContext& c) -> Result<json> {
        return json{{"args", a}, {"window", c.window_label}};
    });
    register_command(table, "large", [](const json&, CommandContext&) -> Result<json> { return large_answer(); });
    register_command(table, "report", [&reports](const json& a, CommandContext&) -> Result<json> {
        run_on_main([&reports, a] { reports.push_back(a); });
        return nullptr;
    });
    register_command(table, "stream", [](const json& a, CommandContext& c) -> Result<json> {
        Channel ch = TW_TRY(args::channel(a, c, "channel"));
        TW_TRY(ch.send(json{{"type", "token"}, {"text", "a\"b"}}));
        TW_TRY(ch.send(json{{"type", "done"}}));
        return nullptr;  // the channel ends as the command does, before its answer
    });
    bool daemon_started = false;
    std::vector<std::string> heard;
    HostHooks hooks;
    hooks.listening = [&heard](const std::string& label, const std::string& event) {
        heard.push_back(label + " " + event);
    };
    hooks.start_daemon = [&]() -> Result<void> {
        daemon_started = true;
        return {};
    };
    WebviewHost host(tw_host_fixture_table(), table, Grants::standard(), hooks);
    host.set_event_senders(*EventSenders::parse(
        R"({"senders":{"tarnwick:aquarium-text-size":["settings"],"tarnwick:chat-tool-confirm":[],"tarnwick:open-chat":["companion"]}})"));
    WindowConfig settings{"settings", "/settings", "Test", 400, 300};
    WindowConfig stranger{"stranger", "/stranger", "Test", 400, 300};
    host.create_window(settings);
    host.create_window(stranger);
    // Events for one page before it listens wait for it, the last of each.
    host.emit_when_heard("tarnwick:message", json{{"n", 1}}, "settings");
    host.emit_when_heard("tarnwick:message", json{{"n", 2}}, "settings");
    host.emit_when_heard("tarnwick:message", json{{"n", 3}}, "stranger");
    host.show_window("settings");

    auto find = [&](const std::string& what, const std::string& label) -> const json* {
        for (const auto& r : reports)
            if (r.value("what", "") == what && (label.empty() || r.value("label", "") == label)) return &r;
        return nullptr;
    };
    pump_until([&] { return find("after-nav", "") != nullptr; }, std::chrono::seconds(60));
    // Let the events from the other window settle.
    host.emit("tarnwick:capture-paused", true, std::string("settings"));
    pump_for(std::chrono::seconds(2));

    const json* r = find("results", "settings");
    ASSERT_NE(r, nullptr) << json(reports).dump();
    EXPECT_EQ((*r)["path"], "/settings");
    EXPECT_EQ((*r)["keys"]["meta"], "Super");
    EXPECT_EQ((*r)["gpu"], gl_on_gpu());
    EXPECT_EQ((*r)["echo"], (json{{"ok", true}, {"value", {{"args", {{"x", 1}}}, {"window", "settings"}}}}));
    EXPECT_EQ((*r)["missing"], (json{{"ok", false}, {"value", "Command no_such_command not found"}}));
    // A large answer reaches the page whole (it comes back as the page read it).
    EXPECT_EQ((*r)["large"], (json{{"ok", true}, {"value", large_answer()}}));
    EXPECT_EQ((*r)["version"], (json{{"ok", true}, {"value", std::string(app_version::APP_VERSION)}}));
    EXPECT_FALSE((*r)["badUrl"]["ok"].get<bool>());
    EXPECT_FALSE((*r)["daemon"]["ok"].get<bool>());
    EXPECT_FALSE(daemon_started);
    // Full screen: asked for and read back at once; a non-boolean is refused.
    EXPECT_EQ((*r)["fsSet"], (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ((*r)["fsRead"], (json{{"ok", true}, {"value", true}}));
    // The window's switches read their argument as every page command does.
    EXPECT_EQ((*r)["fsBad"], (json{{"ok", false},
                                   {"value", "invalid args `value` for command `plugin:window|set_fullscreen`: "
                                             "invalid type: string \"yes\", expected a boolean"}}));
    // The windows' own commands stand in the one command table while the host lives.
    EXPECT_NE(table.find_window_command("plugin:menu|popup"), nullptr);
    EXPECT_EQ(table.find("plugin:window|set_fullscreen"), nullptr);
    EXPECT_TRUE(table.contains("plugin:window|set_fullscreen"));
    // A streaming command's channel messages reach the page in order, ended, before the command's answer.
    EXPECT_EQ((*r)["stream"], (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ((*r)["streamed"], (json{{77, {{"index", 0}, {"message", {{"type", "token"}, {"text", "a\"b"}}}}},
                                      {77, {{"index", 1}, {"message", {{"type", "done"}}}}},
                                      {77, {{"end", 2}}}}));
    // The page's own inline script ran (hashed), the made-up one did not.
    EXPECT_FALSE((*r)["injected"].get<bool>());
    const json* nav = find("after-nav", "");
    ASSERT_NE(nav, nullptr);
    EXPECT_EQ((*nav)["href"], "tarnwick-app://localhost/settings");
    // The event reached the one window it was sent to.
    bool got_event = false;
    for (const auto& e : reports)
        if (e.value("what", "") == "event" && e["name"] == "tarnwick:capture-paused" && e["payload"] == true)
            got_event = true;
    EXPECT_TRUE(got_event);
    // A page sends only what the table names it as a sender of.
    EXPECT_EQ((*r)["sent"], (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ((*r)["spoofed"], (json{{"ok", false}, {"value", "the window settings may not send tarnwick:chat-tool-confirm"}}));
    EXPECT_EQ((*r)["spoofedTo"], (json{{"ok", false}, {"value", "the window settings may not send tarnwick:open-chat"}}));
    std::set<std::string> events_heard;
    for (const auto& e : reports)
        if (e.value("what", "") == "event") events_heard.insert(e["name"].get<std::string>());
    EXPECT_EQ(events_heard,
              (std::set<std::string>{"tarnwick:aquarium-text-size", "tarnwick:capture-paused", "tarnwick:message"}));
    std::vector<json> waited;
    for (const auto& e : reports)
        if (e.value("what", "") == "event" && e["name"] == "tarnwick:message") waited.push_back(e["payload"]);
    EXPECT_EQ(waited, (std::vector<json>{json{{"n", 2}}}));
    // The page said which events it hears: senders that wait for a listener see it.
    EXPECT_EQ(heard, (std::vector<std::string>{"settings tarnwick:message", "settings health-status"}));
    EXPECT_TRUE(host.listening("tarnwick:message"));
    EXPECT_FALSE(host.listening("health-status"));
    // A window with a label no grant covers reaches nothing, not even "report".
    EXPECT_EQ(find("results", "stranger"), nullptr);
}

// A hidden window's page stops drawing: WebKit takes the window's mapped
// state as the page's visibility, so a page of a hidden window reports
// "hidden" and gets no animation frames until the window is shown again.
TEST(WebviewHost, AHiddenWindowsPageStopsDrawingUntilShownAgain) {
    if (!shared_display().ok()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    HostTestHome home;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    CommandTable table;
    std::vector<json> reports;
    register_command(table, "report", [&reports](const json& a, CommandContext&) -> Result<json> {
        run_on_main([&reports, a] { reports.push_back(a); });
        return nullptr;
    });
    WebviewHost host(tw_host_fixture_table(), table, Grants::standard(), HostHooks{});
    host.create_window(WindowConfig{"companion", "/visibility", "Test", 300, 200});
    host.show_window("companion");

    ASSERT_TRUE(pump_until(
        [&] {
            for (const auto& r : reports)
                if (r.value("what", "") == "ready") return true;
            return false;
        },
        std::chrono::seconds(60)));

    // The page's latest answer to a probe.
    auto probe = [&]() -> json {
        const auto before = reports.size();
        host.emit("probe", nullptr, std::string("companion"));
        pump_until([&] { return reports.size() > before; }, std::chrono::seconds(10));
        return reports.size() > before ? reports.back() : json();
    };
    // Probes until the page reports `state` and draws: more frames than it
    // had drawn at its first report of that state. Frames come with time,
    // so the probes go at most every 20 ms.
    auto draws_while = [&](const char* state) {
        json first;
        return pump_until(
            [&] {
                const json now = probe();
                if (!now.is_object() || now["state"] != state) return false;
                if (!first.is_object()) first = now;
                return now["frames"].get<int>() > first["frames"].get<int>();
            },
            std::chrono::seconds(30), std::chrono::milliseconds(20));
    };

    EXPECT_TRUE(draws_while("visible")) << "a shown page draws";

    host.hide_window("companion");
    json hidden1;
    ASSERT_TRUE(pump_until([&] { return (hidden1 = probe()).value("state", "") == "hidden"; }, std::chrono::seconds(30),
                           std::chrono::milliseconds(20)));
    pump_for(std::chrono::milliseconds(1000));
    auto hidden2 = probe();
    ASSERT_TRUE(hidden2.is_object());
    EXPECT_EQ(hidden2["frames"], hidden1["frames"]) << "a hidden page draws nothing";

    host.show_window("companion");
    EXPECT_TRUE(draws_while("visible")) << "drawing resumes when shown";
}

// A host can go while GTK still holds its windows (the program's end, or a
// test that makes one host after another): what their views signal later,
// a page process ending or a load starting, must not reach the host's
// freed window records.
TEST(WebviewHost, AViewThatOutlivesItsHostSignalsNothingIntoIt) {
    if (!shared_display().ok()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    HostTestHome home;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    CommandTable table;
    auto host = std::make_unique<WebviewHost>(tw_host_fixture_table(), table, Grants::standard(), HostHooks{});
    host->create_window(WindowConfig{"outliving", "/visibility", "Outliving", 300, 200});
    host->show_window("outliving");

    WebKitWebView* view = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t != nullptr && view == nullptr; t = t->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(t->data)), "Outliving") != 0) continue;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(t->data));
        if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(g_object_ref(child));
    }
    g_list_free(tops);
    ASSERT_NE(view, nullptr) << "the window's web view was not found";
    const auto pending = [view](const char* signal) {
        return g_signal_has_handler_pending(view, g_signal_lookup(signal, WEBKIT_TYPE_WEB_VIEW), 0, FALSE) != FALSE;
    };
    ASSERT_TRUE(pending("web-process-terminated") && pending("decide-policy"));

    host.reset();
    EXPECT_FALSE(pending("web-process-terminated")) << "a page process ending would reach the freed host";
    EXPECT_FALSE(pending("decide-policy")) << "a load would reach the freed host";
    // And they do come: the view loads again and its process is ended.
    webkit_web_view_load_uri(view, "about:blank");
    webkit_web_view_terminate_web_process(view);
    for (int i = 0; i < 50; ++i) gtk_main_iteration_do(FALSE);
    g_object_unref(view);
}

// A command still running when the host goes (the drop's hit rectangles at
// the program's end) makes a window call: the host lets it end before any
// of its parts goes, so the call reaches the live window control (and, the
// main thread being busy with the host's end, is answered late) instead of
// a freed one.
TEST(WebviewHost, ACommandUnderWayAtTheHostsEndReachesALiveWindowControl) {
    if (!shared_display().ok()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    HostTestHome home;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    std::atomic<bool> entered = false, finished = false, answered = true;
    std::mutex mu;
    std::condition_variable cv;
    bool ending = false;
    CommandTable table;
    register_command(table, "report", [&](const json& a, CommandContext& c) -> Result<json> {
        if (a.value("what", "") != "ready") return nullptr;
        entered = true;
        g_main_context_wakeup(nullptr);
        {
            std::unique_lock l(mu);
            cv.wait_for(l, std::chrono::seconds(30), [&] { return ending; });
        }
        // The host's end is under way when the command gets to its window
        // call: the main thread went from letting it go straight into it.
        answered = c.host->windows()->exists("companion");
        finished = true;
        return nullptr;
    });
    auto host = std::make_unique<WebviewHost>(tw_host_fixture_table(), table, Grants::standard(), HostHooks{});
    host->create_window(WindowConfig{"companion", "/visibility", "Ending", 300, 200});
    host->show_window("companion");
    ASSERT_TRUE(pump_until([&] { return entered.load(); }, std::chrono::seconds(60))) << "the page's command never ran";

    {
        std::lock_guard l(mu);
        ending = true;
    }
    cv.notify_all();
    host.reset();
    EXPECT_TRUE(finished) << "the host was gone before the command under way ended";
    // The main thread was in the host's end: the call could only time out.
    EXPECT_FALSE(answered);
    // The timed-out call's work and the command's answer wait in the main
    // loop for a host that is gone now: a loop that turns again drops them.
    turn_main_until([] { return false; }, std::chrono::milliseconds(300));
}

// Pages play media from the configured video hosts and from no other.
TEST(WebviewHost, PagesLoadMediaOnlyFromTheConfiguredHosts) {
    if (!shared_display().ok()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    HostTestHome home;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    testing::FakeDaemon admitted;
    testing::FakeDaemon other;
    const auto at = [](const testing::FakeDaemon& d) { return "http://127.0.0.1:" + std::to_string(d.port()); };

    CommandTable table;
    bool started = false;
    register_command(table, "media_targets", [&](const json&, CommandContext&) -> Result<json> {
        return json{at(admitted) + "/clip.mp4", at(other) + "/clip.mp4"};
    });
    register_command(table, "report", [&started](const json&, CommandContext&) -> Result<json> {
        run_on_main([&started] { started = true; });
        return nullptr;
    });
    const auto assets = tw_host_fixture_table().with_media_sources({at(admitted)});
    WebviewHost host(assets, table, Grants::standard(), HostHooks{});
    host.create_window(WindowConfig{"settings", "/media", "Test", 300, 200});
    host.show_window("settings");

    ASSERT_TRUE(pump_until([&] { return started; }, std::chrono::seconds(60)));
    // The media server's requests come on its own thread.
    EXPECT_TRUE(pump_until([&] { return !admitted.requests_to("/clip.mp4").empty(); }, std::chrono::seconds(30),
                           std::chrono::milliseconds(20)));
    // Both were asked for at once: by now the other would have been reached too.
    pump_for(std::chrono::seconds(1));
    EXPECT_TRUE(other.requests_to("/clip.mp4").empty());
}

// The edit pad's page in WebKit under the test display, with the commands
// it calls recorded in order.
struct PadPage {
    HostTestHome home;
    CommandTable table;
    bool ready = false;
    std::vector<json> sent;  // what the pad sent or why it closed, in order
    std::unique_ptr<WebviewHost> host;
    bool gtk_ok = false;

    PadPage() {
        gtk_ok = gtk_init_check(nullptr, nullptr);
        if (!gtk_ok) return;
        register_command(table, "edit_mode_ready", [this](const json&, CommandContext&) -> Result<json> {
            run_on_main([this] { ready = true; });
            return nullptr;
        });
        for (const char* name : {"edit_mode_submit", "edit_mode_close"})
            register_command(table, name, [this, name](const json& a, CommandContext&) -> Result<json> {
                run_on_main([this, a, name] { sent.push_back({{name, a}}); });
                return json(true);
            });
        for (const char* name : {"edit_mode_set_content_height", "edit_mode_set_glass_appearance"})
            register_command(table, name, [](const json&, CommandContext&) -> Result<json> { return nullptr; });
        host = std::make_unique<WebviewHost>(embedded_assets(), table, Grants::standard(), HostHooks{});
        host->create_window(WindowConfig{"caret-edit", "/caret-edit", "Tarnwick Edit", 360, 44});
        host->show_window("caret-edit", true);
    }
    static bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
        return gui::pump_until(done, limit);
    }
    // Loads the page and gives it its draft; the pad's native window.
    std::optional<std::uint64_t> open() {
        if (!pump_until([&] { return ready; }, std::chrono::seconds(60))) return std::nullopt;
        host->emit("tarnwick:edit-init", {{"generation", 1}, {"scope", "This draft"}, {"glass", false}}, "caret-edit");
        return host->windows()->native("caret-edit");
    }
};

// The rewrite key's tap sends what the edit pad holds. The letters typed
// just before it may still wait at the display or in WebKit's queue of keys
// (a page takes one key at a time); the send reaches the pad's page behind
// them, so the instruction is sent whole. The letters here are sent in one
// go, with the send right after them, before the page has taken any.
TEST(WebviewHost, AnEventSentBehindTheKeysReachesThePageAfterEveryLetterTypedBeforeIt) {
    if (!shared_display().ok()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    PadPage pad;
    ASSERT_TRUE(pad.gtk_ok);
    const auto window = pad.open();
    ASSERT_TRUE(window) << "the pad page never loaded";
    // The keyboard goes to the pad, then the letters; on the program's own
    // connection to the display, so both come in this order.
    ::Display* x = gdk_x11_get_default_xdisplay();
    XSetInputFocus(x, static_cast<::Window>(*window), RevertToParent, CurrentTime);
    xtest_type(x, "make it formal");
    pad.host->emit_behind_keys("caret-edit", "tarnwick:edit-send", json::object());

    ASSERT_TRUE(pad.pump_until([&] { return !pad.sent.empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(pad.sent.front(), (json{{"edit_mode_submit", {{"instruction", "make it formal"}, {"source", "key_tap"}}}}));
}

// The key the host puts behind the typed letters is handed to the pad's own
// view, inside this program: when another program holds the keyboard at the
// send, that program gets no key of it, and the pad still sends.
TEST(WebviewHost, TheKeyBehindTheLettersNeverReachesAnotherProgram) {
    if (!shared_display().ok()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    PadPage pad;
    ASSERT_TRUE(pad.gtk_ok);
    const auto window = pad.open();
    ASSERT_TRUE(window) << "the pad page never loaded";
    // Another client of the display with a window that listens for keys.
    ::Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    const ::Window theirs =
        XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 200, 100, 0, 0, WhitePixel(other, 0));
    XSelectInput(other, theirs, KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask);
    XMapWindow(other, theirs);
    for (XEvent e;;) {
        XNextEvent(other, &e);
        if (e.type == MapNotify) break;
    }
    ::Display* x = gdk_x11_get_default_xdisplay();
    XSetInputFocus(x, static_cast<::Window>(*window), RevertToParent, CurrentTime);
    xtest_type(x, "make it formal");
    // The letters are in; now the other program takes the keyboard, and
    // the send comes while it holds it.
    XSetInputFocus(x, theirs, RevertToParent, CurrentTime);
    XSync(x, False);
    pad.host->emit_behind_keys("caret-edit", "tarnwick:edit-send", json::object());

    ASSERT_TRUE(pad.pump_until([&] { return !pad.sent.empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(pad.sent.front(), (json{{"edit_mode_submit", {{"instruction", "make it formal"}, {"source", "key_tap"}}}}));
    // What the other program saw: the focus coming, and no key at all.
    XSync(other, False);
    std::vector<std::string> seen;
    while (XPending(other)) {
        XEvent e;
        XNextEvent(other, &e);
        if (e.type == FocusIn) seen.push_back("focus in");
        if (e.type == KeyPress || e.type == KeyRelease)
            seen.push_back(std::string(e.type == KeyPress ? "press " : "release ") +
                           std::to_string(e.xkey.keycode));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"focus in"}));
    XDestroyWindow(other, theirs);
    XCloseDisplay(other);
}

}  // namespace
}  // namespace tarnwick::gui

namespace tarnwick::gui {
namespace {

// A touchpad pinch as the X server's input would bring it to the view.
void pinch_event(GtkWidget* view, GdkTouchpadGesturePhase phase, double x, double y, double scale) {
    GdkEvent* e = gdk_event_new(GDK_TOUCHPAD_PINCH);
    e->touchpad_pinch.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    e->touchpad_pinch.send_event = TRUE;
    e->touchpad_pinch.phase = phase;
    e->touchpad_pinch.n_fingers = 2;
    e->touchpad_pinch.time = GDK_CURRENT_TIME;
    e->touchpad_pinch.x = x;
    e->touchpad_pinch.y = y;
    e->touchpad_pinch.scale = scale;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    gdk_event_set_device(e, pointer);
    gdk_event_set_source_device(e, pointer);
    gtk_main_do_event(e);
    gdk_event_free(e);
}

// A focus change of toplevel, as GDK hands it to GTK when the window
// manager gives the window the keyboard or takes it away.
void focus_event(GtkWidget* toplevel, bool in) {
    GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
    e->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
    e->focus_change.send_event = FALSE;
    e->focus_change.in = in ? 1 : 0;
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(toplevel))));
    gtk_main_do_event(e);
    gdk_event_free(e);
}

TEST(WebviewHost, EachFocusGainOfAWindowRunsItsFocusHandlerOnce) {
    if (!shared_display().ok()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    HostTestHome home;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    CommandTable table;
    WebviewHost host(tw_host_fixture_table(), table, Grants::standard(), HostHooks{});
    host.create_window(WindowConfig{"settings", "/pinch", "Dashboard", 400, 300});
    host.create_window(WindowConfig{"companion", "/pinch", "Companion", 200, 100});
    host.show_window("settings");
    host.show_window("companion");
    std::map<std::string, int> gains;
    for (const char* label : {"settings", "companion"})
        EXPECT_TRUE(host.on_focus_gained(label, [&gains, label] { ++gains[label]; }));
    EXPECT_FALSE(host.on_focus_gained("no-such-window", [] {}));
    auto toplevel = [](const char* title) {
        GtkWidget* found = nullptr;
        GList* tops = gtk_window_list_toplevels();
        for (GList* t = tops; t; t = t->next)
            if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(t->data)), title) == 0) found = GTK_WIDGET(t->data);
        g_list_free(tops);
        return found;
    };
    GtkWidget* dashboard = toplevel("Dashboard");
    GtkWidget* companion = toplevel("Companion");
    ASSERT_NE(dashboard, nullptr);
    ASSERT_NE(companion, nullptr);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    gains.clear();

    // The user comes back to the dashboard: one gain, one call; losing the
    // focus calls nothing; coming back again calls once more.
    focus_event(dashboard, true);
    EXPECT_EQ(gains, (std::map<std::string, int>{{"settings", 1}}));
    focus_event(dashboard, false);
    EXPECT_EQ(gains, (std::map<std::string, int>{{"settings", 1}}));
    focus_event(dashboard, true);
    focus_event(companion, true);
    EXPECT_EQ(gains, (std::map<std::string, int>{{"settings", 2}, {"companion", 1}}));
}

// Pause reports come from several threads, and one may reach the main loop
// after a later one: the tray and the pages are told the state the host
// holds when their turn comes, so the last they are told is the state held
// and an overtaken report never has the last word.
TEST(WebviewHost, TheTrayAndThePagesAreToldThePauseStateHeldWhenTheirTurnComes) {
    if (!shared_display().ok()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    HostTestHome home;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    CommandTable table;
    WebviewHost* held = nullptr;
    using Told = std::pair<bool, bool>;  // what was told, what the host held then
    std::vector<Told> tray, pages;
    HostHooks hooks;
    hooks.capture_paused = [&](bool paused, std::int64_t) { tray.push_back({paused, held->capture_paused()}); };
    hooks.emitted = [&](const std::string& event, const nlohmann::json& payload) {
        if (event == "tarnwick:capture-paused") pages.push_back({payload == true, held->capture_paused()});
    };
    WebviewHost host(tw_host_fixture_table(), table, Grants::standard(), hooks);
    held = &host;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    // A pause, a resume and a pause again, all stored before the main loop
    // turns.
    host.capture_paused_changed(true, 1800);
    host.capture_paused_changed(false);
    host.capture_paused_changed(true, 1800);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    EXPECT_EQ(tray, (std::vector<Told>{{true, true}, {true, true}, {true, true}}));
    EXPECT_EQ(pages, (std::vector<Told>{{true, true}, {true, true}, {true, true}}));
    // The pause's end is told to both.
    tray.clear();
    pages.clear();
    host.capture_paused_changed(false);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    EXPECT_EQ(tray, (std::vector<Told>{{false, false}}));
    EXPECT_EQ(pages, (std::vector<Told>{{false, false}}));
}

// The health check reads the daemon's pause state every 30 s; a read under
// way while the user pauses may have been answered before the pause. Its
// answer is dropped instead of showing capture on again until the next
// read, and a read begun after the pause is taken as it is.
TEST(WebviewHost, AReadOfThePauseStateBegunBeforeAPauseDoesNotUndoIt) {
    if (!shared_display().ok()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    HostTestHome home;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    CommandTable table;
    std::vector<bool> tray;
    HostHooks hooks;
    hooks.capture_paused = [&](bool paused, std::int64_t) { tray.push_back(paused); };
    WebviewHost host(tw_host_fixture_table(), table, Grants::standard(), hooks);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    const auto before_pause = host.capture_pause_read_started();
    host.capture_paused_changed(true, 1800);
    host.capture_pause_read(before_pause, false, std::nullopt);
    EXPECT_TRUE(host.capture_paused());
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    EXPECT_EQ(tray, (std::vector<bool>{true}));
    // The pause ended by the daemon (its time ran out): a fresh read says so.
    host.capture_pause_read(host.capture_pause_read_started(), false, std::nullopt);
    EXPECT_FALSE(host.capture_paused());
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    EXPECT_EQ(tray, (std::vector<bool>{true, false}));
}

// A window hidden while it was the active one stays the active one for the
// toolkit (no focus change comes for a window that went away): its page
// loses the focus all the same, so that nothing in it blinks for nobody,
// and has it again once the window is shown.
TEST(WebviewHost, AWindowHiddenWhileActiveTakesTheFocusFromItsPageUntilShownAgain) {
    if (!shared_display().ok()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    HostTestHome home;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    CommandTable table;
    std::vector<json> reports;
    register_command(table, "report", [&reports](const json& a, CommandContext&) -> Result<json> {
        run_on_main([&reports, a] { reports.push_back(a); });
        return nullptr;
    });
    WebviewHost host(tw_host_fixture_table(), table, Grants::standard(), HostHooks{});
    host.create_window(WindowConfig{"settings", "/visibility", "Dashboard", 300, 200});
    host.show_window("settings");
    // The page takes in a change of focus by itself: it is probed again
    // at most every 20 ms.
    auto pump_until = [](const std::function<bool()>& done) {
        return gui::pump_until(done, std::chrono::seconds(60), std::chrono::milliseconds(20));
    };
    ASSERT_TRUE(pump_until([&] {
        for (const auto& r : reports)
            if (r.value("what", "") == "ready") return true;
        return false;
    }));
    GtkWidget* window = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t; t = t->next)
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(t->data)), "Dashboard") == 0) window = GTK_WIDGET(t->data);
    g_list_free(tops);
    ASSERT_NE(window, nullptr);
    // Whether the page has the focus, once it has taken in what changed.
    auto page_focused = [&]() -> json {
        const auto before = reports.size();
        host.emit("probe", nullptr, std::string("settings"));
        if (!pump_until([&] { return reports.size() > before; })) return json();
        return reports.back()["focused"];
    };

    focus_event(window, true);
    ASSERT_TRUE(pump_until([&] { return page_focused() == json(true); })) << "the active window's page has the focus";
    host.close_window("settings");
    EXPECT_TRUE(pump_until([&] { return page_focused() == json(false); })) << "the hidden window's page kept the focus";
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), nullptr);
    host.show_window("settings");
    EXPECT_TRUE(pump_until([&] { return page_focused() == json(true); })) << "the page shown again has no focus";
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), gtk_bin_get_child(GTK_BIN(window)));
}

TEST(WebviewHost, ATouchpadPinchReachesTheWindowsPageAsMagnifySteps) {
    if (!shared_display().ok()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    HostTestHome home;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    CommandTable table;
    std::vector<json> reports;
    register_command(table, "report", [&reports](const json& a, CommandContext&) -> Result<json> {
        run_on_main([&reports, a] { reports.push_back(a); });
        return nullptr;
    });
    WebviewHost host(tw_host_fixture_table(), table, Grants::standard(), HostHooks{});
    host.create_window(WindowConfig{"settings", "/pinch", "Pinch", 400, 300});
    host.create_window(WindowConfig{"companion", "/pinch", "Other", 200, 100});
    host.show_window("settings");
    host.show_window("companion");
    auto count = [&](const char* what) {
        return std::count_if(reports.begin(), reports.end(), [what](const json& r) { return r.value("what", "") == what; });
    };
    ASSERT_TRUE(pump_until([&] { return count("ready") == 2; }, std::chrono::seconds(60))) << "the pages never loaded";

    // The view of the "settings" window: the one child of its toplevel.
    GtkWidget* view = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t; t = t->next)
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(t->data)), "Pinch") == 0)
            view = gtk_bin_get_child(GTK_BIN(t->data));
    g_list_free(tops);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_height(view) == 300; }, std::chrono::seconds(10)));

    pinch_event(view, GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 100, 60, 1.0);
    pinch_event(view, GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 100, 60, 1.25);
    pinch_event(view, GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 100, 60, 1.0);
    pinch_event(view, GDK_TOUCHPAD_GESTURE_PHASE_END, 100, 60, 1.0);
    ASSERT_TRUE(pump_until([&] { return count("magnify") == 2; }, std::chrono::seconds(20)));
    pump_until([] { return false; }, std::chrono::seconds(1));
    // Each step from the scale before it, at the pinch's point with y from
    // the view's bottom; only the window under the pinch hears it, and WebKit
    // did not zoom the page itself.
    std::vector<json> heard;
    for (const auto& r : reports)
        if (r.value("what", "") == "magnify") heard.push_back(r);
    std::sort(heard.begin(), heard.end(), [](const json& a, const json& b) { return a.value("n", 0) < b.value("n", 0); });
    std::vector<json> steps;
    for (const auto& r : heard) steps.push_back(r["step"]);
    ASSERT_EQ(steps.size(), 2u);
    const double deltas[] = {0.25, -0.2};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].size(), 3u) << steps[i];
        EXPECT_EQ(steps[i].value("x", -1.0), 100.0) << steps[i];
        EXPECT_EQ(steps[i].value("y", -1.0), 240.0) << steps[i];
        EXPECT_NEAR(steps[i].value("delta", 0.0), deltas[i], 1e-9) << steps[i];
    }
    EXPECT_EQ(webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)), 1.0);
}

}  // namespace
}  // namespace tarnwick::gui
