// The consolidation pass's guards against a fake model server on a real
// socket: the model pause, the day's budget, a missing key, a reply that is
// not the asked JSON, a reply cut at its token limit, and the time limit.
#include "daemon/loops/pass.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/settings/config.h"
#include "core/text/match_text.h"
#include "daemon/loops/candidates.h"
#include "daemon/loops/test_support.h"
#include "daemon/work/executive.h"
#include "testing/fake_model_server.h"

namespace tarnwick::loops {
namespace {

using namespace std::chrono_literals;
namespace fake = tarnwick::testing::fake_llm;

constexpr std::int64_t kPassNow = 1'800'000'000;

class LoopPass : public testing::LoopDb {
protected:
    void SetUp() override {
        testing::LoopDb::SetUp();
        options = std::make_shared<PassOptions>();
        options->hooks.fold = [](std::string_view t) { return text::normalize_match_text(t); };
        options->hooks.loosely_equal = [](std::string_view a, std::string_view b) { return text::texts_loosely_equal(a, b); };
        options->hooks.excerpt = [](std::string_view t, const std::vector<std::string>& terms, std::size_t budget) {
            return executive::excerpt_around_terms(t, terms, budget);
        };
        options->hooks.telemetry = [this](std::string_view name, EventProps props) {
            events.emplace_back(std::string(name), std::move(props));
        };
        options->now = [] { return kPassNow; };
        options->load_config = [this]() -> Result<config::Config> {
            auto c = config::Config::defaults();
            if (with_key) c.llm_api_key = "k";
            else c.llm_api_key.reset();
            c.llm_provider = "openai_compat";
            c.llm_base_url = model.base_url();
            return c;
        };
    }
    Result<void> run() {
        io.restart();
        auto f = boost::asio::co_spawn(io, run_loop_consolidation(db_, pool, options), boost::asio::use_future);
        io.run();
        return f.get();
    }
    // "name:outcome:attempt:max_output_tokens" of each event.
    std::vector<std::string> event_lines() const {
        std::vector<std::string> out;
        for (const auto& [name, props] : events) {
            std::string line = name;
            for (const char* key : {"outcome", "attempt", "max_output_tokens"})
                for (const auto& [k, v] : props)
                    if (k == key) line += ":" + v;
            out.push_back(line);
        }
        return out;
    }
    // Model calls spent today, found by spending the rest.
    std::int64_t calls_spent() {
        std::int64_t spent = 0;
        while (spent <= kDailyModelCalls && *spend_loop_budget(*db_, kPassNow)) ++spent;
        return kDailyModelCalls - spent;
    }

    // Outlives the pool: a call given up on still hands its answer to it.
    boost::asio::io_context io;
    BlockingPool pool{2};
    // Stopped before the pool is joined: a call given up on, still reading
    // a slow reply, then ends at once.
    tarnwick::testing::FakeModelServer model;
    std::shared_ptr<PassOptions> options;
    std::vector<std::pair<std::string, EventProps>> events;
    bool with_key = true;
};

TEST_F(LoopPass, WhileModelWorkIsPausedNothingIsAskedOrSpent) {
    options->pause_until = [] { return kPassNow + 60; };
    ASSERT_TRUE(run());
    EXPECT_EQ(model.request_count(), 0u);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(calls_spent(), 0);
}

TEST_F(LoopPass, TheDaysBudgetOfTwentyFourCallsEndsThePassQuietly) {
    for (int i = 0; i < kDailyModelCalls; ++i) ASSERT_TRUE(*spend_loop_budget(*db_, kPassNow));
    ASSERT_TRUE(run());
    EXPECT_EQ(model.request_count(), 0u);
    EXPECT_TRUE(events.empty());
}

TEST_F(LoopPass, WithoutAKeyThePassFailsAndSaysSo) {
    with_key = false;
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no LLM key for loop consolidation");
    // The user's situation, answered 409 by the route.
    EXPECT_EQ(r.error().code(), "state_conflict");
    EXPECT_EQ(event_lines(), std::vector<std::string>{"task_consolidation_result:failed"});
    EXPECT_EQ(model.request_count(), 0u);
}

TEST_F(LoopPass, AReplyThatIsNotTheAskedJsonIsTriedOnce) {
    model.set_default_text("I could not find any loops, sorry.");
    ASSERT_FALSE(run());
    EXPECT_EQ(model.request_count(), 1u);
    EXPECT_EQ(event_lines(), (std::vector<std::string>{"task_consolidation_attempt:invalid_json:1:4000",
                                                       "task_consolidation_result:failed"}));
}

TEST_F(LoopPass, AReplyCutAtItsTokenLimitIsAskedAgainWithTwiceTheRoom) {
    // A Responses stream that stops at its token limit.
    auto ev = [](nlohmann::json j) { return fake::sse(j.dump()); };
    model.push(fake::sse_reply({ev({{"type", "response.output_text.delta"}, {"delta", "{\"open\": ["}}),
                                ev({{"type", "response.incomplete"},
                                    {"response", {{"incomplete_details", {{"reason", "max_output_tokens"}}}}}})}));
    model.set_default_text(R"({"open": [], "resolved": []})");
    auto r = run();
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(model.request_count(), 2u);
    const auto second = model.requests()[1].json();
    EXPECT_EQ(second.value("max_output_tokens", second.value("max_tokens", 0)), 8000) << second.dump();
    EXPECT_EQ(event_lines(), (std::vector<std::string>{"task_consolidation_attempt:output_limit:1:4000",
                                                       "task_consolidation_attempt:success:2:8000",
                                                       "task_consolidation_result:success"}));
    EXPECT_EQ(calls_spent(), 2);
}

TEST_F(LoopPass, AModelThatDoesNotAnswerInTimeEndsThePass) {
    options->model_limit = 200ms;
    // Each piece of the reply a minute late: only the limit can end the
    // pass with no answer (waited out, the reply would be a good one).
    tarnwick::testing::FakeReply slow = fake::sse_reply(fake::responses_stream_events({R"({"open": [], "resolved": []})"}, 5));
    slow.delay = 60s;
    model.push(slow);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kTimedOut);
    EXPECT_EQ(event_lines(), std::vector<std::string>{"task_consolidation_result:failed"});
}

}  // namespace
}  // namespace tarnwick::loops
