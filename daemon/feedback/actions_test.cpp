#include "daemon/feedback/actions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/feedback/submit.h"
#include "daemon/feedback/test_support.h"
#include "daemon/feedback/uploader.h"
#include "testing/fake_model_server.h"

namespace tarnwick::feedback {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FeedbackFixture;
using testing::kNow;
using testing::make_example;
using tarnwick::testing::FakeModelServer;
using tarnwick::testing::fake_llm::json_reply;

class Actions : public FeedbackFixture {
protected:
    Result<json> act(std::string_view action, std::string_view body = "{}") {
        return handle_request(action, body, state, env, *db_, outbox);
    }
    std::string error(std::string_view action, std::string_view body = "{}") {
        auto r = act(action, body);
        return r ? "<ok " + r->dump() + ">" : r.error().message();
    }
    void turn_on() { ASSERT_TRUE(act("configure", R"({"enabled":true})")); }
};

TEST_F(Actions, SignedOutAndBadRecords) {
    owner.reset();
    for (auto a : {"record", "status", "configure", "share"}) EXPECT_EQ(error(a), kSignIn) << a;
    owner = "user-1";
    EXPECT_EQ(error("record", std::string(kRecordLimit + 1, ' ')), "rewrite example too large");
    // Exactly the limit is read (and then fails as JSON, being blank).
    EXPECT_NE(error("record", std::string(kRecordLimit, ' ')), "rewrite example too large");
    EXPECT_EQ(error("nope"), "unknown feedback action");

    struct Case {
        const char* what;
        std::function<void(api::RewriteExample&)> change;
        bool ok;
    };
    const Case cases[] = {
        {"a day old exactly", [](api::RewriteExample& e) { e.started_at = kNow - 86400; e.started_at_ms = e.started_at * 1000 + 999; }, true},
        {"a second older", [](api::RewriteExample& e) { e.started_at = kNow - 86401; e.started_at_ms = e.started_at * 1000; }, false},
        {"a minute ahead", [](api::RewriteExample& e) { e.started_at = kNow + 60; e.started_at_ms = e.started_at * 1000; }, true},
        {"61 s ahead", [](api::RewriteExample& e) { e.started_at = kNow + 61; e.started_at_ms = e.started_at * 1000; }, false},
        {"ms of the next second", [](api::RewriteExample& e) { e.started_at_ms = (e.started_at + 1) * 1000; }, false},
        {"another owner", [](api::RewriteExample& e) { e.owner = "user-2"; }, false},
        {"bad id", [](api::RewriteExample& e) { e.rewrite_id = "x"; }, false},
        {"no requests", [](api::RewriteExample& e) { e.requests.clear(); }, true},
    };
    for (const auto& c : cases) {
        auto e = make_example(1);
        c.change(e);
        EXPECT_EQ(error("record", body_of(e)), c.ok ? "<ok {\"ok\":true}>" : "invalid rewrite example") << c.what;
    }
    // A record that is not a record keeps the reader's message.
    EXPECT_TRUE(error("record", R"({"schema_version":1})").starts_with("missing field `rewrite_id`"));
    // configure needs a boolean.
    for (auto body : {R"({"enabled":"true"})", R"({"enabled":1})", R"({})", R"([true])", R"({"enabled":null})"})
        EXPECT_EQ(error("configure", body), "missing enabled") << body;
    EXPECT_NE(error("configure", "{"), "missing enabled");
}

TEST_F(Actions, RecordHoldsTheNewestAndQueuesOnlyWhenSharingIsOn) {
    // Off: held, not queued; status shows it available.
    ASSERT_TRUE(act("record", body_of(make_example(1))));
    EXPECT_EQ(*act("status"), json({{"enabled", false}, {"available", true}, {"queued", 0}}));
    // The held copy has its system prompt withheld; the text stays in memory.
    EXPECT_TRUE(state.held->requests[0]["messages"][0]["content"].get<std::string>().starts_with("[tarnwick"));
    EXPECT_EQ(state.cached(testing::uuid(1)).size(), 1u);

    now = kNow + 1;
    turn_on();
    // Started before sharing was turned on: not queued.
    ASSERT_TRUE(act("record", body_of(make_example(2, kNow - 30))));
    EXPECT_EQ((*act("status"))["queued"], 0);
    // Started after: queued automatically, due 20 minutes after its start.
    now = kNow + 10;
    ASSERT_TRUE(act("record", body_of(make_example(3, kNow + 5))));
    auto status = *act("status");
    EXPECT_EQ(status, json({{"enabled", true}, {"available", true}, {"queued", 1}}));
    auto queued = read_pending(outbox_file_path(outbox, testing::uuid(3)));
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->next_attempt, kNow + 5 + 1200);
    // The outbox copy never holds the instruction text.
    std::ifstream in(outbox_file_path(outbox, testing::uuid(3)));
    std::string file((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(file.find("SYSTEM PROMPT"), std::string::npos);

    // An older complete record is queued but does not replace the held one.
    ASSERT_TRUE(act("record", body_of(make_example(4, kNow + 2))));
    EXPECT_EQ(state.held->rewrite_id, testing::uuid(3));
    EXPECT_EQ((*act("status"))["queued"], 2);

    // A blacklisted application: dropped, held stripped, not shareable.
    blocked_apps.insert("Secret");
    auto hidden = make_example(5, kNow + 8);
    hidden.app = "Secret";
    EXPECT_EQ(*act("record", body_of(hidden)), json({{"dropped", "excluded"}}));
    EXPECT_TRUE(state.held->requests.empty());
    EXPECT_EQ((*act("status"))["available"], false);
    EXPECT_EQ((*act("status"))["queued"], 2);

    // Turning sharing off removes the automatic entries and keeps manual ones.
    ASSERT_TRUE(write_pending(outbox_file_path(outbox, testing::uuid(7)),
                              Pending{make_example(7), "manual", kNow, kNow, 0}));
    ASSERT_TRUE(write_pending(outbox_file_path(outbox, testing::uuid(8)),
                              Pending{make_example(8, kNow, "user-2"), "automatic", kNow, kNow, 0}));
    EXPECT_EQ(*act("configure", R"({"enabled":false,"other":1})"), json({{"enabled", false}}));
    EXPECT_EQ(list_outbox(outbox).size(), 1u);
    EXPECT_EQ(*act("status"), json({{"enabled", false}, {"available", false}, {"queued", 1}}));
}

TEST_F(Actions, ConfigureKeepsTheStartOfSharingWhileItStaysOn) {
    turn_on();
    const auto first = read_preference(outbox).enabled_since;
    EXPECT_EQ(first, kNow * 1000 + 501);
    now = kNow + 100;
    turn_on();
    EXPECT_EQ(read_preference(outbox).enabled_since, first);
    ASSERT_TRUE(act("configure", R"({"enabled":false})"));
    turn_on();
    EXPECT_EQ(read_preference(outbox).enabled_since, (kNow + 100) * 1000 + 501);
    // Another account turning it on starts afresh under its own name.
    owner = "user-2";
    now = kNow + 200;
    turn_on();
    EXPECT_EQ(read_preference(outbox).owner, "user-2");
    EXPECT_EQ(read_preference(outbox).enabled_since, (kNow + 200) * 1000 + 501);
}

TEST_F(Actions, ShareUploadsTheHeldExampleWithItsInstructionsAndEvidence) {
    FakeModelServer service;
    base_url = service.base_url();
    EXPECT_EQ(error("share"), kNothingToShare);

    auto e = make_example(1);
    e.metrics = {{"note", "key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789"}};
    e.trigger = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789";
    ASSERT_TRUE(act("record", body_of(e)));
    // The ledger row of the delivered text, paired with a send.
    db_->write([&](db::Connection& c) {
        auto st = c.prepare(
            "INSERT INTO inline_outputs(app, domain, output, created_at, sent_text, sent_at, sent_source, "
            "sent_similarity) VALUES ('slack', '', ?1, ?2, ?1, ?3, 'compose', 1)");
        EXPECT_TRUE(st && st->bind_all(*e.delivered_output, *e.delivered_at, *e.delivered_at + 30) && st->run());
        return 0;
    });

    service.push(json_reply(201, ""));
    auto r = act("share");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, json({{"status", "sent"}, {"rewrite_id", testing::uuid(1)}}));
    ASSERT_EQ(service.request_count(), 1u);
    auto req = service.requests()[0];
    EXPECT_EQ(req.target, "/v1/rewrite-feedback");
    EXPECT_EQ(req.header("authorization").value_or(""), "Bearer token-for:user-1");
    json body = req.json();
    EXPECT_EQ(body["submission_id"], testing::uuid(1));
    EXPECT_EQ(body["sharing_mode"], "manual");
    EXPECT_EQ(body["observation_final"], false);
    EXPECT_EQ(body["instructions_withheld"], false);
    EXPECT_EQ(body["example"]["requests"][0]["messages"][0]["content"], "SYSTEM PROMPT");
    EXPECT_EQ(body["evidence"]["status"], "recovered");
    EXPECT_EQ(body["evidence"]["similarity"], 1);
    EXPECT_EQ(body["evidence"]["tainted"], false);
    // Secrets in captured members are redacted; `trigger` goes as it is.
    EXPECT_EQ(body["redacted"], true);
    EXPECT_EQ(body["example"]["metrics"]["note"].get<std::string>().find("sk-ant-api03"), std::string::npos);
    EXPECT_EQ(body["example"]["trigger"], e.trigger);
    // Sent before the observation was final: kept for a final re-send.
    auto left = read_pending(outbox_file_path(outbox, testing::uuid(1)));
    ASSERT_TRUE(left);
    EXPECT_EQ(left->attempts, 1u);
    EXPECT_EQ(left->next_attempt, e.started_at + 1200);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, (EventProperties{{"sharing_mode", "manual"}, {"status", "sent"}, {"observation_final", "false"}}));

    // Once the observation is final, the uploader sends it again and removes it.
    now = e.started_at + 1200;
    service.push(json_reply(200, ""));
    upload_tick(state, env, *db_, outbox);
    EXPECT_EQ(service.request_count(), 2u);
    EXPECT_EQ(service.requests()[1].json()["observation_final"], true);
    EXPECT_TRUE(list_outbox(outbox).empty());
}

TEST_F(Actions, UploadStatusesDecideTheEntrysFate) {
    FakeModelServer service;
    base_url = service.base_url();
    struct Case {
        int status;
        const char* kind;
    };
    const Case cases[] = {{204, "sent"}, {400, "rejected"}, {413, "rejected"}, {422, "rejected"},
                          {401, "deferred"}, {429, "deferred"}, {503, "deferred"}};
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto e = make_example(++n, kNow - 2000);  // observation final
        const fs::path path = outbox_file_path(outbox, e.rewrite_id);
        ASSERT_TRUE(write_pending(path, Pending{e, "manual", kNow, kNow, 0}));
        service.push(json_reply(c.status, ""));
        auto r = submit_pending(path, state, env, *db_);
        events.clear();
        if (std::string(c.kind) == "sent") {
            EXPECT_EQ(r.value_or(false), true);
            EXPECT_FALSE(fs::exists(path));
        } else if (std::string(c.kind) == "rejected") {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), kRejected);
            EXPECT_FALSE(fs::exists(path));
        } else {
            EXPECT_EQ(r.value_or(true), false);
            auto p = read_pending(path);
            ASSERT_TRUE(p);
            EXPECT_EQ(p->attempts, 1u);
            EXPECT_EQ(p->next_attempt, kNow + 120);
            fs::remove(path);
        }
    }
    EXPECT_EQ(backoff_seconds(5), 1920);
    EXPECT_EQ(backoff_seconds(6), 3600);
    EXPECT_EQ(backoff_seconds(4294967295u), 3600);
}

TEST_F(Actions, NothingLeavesWithoutAnAddressOrBeforeItIsDue) {
    FakeModelServer service;
    auto e = make_example(1, kNow - 2000);
    const fs::path path = outbox_file_path(outbox, e.rewrite_id);
    // Empty address: deferred, the entry stays, nothing is sent.
    ASSERT_TRUE(write_pending(path, Pending{e, "manual", kNow, kNow, 0}));
    EXPECT_EQ(submit_pending(path, state, env, *db_).value_or(true), false);
    EXPECT_EQ(read_pending(path)->attempts, 1u);
    base_url = service.base_url();
    // Not due yet: untouched.
    EXPECT_EQ(submit_pending(path, state, env, *db_).value_or(true), false);
    EXPECT_EQ(read_pending(path)->attempts, 1u);
    now = kNow + 120;
    // A token for someone else: deferred.
    token_sub = "user-2";
    EXPECT_EQ(submit_pending(path, state, env, *db_).value_or(true), false);
    EXPECT_EQ(read_pending(path)->attempts, 2u);
    // Signed in as another user: waits untouched.
    owner = "user-2";
    now = kNow + 10000;
    EXPECT_EQ(submit_pending(path, state, env, *db_).value_or(true), false);
    EXPECT_EQ(read_pending(path)->attempts, 2u);
    EXPECT_EQ(service.request_count(), 0u);
    // Queued more than a week ago: removed unsent.
    owner = "user-1";
    now = kNow + 604801;
    EXPECT_EQ(submit_pending(path, state, env, *db_).value_or(true), false);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(Actions, LedgerEvidenceForms) {
    auto e = make_example(1);
    e.app = "\u200eSLACK";
    auto no_delivery = e;
    no_delivery.delivered_output.reset();
    EXPECT_EQ(*ledger_evidence(no_delivery, *db_), json({{"status", "no_delivery"}}));
    auto no_time = e;
    no_time.delivered_at.reset();
    EXPECT_EQ(*ledger_evidence(no_time, *db_), json({{"status", "unknown_delivery_time"}}));
    auto reason = [&](std::string out) {
        auto x = e;
        x.delivered_output = out;
        return (*ledger_evidence(x, *db_))["reason"].get<std::string>();
    };
    EXPECT_EQ(reason(std::string(78, 'a') + "\u00e9"), "short_output");  // 79 characters
    EXPECT_EQ(reason(std::string(80, 'a')), "unavailable");
    EXPECT_EQ(reason(" " + std::string(78, 'a') + " "), "unavailable");

    db_->write([&](db::Connection& c) {
        auto st = c.prepare("INSERT INTO inline_outputs(app, output, created_at) VALUES ('slack', ?1, ?2)");
        EXPECT_TRUE(st && st->bind_all(*e.delivered_output, *e.delivered_at) && st->run());
        return 0;
    });
    auto matched = *ledger_evidence(e, *db_);
    EXPECT_EQ(matched["status"], "unpaired");
    EXPECT_TRUE(matched["tainted"].is_null());
    EXPECT_EQ(matched["user_confirmed"], false);
}

TEST_F(Actions, UploaderStartWithholdsOlderFilesAndHeldExpiry) {
    auto e = make_example(1);
    const fs::path path = outbox_file_path(outbox, e.rewrite_id);
    ASSERT_TRUE(write_pending(path, Pending{e, "automatic", kNow, kNow, 0}));
    EXPECT_EQ(withhold_older_outbox_files(state, outbox), 1u);
    EXPECT_EQ(withhold_older_outbox_files(state, outbox), 0u);
    EXPECT_EQ(state.cached(e.rewrite_id).size(), 1u);
    EXPECT_TRUE(read_pending(path)->example.requests[0]["messages"][0]["content"].get<std::string>().starts_with("[tarnwick"));

    // Held example: kept for a day while its owner is signed in.
    state.held = make_example(2, kNow - 86400);
    state.cache_withheld(outbox, std::nullopt, testing::uuid(2), {{"sha256:x", "x"}});
    expire_held_example(state, env, outbox);
    EXPECT_TRUE(state.held);
    now = kNow + 1;
    expire_held_example(state, env, outbox);
    EXPECT_FALSE(state.held);
    EXPECT_TRUE(state.cached(testing::uuid(2)).empty());  // no outbox file: forgotten
    // Signing out drops it; a queued file keeps its cache entry.
    state.held = e;
    owner.reset();
    expire_held_example(state, env, outbox);
    EXPECT_FALSE(state.held);
    EXPECT_EQ(state.cached(e.rewrite_id).size(), 1u);
}

}  // namespace
}  // namespace tarnwick::feedback
