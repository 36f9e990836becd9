// The chat transcript routes through the route table on a real database.
#include "daemon/chat/routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/runtime/state.h"
#include "daemon/server/routes.h"
#include "testing/test_routes.h"

namespace tarnwick::chat {
namespace {

using nlohmann::json;

class ChatRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = db::open_database(dir_.path());
        ASSERT_TRUE(db.has_value());
        ctx_.db = *db;
        ctx_.blocking = &pool_;
        ctx_.app = state::AppState::restore(state::StateSettings{});
        ASSERT_TRUE(register_routes(table_, [this](const server::RouteContext&, const chat_fold::FoldedSnapshot& s) {
                        refreshed_.push_back(s.snapshot_id);
                    }).has_value());
    }
    server::RouteResult post(std::string_view path, std::string_view body) {
        return tarnwick::testing::route_post(table_, path, body, ctx_);
    }
    std::vector<std::string> rows() {
        return ctx_.db->read([](db::Connection& c) {
            return db::testing::strings(
                c, "SELECT COALESCE(thread_id,'<none>') || '|' || role || '|' || content || '|' || origin || '|' || "
                   "consumed || folded FROM chat_turns ORDER BY turn_id");
        });
    }
    db::testing::TempDir dir_;
    BlockingPool pool_{2};
    server::RouteTable table_;
    server::RouteContext ctx_;
    std::vector<std::string> refreshed_;
};

TEST_F(ChatRoutes, RecordStoresTrimmedTurnsWithTheirOrigin) {
    const json ok = {{"ok", true}};
    EXPECT_EQ(*post("/chat/record", R"({"role":"user","content":" \n ","origin":"voice"})"), ok);
    EXPECT_EQ(*post("/chat/record", R"({"role":"user","content":" hi ","thread_id":"t1","origin":" inline "})"), ok);
    EXPECT_EQ(*post("/chat/record", R"({"role":"assistant","content":"hello","origin":""})"), ok);
    EXPECT_EQ(*post("/chat/record", R"(["user","again",null,null])"), ok);
    EXPECT_EQ(rows(), (std::vector<std::string>{"t1|user|hi|inline|00", "<none>|assistant|hello|chat|00",
                                                "<none>|user|again|chat|00"}));
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"role":"user","content":"x","origin":"voice"})",
         "unknown origin 'voice': /chat/record accepts 'chat' or 'inline'"},
        {R"({"role":"user","content":"x","origin":"Chat"})",
         "unknown origin 'Chat': /chat/record accepts 'chat' or 'inline'"},
        {R"(["user","x",null])", "invalid body: invalid length 3, expected record Req with 4 elements (line 1, column 17)"},
    };
    for (const auto& [body, message] : refused) {
        auto r = post("/chat/record", body);
        ASSERT_FALSE(r.has_value()) << body;
        EXPECT_EQ(r.error().message, message);
    }
    EXPECT_EQ(rows().size(), 3u);
}

TEST_F(ChatRoutes, FlushFoldsTheThreadAndRefreshesItsVector) {
    EXPECT_EQ(*post("/chat/flush", R"({"thread_id":"t1"})"), (json{{"ok", true}, {"threads", 0}, {"turns", 0}}));
    ASSERT_TRUE(post("/chat/record", R"({"role":"user","content":"plan","thread_id":"t1"})").has_value());
    ASSERT_TRUE(post("/chat/record", R"({"role":"assistant","content":"done","thread_id":"t1"})").has_value());
    EXPECT_EQ(*post("/chat/flush", R"({"thread_id":" t1 "})"), (json{{"ok", true}, {"threads", 1}, {"turns", 2}}));
    EXPECT_EQ(refreshed_.size(), 1u);
    auto blank = post("/chat/flush", R"({"thread_id":"  "})");
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().message, "thread_id must be non-empty");
}

}  // namespace
}  // namespace tarnwick::chat
