// The replies of the task routes (to-dos, open loops, the plain writes) as
// C++ types: each type is its route's reply record, what the daemon writes
// through it passes the daemon's own strict check and reads back as
// written, and a type with a misspelt key is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/loop_replies.h"
#include "core/api/ok_reply.h"
#include "core/api/reply_test_support.h"
#include "core/api/routes.h"
#include "core/api/typed_record.h"

namespace tarnwick::api {
// Named apart: the unit tests of a module are compiled in one batch.
namespace task_replies {
namespace {

using reply_test::mismatch_with;
using reply_test::record_of;
using reply_test::writes_and_reads_back;

using nlohmann::json;

TEST(TypedTaskReplies, EachTypeIsItsRoutesReplyRecord) {
    const std::tuple<const Route*, std::function<std::string()>> table[] = {
        {&routes::get_todos, mismatch_with<TodosReply>(routes::get_todos)},
        {&routes::post_todos_add, mismatch_with<TodoAddedReply>(routes::post_todos_add)},
        {&routes::get_loops, mismatch_with<LoopsReply>(routes::get_loops)},
        {&routes::post_loops_run, mismatch_with<LoopsRunReply>(routes::post_loops_run)},
        {&routes::post_todos_set_done, mismatch_with<OkReply>(routes::post_todos_set_done)},
        {&routes::post_todos_delete, mismatch_with<OkReply>(routes::post_todos_delete)},
        {&routes::post_work_update, mismatch_with<OkReply>(routes::post_work_update)},
        {&routes::post_identity_set_name, mismatch_with<OkReply>(routes::post_identity_set_name)},
        {&routes::post_identity_append, mismatch_with<OkReply>(routes::post_identity_append)},
        {&routes::post_chat_record, mismatch_with<OkReply>(routes::post_chat_record)},
        {&routes::post_style_replace, mismatch_with<OkReply>(routes::post_style_replace)},
        {&routes::post_rules_update, mismatch_with<OkReply>(routes::post_rules_update)},
        {&routes::post_rules_toggle, mismatch_with<OkReply>(routes::post_rules_toggle)},
        {&routes::post_rules_delete, mismatch_with<OkReply>(routes::post_rules_delete)},
        {&routes::post_time_rules_delete, mismatch_with<OkReply>(routes::post_time_rules_delete)},
        {&routes::post_workflows_update, mismatch_with<OkReply>(routes::post_workflows_update)},
    };
    for (const auto& [route, mismatch] : table) {
        SCOPED_TRACE(std::string(route->path));
        EXPECT_EQ(mismatch(), "");
    }
}

LoopRow reply_loop() {
    return {.confidence = 0.75,
            .dedupe_key = "send plans",
            .due_at = 1'900'000'000,
            .due_date_only = true,
            .evidence = "I'll send the plans",
            .explanation = "promised in mail",
            .first_seen_at = 1'800'000'000,
            .kind = "promise",
            .last_seen_at = 1'800'000'100,
            .loop_id = "loop-1",
            .person = "Ann",
            .source = LoopSourceRow{.app = "Thunderbird",
                                    .captured_at = 1'800'000'050,
                                    .url = "",
                                    .window_title = "Re: Plans"},
            .state_revision = 2,
            .status = "open",
            .summary = "Send Ann the plans"};
}

TEST(TypedTaskReplies, WhatTheDaemonWritesPassesItsCheckAndReadsBack) {
    writes_and_reads_back(LoopsReply{.loops = {reply_loop(), LoopRow{.loop_id = "loop-2", .status = "open"}},
                                     .open_total = 9},
                          routes::get_loops);
    writes_and_reads_back(LoopsRunReply{}, routes::post_loops_run);
    writes_and_reads_back(TodosReply{.todos = {TodoRow{.created_at = 5, .source = "user", .text = "Call Ann", .todo_id = 1},
                                               TodoRow{.completed_at = 9,
                                                       .created_at = 4,
                                                       .done = true,
                                                       .source = "loop",
                                                       .text = "Book the room",
                                                       .todo_id = 2}}},
                          routes::get_todos);
    writes_and_reads_back(TodoAddedReply{.ok = true, .todo_id = 12}, routes::post_todos_add);
    writes_and_reads_back(OkReply{true}, routes::post_todos_set_done);
    writes_and_reads_back(OkReply{false}, routes::post_work_update);
}

// The bytes the loop lists always sent: every key present, null where a loop
// has no value, keys in ascending order.
TEST(TypedTaskReplies, ALoopIsWrittenAsItAlwaysWas) {
    EXPECT_EQ(record_to_json(reply_loop()).dump(),
              R"({"confidence":0.75,"dedupe_key":"send plans","due_at":1900000000,"due_date_only":true,)"
              R"("evidence":"I'll send the plans","explanation":"promised in mail","first_seen_at":1800000000,)"
              R"("kind":"promise","last_seen_at":1800000100,"loop_id":"loop-1","person":"Ann","project":null,)"
              R"("source":{"app":"Thunderbird","captured_at":1800000050,"url":"","window_title":"Re: Plans"},)"
              R"("state_revision":2,"status":"open","summary":"Send Ann the plans","todo_id":null})");
    EXPECT_EQ(record_to_json(TodoRow{.created_at = 5, .source = "user", .text = "Call Ann", .todo_id = 1}).dump(),
              R"({"completed_at":null,"created_at":5,"done":false,"source":"user","text":"Call Ann","todo_id":1})");
}

struct MisspeltTodoAdded {
    bool ok = false;
    std::int64_t todoid = 0;
};
constexpr auto record_fields(const MisspeltTodoAdded*) {
    return std::tuple{field("ok", &MisspeltTodoAdded::ok), field("todoid", &MisspeltTodoAdded::todoid)};
}

TEST(TypedTaskReplies, AMisspeltKeyIsRefused) {
    EXPECT_EQ(record_mismatch<MisspeltTodoAdded>(record_of(routes::post_todos_add.reply())),
              "field 2 is `todo_id`, the type's is `todoid`; ");
    auto sent = check_reply(routes::post_todos_add, record_to_json(MisspeltTodoAdded{.ok = true, .todoid = 3}));
    ASSERT_FALSE(sent.has_value());
    EXPECT_NE(sent.error().message().find("unknown field `todoid`"), std::string::npos) << sent.error().message();
}

}  // namespace
}  // namespace task_replies
}  // namespace tarnwick::api
