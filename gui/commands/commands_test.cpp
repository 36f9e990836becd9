#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include <nlohmann/json.hpp>

#include "gui/commands/args.h"
#include "gui/commands/dispatcher.h"
#include "gui/commands/grants.h"
#include "testing/command_table.h"

namespace tarnwick::gui {
namespace {

using nlohmann::json;

// Collects the replies of one dispatcher and waits for them.
struct Replies {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::tuple<json, bool, json>> got;
    std::vector<std::thread::id> threads;
    Dispatcher::Reply fn() {
        return [this](const json& id, bool ok, const json& v) {
            std::lock_guard l(m);
            got.emplace_back(id, ok, v);
            threads.push_back(std::this_thread::get_id());
            cv.notify_all();
        };
    }
    void wait(std::size_t n) {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() >= n; }));
    }
};

CommandTable sample_table(std::atomic<int>& body_runs) {
    CommandTable t;
    register_command(t, "set_caret_sounds_enabled", [&body_runs](const json& a, CommandContext& c) -> Result<json> {
        ++body_runs;
        bool enabled = TW_TRY(args::boolean(a, c, "enabled"));
        return json{{"enabled", enabled}, {"window", c.window_label}};
    });
    register_command(t, "memory_timeline", [](const json& a, CommandContext& c) -> Result<json> {
        auto days = TW_TRY(args::opt_integer(a, c, "days"));
        return days ? json(*days) : json(nullptr);
    });
    register_command(t, "caret_overlay_ready", [](const json&, CommandContext&) -> Result<json> { return nullptr; });
    register_command(t, "fails", [](const json&, CommandContext&) -> Result<json> {
        return fail("daemon unreachable");
    });
    return t;
}

TEST(Dispatcher, AnswersEveryCallOnceWithResultOrErrorText) {
    std::atomic<int> runs = 0;
    auto table = sample_table(runs);
    Dispatcher d(table, Grants::standard(), nullptr, 2);
    Replies r;
    struct Case {
        std::string label, message;
        bool ok;
        json value;
    };
    const std::vector<Case> cases = {
        {"settings", R"({"id":1,"cmd":"set_caret_sounds_enabled","args":{"enabled":true,"extra":5}})", true,
         json{{"enabled", true}, {"window", "settings"}}},
        {"settings", R"({"id":2,"cmd":"set_caret_sounds_enabled","args":{}})", false,
         "invalid args `enabled` for command `set_caret_sounds_enabled`: command set_caret_sounds_enabled "
         "missing required key enabled"},
        {"settings", R"({"id":3,"cmd":"set_caret_sounds_enabled","args":[true]})", false,
         "invalid args `enabled` for command `set_caret_sounds_enabled`: command set_caret_sounds_enabled "
         "missing required key enabled"},
        {"settings", R"({"id":4,"cmd":"set_caret_sounds_enabled","args":{"enabled":"yes"}})", false,
         "invalid args `enabled` for command `set_caret_sounds_enabled`: invalid type: string \"yes\", expected a "
         "boolean"},
        {"settings", R"({"id":5,"cmd":"memory_timeline","args":{"days":null}})", true, nullptr},
        {"settings", R"({"id":6,"cmd":"memory_timeline","args":{"days":1.5}})", false,
         "invalid args `days` for command `memory_timeline`: invalid type: floating point `1.5`, expected a whole number"},
        {"settings", R"({"id":7,"cmd":"agent_suggestions","args":{}})", false, "Command agent_suggestions not found"},
        {"settings", R"({"id":8,"cmd":"Memory_timeline","args":{}})", false, "Command Memory_timeline not found"},
        {"settings", R"({"id":9,"cmd":"memory_timeline ","args":{}})", false, "Command memory_timeline  not found"},
        {"settings", R"({"id":10,"cmd":"fails"})", false, "daemon unreachable"},
        // Helper overlays get only their own commands; unknown windows nothing.
        {"caret-7", R"({"id":11,"cmd":"caret_overlay_ready"})", true, nullptr},
        {"caret-7", R"({"id":12,"cmd":"set_caret_sounds_enabled","args":{"enabled":true}})", false,
         "Command set_caret_sounds_enabled not allowed in window caret-7"},
        {"caret", R"({"id":13,"cmd":"caret_overlay_ready"})", false,
         "Command caret_overlay_ready not allowed in window caret"},
        {"evil", R"({"id":"s1","cmd":"memory_timeline"})", false, "Command memory_timeline not allowed in window evil"},
        {"settings", R"({"id":14,"cmd":5})", false, "invalid command message: `cmd` must be a string"},
    };
    for (const auto& c : cases) d.dispatch(c.label, c.message, r.fn());
    // Messages without an id cannot be answered and are dropped.
    d.dispatch("settings", "not json", r.fn());
    d.dispatch("settings", R"({"cmd":"memory_timeline"})", r.fn());
    r.wait(cases.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard l(r.m);
    ASSERT_EQ(r.got.size(), cases.size());
    for (const auto& c : cases) {
        auto id = json::parse(c.message)["id"];
        auto it = std::find_if(r.got.begin(), r.got.end(), [&](auto& g) { return std::get<0>(g) == id; });
        ASSERT_NE(it, r.got.end()) << c.message;
        EXPECT_EQ(std::get<1>(*it), c.ok) << c.message;
        EXPECT_EQ(std::get<2>(*it), c.value) << c.message;
    }
    // The body never ran for refused or undecodable calls: ids 1 and 2..4 reach
    // it (decoding happens inside), 12 was refused before it.
    EXPECT_EQ(runs.load(), 4);
}

// At the host's end: the command under way finishes before stop returns
// (what it reaches goes right after), and the ones not begun never run.
TEST(Dispatcher, StopLetsTheRunningCommandFinishAndDropsTheOnesNotBegun) {
    std::atomic<bool> entered = false, finished = false;
    Dispatcher* dispatcher = nullptr;
    std::atomic<int> later_runs = 0;
    CommandTable t;
    register_command(t, "caret_overlay_ready", [&](const json&, CommandContext&) -> Result<json> {
        entered = true;
        (void)tarnwick::testing::eventually([&] { return dispatcher->stopping(); }, std::chrono::seconds(30));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
        return nullptr;
    });
    register_command(t, "memory_timeline", [&](const json&, CommandContext&) -> Result<json> {
        ++later_runs;
        return nullptr;
    });
    Dispatcher d(t, Grants::standard(), nullptr, 1);
    dispatcher = &d;
    Replies r;
    d.dispatch("settings", R"({"id":1,"cmd":"caret_overlay_ready","args":{}})", r.fn());
    for (int i = 0; i < 5; ++i) d.dispatch("settings", R"({"id":2,"cmd":"memory_timeline","args":{}})", r.fn());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!entered && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(entered);
    d.stop();
    EXPECT_TRUE(finished) << "stop returned before the running command ended";
    EXPECT_EQ(later_runs.load(), 0) << "a command not begun ran after the stop";
    std::lock_guard l(r.m);
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(std::get<0>(r.got[0]), json(1));
}

TEST(Dispatcher, AnOwnerThatRefusesNewCommandsSeesTheRunningOneEndBeforeItStops) {
    // The running command waits for an answer only the owner's thread gives
    // (a window call on the main loop): the owner refuses new commands, goes
    // on answering while one runs, and then stops at once.
    std::atomic<bool> entered = false, answered = false;
    std::atomic<int> later_runs = 0;
    CommandTable t;
    register_command(t, "caret_overlay_ready", [&](const json&, CommandContext&) -> Result<json> {
        entered = true;
        (void)tarnwick::testing::eventually([&] { return answered.load(); }, std::chrono::seconds(30));
        return nullptr;
    });
    register_command(t, "memory_timeline", [&](const json&, CommandContext&) -> Result<json> {
        ++later_runs;
        return nullptr;
    });
    Dispatcher d(t, Grants::standard(), nullptr, 1);
    Replies r;
    EXPECT_FALSE(d.busy());
    d.dispatch("settings", R"({"id":1,"cmd":"caret_overlay_ready","args":{}})", r.fn());
    ASSERT_TRUE(tarnwick::testing::eventually([&] { return entered.load(); }, std::chrono::seconds(10)));
    d.refuse_new();
    for (int i = 0; i < 3; ++i) d.dispatch("settings", R"({"id":2,"cmd":"memory_timeline","args":{}})", r.fn());
    EXPECT_TRUE(d.busy()) << "the running command was not seen";
    answered = true;
    ASSERT_TRUE(tarnwick::testing::eventually([&] { return !d.busy(); }, std::chrono::seconds(10)));
    d.stop();
    EXPECT_EQ(later_runs.load(), 0) << "a command dispatched after the refusal ran";
    std::lock_guard l(r.m);
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(std::get<0>(r.got[0]), json(1));
}

TEST(Dispatcher, PagesGetTheDaemonsSentenceNotItsRawReply) {
    struct Case {
        Error error;
        std::string shown;
    };
    Error with_context("daemon 500 Internal Server Error: {\"error\":\"Not now.\"}");
    with_context.context("sharing");
    const Case cases[] = {
        {Error("daemon 500 Internal Server Error: {\"error\":\"Sign in to share rewrite feedback.\"}"),
         "Sign in to share rewrite feedback."},
        {with_context, "sharing: Not now."},
        {Error("daemon 503 Service Unavailable: starting"), "Tarnwick's background service could not do this just now."},
        {Error("daemon 404 Not Found: {\"detail\":1}"), "Tarnwick's background service refused this request."},
        {Error("the daemon is not running"), "the daemon is not running"},
        {Error("daemon x: y"), "daemon x: y"},
    };
    for (const auto& c : cases) EXPECT_EQ(Dispatcher::page_error_text(c.error), c.shown) << c.error.to_string();
}

TEST(Dispatcher, RunsHandlersOffTheDeliveringThread) {
    std::atomic<int> runs = 0;
    auto table = sample_table(runs);
    Dispatcher d(table, Grants::standard(), nullptr, 2);
    Replies r;
    d.dispatch("settings", R"({"id":1,"cmd":"memory_timeline","args":{"days":3}})", r.fn());
    r.wait(1);
    std::lock_guard l(r.m);
    EXPECT_NE(r.threads[0], std::this_thread::get_id());
    EXPECT_EQ(std::get<2>(r.got[0]), 3);
}

TEST(Dispatcher, AThrowingHandlerStillAnswers) {
    CommandTable t;
    register_command(t, "boom", [](const json&, CommandContext&) -> Result<json> {
        return json::parse("{");  // throws parse_error
    });
    Dispatcher d(t, Grants::standard(), nullptr, 1);
    Replies r;
    d.dispatch("settings", R"({"id":1,"cmd":"boom"})", r.fn());
    r.wait(1);
    EXPECT_FALSE(std::get<1>(r.got[0]));
}

// The commands a worker runs and the windows' own ones are one set of names:
// a name registered again, of either kind, is served by the later handler
// only, and a command taken out is gone from both.
TEST(CommandTable, WorkerAndWindowCommandsShareOneSetOfNames) {
    CommandTable t;
    t.add("plugin:app|version", [](const json&, CommandContext&) -> Result<json> { return "worker"; });
    std::string answered;
    t.add_window_command("plugin:app|version", [&answered](const json&, CommandContext&, CommandAnswer answer) {
        answered = "window";
        answer(json("window"));
    });
    EXPECT_EQ(t.find("plugin:app|version"), nullptr);
    ASSERT_NE(t.find_window_command("plugin:app|version"), nullptr);
    t.add("ping", [](const json&, CommandContext&) -> Result<json> { return "pong"; });
    t.add_window_command("plugin:menu|popup", [](const json&, CommandContext&, CommandAnswer) {});
    t.add("plugin:menu|popup", [](const json&, CommandContext&) -> Result<json> { return nullptr; });
    EXPECT_EQ(t.find_window_command("plugin:menu|popup"), nullptr);
    EXPECT_NE(t.find("plugin:menu|popup"), nullptr);
    EXPECT_EQ(t.names(), (std::vector<std::string>{"ping", "plugin:app|version", "plugin:menu|popup"}));
    EXPECT_EQ(t.size(), 3u);
    CommandContext ctx{"plugin:app|version", "settings", nullptr};
    Result<json> got = json();
    (*t.find_window_command("plugin:app|version"))(json::object(), ctx, [&got](Result<json> r) { got = r; });
    EXPECT_EQ(answered, "window");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, json("window"));
    t.remove("plugin:app|version");
    t.remove("plugin:menu|popup");
    EXPECT_FALSE(t.contains("plugin:app|version"));
    EXPECT_FALSE(t.contains("plugin:menu|popup"));
    EXPECT_EQ(t.names(), (std::vector<std::string>{"ping"}));
}

TEST(Grants, WindowPatternsAndShellCommands) {
    auto g = Grants::standard();
    struct Case {
        const char* label;
        const char* cmd;
        bool allowed;
    };
    const Case cases[] = {
        {"settings", "capture_pause", true},
        {"companion-chat", "delete_all_data", true},
        {"settings", "plugin:event|emit", true},
        {"settings", "plugin:shell|execute", true},
        {"settings", "plugin:updater|check", false},
        {"settings", "plugin:global-shortcut|register", false},
        {"settings", "plugin:autostart|enable", false},
        {"caret-abc", "plugin:event|listen", true},
        // The companion asks where the user works once its page is ready.
        {"companion", "plugin:window|working_monitor", true},
        {"caret-abc", "plugin:shell|execute", false},
        {"caret-quib", "plugin:menu|popup", true},
        {"aquarium", "plugin:menu|popup", true},
        {"companion-chat", "plugin:menu|popup", true},
        {"caret-edit", "plugin:menu|popup", false},
        {"settings", "plugin:menu|popup", false},
        {"caret-abc", "field_quib_ready", true},
        {"caret-abc", "capture_pause", false},
        {"position-overlay", "companion_chat_position_pick_end", true},
        {"unknown", "plugin:event|listen", false},
        {"Settings", "capture_pause", false},
    };
    for (const auto& c : cases) EXPECT_EQ(g.allows(c.label, c.cmd), c.allowed) << c.label << " " << c.cmd;
}

TEST(Grants, NameOnlyCommandsOfTheTable) {
    std::size_t checked = 0;
    const auto grants = Grants::standard();
    for (const auto& grant : grants.list())
        for (const auto& pattern : grant.command_patterns) {
            if (pattern.starts_with("plugin:")) continue;
            ++checked;
            const bool names_one = std::any_of(testing::kCommandNames.begin(), testing::kCommandNames.end(),
                                               [&](std::string_view n) { return glob_match(pattern, n); });
            EXPECT_TRUE(names_one) << "the grant " << pattern << " names no command of the table";
        }
    EXPECT_GT(checked, 10u);
}

TEST(Grants, GlobMatch) {
    EXPECT_TRUE(glob_match("caret-*", "caret-"));
    EXPECT_TRUE(glob_match("caret-*", "caret-edit"));
    EXPECT_FALSE(glob_match("caret-*", "caret"));
    EXPECT_TRUE(glob_match("*_ready", "edit_tank_ready"));
    EXPECT_TRUE(glob_match("a*b*c", "aXXbYYc"));
    EXPECT_FALSE(glob_match("a*b*c", "aXXbYY"));
    EXPECT_TRUE(glob_match("*", ""));
}

TEST(Grants, OnlyWebMailAndChatProgramLinksLeaveTheProgram) {
    // {url, a page may navigate to it, the link opener opens it}
    const std::tuple<const char*, bool, bool> cases[] = {
        {"https://example.com/a?b", true, true},
        {"HTTP://example.com", true, true},
        {"mailto:me@example.com", true, true},
        {"tel:+4612345", true, true},
        {"slack://channel?team=T01ABC&id=C02XYZ", false, true},
        {"claude://claude.ai/new?q=hi", false, true},
        {"claude://", false, false},
        {"claude://host", false, false},
        {"slack://", false, false},
        {"slack:channel", false, false},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"https:///nohost", false, false},
        {"mailto:", false, false},
        {"tel:", false, false},
        {"example.com", false, false},
        {"", false, false},
    };
    for (auto [url, navigate, open] : cases) {
        EXPECT_EQ(url_allowed_to_open(url), navigate) << url;
        EXPECT_EQ(url_in_opener_scope(url), open) << url;
    }
}

}  // namespace
}  // namespace tarnwick::gui
