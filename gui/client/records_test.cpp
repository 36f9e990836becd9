#include "gui/client/records.h"

#include <gtest/gtest.h>

#include "core/api/test_records.h"
#include "testing/fake_daemon.h"

namespace tarnwick::gui::client {
namespace {

using nlohmann::json;
using tarnwick::testing::DaemonReply;
using tarnwick::testing::FakeDaemon;

TEST(DaemonRecords, BodiesAndReplies) {
    RewriteOutputRecord r;
    r.app = "Mail";
    const auto j = to_json(r);
    EXPECT_EQ(j.size(), 18u);
    EXPECT_TRUE(j["arm"].is_null() && j["mode"].is_null() && j["latency_total_ms"].is_null());
    EXPECT_EQ(j["edit_instructions"], json::array());
    EXPECT_FALSE(read_recorded_output(json::parse(R"({"output_id":0,"output_created_at":1})")));
    EXPECT_FALSE(read_recorded_output(json::parse(R"({"output_id":"7","output_created_at":1})")));
    EXPECT_EQ(read_recorded_output(json::parse(R"({"output_id":7,"output_created_at":-5})")), (RecordedOutput{7, -5}));

    FakeDaemon daemon{"t"};
    daemon.on_unmatched(DaemonReply{200, "{}"});
    int posts = 0;
    daemon.on("/chat/record", [&](const tarnwick::testing::DaemonRequest&) {
        return ++posts == 2 ? DaemonReply{500, R"({"error":"db busy"})"} : DaemonReply{200, R"({"ok":true})"};
    });
    auto c = *build_client_with_token(daemon.port(), "t");
    auto ex = record_inline_exchange(c, {{"user", "a"}, {"assistant", "b"}, {"user", "c"}}, std::nullopt);
    ASSERT_FALSE(ex);
    EXPECT_EQ(daemon.requests_to("/chat/record").size(), 2u);
    auto first = json::parse(daemon.requests_to("/chat/record")[0].body);
    EXPECT_EQ(first["origin"], "inline");
    EXPECT_TRUE(first["thread_id"].is_null());

    daemon.clear_requests();
    posts = 10;
    ASSERT_TRUE(record_chat_exchange(c, "user", "hi", std::nullopt));
    // No origin: the daemon counts the turn as the chat's.
    EXPECT_TRUE(json::parse(daemon.requests_to("/chat/record")[0].body).value("origin", json()).is_null());

    daemon.on("/rewrite-feedback/status", DaemonReply{200, R"({"available":false,"enabled":false,"queued":0})"});
    ASSERT_TRUE(post_rewrite_feedback(c, "status", json::object()));
    EXPECT_EQ(daemon.requests_to("/rewrite-feedback/status").size(), 1u);

    daemon.on("/inline-rewrite/record-output", DaemonReply{200, R"({"ok":true,"output_id":3,"output_created_at":9})"});
    auto rec = record_rewrite_output(c, r);
    ASSERT_TRUE(rec);
    EXPECT_EQ(*rec, (RecordedOutput{3, 9}));

    // A record with every field given, too, fits the daemon's record.
    RewriteOutputRecord full = r;
    full.domain = "x.org";
    full.arm = "a";
    full.mode = "edit";
    full.latency_total_ms = 1;
    full.delivered_at = 2;
    full.edit_instructions = {"shorter"};
    full.succession_key = "k";
    full.length_hint_shown = true;
    full.rendered_note_ids = {4};
    full.partner = "ann";
    full.partner_names = {"Ann"};
    full.partner_emails = {"ann@x.org"};
    ASSERT_TRUE(record_rewrite_output(c, full));
    // The chat turns and the two rewrite outputs.
    EXPECT_EQ(api::test::expect_bodies_fit_their_records(daemon.requests()), 3u);
    // The chat turns that went through and the outputs were answered as
    // the daemon answers.
    EXPECT_GE(api::test::expect_replies_fit_their_records(daemon.requests()), 3u);

}

}  // namespace
}  // namespace tarnwick::gui::client
