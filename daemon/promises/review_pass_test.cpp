// One promise review pass on a real database against a fake model service:
// what is shown to the model, and the gates that end or skip a pass (the
// onboarding and the pause, nothing new, a spent budget, a source that became
// private during the call, a call past its time limit, a reply that is not
// JSON).
#include "daemon/promises/review.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/llm/provider.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/loops/promises.h"
#include "daemon/runtime/state.h"
#include "daemon/work/executive.h"
#include "testing/fake_model_server.h"

namespace tarnwick::promises {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int64_t kPassNow = 1'800'000'000;
constexpr const char* kSourceText = "Bo: thanks, I got the signed contract you sent this morning";

class ReviewPass : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        auto d = db::open_database(dir.path());
        ASSERT_TRUE(d.has_value());
        db = *d;
        state = state::AppState::restore(state::StateSettings{});
        llm::LlmSettings s;
        s.llm_provider = "openai_compat";
        s.llm_base_url = model.base_url();
        auto p = llm::llm_provider_from_config("k", s);
        ASSERT_TRUE(p.has_value());
        provider = std::make_unique<llm::LlmProvider>(std::move(*p));
        model.set_default_text(good_reply("s1"));

        ctx.db = db;
        ctx.state = state;
        ctx.model = "m";
        ctx.blocking = &pool;
        ctx.list_promises = [](db::Connection& c) { return loops::list_open_promises(c, "", false); };
        ctx.now = [] { return kPassNow; };
        ctx.excerpt = [](std::string_view t, const std::vector<std::string>& terms, std::size_t budget) {
            return executive::excerpt_around_terms(t, terms, budget);
        };
        ctx.search = [this](std::string_view q, std::size_t limit) -> Result<std::vector<std::string>> {
            queries.emplace_back(q);
            EXPECT_EQ(limit, 12u);
            return hits;
        };
        ctx.attention_report = [](db::Connection&, std::int64_t) -> Result<json> {
            return json{{"items", json::array({{{"id", "m1"}, {"kind", "event"}, {"status", "active"},
                                                 {"title", "Contract call"}, {"extra", 1}}})}};
        };
    }
    static std::string good_reply(const std::string& source) {
        return json{{"status", "open"},
                    {"confidence", 0.8},
                    {"progress", "Bo has the contract"},
                    {"evidence", json::array({{{"snapshot_id", source},
                                               {"quote", "I got the signed contract you sent"},
                                               {"kind", "progress"}}})}}
            .dump();
    }
    void promise(const std::string& id, std::optional<std::string> person, db::PromiseState p,
                 std::optional<std::int64_t> due = std::nullopt) {
        p.owner = db::PromiseOwner::user;
        p.attention_id = "item-" + id;
        if (p.revision == 0) p.revision = 1;
        if (p.source_observed_at == 0) p.source_observed_at = kPassNow - 100;
        db->write([&](db::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO open_loops(loop_id,summary,person,first_seen_at,last_seen_at,dedupe_key,promise_json,"
                "status,due_at) VALUES(?1,'Send the signed contract',?2,?3,?3,?1,?4,'open',?5)");
            EXPECT_TRUE(st->bind_all(id, person, kPassNow - 1000, p.serialize(), due));
            EXPECT_TRUE(st->run().has_value());
            return 0;
        });
    }
    void snapshot(const std::string& id, const std::string& app, std::int64_t captured, std::int64_t seen,
                  const std::string& content = kSourceText) {
        db->write([&](db::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) VALUES "
                "(?1, ?2, ?3, 'Re: contract', ?4, ?5)");
            EXPECT_TRUE(st->bind_all(id, content, app, captured, seen));
            EXPECT_TRUE(st->run().has_value());
            return 0;
        });
    }
    std::string field(const std::string& loop, const std::string& path) {
        return db->read([&](db::Connection& c) {
            auto v = db::testing::strings(
                c, "SELECT COALESCE(json_extract(promise_json,'$." + path + "'),'null')||'' FROM open_loops WHERE "
                   "loop_id='" + loop + "'");
            return v.empty() ? std::string("<none>") : v.front();
        });
    }
    // The prompt of the n-th model request.
    std::string prompt(std::size_t n = 0) {
        const auto reqs = model.requests();
        if (n >= reqs.size()) return "<no request>";
        const json body = reqs[n].json();
        const json& content = body["messages"].back()["content"];
        return content.is_string() ? content.get<std::string>() : content.dump();
    }
    Result<void> run() { return review_due_promises(ctx, *provider); }

    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;
    std::shared_ptr<state::AppState> state;
    // The pool outlives the model service: a call given up on ends when the
    // service closes its connections.
    BlockingPool pool{2};
    tarnwick::testing::FakeModelServer model;
    std::unique_ptr<llm::LlmProvider> provider;
    ReviewContext ctx;
    std::vector<std::string> hits;
    std::vector<std::string> queries;
};

TEST_F(ReviewPass, TheModelSeesOnlyTheSourcesThatMayBeShownAndAGroundedReplyIsWritten) {
    db::PromiseState p;
    p.checked_at = kPassNow - 500;
    p.evidence = {{"s0", std::string(450, 'q'), "promise"}};
    promise("l1", std::nullopt, p, 1'800'143'940);  // a date-only due (23:59 UTC)
    snapshot("s0", "Mail", kPassNow - 900, kPassNow - 900, "the promise itself " + std::string(450, 'q'));
    snapshot("s1", "Mail", kPassNow - 2000, kPassNow - 10);      // older capture, seen again since
    snapshot("own", "TarnWick", kPassNow - 10, kPassNow - 10);   // the product's own window
    snapshot("own2", "tarnwick-helper", kPassNow - 10, kPassNow - 10);
    snapshot("before", "Mail", kPassNow - 5000, kPassNow - 1001);  // seen before the promise
    snapshot("private", "Vault", kPassNow - 10, kPassNow - 10);
    state->set_blacklist_rules({{"app", "Vault"}});
    hits = {"own", "s1", "before", "private", "own2", "s0", "missing"};
    ASSERT_TRUE(run().has_value());

    // Without a person the query is the summary and one space.
    EXPECT_EQ(queries, (std::vector<std::string>{"Send the signed contract "}));
    ASSERT_EQ(model.request_count(), 1u);
    const std::string text = prompt();
    const auto sources = json::parse(text.substr(text.find("\nSources: ") + 10));
    std::vector<std::string> shown;
    for (const auto& s : sources) shown.push_back(s["snapshot_id"]);
    EXPECT_EQ(shown, (std::vector<std::string>{"s1", "own2", "s0"}));
    EXPECT_EQ(sources[0].begin().key(), "app");
    EXPECT_EQ(sources[0].dump(), json({{"app", "Mail"},
                                       {"content", kSourceText},
                                       {"observed_at", kPassNow - 2000},
                                       {"snapshot_id", "s1"},
                                       {"title", "Re: contract"}})
                                     .dump());
    // The promise as the listing gives it, its quote cut for the prompt.
    const auto from = text.find("\nPromise: ") + 10;
    const auto section = json::parse(text.substr(from, text.find("\nCandidate meetings: ") - from));
    EXPECT_EQ(section[0]["due_at"], 1'800'143'940);
    EXPECT_EQ(section[0]["due_local"], "2027-01-16");
    EXPECT_EQ(section[0]["state"]["evidence"][0]["quote"], std::string(400, 'q') + "\u2026");
    EXPECT_NE(text.find("\nCandidate meetings: "
                        R"([{"id":"m1","participants":null,"starts_at":null,"status":"active","title":"Contract call"}])"
                        "\nSources: "),
              std::string::npos);
    // The grounded reply was written.
    EXPECT_EQ(field("l1", "revision"), "2");
    EXPECT_EQ(field("l1", "progress"), "Bo has the contract");
    EXPECT_EQ(field("l1", "next_review_at"), std::to_string(kPassNow + 21600));
}

TEST_F(ReviewPass, NothingSeenSinceTheLastCheckIsNotSentToTheModel) {
    db::PromiseState p;
    p.checked_at = kPassNow - 10;
    promise("l1", "Bo Berg", p);
    snapshot("s1", "Mail", kPassNow - 20, kPassNow - 10);  // seen at the check, not after
    hits = {"s1"};
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(queries, (std::vector<std::string>{"Send the signed contract Bo Berg"}));
    EXPECT_EQ(model.request_count(), 0u);
    // The claim stands: the next look is a day after it.
    EXPECT_EQ(field("l1", "next_review_at"), std::to_string(kPassNow + 86400));
    EXPECT_EQ(field("l1", "revision"), "1");
}

TEST_F(ReviewPass, OnboardingAndAPauseEndThePassBeforeAnyClaim) {
    promise("l1", std::nullopt, {});
    snapshot("s1", "Mail", kPassNow - 20, kPassNow - 10);
    hits = {"s1"};
    struct Case {
        const char* name;
        bool onboarding;
        bool paused;
    };
    for (const Case c : {Case{"onboarding", true, false}, Case{"paused", false, true}}) {
        SCOPED_TRACE(c.name);
        ctx.onboarding_active = [c] { return c.onboarding; };
        ctx.paused = [c] { return c.paused; };
        ASSERT_TRUE(run().has_value());
        EXPECT_EQ(field("l1", "next_review_at"), "0");
        EXPECT_TRUE(queries.empty());
        EXPECT_EQ(model.request_count(), 0u);
    }
}

TEST_F(ReviewPass, ASpentBudgetGivesTheClaimBackAndLooksNoFurther) {
    db::PromiseState first;
    first.reviewed_at = 0;
    first.source_observed_at = kPassNow - 50;
    promise("l1", std::nullopt, first);
    db::PromiseState second;
    second.reviewed_at = kPassNow - 200000;
    second.next_review_at = kPassNow - 5;
    second.source_observed_at = kPassNow - 300000;
    promise("l2", std::nullopt, second);
    for (int i = 0; i < kReviewsPerDay; ++i)
        ASSERT_TRUE(*db->write([](db::Connection& c) { return take_review_budget(c, kPassNow); }));
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(field("l1", "next_review_at"), "0");
    EXPECT_EQ(field("l1", "reviewed_at"), "0");
    EXPECT_EQ(field("l2", "next_review_at"), std::to_string(kPassNow - 5));
    EXPECT_TRUE(queries.empty());
    EXPECT_EQ(model.request_count(), 0u);
}

TEST_F(ReviewPass, ASourceThatBecamePrivateDuringTheCallDropsTheReply) {
    promise("l1", std::nullopt, {});
    snapshot("s1", "Mail", kPassNow - 20, kPassNow - 10);
    hits = {"s1"};
    model.set_reply_chooser([this](const tarnwick::testing::RecordedRequest&) {
        state->set_blacklist_rules({{"app", "mail"}});
        return std::optional<tarnwick::testing::FakeReply>(tarnwick::testing::fake_llm::json_reply(
            200, tarnwick::testing::fake_llm::chat_completion_body(good_reply("s1"), 40)));
    });
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(model.request_count(), 1u);
    EXPECT_EQ(field("l1", "revision"), "1");
    EXPECT_EQ(field("l1", "progress"), "");
    EXPECT_EQ(field("l1", "next_review_at"), std::to_string(kPassNow + 86400));
}

TEST_F(ReviewPass, ACallPastItsLimitOrAReplyThatIsNotJsonEndsThePass) {
    db::PromiseState later;
    later.source_observed_at = kPassNow - 300;
    promise("l1", std::nullopt, {});
    promise("l2", std::nullopt, later);
    snapshot("s1", "Mail", kPassNow - 20, kPassNow - 10);
    hits = {"s1"};
    struct Case {
        const char* name;
        tarnwick::testing::FakeReply reply;
        const char* error_part;
    };
    tarnwick::testing::FakeReply hang;
    hang.hang_before_reply = true;
    const Case cases[] = {
        {"time-out", hang, "timed out after"},
        {"not json", tarnwick::testing::fake_llm::json_reply(
                         200, tarnwick::testing::fake_llm::chat_completion_body("I think it is done.", 5)),
         ""},
    };
    ctx.model_limit = 300ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db->write([](db::Connection& cn) {
            db::testing::exec(cn, "UPDATE open_loops SET promise_json=json_set(promise_json,'$.next_review_at',0,"
                                  "'$.reviewed_at',0)");
            return 0;
        });
        model.push(c.reply);
        auto r = run();
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos) << r.error().to_string();
        // The first keeps its claim; the second was not looked at.
        EXPECT_EQ(field("l1", "next_review_at"), std::to_string(kPassNow + 86400));
        EXPECT_EQ(field("l1", "revision"), "1");
        EXPECT_EQ(field("l2", "next_review_at"), "0");
    }
}

}  // namespace
}  // namespace tarnwick::promises
