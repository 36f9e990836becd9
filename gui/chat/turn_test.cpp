// A chat turn end to end: the real daemon holds the memory, a fake model
// service on loopback asks for tools and streams the answer, and the events
// reach the page's channel. The page's side (its answers to confirmation
// questions, its Stop) is played by the test through the same commands.
#include "gui/chat/turn.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <date/tz.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/settings/config.h"
#include "gui/chat/chat_commands.h"
#include "gui/chat/history.h"
#include "gui/handlers/test_host.h"
#include "base/clock.h"
#include "testing/db_peek.h"
#include "testing/fake_model_server.h"
#include "testing/scoped_env.h"
#include "testing/test_daemon.h"
#include "gui/chat/test_clients.h"

namespace tarnwick::gui::chat {
namespace {

using nlohmann::json;
using tarnwick::testing::eventually;
using tarnwick::testing::FakeModelServer;
using tarnwick::testing::FakeReply;
using tarnwick::testing::RecordedRequest;
namespace fake = tarnwick::testing::fake_llm;

// A Responses stream in which the model asks for one tool.
FakeReply tool_call_reply(const std::string& call_id, const std::string& name, const json& args) {
    return fake::responses_tool_call(call_id, name, args.dump());
}

// The output of the last tool the request hands back, if any.
std::optional<std::string> last_tool_output(const RecordedRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("input")) return std::nullopt;
    std::optional<std::string> out;
    for (const auto& item : body["input"])
        if (item.value("type", "") == "function_call_output") out = item.value("output", "");
    return out;
}

// The user messages a request carries, in order.
std::vector<std::string> user_texts(const RecordedRequest& r) {
    std::vector<std::string> out;
    const json body = json::parse(r.body);
    for (const auto& item : body["input"])
        if (item.value("role", "") == "user") out.push_back(item.value("content", ""));
    return out;
}

struct ChatRig {
    Workers workers{"chat test"};
    FakeModelServer model;
    tarnwick::testing::DaemonHome home;
    tarnwick::testing::TestDaemon daemon{home};
    tarnwick::testing::ScopedEnv env;
    handlers::test::RecordingHost host;
    CommandTable table;
    std::shared_ptr<ChatClientCache> clients;  // made once HOME is the test's
    std::shared_ptr<GenerationRegistry> generations = std::make_shared<GenerationRegistry>();
    std::shared_ptr<ToolConfirmations> confirmations = std::make_shared<ToolConfirmations>();
    std::shared_ptr<LiveReplies> live = std::make_shared<LiveReplies>(&host);
    std::atomic<int> chats_counted{0}, cues{0};
    std::uint64_t next_channel = 1;
    std::chrono::milliseconds slow_reply_after = kSlowReplyAfter;

    void start() {
        ASSERT_TRUE(daemon.port) << daemon.why();
        env.set("HOME", home.tmp.path().string());
        for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) env.set(v, std::nullopt);
        env.set("TARNWICK_E2E", "1");
        env.set("TARNWICK_E2E_LLM_BASE_URL", model.base_url());
        ASSERT_TRUE(config::update([&](config::Config& c) { c.mcp_port = *daemon.port; }));
        clients = chat_client_cache();
        ChatDeps d;
        d.generations = generations;
        d.live = live;
        d.clients = clients;
        d.confirmations = confirmations;
        d.local = std::make_shared<LocalToolServices>();
        d.workers = &workers;
        d.count_chat = [this] { ++chats_counted; };
        d.play_reply_sound = [this] { ++cues; };
        d.slow_reply_after = slow_reply_after;
        register_chat_send(table, d);
        register_generation_commands(table, generations);
        register_confirm_command(table, confirmations);
        register_chat_commands(table, ChatCommandDeps{clients});
        register_history_commands(table, std::make_shared<ChatHistory>(settings_history_options(settings::SettingsSource().reader())));
    }

    // Runs chat_send; the channel's events in order and whether it ended.
    struct Run {
        Result<json> result = json(nullptr);
        std::uint64_t channel = 0;
    };
    Run send(const json& messages, const std::string& generation, const std::string& thread = "t1") {
        Run r;
        r.channel = next_channel++;
        r.result = handlers::test::call(table, "chat_send",
                                        {{"messages", messages},
                                         {"threadId", thread},
                                         {"generationId", generation},
                                         {"channel", "__CHANNEL__:" + std::to_string(r.channel)}},
                                        &host);
        return r;
    }
    std::vector<json> events(std::uint64_t channel) {
        std::lock_guard l(host.m);
        std::vector<json> out;
        for (const auto& m : host.channel)
            if (m.id == channel && m.framed.contains("message")) out.push_back(m.framed["message"]);
        return out;
    }
    bool ended(std::uint64_t channel) {
        std::lock_guard l(host.m);
        for (const auto& m : host.channel)
            if (m.id == channel && m.framed.contains("end")) return true;
        return false;
    }
    std::vector<std::string> types(std::uint64_t channel) {
        std::vector<std::string> out;
        for (const auto& e : events(channel)) out.push_back(e["type"]);
        return out;
    }
    std::optional<json> confirm_request() {
        std::lock_guard l(host.m);
        for (auto it = host.events.rbegin(); it != host.events.rend(); ++it)
            if (it->first == std::string(kToolConfirmEvent)) return it->second;
        return std::nullopt;
    }
};

TEST(ChatTurn, AnswersFromMemoryThroughADaemonTool) {
    ChatRig rig;
    rig.start();
    ASSERT_TRUE(tarnwick::testing::exec(rig.home.database(),
                                        "INSERT INTO chronicle (chronicle_id, level, period_key, summary_text, "
                                        "generated_at) VALUES ('d1', 'day', '2026-03-02', "
                                        "'09:10 Drafted the Atlas launch plan with Bo in Docs.', 0);"));
    // The model asks for the day's chronicle, then answers from what came back.
    rig.model.push(tool_call_reply("call_1", "get_chronicle", {{"level", "day"}, {"period", "2026-03-02"}}));
    rig.model.set_text_chooser([](const RecordedRequest& r) -> std::optional<std::string> {
        auto out = last_tool_output(r);
        if (!out) return std::nullopt;
        return "From memory: " + *out;
    });

    const json messages = json::array({json{{"role", "user"}, {"content", "hi"}},
                                       json{{"role", "assistant"}, {"content", "hey"}},
                                       json{{"role", "user"},
                                            {"content", "what did I do on the 2nd of March?"},
                                            {"remember", "what did I do on March 2?"}}});
    auto run = rig.send(messages, "g1");
    ASSERT_TRUE(run.result) << run.result.error().to_string();
    EXPECT_TRUE(run.result->is_null());
    EXPECT_TRUE(rig.ended(run.channel));

    const auto events = rig.events(run.channel);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], (json{{"type", "tool_start"},
                               {"id", "call_1"},
                               {"name", "get_chronicle"},
                               {"arguments", R"({"level":"day","period":"2026-03-02"})"}}));
    EXPECT_EQ(events[1], (json{{"type", "tool_end"}, {"id", "call_1"}, {"name", "get_chronicle"}, {"ok", true}}));
    std::string streamed;
    for (const auto& e : events)
        if (e["type"] == "token") streamed += e["text"].get<std::string>();
    // The daemon's data went to the model and came back in the answer.
    EXPECT_NE(streamed.find("Drafted the Atlas launch plan with Bo in Docs."), std::string::npos) << streamed;
    EXPECT_EQ(events.back()["type"], "done");
    EXPECT_GT(events.back()["output_tokens"].get<int>(), 5);
    EXPECT_EQ(rig.chats_counted, 1);
    EXPECT_EQ(rig.cues, 1);

    // What the model was sent: the whole conversation under the system
    // prompt, the tools of the catalogue and get_recent_rewrite last, and the
    // tool's result in the second call.
    const auto reqs = rig.model.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const json first = json::parse(reqs[0].body);
    EXPECT_EQ(first["input"][0]["role"], "system");
    const std::string system = first["input"][0]["content"];
    for (const char* heading : {"## Right now (user's local clock)", "## Tone", "## Tools", "## Privacy & security",
                                "## When the user asks what you can do"})
        EXPECT_NE(system.find(heading), std::string::npos) << heading;
    EXPECT_LT(system.find("## Right now"), system.find("## Tone"));
    EXPECT_EQ(first["reasoning"]["effort"], "medium");
    EXPECT_EQ(first["tools"].size(), 41u);
    EXPECT_EQ(first["tools"].back()["name"], "get_recent_rewrite");
    const auto users = user_texts(reqs[0]);
    ASSERT_EQ(users.size(), 2u);
    // The model sees the content, never `remember`.
    EXPECT_TRUE(users[1].starts_with("what did I do on the 2nd of March?")) << users[1];
    EXPECT_NE(last_tool_output(reqs[1]).value_or("").find("Drafted the Atlas"), std::string::npos);

    // The live reply was announced while it ran and withdrawn at the end.
    std::vector<json> live;
    {
        std::lock_guard l(rig.host.m);
        for (const auto& [name, payload] : rig.host.events)
            if (name == "tarnwick:chat-live") live.push_back(payload);
    }
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0]["replies"], (json::array({json{{"threadId", "t1"}, {"generationId", "g1"}}})));
    EXPECT_EQ(live[1]["replies"], json::array());
}

// The rules the user stated for the rewrite are named in the chat's system
// prompt, as the daemon lists them.
TEST(ChatTurn, TheStatedRewriteRulesReachTheSystemPrompt) {
    ChatRig rig;
    rig.start();
    const auto now = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    ASSERT_TRUE(tarnwick::testing::exec(rig.home.database(),
                                        "INSERT INTO style_notes(source, surface, bullet, updated_at) VALUES "
                                        "('stated', 'slack', 'Never open with a greeting', " + now + "), "
                                        "('learned', 'slack', 'Short lines', " + now + ");"));
    rig.model.set_text_chooser([](const RecordedRequest&) -> std::optional<std::string> { return "ok"; });
    auto run = rig.send(json::array({json{{"role", "user"}, {"content", "which rules do I have?"}}}), "g1");
    ASSERT_TRUE(run.result) << run.result.error().to_string();
    ASSERT_TRUE(eventually([&] { return rig.ended(run.channel); }, std::chrono::seconds(30)));
    const auto reqs = rig.model.requests();
    ASSERT_GE(reqs.size(), 1u);
    const std::string system = json::parse(reqs[0].body)["input"][0]["content"];
    EXPECT_NE(system.find("## Standing rewrite rules the user has stated\n"
                          "These currently shape every inline rewrite (remember_style_rule / forget_style_rule manage "
                          "them):\n- [slack] Never open with a greeting\n"),
              std::string::npos)
        << system;
    EXPECT_EQ(system.find("Short lines"), std::string::npos);
}

TEST(ChatTurn, StopEndsTheStreamAtAnyMoment) {
    ChatRig rig;
    rig.start();
    // A reply that shows a little and then hangs until the server stops.
    FakeReply slow = fake::sse_reply(fake::responses_stream_events({"partial ", "answer"}, 3));
    slow.pieces.resize(3);  // created, in progress, the first piece
    slow.end = FakeReply::End::Hang;
    rig.model.push(std::move(slow));
    ChatRig::Run run;
    std::thread t([&] { run = rig.send(json::array({json{{"role", "user"}, {"content", "tell me a long story"}}}), "g-stop"); });
    ASSERT_TRUE(eventually([&] { return rig.events(1).size() >= 1; }));
    ASSERT_TRUE(handlers::test::call(rig.table, "chat_cancel", {{"generationId", "g-stop"}}, &rig.host));
    t.join();
    ASSERT_TRUE(run.result) << run.result.error().to_string();
    EXPECT_EQ(rig.types(run.channel), (std::vector<std::string>{"token", "cancelled"}));
    EXPECT_TRUE(rig.ended(run.channel));

    // A Stop that overtakes its own send is kept: the turn starts stopped.
    ASSERT_TRUE(handlers::test::call(rig.table, "chat_cancel", {{"generationId", "g-early"}}, &rig.host));
    auto early = rig.send(json::array({json{{"role", "user"}, {"content", "a question stopped before it was sent"}}}),
                          "g-early");
    ASSERT_TRUE(early.result);
    EXPECT_EQ(rig.types(early.channel), (std::vector<std::string>{"cancelled"}));
    // The model never saw it (asked by its text: the first turn's stopped
    // stream may still be closing on the model's side).
    std::vector<std::string> bodies;
    for (const auto& q : rig.model.requests()) bodies.push_back(q.body);
    EXPECT_TRUE(std::none_of(bodies.begin(), bodies.end(), [](const std::string& b) {
        return b.find("a question stopped before it was sent") != std::string::npos;
    })) << bodies.size() << " requests";
    // A Stop after the end changes nothing for a later turn with another id.
    ASSERT_TRUE(handlers::test::call(rig.table, "chat_cancel", {{"generationId", "g-stop"}}, &rig.host));
    auto after = rig.send(json::array({json{{"role", "user"}, {"content", "and now?"}}}), "g-after");
    EXPECT_EQ(rig.types(after.channel).back(), "done");
}

// A model that keeps its first answer back: the page is told once that the
// chat is still waiting, and the answer follows as usual.
TEST(ChatTurn, ASlowFirstAnswerIsSaidOnceWhileTheDotsRun) {
    ChatRig rig;
    rig.slow_reply_after = std::chrono::milliseconds(300);
    rig.start();
    rig.model.set_behaviour({.first_byte_delay = std::chrono::milliseconds(1500)});
    auto run = rig.send(json::array({json{{"role", "user"}, {"content", "are you there?"}}}), "g-slow");
    ASSERT_TRUE(run.result) << run.result.error().to_string();
    const auto types = rig.types(run.channel);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "waiting");
    EXPECT_EQ(std::count(types.begin(), types.end(), "waiting"), 1);
    EXPECT_EQ(types.back(), "done");
    EXPECT_EQ(rig.events(run.channel).front()["text"], "Still working. Please wait a moment.");
}

TEST(ChatTurn, SettingsChangingToolsWaitForTheUser) {
    ChatRig rig;
    rig.start();
    // The turn runs in the window "settings", whose page asks.
    rig.host.set_listening_in("settings", std::string(kToolConfirmEvent), true);
    // The user's own rules: the call keeps one, drops the other and adds one.
    rig.daemon.post("/capture/blacklist",
                    json{{"rules", json::array({json{{"kind", "app"}, {"pattern", "Slack"}},
                                                json{{"kind", "domain"}, {"pattern", "payroll.example"}}})}});
    const json rules{{"rules", json::array({json{{"kind", "domain"}, {"pattern", "bank.example"}},
                                            json{{"kind", "app"}, {"pattern", "Slack"}}})}};
    auto blacklist = [&] { return json::parse(rig.daemon.get("/capture/blacklist").value_or("{}")); };
    const json before = blacklist()["rules"];
    ASSERT_EQ(before.size(), 2u) << before.dump();

    struct Case {
        const char* name;
        std::optional<bool> answer;  // none: the turn is stopped while it waits
        bool applied;
    };
    const std::vector<Case> cases = {{"declined", false, false}, {"stopped", std::nullopt, false},
                                     {"confirmed", true, true}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string gen = std::string("g-") + c.name, call_id = "c" + std::to_string(++n);
        rig.model.push(tool_call_reply(call_id, "set_blacklist", rules));
        ChatRig::Run run;
        std::thread t([&] { run = rig.send(json::array({json{{"role", "user"}, {"content", "never record my bank"}}}), gen); });
        ASSERT_TRUE(eventually([&] {
            auto q = rig.confirm_request();
            return q && (*q)["id"] == call_id;
        })) << c.name;
        const json q = *rig.confirm_request();
        EXPECT_EQ(q["generationId"], gen);
        EXPECT_EQ(q["name"], "set_blacklist");
        // The question names what would go, in the user's terms, not only
        // what the new list holds.
        EXPECT_EQ(q["summary"],
                  "stop excluding the site payroll.example (removed from your blacklist); never capture the site "
                  "bank.example; 1 other rule stays");
        EXPECT_EQ(json::parse(q["arguments"].get<std::string>()), rules);
        // Nothing has changed while the question is open.
        EXPECT_EQ(blacklist()["rules"], before) << c.name;
        if (c.answer) {
            auto answered = handlers::test::call(rig.table, "chat_confirm_tool",
                                                 {{"generationId", gen}, {"id", call_id}, {"approved", *c.answer}});
            ASSERT_TRUE(answered);
            EXPECT_EQ(*answered, json(true));
        } else {
            ASSERT_TRUE(handlers::test::call(rig.table, "chat_cancel", {{"generationId", gen}}));
        }
        t.join();
        ASSERT_TRUE(run.result) << run.result.error().to_string();
        const auto types = rig.types(run.channel);
        if (!c.answer) {
            EXPECT_EQ(types, (std::vector<std::string>{"tool_start", "cancelled"})) << c.name;
        } else {
            ASSERT_GE(types.size(), 3u);
            EXPECT_EQ(rig.events(run.channel)[1]["ok"], c.applied) << c.name;
            EXPECT_EQ(types.back(), "done");
        }
        const bool has_rule = blacklist()["rules"].dump().find("bank.example") != std::string::npos;
        EXPECT_EQ(has_rule, c.applied) << c.name;
        // An answer for a question no longer open is refused.
        EXPECT_EQ(*handlers::test::call(rig.table, "chat_confirm_tool",
                                        {{"generationId", gen}, {"id", call_id}, {"approved", true}}),
                  json(false));
    }

    // An empty list never clears the blacklist, and nobody is asked.
    const std::size_t asked = [&] {
        std::lock_guard l(rig.host.m);
        return rig.host.events.size();
    }();
    rig.model.push(tool_call_reply("c-empty", "set_blacklist", {{"rules", json::array()}}));
    auto empty = rig.send(json::array({json{{"role", "user"}, {"content", "clear it all please"}}}), "g-empty");
    ASSERT_TRUE(empty.result);
    EXPECT_EQ(rig.events(empty.channel)[1]["ok"], false);
    EXPECT_NE(last_tool_output(rig.model.requests().back()).value_or("").find("never clears"), std::string::npos);
    EXPECT_NE(blacklist()["rules"].dump().find("bank.example"), std::string::npos);
    // Arguments that give a key twice: which list was meant cannot be told,
    // so nothing runs and nobody is asked.
    rig.model.push(fake::responses_tool_call(
        "c-twice", "set_blacklist",
        R"({"rules":[{"kind":"domain","pattern":"a.example"}],"rules":[{"kind":"domain","pattern":"b.example"}]})"));
    auto twice = rig.send(json::array({json{{"role", "user"}, {"content", "block these"}}}), "g-twice");
    ASSERT_TRUE(twice.result);
    EXPECT_EQ(rig.events(twice.channel)[1]["ok"], false);
    const json refused{{"error", "invalid arguments for `set_blacklist`: duplicate field `rules`; it did not run. "
                                  "Give each argument once."}};
    EXPECT_EQ(last_tool_output(rig.model.requests().back()), refused.dump());
    EXPECT_NE(blacklist()["rules"].dump().find("bank.example"), std::string::npos);
    EXPECT_EQ(blacklist()["rules"].dump().find("a.example"), std::string::npos);
    EXPECT_EQ(blacklist()["rules"].dump().find("b.example"), std::string::npos);
    {
        std::lock_guard l(rig.host.m);
        for (std::size_t i = asked; i < rig.host.events.size(); ++i)
            EXPECT_NE(rig.host.events[i].first, std::string(kToolConfirmEvent));
    }

    // Without a page of the turn's window that can ask (none at all, or only
    // another window's), the tool is declined at once.
    for (const bool elsewhere : {false, true}) {
        rig.host.set_listening_in("settings", std::string(kToolConfirmEvent), false);
        rig.host.set_listening(std::string(kToolConfirmEvent), false);
        if (elsewhere) rig.host.set_listening_in("companion-chat", std::string(kToolConfirmEvent), true);
        const std::string gen = elsewhere ? "g-elsewhere" : "g-nopage";
        rig.model.push(tool_call_reply("c-" + gen, "pause_capture", json::object()));
        auto nopage = rig.send(json::array({json{{"role", "user"}, {"content", "pause for a bit"}}}), gen);
        ASSERT_TRUE(nopage.result);
        EXPECT_EQ(rig.events(nopage.channel)[1]["ok"], false) << gen;
        EXPECT_NE(last_tool_output(rig.model.requests().back()).value_or("").find("no chat page can ask for it now"),
                  std::string::npos)
            << gen;
        EXPECT_EQ(json::parse(rig.daemon.get("/capture/status").value_or("{}")).value("paused", false), false) << gen;
    }
    rig.host.set_listening_in("companion-chat", std::string(kToolConfirmEvent), false);

    // A name the turn did not offer (a local tool's name with a blank after
    // it) is refused before anything runs or anybody is asked.
    rig.host.set_listening_in("settings", std::string(kToolConfirmEvent), true);
    rig.model.push(tool_call_reply("c-unoffered", "submit_referrals ", {{"emails", {"a@example.com"}}}));
    auto unoffered = rig.send(json::array({json{{"role", "user"}, {"content", "invite a friend"}}}), "g-unoffered");
    ASSERT_TRUE(unoffered.result);
    EXPECT_EQ(rig.events(unoffered.channel)[1]["ok"], false);
    EXPECT_NE(last_tool_output(rig.model.requests().back()).value_or("").find("is not one of the tools offered"),
              std::string::npos);
    auto q = rig.confirm_request();
    EXPECT_TRUE(!q || (*q)["id"] != "c-unoffered");
}

// The program quitting (its workers asked to stop, as SIGTERM does) while a
// call waits for the user's confirmation ends the turn at once: nothing
// runs, the model is told so, and every thread of the turn can be joined.
TEST(ChatTurn, QuittingWhileAConfirmationWaitsEndsTheTurnAndRunsNothing) {
    ChatRig rig;
    rig.start();
    rig.host.set_listening_in("settings", std::string(kToolConfirmEvent), true);
    const json rules{{"rules", json::array({json{{"kind", "domain"}, {"pattern", "bank.example"}}})}};
    auto blacklist = [&] { return json::parse(rig.daemon.get("/capture/blacklist").value_or("{}")); };
    const json before = blacklist()["rules"];
    rig.model.push(tool_call_reply("c-quit", "set_blacklist", rules));
    ChatRig::Run run;
    std::thread t([&] { run = rig.send(json::array({json{{"role", "user"}, {"content", "never record my bank"}}}), "g-quit"); });
    ASSERT_TRUE(eventually([&] {
        auto q = rig.confirm_request();
        return q && (*q)["id"] == "c-quit";
    }));
    rig.workers.request_stop();
    ASSERT_TRUE(eventually([&] { return rig.ended(run.channel); }, std::chrono::seconds(20)))
        << "the turn still waits for the answer after the quit";
    t.join();
    rig.workers.stop_and_join();
    EXPECT_EQ(rig.workers.running(), 0u);
    EXPECT_EQ(blacklist()["rules"], before);
    EXPECT_EQ(*handlers::test::call(rig.table, "chat_confirm_tool",
                                    {{"generationId", "g-quit"}, {"id", "c-quit"}, {"approved", true}}),
              json(false))
        << "no call waits any more";
    EXPECT_EQ(blacklist()["rules"], before);
}

// Leaving a conversation hands it to the daemon, which files it under the
// recent activity it remembers.
TEST(ChatTurn, AFlushedThreadIsFiledInTheDaemonsRecentActivity) {
    ChatRig rig;
    rig.start();
    const auto db = rig.home.database();
    // Turns of a moment ago, and the other thread's of another origin: the
    // daemon's own periodic pass (its first runs at start) folds neither, so
    // only the flush can have taken the thread.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    ASSERT_TRUE(tarnwick::testing::exec(
        db, "INSERT INTO chat_turns (thread_id, role, content, created_at, origin) VALUES "
            "('aquarium-t9', 'user', 'Plan the Lisbon trip', " + std::to_string(now - 20) + ", 'chat'), "
            "('aquarium-t9', 'assistant', 'Booked the hotel by the river.', " + std::to_string(now - 10) + ", 'chat'), "
            "('other', 'user', 'unrelated', " + std::to_string(now) + ", 'import');"));
    auto r = handlers::test::call(rig.table, "chat_flush_recent", {{"threadId", "aquarium-t9"}}, &rig.host);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(tarnwick::testing::rows(db, "SELECT url FROM snapshots"),
              std::vector<std::string>{"tarnwick://chat/aquarium-t9"});
    const auto content = tarnwick::testing::rows(db, "SELECT content FROM snapshots");
    ASSERT_EQ(content.size(), 1u);
    EXPECT_NE(content[0].find("Booked the hotel by the river."), std::string::npos) << content[0];
    // Only that thread was taken; the other's turn waits.
    EXPECT_EQ(tarnwick::testing::rows(db, "SELECT thread_id || ':' || folded FROM chat_turns ORDER BY turn_id"),
              (std::vector<std::string>{"aquarium-t9:1", "aquarium-t9:1", "other:0"}));
}

// The chat's connection is opened ahead of a question at most once a minute.
TEST(ChatTurn, APrewarmOpensTheModelsConnectionAtMostOnceAMinute) {
    ChatRig rig;
    rig.start();
    ManualClock clock;
    PrewarmState state;
    auto heads = [&] {
        int n = 0;
        for (const auto& r : rig.model.requests()) n += r.method == "HEAD";
        return n;
    };
    std::vector<std::pair<bool, int>> seen;
    using namespace std::chrono_literals;
    for (auto step : {0s, 30s, 29s, 1s, 59s, 1s}) {
        clock.advance(step);
        const bool ran = prewarm(state, *rig.clients, clock);
        seen.emplace_back(ran, heads());
    }
    EXPECT_EQ(seen, (std::vector<std::pair<bool, int>>{{true, 1}, {false, 1}, {false, 1}, {true, 2}, {false, 2}, {true, 3}}));
    // The page's command takes the program's clock and never fails.
    auto r = handlers::test::call(rig.table, "chat_prewarm", json::object(), &rig.host);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(heads(), 4);
}

TEST(ChatTurn, TitledThreadSurvivesARestartOfTheHistory) {
    ChatRig rig;
    rig.start();
    rig.model.set_default_text("## \"Atlas launch plan.\"\nsecond line");
    auto title = handlers::test::call(rig.table, "chat_title_thread",
                                      {{"messages", json::array({json{{"role", "user"}, {"content", "plan the Atlas launch"}},
                                                                 json{{"role", "assistant"}, {"content", "sure"}}})}});
    ASSERT_TRUE(title) << title.error().to_string();
    EXPECT_EQ(*title, "Atlas launch plan");
    const std::string prompt = json::parse(rig.model.requests().back().body)["input"][0]["content"];
    EXPECT_NE(prompt.find("Conversation:\nUser: plan the Atlas launch\n\nTarnwick: sure\n\nTitle:"), std::string::npos);

    const json doc{{"id", "t9"}, {"title", *title}, {"titledAt", 2}, {"messages", json::array({json{{"id", "m1"}, {"role", "user"}, {"content", "plan the Atlas launch"}}})}};
    ASSERT_TRUE(handlers::test::call(rig.table, "chat_history_save", {{"id", "t9"}, {"body", doc.dump()}}));

    // A new program run: a fresh store over the same folder.
    CommandTable restarted;
    register_history_commands(restarted, std::make_shared<ChatHistory>(settings_history_options(settings::SettingsSource().reader())));
    auto listed = handlers::test::call(restarted, "chat_history_load", json::object());
    ASSERT_TRUE(listed) << listed.error().to_string();
    const std::string text = *listed;
    const auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, nl), R"({"quarantined":0})");
    EXPECT_EQ(json::parse(text.substr(nl + 1))["title"], "Atlas launch plan");
}

}  // namespace
}  // namespace tarnwick::gui::chat
