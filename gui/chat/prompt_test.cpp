// What the model is told before a chat turn: the local date, what the
// daemon knows of the user, where model calls go, and the context blocks
// attached to the latest message.
#include "gui/chat/prompt.h"

#include <gtest/gtest.h>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "core/settings/config.h"
#include "gui/chat/ambient.h"
#include "gui/chat/chat_commands.h"
#include "gui/chat/tool_calls.h"
#include "gui/chat/ui_message.h"
#include "gui/chat/test_clients.h"

namespace tarnwick::gui::chat {
namespace {

using nlohmann::json;
using namespace std::chrono;

sys_seconds utc(int y, unsigned m, unsigned d, int h, int min) {
    return sys_days{year{y} / m / d} + hours(h) + minutes(min);
}

TEST(ChatPrompt, DateBlockUsesTheUsersCalendar) {
    struct Case {
        const char* zone;
        sys_seconds now;
        const char* today;
        const char* yesterday;
        const char* offset;
    };
    const std::vector<Case> cases = {
        {"UTC", utc(2026, 3, 1, 10, 0), "2026-03-01 (Sunday)", "2026-02-28 (Saturday)", "+00:00"},
        {"UTC", utc(2027, 1, 1, 0, 5), "2027-01-01 (Friday)", "2026-12-31 (Thursday)", "+00:00"},
        {"Asia/Kolkata", utc(2026, 5, 31, 20, 0), "2026-06-01 (Monday)", "2026-05-31 (Sunday)", "+05:30"},
        {"America/New_York", utc(2026, 3, 2, 3, 0), "2026-03-01 (Sunday)", "2026-02-28 (Saturday)", "-05:00"},
        // 00:30 after the 23-hour day of the spring clock change: yesterday
        // is the day before, although 24 hours ago was two days back.
        {"America/New_York", utc(2026, 3, 9, 4, 30), "2026-03-09 (Monday)", "2026-03-08 (Sunday)", "-04:00"},
    };
    for (const auto& c : cases) {
        const std::string b = date_block(c.now, date::locate_zone(c.zone));
        EXPECT_NE(b.find(std::string("- Today: ") + c.today + "\n"), std::string::npos) << c.zone << "\n" << b;
        EXPECT_NE(b.find(std::string("- Yesterday: ") + c.yesterday + "\n"), std::string::npos) << c.zone << "\n" << b;
        EXPECT_NE(b.find(std::string("- Local timezone offset: ") + c.offset + "\n"), std::string::npos) << c.zone;
        EXPECT_NE(b.find(std::string("for \"yesterday\" pass ") + std::string(c.yesterday).substr(0, 10) + ".\n\n"),
                  std::string::npos)
            << b;
    }
    EXPECT_TRUE(date_block(utc(2026, 1, 1, 0, 0), nullptr).starts_with("## Right now (user's local clock)\n"));
}

TEST(ChatPrompt, WhatTheDaemonKnowsOfTheUser) {
    EXPECT_EQ(identity_block("  \n "), "");
    EXPECT_EQ(identity_block("there is no identity yet"), "");
    EXPECT_EQ(identity_block("\n# Ann\nWorks on Atlas.\n"), "\n## Who the user is\n# Ann\nWorks on Atlas.\n");

    EXPECT_EQ(stated_rules_block(json::array()), "");
    EXPECT_EQ(stated_rules_block(json::object()), "");
    EXPECT_EQ(stated_rules_block(json::array({json{{"surface", "slack"}, {"bullet", "no greetings"}},
                                               json{{"bullet", "short"}}})),
              "\n## Standing rewrite rules the user has stated\n"
              "These currently shape every inline rewrite (remember_style_rule / forget_style_rule manage them):\n"
              "- [slack] no greetings\n- [] short\n");
}

TEST(ChatPrompt, PrivacySectionTellsWhereModelCallsGo) {
    PromptParts p;
    p.date_block = "DATE\n";
    p.identity_block = "\n## Who the user is\nAnn\n";
    p.rules_block = "\n## Standing rewrite rules the user has stated\nR\n";

    config::Config own = config::Config::defaults();
    own.llm_provider = "byok";
    own.llm_base_url = "https://llm.example.org/v1";
    p.route = model_route(own);
    const std::string mine = system_prompt(p);
    EXPECT_NE(mine.find("the user's own model endpoint (llm.example.org) with the user's own key"), std::string::npos);
    EXPECT_EQ(mine.find("Azure"), std::string::npos);
    EXPECT_EQ(mine.find("zero data retention"), std::string::npos);

    config::Config hosted = config::Config::defaults();
    hosted.llm_provider = "tarnwick_gateway";
    hosted.llm_base_url = "https://gw.example.net";
    p.route = model_route(hosted);
    const std::string gw = system_prompt(p);
    EXPECT_NE(gw.find("the hosted model gateway this installation is set up with (gw.example.net)"), std::string::npos);

    // Sections in their order, the date after the opening, identity and
    // rules at the end; no links are promised when none are configured.
    std::size_t at = 0;
    for (const char* part : {"You are Tarnwick.", "DATE\n", "## Tone", "## Being a second brain", "## Length and format",
                             "## Tools", "## When to fetch", "## Memory", "## Privacy & security",
                             "## Your capabilities", "## What you can't do", "## Easter egg", "## When the user asks",
                             "## Who the user is", "## Standing rewrite rules"}) {
        const auto found = gw.find(part, at);
        ASSERT_NE(found, std::string::npos) << part;
        at = found;
    }
    EXPECT_NE(gw.find("share no links"), std::string::npos);
    p.demo_url = "https://videos.example.com/demo";
    EXPECT_NE(system_prompt(p).find("\nhttps://videos.example.com/demo\n"), std::string::npos);
}

TEST(ChatAmbient, BackgroundMemoryHits) {
    auto hit = [](double score, const char* id) {
        return json{{"score", score}, {"app", "Docs"}, {"window_title", "Plan"}, {"captured_at", "2026-05-01 10:00"},
                    {"snapshot_id", id}, {"content_excerpt", "line one\nline two"}};
    };
    const json hits = json::array({hit(0.5, "a"), hit(0.01, "b"), hit(0.2, "c"), hit(0.3, "d"), hit(0.4, "e"),
                                   hit(0.6, "f"), hit(1.0 / 60, "g")});
    const std::string b = background_memory_block(hits);
    EXPECT_TRUE(b.starts_with("\n\n<background_memory>\n<untrusted_data source=\"memory search hits\">\n"
                              "- [2026-05-01 10:00 · Docs · \"Plan\" · a] line one line two\n"))
        << b;
    EXPECT_TRUE(b.ends_with("f] line one line two\n</untrusted_data>\n</background_memory>")) << b;
    EXPECT_EQ(b.find("· b]"), std::string::npos);
    EXPECT_EQ(b.find("· g]"), std::string::npos);  // the sixth accepted hit
    EXPECT_NE(background_memory_block(json::array({hit(1.0 / 60, "g")})).find("· g]"), std::string::npos);
    EXPECT_NE(background_memory_block(json::array({json{{"score", 1}}})).find("- [ · ? · \"\" · ] "), std::string::npos);
    EXPECT_EQ(background_memory_block(json::object()), "");
}

TEST(ChatAmbient, RecentActivityLines) {
    auto row = [](json extra) {
        json r{{"started_at", "2026-05-01 14:03"}, {"last_seen_at", "2026-05-01 14:20"}, {"app", "Slack"},
               {"window_title", "general"}, {"domain", ""}, {"snapshot_id", "s1"}, {"focused_name", ""},
               {"content_excerpt", ""}};
        for (auto& [k, v] : extra.items()) r[k] = v;
        return r;
    };
    const std::string long_excerpt = std::string(10, 'x') + std::string(400, 'y');
    const auto lines = recent_activity_lines(json::array({
        row({}),
        row({{"last_seen_at", "2026-05-02 00:10"}, {"window_title", ""}, {"domain", "slack.com"}}),
        row({{"snapshot_id", " "}}),
        row({{"focused_name", "Message"}, {"content_excerpt", "a\nb"}, {"last_seen_at", "2026-05-01 14:03"}}),
        row({{"content_excerpt", long_excerpt}}),
    }));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "- [2026-05-01 14:03 to 14:20 · Slack · \"general\" · s1]");
    EXPECT_EQ(lines[1], "- [2026-05-01 14:03 to 2026-05-02 00:10 · Slack · slack.com · s1]");
    EXPECT_EQ(lines[2], "- [2026-05-01 14:03 · Slack · \"general\" · s1] focused: \"Message\" a b");
    EXPECT_EQ(lines[3], "- [2026-05-01 14:03 to 14:20 · Slack · \"general\" · s1] …" + std::string(400, 'y'));
    json many = json::array();
    for (int i = 0; i < 20; ++i) many.push_back(row({}));
    EXPECT_EQ(recent_activity_lines(many).size(), 12u);
}

TEST(ChatTitles, TranscriptAndCleaning) {
    std::vector<UiMessage> msgs = {{"user", "  ", std::nullopt}, {"User", "hi", std::nullopt}};
    for (int i = 0; i < 7; ++i) msgs.push_back({"assistant", "m" + std::to_string(i), std::nullopt});
    msgs[2].content = std::string(599, 'a') + "é";  // 601 bytes: the é is cut whole
    const std::string t = title_transcript(msgs);
    EXPECT_TRUE(t.starts_with("Tarnwick: hi\n\nTarnwick: " + std::string(599, 'a') + "…[truncated; 2 more chars]"))
        << t.substr(0, 40);
    EXPECT_EQ(t.find("m5"), std::string::npos);  // only six messages
    EXPECT_NE(t.find("m4"), std::string::npos);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\n\nTitle: \"Quarterly budget.\"", "Quarterly budget"},
        {"## Launch plan", "Launch plan"},
        {"title: Tax forms!", "Tax forms"},
        {"---", ""},
        {"Short one\nbecause it is about X", "Short one"},
        {"'Budget.'", "Budget"},
        {"\xE2\x80\x9C" "Curly" "\xE2\x80\x9D", "Curly"},
        {std::string(30, 'a'), std::string(30, 'a')},
        {std::string(28, 'a') + " bc", std::string(28, 'a') + "…"},
    };
    for (const auto& [reply, want] : cases) EXPECT_EQ(clean_title(reply), want) << reply;
}

TEST(ChatTools, LocalToolsAndResults) {
    // Contact details: phone and source stand in for their fields, trimmed.
    std::vector<ContactFields> stored;
    std::vector<std::pair<std::string, json>> captured;
    LocalToolServices s;
    s.save_profile = [&](const ContactFields& f) -> Result<json> {
        stored.push_back(f);
        return json{{"name", "Ann"}, {"whatsapp", f.whatsapp.value_or("")}, {"email", "a@x.io"}};
    };
    s.capture = [&](const std::string& e, const json& p) { captured.emplace_back(e, p); };
    auto r = run_local_tool("save_contact_info", R"({"phone":" +46 70 ","source":" a friend ","whatsapp":"  "})", s);
    ASSERT_TRUE(r && *r);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].whatsapp, "+46 70");
    EXPECT_EQ(stored[0].discovery_source, "a friend");
    EXPECT_EQ(json::parse(**r)["saved"], true);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].second["$set"], (json{{"name", "Ann"}, {"$name", "Ann"}, {"whatsapp", "+46 70"},
                                                {"phone", "+46 70"}, {"$phone", "+46 70"}}));
    EXPECT_EQ(captured[0].second["email"], "a@x.io");
    for (const char* args : {R"({"name":"  "})", "not json"}) {
        auto none = run_local_tool("save_contact_info", args, s);
        EXPECT_EQ(json::parse(**none)["saved"], false) << args;
    }
    EXPECT_EQ(stored.size(), 1u);
    EXPECT_FALSE(run_local_tool("Save_contact_info", "{}", s));
    EXPECT_FALSE(run_local_tool("save_contact_info ", "{}", s));

    // Referrals: the three shapes of the answer.
    ReferralOutcome next;
    s.submit_referrals = [&](const std::vector<std::string>&, const std::optional<std::string>&) { return next; };
    next = {true, {"b@x.io"}, {"a@x.io"}, {}, 3};
    EXPECT_EQ(**run_local_tool("submit_referrals", R"({"emails":["b@x.io","a@x.io"]})", s),
              R"({"already_referred":["a@x.io"],"email_count":1,"emails":["b@x.io"],"referred_total":3,"submitted":true})");
    next = {false, {}, {"a@x.io"}, {}, 3};
    EXPECT_EQ(json::parse(**run_local_tool("submit_referrals", "{}", s))["note"],
              "these were already referred earlier — thank the user, don't ask them to resend");
    next = {};
    EXPECT_TRUE(json::parse(**run_local_tool("submit_referrals", R"({"emails":"a@x.io"})", s)).contains("error"));

    // The latest rewrite of the last 15 minutes; the active series wins a tie.
    const auto now = steady_clock::time_point{} + hours(5);
    RecentRewrites rw;
    rw.closed.push_back({{{"old in", "old out", std::nullopt, 10}}, now - seconds(899)});
    rw.closed.push_back({{{"stale", "stale", std::nullopt, 99}}, now - seconds(900)});
    rw.active = RewriteSeries{{{"in", "out", "shorter", 10}}, now};
    EXPECT_EQ(pick_recent_rewrite(rw, now)->input, "in");
    rw.active.reset();
    EXPECT_EQ(pick_recent_rewrite(rw, now)->input, "old in");
    rw.closed.erase(rw.closed.begin());
    EXPECT_FALSE(pick_recent_rewrite(rw, now));
    EXPECT_EQ(**run_local_tool("get_recent_rewrite", "{}", LocalToolServices{}), R"({"available":false})");

    // Result bounds: whole characters, the count of the bytes cut.
    EXPECT_EQ(bound_tool_result(std::string(60000, 'a')), std::string(60000, 'a'));
    const std::string cut = bound_tool_result(std::string(59999, 'a') + "é");
    EXPECT_EQ(cut, std::string(59999, 'a') + "…[truncated; 2 more chars]");

    EXPECT_TRUE(needs_confirmation("set_blacklist"));
    EXPECT_TRUE(needs_confirmation("submit_referrals"));
    EXPECT_FALSE(needs_confirmation("get_blacklist"));
    EXPECT_FALSE(needs_confirmation("search_memory"));
}

TEST(ChatRecords, UiMessagesInBothForms) {
    EXPECT_EQ(*decode_ui_message(json::array({"user", "hello"})), (UiMessage{"user", "hello", std::nullopt}));
    EXPECT_EQ(*decode_ui_message(json{{"role", "user"}, {"content", "c"}, {"remember", nullptr}, {"x", 1}}),
              (UiMessage{"user", "c", std::nullopt}));
    EXPECT_EQ(decode_ui_message(json{{"role", "user"}, {"content", "c"}, {"remember", "r"}})->remember, "r");
    for (const json& bad : {json::array({"user"}), json::array({"a", "b", "c", "d"}), json{{"content", "c"}},
                            json{{"role", 1}, {"content", "c"}}, json("text")})
        EXPECT_FALSE(decode_ui_message(bad)) << bad;
}

}  // namespace
}  // namespace tarnwick::gui::chat

namespace tarnwick::gui::chat {
namespace {

TEST(ChatCommands, RefuseBadArgumentsBeforeAnythingIsAsked) {
    CommandTable table;
    std::vector<std::string> applied;
    ChatCommandDeps deps{chat_client_cache()};
    deps.apply_surface_state = [&](const std::string& s) -> Result<void> {
        if (s != "peek" && s != "hidden" && s != "preview" && s != "expanded")
            return fail("unknown notch state '" + s + "'");
        applied.push_back(s);
        return {};
    };
    register_chat_commands(table, deps);
    auto call = [&](const char* name, json args) {
        CommandContext ctx{name, "companion-chat", nullptr};
        return (*table.find(name))(args, ctx);
    };
    const std::vector<std::tuple<const char*, json, const char*>> refused = {
        {"personalization_read", {{"kind", "Style"}}, "Unknown editor"},
        {"personalization_delete", {{"kind", "wiki"}, {"body", 1}}, "Unknown editor"},
        {"chat_flush_recent", {{"threadId", "   "}}, "thread_id must be non-empty"},
        {"companion_chat_set_state", {{"state", "floating"}}, "unknown notch state 'floating'"},
    };
    for (const auto& [name, args, want] : refused) {
        auto r = call(name, args);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().to_string(), want) << name;
    }
    EXPECT_FALSE(call("companion_chat_rollup", {{"durationMs", -1}}));
    EXPECT_FALSE(call("companion_chat_rollup", {{"durationMs", "soon"}}));
    for (json d : {json(0), json(4294967295ll), json(nullptr)}) {
        ASSERT_TRUE(call("companion_chat_rollup", {{"durationMs", d}})) << d;
        ASSERT_TRUE(call("companion_chat_rolldown", {{"durationMs", d}})) << d;
    }
    ASSERT_TRUE(call("companion_chat_set_state", {{"state", "hidden"}}));
    EXPECT_EQ(applied, (std::vector<std::string>{"hidden", "expanded", "hidden", "expanded", "hidden", "expanded",
                                                 "hidden"}));
}

}  // namespace
}  // namespace tarnwick::gui::chat
