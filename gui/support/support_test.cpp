#include "gui/support/support.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "testing/fake_support_service.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::support {
namespace {

using nlohmann::json;
using testing::FakeSupportService;
using Reply = FakeSupportService::Reply;

// A clock that only moves when the code under test sleeps.
struct FakePacing {
    Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
    std::vector<std::chrono::milliseconds> sleeps;
    Pacing pacing() {
        return {[this] { return now; },
                [this](std::chrono::milliseconds d) {
                    sleeps.push_back(d);
                    now += d;
                }};
    }
};

struct SupportFixture {
    FakeSupportService service;
    testing::TempDir dir;
    FakePacing clock;
    Peer peer() {
        Peer p;
        p.settings = Settings{service.base_url(), "project-key", "https://tarnwick.example"};
        p.distinct_id = "anon-1";
        p.identity_dir = dir.path();
        p.pacing = clock.pacing();
        return p;
    }
};

TEST(SupportPost, RepliesBecomeTicketsOrTexts) {
    struct Row {
        const char* name;
        Reply reply;
        std::string ticket;  // empty: a failure whose text starts with `text`
        std::string status_or_text;
    } rows[] = {
        {"ticket only", {200, R"({"ticket_id":"t1"})", {}}, "t1", ""},
        {"status and more keys", {200, R"( {"ticket_id":"t2","ticket_status":"open","x":1} )", {}}, "t2", "open"},
        {"not json", {200, "ok", {}}, "", "unexpected PostHog Support response ("},
        {"duplicate key", {200, R"({"ticket_id":"a","ticket_id":"b"})", {}}, "", "unexpected PostHog Support response (duplicate field `ticket_id`)"},
        {"origin refused", {403, "Origin not allowed", {}}, "",
         "PostHog Support rejected the origin. Add `https://tarnwick.example` to the allowed domains"},
        {"other 403", {403, "nope", {}}, "", "PostHog Support returned 403 Forbidden: nope"},
        {"server error", {500, std::string(500, 'e'), {}}, "",
         "PostHog Support returned 500 Internal Server Error: " + std::string(400, 'e')},
    };
    for (const auto& r : rows) {
        SupportFixture f;
        f.service.queue_message_replies({r.reply});
        auto out = post_message(f.peer(), std::nullopt, "tok", "hello", "me@example.com");
        if (!r.ticket.empty()) {
            ASSERT_TRUE(out.has_value()) << r.name << ": " << out.error().text;
            EXPECT_EQ(out->ticket_id, r.ticket) << r.name;
            EXPECT_EQ(out->ticket_status, r.status_or_text) << r.name;
        } else {
            ASSERT_FALSE(out.has_value()) << r.name;
            EXPECT_EQ(out.error().kind, SendError::Kind::Failed) << r.name;
            EXPECT_TRUE(out.error().text.starts_with(r.status_or_text)) << r.name << ": " << out.error().text;
        }
    }
    // The request itself: headers and the body's keys.
    SupportFixture f;
    ASSERT_TRUE(post_message(f.peer(), std::string("t9"), "tok", "hi", std::nullopt));
    const auto sent = f.service.messages().at(0);
    EXPECT_EQ(sent.headers.at("x-conversations-token"), "tok");
    EXPECT_EQ(sent.headers.at("origin"), "https://tarnwick.example");
    const json body = json::parse(sent.body);
    EXPECT_EQ(body["ticket_id"], "t9");
    EXPECT_EQ(body["traits"], (json{{"email", nullptr}, {"name", nullptr}}));
    EXPECT_EQ(body["distinct_id"], "anon-1");
    EXPECT_EQ(body["widget_session_id"], widget_session_id(f.dir.path()));
}

TEST(SupportPost, UndecodableBodyIsQuotedWithoutSplittingACharacter) {
    SupportFixture f;
    f.service.queue_message_replies({{200, std::string(199, 'x') + "\xE2\x82\xAC" + "tail", {}}});
    auto out = post_message(f.peer(), std::nullopt, "tok", "hello", std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().text.ends_with("): " + std::string(199, 'x'))) << out.error().text;
}

TEST(SupportPost, ThrottleWaitComesFromHeaderOrBody) {
    struct Row {
        std::map<std::string, std::string> headers;
        std::string body;
        long wait_s;
    } rows[] = {
        {{{"Retry-After", "5"}}, "", 6},     {{}, "try again, available in 30 seconds", 31},
        {{{"Retry-After", "+7"}}, "", 8},    {{{"Retry-After", "600"}}, "", 90},
        {{{"Retry-After", "soon"}}, "", 46}, {{{"Retry-After", "3"}}, "available in 30", 4},
    };
    for (const auto& r : rows) {
        SupportFixture f;
        f.service.queue_message_replies({{429, r.body, r.headers}});
        auto out = post_message(f.peer(), std::nullopt, "tok", "hello", std::nullopt);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, SendError::Kind::Throttled);
        EXPECT_EQ(out.error().wait.count(), r.wait_s) << r.body;
    }
}

TEST(SupportSend, ThrottleBudgetRetryAndLengthLimit) {
    {  // a 429 is waited out, taken from the budget, and the message posted again
        SupportFixture f;
        f.service.queue_message_replies({{429, "", {{"Retry-After", "5"}}}});
        ThrottleBudget budget;
        BurstLimiter limiter;
        auto out = send_message(f.peer(), std::nullopt, "tok", "m", std::nullopt, budget, limiter);
        ASSERT_TRUE(out);
        EXPECT_EQ(budget.remaining.count(), 234);
        EXPECT_EQ(f.clock.sleeps, std::vector<std::chrono::milliseconds>{std::chrono::seconds(6)});
        EXPECT_EQ(f.service.messages().size(), 2u);
    }
    {  // a wait beyond what is left fails at once
        SupportFixture f;
        f.service.queue_message_replies({{429, "available in 30", {}}});
        ThrottleBudget budget{std::chrono::seconds(20)};
        BurstLimiter limiter;
        auto out = send_message(f.peer(), std::nullopt, "tok", "m", std::nullopt, budget, limiter);
        EXPECT_EQ(out.error(), "throttled by PostHog Support and the 240s wait budget is spent");
        EXPECT_TRUE(f.clock.sleeps.empty());
    }
    {  // any other failure is tried twice, 400 ms apart
        SupportFixture f;
        f.service.queue_message_replies({{500, "down", {}}, {500, "still down", {}}});
        ThrottleBudget budget;
        BurstLimiter limiter;
        auto out = send_message(f.peer(), std::nullopt, "tok", "m", std::nullopt, budget, limiter);
        EXPECT_EQ(out.error(), "PostHog Support returned 500 Internal Server Error: still down");
        EXPECT_EQ(f.service.messages().size(), 2u);
        EXPECT_EQ(f.clock.sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(400)});
    }
    {  // the service's length limit is checked before any request
        SupportFixture f;
        ThrottleBudget budget;
        BurstLimiter limiter;
        auto out = send_message(f.peer(), std::nullopt, "tok", std::string(10001, 'a'), std::nullopt, budget, limiter);
        EXPECT_EQ(out.error(), "message is 10001 characters; PostHog Support rejects anything over 10000");
        EXPECT_EQ(limiter.admitted.size(), 2u);
        EXPECT_TRUE(f.service.messages().empty());
        EXPECT_TRUE(send_message(f.peer(), std::nullopt, "tok", std::string(10000, 'a'), std::nullopt, budget, limiter));
    }
}

TEST(SupportSend, TheTwentyNinthAttemptWaitsForTheWindow) {
    FakePacing clock;
    const Pacing p = clock.pacing();
    BurstLimiter limiter;
    const auto first = clock.now;
    for (int i = 0; i < 28; ++i) {
        acquire_burst_slot(limiter, p);
        clock.now += std::chrono::seconds(1);
    }
    EXPECT_TRUE(clock.sleeps.empty());
    acquire_burst_slot(limiter, p);
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], std::chrono::seconds(33));
    EXPECT_EQ(clock.now - first, std::chrono::seconds(61));
    EXPECT_EQ(limiter.admitted.size(), 28u);
}

TEST(SupportSession, IdIsKeptTrimmedOrMadeAnew) {
    testing::TempDir dir;
    const auto file = dir.path() / "support-widget-session";
    ASSERT_TRUE(write_file_atomic(file, "  4b3c2d1e-0000-4000-8000-000000000001 \n"));
    EXPECT_EQ(widget_session_id(dir.path()), "4b3c2d1e-0000-4000-8000-000000000001");
    EXPECT_EQ(*try_read_file(file), "  4b3c2d1e-0000-4000-8000-000000000001 \n");

    ASSERT_TRUE(write_file_atomic(file, ""));
    const std::string made = widget_session_id(dir.path());
    EXPECT_EQ(made.size(), 36u);
    EXPECT_EQ(made[14], '4');
    EXPECT_EQ(*try_read_file(file), made);
    EXPECT_EQ(widget_session_id(dir.path()), made);
}

TEST(SupportReport, RemoteConfigurationDecidesWhetherAnythingIsSent) {
    struct Row {
        Reply config;
        std::string error;
    } rows[] = {
        {{200, R"({"other":1})", {}}, "PostHog Support is not enabled for this project (no `conversations` in remote config)"},
        {{200, R"({"conversations":false})", {}}, "PostHog Support is disabled for this project"},
        {{200, R"({"conversations":{"token":"t"}})", {}}, "PostHog Support is disabled for this project"},
        {{200, R"({"conversations":{"enabled":true}})", {}}, "PostHog Support config has no widget token"},
        {{200, R"({"conversations":{"enabled":true,"token":5}})", {}}, "PostHog Support config has no widget token"},
        {{503, "", {}}, "PostHog remote config returned 503 Service Unavailable"},
    };
    for (const auto& r : rows) {
        SupportFixture f;
        f.service.set_config(r.config);
        auto out = send_report(f.peer(), "opening", {"part"}, std::nullopt);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), r.error);
        EXPECT_TRUE(f.service.messages().empty());
    }
    SupportFixture f;
    Peer unset = f.peer();
    unset.settings.reset();
    EXPECT_TRUE(send_report(unset, "opening", {}, std::nullopt).error().starts_with("Sending reports needs a support service"));
    EXPECT_TRUE(f.service.requests().empty());
}

TEST(SupportReport, PartsFollowOnTheFirstTicketUntilOneFails) {
    SupportFixture f;
    f.service.queue_message_replies({{200, R"({"ticket_id":"T","ticket_status":"new"})", {}},
                                     {200, R"({"ticket_id":"OTHER"})", {}},
                                     {500, "bad", {}},
                                     {500, "bad", {}}});
    auto out = send_report(f.peer(), "opening", {"p1", "p2", "p3"}, std::string("me@example.com"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->ticket.ticket_id, "T");
    EXPECT_EQ(out->delivered, 2u);
    EXPECT_EQ(out->expected, 4u);
    EXPECT_EQ(out->note, "part 2/3 failed: PostHog Support returned 500 Internal Server Error: bad");
    const auto sent = f.service.messages();
    ASSERT_EQ(sent.size(), 4u);  // opening, part 1, part 2 twice; part 3 never
    EXPECT_TRUE(json::parse(sent[0].body)["ticket_id"].is_null());
    EXPECT_EQ(json::parse(sent[0].body)["traits"]["email"], "me@example.com");
    EXPECT_EQ(json::parse(sent[1].body)["message"], "[diagnostics 1/3]\np1");
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(json::parse(sent[i].body)["ticket_id"], "T");
    EXPECT_TRUE(f.service.requests().at(0).path.starts_with("/array/project-key/config?_="));

    SupportFixture none;
    auto alone = send_report(none.peer(), "opening", {}, std::nullopt);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->delivered, 1u);
    EXPECT_EQ(alone->expected, 1u);
    EXPECT_FALSE(alone->note);
}

TEST(SupportMessage, OpeningMessageSaysWhatFollows) {
    const json summary{{"app_version", "0.1.69"}, {"last_error", "app::x: boom"}, {"signed_in", false}};
    ReportFacts facts;
    facts.report_id = "r-1";
    facts.source = "settings";
    facts.summary = &summary;
    facts.bytes = 1234;
    facts.parts = 64;
    facts.cut_short = true;
    facts.saved_path = "/tmp/r-1.json";
    const std::string m = compose_report_message(facts);
    EXPECT_TRUE(m.starts_with("(No description \xE2\x80\x94 sent with one press from the app.)\n\n--- Tarnwick diagnostics ---\n"));
    EXPECT_TRUE(m.ends_with("\nFull diagnostics (logs, prompts, traces) follow in 64 message(s), 1234 bytes of JSON.\n"
                            "Report exceeded 64 parts and was cut short. The complete copy is on the reporter's "
                            "machine at /tmp/r-1.json.\n"))
        << m;
    facts.description = "  It froze.  ";
    facts.cut_short = false;
    const std::string described = compose_report_message(facts);
    EXPECT_TRUE(described.starts_with("It froze.\n\n"));
    EXPECT_EQ(described.find("cut short"), std::string::npos);
}

// The whole section for an empty report, and the lines each member changes.
TEST(SupportMessage, DiagnosticsSectionReadsEachMemberWithItsFallback) {
    const std::string empty = diagnostics_section("id-1", " \n\t ", "unknown", json::object(), 2, 300, false, std::nullopt);
    EXPECT_EQ(empty,
              "(No description \xE2\x80\x94 sent with one press from the app.)\n\n"
              "--- Tarnwick diagnostics ---\n"
              "Report: id-1\n"
              "Raised from: unknown\n"
              "App: unknown (unknown) on unknown\n"
              "Health: unknown\n"
              "Daemon: unknown\n"
              "Accessibility: trusted=unknown working=unknown\n"
              "Signed in: unknown\n"
              "Errors held: 0 app / 0 daemon\n"
              "AI calls held: 0 (0 failed)\n"
              "Recent inline rounds: 0\n"
              "\nFull diagnostics (logs, prompts, traces) follow in 2 message(s), 300 bytes of JSON.\n");

    struct Case {
        const char* what;
        json report;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::string dash = "\xE2\x80\x94";
    const Case cases[] = {
        {"same versions", {{"app_version", "1.2"}, {"daemon_version", "1.2"}}, {"App: 1.2 (unknown) on unknown\n"},
         {"Daemon build"}},
        {"daemon version without the app's", {{"daemon_version", "1.3"}},
         {"Daemon build: 1.3 (mismatch with the app)\n"}, {}},
        {"a null daemon version", {{"daemon_version", nullptr}}, {}, {"Daemon build"}},
        {"exhausted as text", {{"health_state", "degraded"}, {"health_exhausted", "true"}}, {"Health: degraded\n"},
         {"auto-recovery"}},
        {"exhausted", {{"health_state", "failed"}, {"health_exhausted", true}},
         {"Health: failed (auto-recovery exhausted)\n"}, {}},
        {"daemon error", {{"daemon_reachable", false}, {"daemon_error", "refused"}},
         {"Daemon: false " + dash + " refused\n"}, {}},
        {"other value types", {{"accessibility_trusted", true}, {"accessibility_working", nullptr}, {"signed_in", 3}},
         {"Accessibility: trusted=true working=unknown\n", "Signed in: 3\n"}, {}},
        {"counts", {{"app_errors", 4}, {"daemon_errors", "9"}, {"app_llm_traces", 2}, {"daemon_llm_traces", 5},
                    {"failed_llm_traces", 1.5}, {"inline_rewrite_traces", 18446744073709551615ull}},
         {"Errors held: 4 app / 0 daemon\n", "AI calls held: 7 (0 failed)\n", "Recent inline rounds: 0\n"}, {}},
        {"rounds",
         {{"inline_rewrite_rounds",
           {{{"id", 3}, {"status", "ok"}, {"duration_ms", 812}, {"output_tokens", 40}, {"reasoning_effort", "low"},
             {"tool_calls", {"search", "read", 3}}},
            {{"id", -1}, {"status", 5}},
            "not an object"}}},
         {"  #3 ok " + dash + " 812 ms, 40 output tokens, effort=low, tools=search, read\n",
          "  #0 unknown " + dash + " 0 ms, 0 output tokens, effort=default, tools=none\n"},
         {}},
        {"an empty last error", {{"last_error", ""}}, {"Last error: \n"}, {}},
        {"a last error that is not text", {{"last_error", 5}}, {}, {"Last error"}},
    };
    for (const auto& c : cases) {
        const std::string m = diagnostics_section("id", "d", "s", c.report, 1, 1, false, std::nullopt);
        for (const auto& p : c.present) EXPECT_NE(m.find(p), std::string::npos) << c.what << ": " << p << "\n" << m;
        for (const auto& a : c.absent) EXPECT_EQ(m.find(a), std::string::npos) << c.what << ": " << a << "\n" << m;
    }
    // Both round lines of the "rounds" case, and the element that is not an
    // object, each get a line.
    const std::string rounds = diagnostics_section("id", "d", "s", cases[8].report, 1, 1, false, std::nullopt);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = rounds.find("\n  #", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 3u);

    // Cut short without a local copy: "machine" then the full stop.
    const std::string cut = diagnostics_section("id", "", "s", json::object(), 64, 9, true, std::nullopt);
    EXPECT_TRUE(cut.ends_with("on the reporter's machine.\n")) << cut;
}

TEST(SupportSettings, AddressAndKeyAreBothNeeded) {
    testing::TempDir dir;
    const auto file = dir.path() / "config.toml";
    struct Row {
        const char* text;
        std::optional<std::string> endpoint;
    } rows[] = {
        {"analytics_host = \"relay.example/\"\nanalytics_project_key = \"k\"\n", "https://relay.example"},
        {"analytics_host = \"http://127.0.0.1:9\"\nanalytics_project_key = \"k\"\nweb_origin = \"https://o.example/\"\n",
         "http://127.0.0.1:9"},
        {"analytics_host = \"relay.example\"\n", std::nullopt},
        {"analytics_host = \n", std::nullopt},
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(write_file_atomic(file, r.text));
        auto s = read_settings(file);
        EXPECT_EQ(s.has_value(), r.endpoint.has_value()) << r.text;
        if (s && r.endpoint) {
            EXPECT_EQ(s->endpoint, *r.endpoint);
        }
    }
    EXPECT_EQ(read_settings(file.parent_path() / "missing.toml"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::gui::support
