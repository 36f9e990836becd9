#include "gui/rewrite/trace.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "core/api/rewrite_example.h"
#include "testing/fake_daemon.h"
#include "testing/loopback.h"

namespace tarnwick::gui::rewrite {
namespace {

using nlohmann::json;

RewriteRecord finished_record() {
    RewriteRecord r;
    r.rewrite_id = "6f1c2a4e-0b7d-4c35-9a0e-2d1f3b4c5d6e";
    r.owner = "user-42";
    r.app_version = "0.1.69";
    r.started_at_ms = 1'766'050'000'123;
    r.started_at = r.started_at_ms / 1000;
    r.app = "Mail";
    r.url = "https://mail.example.com/compose";
    r.domain = "mail.example.com";
    r.window_title = "Compose";
    r.trigger = "right_shift";
    r.original_draft = "hi ann";
    r.requests = {json{{"model", "m"}}};
    r.raw_model_output = "Hi Ann,";
    r.generated_output = "Hi Ann,";
    r.outcome = "completed";
    r.metrics = {{"stage", "finalize"}};
    return r;
}

// What is captured at a session's end, by who and where it ran.
TEST(TraceRecord, CapturedOnlyForASignedInOwnerOutsideTestModeAndExcludedWindows) {
    struct Case {
        const char* name;
        std::string owner;
        bool e2e, excluded, captured;
    } cases[] = {
        {"signed in", "user-42", false, false, true},
        {"no account", "", false, false, false},
        {"end-to-end test mode", "user-42", true, false, false},
        {"window the capture excludes", "user-42", false, true, false},
    };
    for (const auto& c : cases) {
        auto r = finished_record();
        r.owner = c.owner;
        EXPECT_EQ(trace_capture_text(r, c.e2e, c.excluded).has_value(), c.captured) << c.name;
    }
    // The 23 members in record order; absent values as null.
    auto r = finished_record();
    const auto text = trace_record_text(r);
    const auto j = json::parse(text);
    EXPECT_EQ(j.size(), 23u);
    EXPECT_LT(text.find("\"schema_version\""), text.find("\"rewrite_id\""));
    EXPECT_LT(text.find("\"delivered_output\""), text.find("\"outcome\""));
    EXPECT_LT(text.find("\"outcome\""), text.find("\"metrics\""));
    EXPECT_TRUE(j["delivered_at"].is_null() && j["edit_instruction"].is_null() && j["memory_snapshot"].is_null());
    EXPECT_EQ(j["original_draft"], "hi ann");
    // A field holding bytes that are not UTF-8 still gives a record.
    r.original_draft = std::string("caf\xe9");
    EXPECT_EQ(json::parse(trace_record_text(r))["original_draft"], "caf\uFFFD");
}

// A record of exactly the limit is posted whole; one byte more and it is
// cut down to its identity and outcome.
TEST(TraceRecord, ARecordOverTheLimitIsTrimmed) {
    auto r = finished_record();
    r.original_draft = "";
    const auto base = trace_record_text(r).size();
    r.original_draft = std::string(kTraceRecordLimit - base, 'a');
    auto whole = trace_capture_text(r, false, false);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), kTraceRecordLimit);
    EXPECT_EQ(json::parse(*whole)["capture_truncated"], false);

    r.original_draft->push_back('a');
    auto trimmed = trace_capture_text(r, false, false);
    ASSERT_TRUE(trimmed);
    const auto j = json::parse(*trimmed);
    EXPECT_EQ(j["capture_truncated"], true);
    EXPECT_EQ(j["requests"], json::array());
    for (const char* k : {"original_draft", "raw_model_output", "generated_output", "memory_snapshot"})
        EXPECT_TRUE(j[k].is_null()) << k;
    EXPECT_EQ(j["url"], "");
    EXPECT_EQ(j["window_title"], "");
    EXPECT_EQ(j["metrics"], json::object());
    // Identity and outcome stay.
    EXPECT_EQ(j["rewrite_id"], r.rewrite_id);
    EXPECT_EQ(j["outcome"], "completed");
    EXPECT_EQ(j["app"], "Mail");
}

TEST(TraceRecord, PostedToTheDaemonsRewriteFeedback) {
    testing::FakeDaemon daemon{"t"};
    daemon.on("/rewrite-feedback/record", testing::DaemonReply{200, R"({"status":"kept"})"});
    auto c = *client::build_client_with_token(daemon.port(), "t");
    {
        Workers workers("trace test");
        post_trace_record(workers, c, trace_record_text(finished_record()));
        ASSERT_TRUE(daemon.wait_for("/rewrite-feedback/record", 1));
    }
    const auto body = json::parse(daemon.requests_to("/rewrite-feedback/record")[0].body);
    EXPECT_EQ(body["rewrite_id"], finished_record().rewrite_id);
    EXPECT_EQ(body["outcome"], "completed");
}

// The record as the program writes it is the record the daemon reads: the
// daemon writes it back to the same bytes, whole or trimmed.
TEST(TraceRecord, TheDaemonReadsTheRecordBackAsWritten) {
    auto r = finished_record();
    r.delivered_at = r.started_at + 3;
    r.delivered_output = "Hi Ann,";
    r.edit_instruction = "warmer";
    r.memory_snapshot = {{"identity", "Ana"}, {"fetches_dropped", json::array()}};
    r.requests.push_back(json{{"round", 1}, {"messages", json::array({json{{"role", "user"}, {"content", "hi"}}})}});
    r.metrics["failure_kind"] = "llm_error";
    for (bool trimmed : {false, true}) {
        SCOPED_TRACE(trimmed ? "trimmed" : "whole");
        if (trimmed) trim_trace_record(r);
        const auto text = trace_record_text(r);
        auto e = api::deserialize_example(text);
        ASSERT_TRUE(e) << e.error().message();
        EXPECT_TRUE(e->is_valid());
        EXPECT_EQ(api::serialize_example(*e), text);
        EXPECT_EQ(e->rewrite_id, r.rewrite_id);
        EXPECT_EQ(e->requests.size(), trimmed ? 0u : 2u);
        EXPECT_EQ(e->delivered_at, r.delivered_at);
        EXPECT_EQ(e->capture_truncated, trimmed);
    }
}

// With the daemon gone the record is lost with one debug line, which holds
// none of the record's text.
TEST(TraceRecord, ADaemonThatIsDownCostsOneDebugLine) {
    log::Options o;
    o.console = false;
    o.filter = "info,tarnwick_lib::rewrite_feedback=debug";
    ASSERT_TRUE(log::init(o));
    std::mutex mu;
    std::vector<std::string> lines;
    const auto id = log::add_event_observer(log::Level::debug, [&](log::Level, std::string_view target, std::string_view m) {
        std::lock_guard l(mu);
        if (target == "tarnwick_lib::rewrite_feedback") lines.emplace_back(m);
    });
    const testing::ClosedLoopbackPort closed;
    const std::uint16_t port = closed.port();
    {
        Workers workers("trace test");
        post_trace_record(workers, *client::build_client_with_token(port, "t"), trace_record_text(finished_record()));
        workers.stop_and_join();
    }
    log::remove_event_observer(id);
    log::shutdown();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("rewrite feedback local capture unavailable: ")) << lines[0];
    for (const char* text : {"hi ann", "Hi Ann", "user-42", "mail.example.com"})
        EXPECT_EQ(lines[0].find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
