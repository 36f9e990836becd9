// The workflow routes through the route table on a real database.
#include "daemon/workflow/routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/runtime/state.h"
#include "daemon/server/routes.h"
#include "testing/test_routes.h"

namespace tarnwick::workflow {
namespace {

using nlohmann::json;

class WorkflowRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = db::open_database(dir_.path());
        ASSERT_TRUE(db.has_value());
        ctx_.db = *db;
        ctx_.blocking = &pool_;
        state_ = state::AppState::restore(state::StateSettings{});
        ctx_.app = state_;
        ASSERT_TRUE(register_routes(table_).has_value());
    }
    server::RouteResult post(std::string_view path, std::string_view body) {
        return tarnwick::testing::route_post(table_, path, body, ctx_);
    }
    server::RouteResult get(std::string_view path, server::QueryMap q = {}) {
        return tarnwick::testing::route_get(table_, path, q, ctx_);
    }
    db::testing::TempDir dir_;
    BlockingPool pool_{2};
    server::RouteTable table_;
    server::RouteContext ctx_;
    std::shared_ptr<state::AppState> state_;
};

struct CountingListener final : state::RecordingListener {
    std::vector<std::string> calls;
    void on_start(std::int64_t at) override { calls.push_back("start " + std::to_string(at)); }
    void on_stop(std::int64_t from, std::int64_t to) override {
        calls.push_back("stop " + std::to_string(from) + " " + std::to_string(to));
    }    bool installed() const override { return !calls.empty() && calls.back().starts_with("start"); }
};

TEST_F(WorkflowRoutes, RecordingStartsOnceAndStopsOnce) {
    auto listener = std::make_shared<CountingListener>();
    state_->set_recording_listener(listener);
    auto not_recording = json{{"ok", false}, {"reason", "not recording"}};
    EXPECT_EQ(*post("/workflows/record/stop", ""), not_recording);
    auto first = post("/workflows/record/start", "");
    ASSERT_TRUE(first.has_value());
    const auto started = (*first)["started_at"].get<std::int64_t>();
    EXPECT_GT(started, 0);
    EXPECT_EQ((*post("/workflows/record/start", R"({"not":"read"})"))["started_at"], started) << "a second start changes nothing";
    EXPECT_EQ((*get("/workflows"))["recording_started_at"], started);
    auto stopped = post("/workflows/record/stop", "");
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ((*stopped)["ok"], true);
    EXPECT_EQ((*stopped)["started_at"], started);
    const auto ended = (*stopped)["ended_at"].get<std::int64_t>();
    EXPECT_GE(ended, started);
    EXPECT_EQ((*stopped)["duration_s"], ended - started);
    EXPECT_EQ(*post("/workflows/record/stop", ""), not_recording);
    EXPECT_EQ(listener->calls, (std::vector<std::string>{"start " + std::to_string(started),
                                                         "stop " + std::to_string(started) + " " + std::to_string(ended)}));
    EXPECT_TRUE((*get("/workflows"))["recording_started_at"].is_null());
}

TEST_F(WorkflowRoutes, ListingAndStatusUpdates) {
    ctx_.db->write([](db::Connection& c) {
        db::testing::exec(c,
                          "INSERT INTO workflows(workflow_id, name, apps, body_json, status, first_detected_at, "
                          "last_detected_at, generated_at) VALUES "
                          "('a','Old accepted','[\"Mail\"]','[]','accepted',1,5,1),"
                          "('b','New accepted','[]','not json','accepted',1,9,1),"
                          "('c','Proposed','[]','[]','proposed',1,2,1)");
        return 0;
    });
    auto ids = [&](server::QueryMap q = {}) {
        std::vector<std::string> out;
        const json listed = *get("/workflows", q);
        for (const auto& w : listed["workflows"]) out.push_back(w["workflow_id"]);
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{"c", "b", "a"}));
    const json first = (*get("/workflows"))["workflows"][2];
    EXPECT_EQ(first["apps"], json::array({"Mail"}));
    EXPECT_EQ(first.size(), 12u);
    EXPECT_EQ((*get("/workflows"))["workflows"][1]["body"], "not json");

    EXPECT_EQ(*post("/workflows/update", R"({"id":"b","status":"dismissed"})"), json({{"ok", true}}));
    EXPECT_EQ(*post("/workflows/update", R"({"id":"missing","status":"dismissed"})"), json({{"ok", true}}));
    EXPECT_EQ(ids(), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(ids({{"include_dismissed", "1"}}).size(), 3u);
    EXPECT_EQ(ids({{"include_dismissed", "yes"}}).size(), 2u);
    auto bad = post("/workflows/update", R"({"id":"a","status":"Accepted"})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "invalid status");
}

}  // namespace
}  // namespace tarnwick::workflow
