// Two rewrites of one field through the model side: the second is told of
// the first (its output as the model's earlier turn and the re-run notice),
// and each lands in the field through the daemon.
#include "gui/rewrite/model_side.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/fake_daemon.h"
#include "testing/fake_model_server.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::rewrite {
namespace {

using nlohmann::json;
using tarnwick::testing::DaemonReply;
namespace fake = tarnwick::testing::fake_llm;

TEST(ModelSide, ASecondRewriteOfTheFieldContinuesTheSeries) {
    Workers workers("model-side-test");
    tarnwick::testing::FakeModelServer model;
    tarnwick::testing::FakeDaemon daemon("tok");
    tarnwick::testing::TempDir dir;
    daemon.on("/inline/deliver", DaemonReply{200, R"({"method":"range_paste"})"});
    daemon.on("/identity", DaemonReply{200, R"({"identity":""})"});
    daemon.on("/inline-rewrite/record-output", DaemonReply{200, R"({"ok":true,"output_id":9,"output_created_at":1767225600})"});
    auto client = *client::build_client_with_token(daemon.port(), "tok");
    auto cfg = config::Config::defaults();
    cfg.llm_provider = "byok";
    cfg.llm_base_url = model.base_url() + "/v1";
    cfg.byok_extras = byok::ByokExtras{};
    for (const char* answer : {"Thanks Bo, see you Monday.", "Thanks, Bo! Monday works."}) {
        auto events = fake::chat_stream_events({answer}, "stop", 3);
        events.push_back(fake::sse("[DONE]"));
        model.push(fake::sse_reply(events));
    }

    ModelSideDeps deps;
    deps.workers = &workers;
    deps.data_dir = dir.path();
    deps.target_tests.google_docs = [](std::string_view url, std::string_view) {
        return url.find("docs.google.com") != std::string_view::npos;
    };
    std::mutex events_m;
    std::vector<std::pair<std::string, json>> events;
    deps.surface.analytics = [&](const std::string& e, const json& p) {
        std::lock_guard l(events_m);
        events.emplace_back(e, p);
    };
    ModelSide side(std::move(deps));

    auto run = [&](const std::string& draft) {
        ModelSideCall call;
        call.client = client;
        call.field.app = "Firefox";
        call.field.url = "https://mail.example.com/c";
        call.field.role = "textarea";
        call.field.pid = 77;
        call.field.value = draft;
        call.slice.slice_text = draft;
        call.slice.caret_chars = draft.size();
        call.slice.kind = TargetKind::whole;
        call.replace_slice = call.slice;
        call.typed_text = draft;
        call.target_id = 5;
        call.config = &cfg;
        call.api_key = "k";
        client::PhaseTimer timer;
        RewriteRecord record;
        record.rewrite_id = "rw-" + draft.substr(0, 3);
        call.timer = &timer;
        call.record = &record;
        call.prefetch = side.start_prefetch(client);
        auto text = side.rewrite(call);
        EXPECT_TRUE(text) << (text ? "" : text.error().to_string());
        EXPECT_EQ(call.target.expected_pid, 77);
        auto d = side.deliver(call);
        EXPECT_TRUE(d) << (d ? "" : d.error().to_string());
        EXPECT_EQ(call.target.delivery_label, "deliver_range_paste");
        return call.prior_attempts.size();
    };
    EXPECT_EQ(run("thanks bo see you monday"), 0u);
    EXPECT_EQ(run("thanks bo see you monday"), 1u);

    ASSERT_EQ(model.request_count(), 2u);
    const auto second = model.requests()[1].json()["messages"];
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[2]["role"], "assistant");
    EXPECT_EQ(second[2]["content"], "Thanks Bo, see you Monday.");
    // The field text differs from the last output: the user edited it by hand.
    EXPECT_EQ(second[3]["content"],
              "That still isn't what the user wants — they re-ran the rewrite on this same field. Produce a clearly "
              "different and better version: do not repeat or lightly reword the attempt above. Output ONLY the "
              "replacement text. The user has since hand-edited the field (its current text is in the first message) "
              "— treat their edit as a strong signal of the wording they want.");
    auto open = side.successions().open_series();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->attempts.size(), 2u);
    // The spool is written off the session's own task.
    side.successions().wait_spool_written();
    EXPECT_TRUE(std::filesystem::exists(side.successions().spool_path()));
    const auto sent = json::parse(daemon.requests_to("/inline/deliver").at(1).body);
    EXPECT_EQ(sent["target_id"], 5);
    EXPECT_EQ(sent["expected_pid"], 77);

    // Each delivered output went to the daemon's ledger, with its series.
    ASSERT_TRUE(daemon.wait_for("/inline-rewrite/record-output", 2));
    const auto ledger = json::parse(daemon.requests_to("/inline-rewrite/record-output").at(1).body);
    EXPECT_EQ(ledger["output"], "Thanks, Bo! Monday works.");
    EXPECT_EQ(ledger["mode"], "rewrite");
    EXPECT_EQ(ledger["domain"], "mail.example.com");
    EXPECT_TRUE(ledger["succession_key"].get<std::string>().starts_with("1:"));
    // All eighteen keys go out every time; what is not known is null or an
    // empty list, never left out.
    std::vector<std::string> keys;
    for (const auto& [k, v] : ledger.items()) keys.push_back(k);
    std::ranges::sort(keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "arm", "delivered_at", "domain", "edit_instructions",
                                              "instruction", "latency_context_ms", "latency_llm_ms",
                                              "latency_total_ms", "length_hint_shown", "mode", "output", "partner",
                                              "partner_emails", "partner_names", "partner_slug",
                                              "rendered_note_ids", "succession_key"}));
    EXPECT_EQ(ledger["app"], "Firefox");
    EXPECT_EQ(ledger["instruction"], "thanks bo see you monday");
    EXPECT_EQ(ledger["arm"], "control");
    EXPECT_EQ(ledger["partner"], nullptr);
    EXPECT_EQ(ledger["partner_slug"], nullptr);
    EXPECT_EQ(ledger["edit_instructions"], json::array());
    EXPECT_EQ(ledger["length_hint_shown"], false);
    workers.stop_and_join();
    std::lock_guard l(events_m);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "inline_rewrite_recorded");
    EXPECT_EQ(events[0].second, (json{{"rewrite_id", "rw-tha"}, {"output_id", "9"}, {"output_created_at", "1767225600"}}));
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
