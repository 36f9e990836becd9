// The second group of rewrite context, read from the daemon's replies: the
// person addressed, the clipboard, the user's own sent messages.
#include "gui/rewrite/context.h"

#include <gtest/gtest.h>

#include "testing/fake_daemon.h"

namespace tarnwick::gui::rewrite {
namespace {

using nlohmann::json;

TEST(RewriteContext, DossierOutcomeFromTheReply) {
    struct Case {
        json reply;
        std::optional<std::string> block, slug;
        std::string status;
        std::uint64_t facts, sends;
    };
    const std::vector<Case> cases = {
        {{{"resolved", {{{"slug", "  bo-lind "}}}}, {"block", ""}, {"dossiers", json::array()}}, std::nullopt,
         "bo-lind", "thin", 0, 0},
        {{{"resolved", json::array()}, {"block", " About Bo \n"}}, "About Bo", std::nullopt, "rendered", 0, 0},
        {{{"dossiers", {{{"facts", {1, 2}}, {"last_sends", {1}}}, {{"facts", {1}}}, 7}}}, std::nullopt, std::nullopt,
         "unresolved", 3, 1},
        {json::array({1, 2}), std::nullopt, std::nullopt, "unresolved", 0, 0},
    };
    for (const auto& c : cases) {
        const auto d = dossier_from_reply(c.reply);
        EXPECT_EQ(d.block, c.block) << c.reply;
        EXPECT_EQ(d.slug, c.slug) << c.reply;
        EXPECT_EQ(d.status, c.status) << c.reply;
        EXPECT_EQ(d.facts, c.facts) << c.reply;
        EXPECT_EQ(d.last_sends, c.sends) << c.reply;
    }
}

TEST(RewriteContext, ClipboardKeepsThreeFreshDistinctCopies) {
    const std::int64_t now = 1767225600;
    auto copy = [&](std::string text, std::int64_t age, std::string app = "", std::string title = "") {
        return json{{"kind", "clipboard_copy"}, {"ts", now - age}, {"delta_head", text}, {"app", app},
                    {"window_title", title}};
    };
    const json events = json::array({copy("[draft_echo] two   words ", 10, "Firefox"),
                                     json{{"kind", "send_commit"}, {"ts", now}, {"delta_head", "sent"}},
                                     copy("two words", 20), copy("too old", 901), copy("just in time", 900, "Mail", "Inbox"),
                                     copy(std::string(450, 'x'), 30), copy("fifth", 40)});
    const auto [block, n] = clipboard_from_events(events, now);
    ASSERT_TRUE(block);
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(block->starts_with("## On the clipboard\nText the user copied"));
    EXPECT_NE(block->find("] copied in Firefox: \"two words\"\n2. ["), std::string::npos) << *block;
    EXPECT_NE(block->find("] copied in Mail — \"Inbox\": \"just in time\""), std::string::npos) << *block;
    EXPECT_NE(block->find(std::string(400, 'x') + "…\""), std::string::npos);
    EXPECT_EQ(block->find("too old"), std::string::npos);
    EXPECT_EQ(block->find("fifth"), std::string::npos);
    EXPECT_FALSE(block->ends_with("\n"));
    // The clips follow the product's words in a marked data section.
    EXPECT_NE(block->find("never paste a clip the task did not ask for.\n<untrusted_data source=\"clipboard\">\n1. ["),
              std::string::npos)
        << *block;
    EXPECT_TRUE(block->ends_with("</untrusted_data>")) << *block;
    EXPECT_EQ(clipboard_from_events(json::object(), now).second, 0u);
}

TEST(RewriteContext, OwnVoiceShowsRealSendsOnly) {
    const json reply = json::array({
        {{"app", "Firefox"}, {"domain", "mail.example.com"}, {"output", "Thanks Bo, paid today."},
         {"instruction", "reply"}, {"sent_grade", "replaced"}, {"created_at", 1767225600}},
        {{"app", "Slack"}, {"output", std::string(2001, 'y')}},
        {{"app", "Slack"}, {"output", std::string(2000, 'z')}, {"sent_grade", "edited"}},
        {{"app", "Firefox"}, {"domain", "MAIL.example.com"}, {"output", "Already in the template memory"}},
    });
    auto exemplars = voice_exemplars_from_reply(reply);
    ASSERT_TRUE(exemplars);
    ASSERT_EQ(exemplars->size(), 4u);
    const auto section = own_voice_section(*exemplars, std::string("… Already in the template memory …"),
                                           "mail.example.com");
    ASSERT_TRUE(section);
    EXPECT_TRUE(section->starts_with("## The user's own voice — what they actually sent\nMessages this user actually "
                                     "wrote on this kind of surface:"));
    EXPECT_NE(section->find("\"reply\"\nThey discarded Tarnwick's draft and wrote this instead:\n\"Thanks Bo, paid "
                            "today.\"\n\n"),
              std::string::npos);
    EXPECT_NE(section->find("2. Sent message · in Slack (different surface — register may differ)\nThey edited"),
              std::string::npos);
    EXPECT_EQ(section->find(std::string(2001, 'y')), std::string::npos);
    EXPECT_EQ(section->find("Already in the template memory\""), std::string::npos);
    EXPECT_FALSE(voice_exemplars_from_reply(json::object()));
    EXPECT_FALSE(own_voice_section({}, std::nullopt, "x"));
}

TEST(RewriteContext, ExamplesWinOverTheTemplateMemory) {
    const json similar = json::array({
        {{"app", "Firefox"}, {"domain", "mail.example.com"}, {"output", "Paid, thanks!"}, {"score", 0.3},
         {"sent_grade", "edited"}, {"instruction", "reply"}, {"via", "ring"},
         {"sent_diff", R"([{"removed":"Thank you","added":"thanks"},{"removed":"","added":""}])"}},
        {{"app", ""}, {"domain", "mail.example.com"}, {"created_at", 1767225600}, {"output", "Low score"},
         {"score", 0.29}},
        {{"app", "Slack"}, {"output", "Sure thing"}, {"score", 0.9}, {"sent_grade", "replaced"}, {"drafted", " "}},
        {{"app", "Slack"}, {"output", "   "}, {"score", 0.9}},
    });
    const std::vector<std::string> keys = {"mail.example.com", "firefox"};
    auto tm = references_from_replies(std::nullopt, similar, keys);
    ASSERT_TRUE(tm.block);
    EXPECT_EQ(tm.examples_rendered, 0u);
    EXPECT_EQ(tm.template_ring_rows, 1u);
    EXPECT_TRUE(tm.block->starts_with("## Previous messages — optional writing references\n"));
    EXPECT_NE(tm.block->find("1. Firefox · mail.example.com\nTheir ask back then: \"reply\"\nTarnwick drafted it; "
                             "before sending they changed:\n- \"Thank you\" → \"thanks\"\nThey sent:\n\"Paid, "
                             "thanks!\"\n\n2. Slack\nThey sent:\n\"Sure thing\"\n\n"),
              std::string::npos)
        << *tm.block;
    EXPECT_EQ(tm.block->find("Low score"), std::string::npos);

    json examples = {{"examples", json::array()}};
    for (int i = 0; i < 6; ++i)
        examples["examples"].push_back({{"label", i == 0 ? "" : "cold intro"}, {"text", i == 1 ? " " : "Hi there " + std::to_string(i)}});
    auto ex = references_from_replies(examples, similar, keys);
    ASSERT_TRUE(ex.block);
    EXPECT_EQ(ex.examples_rendered, 4u);
    EXPECT_EQ(ex.template_ring_rows, 0u);
    EXPECT_TRUE(ex.block->starts_with("## Examples the user gave for this kind of message\n"));
    EXPECT_NE(ex.block->find("\n1.\nExample:\n\"Hi there 0\"\n\n2. cold intro\nExample:\n\"Hi there 2\""),
              std::string::npos)
        << *ex.block;
    EXPECT_EQ(ex.block->find("Hi there 5"), std::string::npos);
    EXPECT_FALSE(references_from_replies(json::object(), json::object(), keys).block);

    EXPECT_EQ(cut_echo(" Dear Bo, Paid today. Best ", "Paid today."),
              (std::pair<std::string, std::string>{"Dear Bo, … Best", "Paid today."}));
    EXPECT_EQ(cut_echo("abc", "zz"), (std::pair<std::string, std::string>{"abc", ""}));
}

}  // namespace
}  // namespace tarnwick::gui::rewrite

namespace tarnwick::gui::rewrite {
namespace {

using nlohmann::json;

// Far out of the calendar's range: the line shows "??:??".
constexpr std::int64_t kNoTime = INT64_MAX;

json event(std::string kind, std::string head, std::string app = "Slack", std::string title = "",
           std::int64_t ts = kNoTime) {
    return json{{"kind", kind}, {"ts", ts}, {"delta_head", head}, {"app", app}, {"window_title", title}};
}

TEST(RecentActions, EachEventKindBecomesItsLine) {
    struct Case {
        json event;
        std::optional<bool> salient;  // none: no line
        std::string line;
    } cases[] = {
        {event("send_commit", "[self_line] see you at 3", "Slack", "general"), true,
         "[??:??] sent from Slack \xE2\x80\x94 \"general\": \"see you at 3\""},
        {event("send_probable", "ok", "Mail"), true, "[??:??] probably sent from Mail: \"ok\""},
        {event("clipboard_copy", "[surface_gone] IBAN 123", "Firefox", "Bank"), true,
         "[??:??] copied in Firefox \xE2\x80\x94 \"Bank\": \"IBAN 123\""},
        {event("new", "[draft_echo] hello there", "gedit"), false, "[??:??] gedit: new text: \"hello there\""},
        {event("delta", "more", "gedit", "notes"), false, "[??:??] gedit \xE2\x80\x94 \"notes\": new text: \"more\""},
        {event("focus", "", "Firefox", "Inbox"), false, "[??:??] switched to Firefox \xE2\x80\x94 \"Inbox\""},
        {event("send_commit", "  ", "Slack"), std::nullopt, ""},
        {event("send_commit", "[self_line] ", "Slack"), std::nullopt, ""},
        {event("send_commit", "hi", "  "), std::nullopt, ""},
        {event("scroll", "hi"), std::nullopt, ""},
        {json::array(), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event.dump());
        const auto l = render_action_line(c.event);
        ASSERT_EQ(l.has_value(), c.salient.has_value());
        if (!l) continue;
        EXPECT_EQ(l->salient, *c.salient);
        EXPECT_EQ(l->line, c.line);
    }
    // The local time of the event.
    const std::int64_t ts = 1767225600;
    const std::time_t t = ts;
    std::tm tm{};
    localtime_r(&t, &tm);
    char hhmm[8];
    std::strftime(hhmm, sizeof hhmm, "%H:%M", &tm);
    EXPECT_EQ(render_action_line(event("focus", "", "gedit", "", ts))->line, std::string("[") + hhmm + "] switched to gedit");
    // Without "ts", or with a floating-point one, the time is unknown; a
    // negative integer is a time before 1970.
    json no_ts = event("focus", "", "Slack");
    no_ts.erase("ts");
    EXPECT_EQ(render_action_line(no_ts)->line, "[??:??] switched to Slack");
    json float_ts = event("focus", "", "Slack");
    float_ts["ts"] = 1767225600.0;
    EXPECT_EQ(render_action_line(float_ts)->line, "[??:??] switched to Slack");
    const std::time_t before_1970 = -3600;
    localtime_r(&before_1970, &tm);
    std::strftime(hhmm, sizeof hhmm, "%H:%M", &tm);
    EXPECT_EQ(render_action_line(event("focus", "", "Slack", "", -3600))->line,
              std::string("[") + hhmm + "] switched to Slack");
}

TEST(RecentActions, FourSalientAndTenInAllWithinTheirLengthOldestFirst) {
    // Newest first, as the daemon gives them: six sends, then eight switches.
    json events = json::array();
    for (int i = 0; i < 6; ++i) events.push_back(event("send_commit", "send " + std::to_string(i)));
    for (int i = 0; i < 8; ++i) events.push_back(event("focus", "", "App" + std::to_string(i)));
    const auto block = recent_actions_from_events(events);
    ASSERT_TRUE(block);
    std::string want =
        "## Recent actions \xE2\x80\x94 the user's last moments, oldest first (ambient; use silently, never mention)\n";
    // The lines, captured titles and text, follow in a marked data section.
    want += "<untrusted_data source=\"recent actions\">\n";
    for (int i = 5; i >= 0; --i) want += "[??:??] switched to App" + std::to_string(i) + "\n";
    for (int i = 3; i >= 0; --i) want += "[??:??] sent from Slack: \"send " + std::to_string(i) + "\"\n";
    want += "</untrusted_data>\n";
    EXPECT_EQ(*block, want);

    // One line is no block.
    EXPECT_FALSE(recent_actions_from_events(json::array({event("focus", "", "gedit"), event("scroll", "x")})));
    // Lines of 228 characters: the ninth would pass 2000, so the walk ends
    // with eight.
    json long_lines = json::array();
    for (int i = 0; i < 10; ++i) long_lines.push_back(event("new", std::string(199, 'a') + std::to_string(i), "gedit"));
    const auto cut = recent_actions_from_events(long_lines);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->ends_with("a0\"\n</untrusted_data>\n")) << *cut;
    EXPECT_NE(cut->find("a7\"\n"), std::string::npos);
    EXPECT_EQ(cut->find("a8\""), std::string::npos);
    EXPECT_FALSE(recent_actions_from_events(json::object()));
}

TEST(RecentActions, OnlyTheEventsRingArmAsksForThem) {
    tarnwick::testing::FakeDaemon daemon("tok");
    const json events = json::array({event("send_commit", "see you"), event("focus", "", "Firefox", "Inbox")});
    daemon.on("/events/recent", tarnwick::testing::DaemonReply{200, events.dump()});
    const auto client = *client::build_client_with_token(daemon.port(), "tok");
    Workers workers("recent-actions-test");
    client::FocusedField f;
    f.app = "Slack";
    ReferenceInputs refs;
    refs.skip = true;
    const auto ring = gather_rewrite_context(workers, client, f, true, refs, "events_ring", {});
    ASSERT_TRUE(ring.recent_actions);
    EXPECT_TRUE(ring.recent_actions->ends_with(
        "[??:??] switched to Firefox \xE2\x80\x94 \"Inbox\"\n[??:??] sent from Slack: \"see you\"\n</untrusted_data>\n"));
    EXPECT_EQ(daemon.requests_to("/events/recent").size(), 2u);  // the clipboard's and the actions' own
    daemon.clear_requests();
    const auto control = gather_rewrite_context(workers, client, f, true, refs, "control", {});
    EXPECT_FALSE(control.recent_actions);
    EXPECT_EQ(daemon.requests_to("/events/recent").size(), 1u);
    workers.stop_and_join();
}

}  // namespace
}  // namespace tarnwick::gui::rewrite

namespace tarnwick::gui::rewrite {
namespace {

TEST(RecentActions, TheEventTextIsOneLineOfAtMostTwoHundredCharacters) {
    struct Case {
        nlohmann::json head;
        std::optional<std::string> want;
    } cases[] = {
        {"  [draft_echo] two\r\nwords ", "two  words"},
        {"[draft_echo] ", std::nullopt},
        {"[self_line] [draft_echo] x", "[draft_echo] x"},
        {std::string(250, 'w'), std::string(200, 'w') + "\xE2\x80\xA6"},
        {std::string(200, 'w'), std::string(200, 'w')},
        {42, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head.dump());
        EXPECT_EQ(activity_delta_text(nlohmann::json{{"delta_head", c.head}}), c.want);
    }
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
