// The promise rows the daemon lists, byte for byte: a stored document of the
// current form in its fixed key set, one of an earlier form shown as stored
// (whatever JSON it is), text that does not parse as an empty object.
#include "daemon/server/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::server {
namespace {

db::PromiseRecord promise(std::string state_json) {
    return {.loop_id = "p1",
            .summary = "Send the slides",
            .status = "open",
            .first_seen_at = 100,
            .state_json = std::move(state_json)};
}

TEST(PromiseRowBytes, EachStoredFormIsWrittenAsItAlwaysWas) {
    db::PromiseState current{.attention_id = "a1", .revision = 2, .progress = "half", .blocked = true};
    current.evidence.push_back({.snapshot_id = "s1", .quote = "I'll send them", .kind = "mail"});
    db::PromiseRecord full = promise(current.serialize());
    full.person = "Ann";
    full.due_at = 500;
    full.due_local = "2027-01-02";
    full.todo_id = 7;
    const struct {
        const char* what;
        db::PromiseRecord record;
        const char* bytes;
    } cases[] = {
        {"current form", full,
         R"([{"due_at":500,"due_local":"2027-01-02","first_seen_at":100,"loop_id":"p1","person":"Ann",)"
         R"("state":{"attention_id":"a1","attention_ids":[],"blocked":true,"checked_at":0,"closed_by_todo":0,)"
         R"("draft":"","evidence":[{"kind":"mail","quote":"I'll send them","snapshot_id":"s1"}],"meeting_id":null,)"
         R"("next_review_at":0,"next_step":"","owner":"user","progress":"half","reviewed_at":0,"revision":2,)"
         R"("source_observed_at":0,"user_status_at":0},"status":"open","summary":"Send the slides","todo_id":7}])"},
        {"earlier object form", promise(R"({"note":"kept","revision":"x"})"),
         R"([{"due_at":null,"first_seen_at":100,"loop_id":"p1","person":null,"state":{"note":"kept","revision":"x"},)"
         R"("status":"open","summary":"Send the slides","todo_id":null}])"},
        {"a document that is no object", promise(R"(["kept",1])"),
         R"([{"due_at":null,"first_seen_at":100,"loop_id":"p1","person":null,"state":["kept",1],)"
         R"("status":"open","summary":"Send the slides","todo_id":null}])"},
        {"text that does not parse", promise("{not json"),
         R"([{"due_at":null,"first_seen_at":100,"loop_id":"p1","person":null,"state":{},)"
         R"("status":"open","summary":"Send the slides","todo_id":null}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(promises_json(std::vector{c.record}).dump(), c.bytes);
    }
}

}  // namespace
}  // namespace tarnwick::server
