// The bodies of the routes that change the user's to-dos, open loops, time
// rules and workflows, as
// C++ types the program writes and the daemon reads through one field list
// (core/api/typed_record.h), from which their wire forms records::todos_add()
// and the others are made (record_spec_of): each record is declared here once. The pages name the fields in camel case (todoId, loopId),
// which the program's command table converts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// /todos/add: a to-do the user wrote down.
struct TodoAddRequest {
    std::string text;
    bool operator==(const TodoAddRequest&) const = default;
};
constexpr auto record_fields(const TodoAddRequest*) { return std::tuple{field("text", &TodoAddRequest::text)}; }

// /todos/set-done: a to-do ticked or unticked.
struct TodoSetDoneRequest {
    std::int64_t todo_id = 0;
    bool done = false;
    bool operator==(const TodoSetDoneRequest&) const = default;
};
constexpr auto record_fields(const TodoSetDoneRequest*) {
    using R = TodoSetDoneRequest;
    return std::tuple{field("todo_id", &R::todo_id), field("done", &R::done)};
}

// /todos/delete.
struct TodoDeleteRequest {
    std::int64_t todo_id = 0;
    bool operator==(const TodoDeleteRequest&) const = default;
};
constexpr auto record_fields(const TodoDeleteRequest*) {
    return std::tuple{field("todo_id", &TodoDeleteRequest::todo_id)};
}

// /loops/update: the user's action on an open loop or a to-do ("done",
// "dismissed" or "open"), with the revision the page saw.
struct LoopUpdateRequest {
    std::string loop_id;
    std::string status;
    std::optional<std::int64_t> revision;
    bool operator==(const LoopUpdateRequest&) const = default;
};

constexpr auto record_fields(const LoopUpdateRequest*) {
    using R = LoopUpdateRequest;
    return std::tuple{field("loop_id", &R::loop_id), field("status", &R::status), field("revision", &R::revision)};
}

// /time/rules: a rule that books matching time to `project`.
struct TimeRuleAddRequest {
    std::string project;
    std::optional<std::string> app;
    std::optional<std::string> domain;
    std::optional<std::string> title_contains;
    bool operator==(const TimeRuleAddRequest&) const = default;
};
constexpr auto record_fields(const TimeRuleAddRequest*) {
    using R = TimeRuleAddRequest;
    return std::tuple{field("project", &R::project), field("app", &R::app).absent_as_null(),
                      field("domain", &R::domain).absent_as_null(),
                      field("title_contains", &R::title_contains).absent_as_null()};
}

// /time/rules/delete.
struct TimeRuleDeleteRequest {
    std::int64_t rule_id = 0;
    bool operator==(const TimeRuleDeleteRequest&) const = default;
};
constexpr auto record_fields(const TimeRuleDeleteRequest*) {
    return std::tuple{field("rule_id", &TimeRuleDeleteRequest::rule_id)};
}

// /workflows/update: a workflow proposed, accepted or dismissed.
struct WorkflowUpdateRequest {
    std::string id;
    std::string status;
    bool operator==(const WorkflowUpdateRequest&) const = default;
};
constexpr auto record_fields(const WorkflowUpdateRequest*) {
    using R = WorkflowUpdateRequest;
    return std::tuple{field("id", &R::id), field("status", &R::status)};
}

// /promises/update: the user's action on a promise.
struct PromiseUpdateRequest {
    std::string loop_id;
    std::string action;
    bool operator==(const PromiseUpdateRequest&) const = default;
};
constexpr auto record_fields(const PromiseUpdateRequest*) {
    using R = PromiseUpdateRequest;
    return std::tuple{field("loop_id", &R::loop_id), field("action", &R::action)};
}

// /work/update: an action on a piece of work the dashboard shows, against
// the revision it showed; `settings` are the fields a "configure" changes.
struct WorkUpdateRequest {
    std::string id;
    std::string action;
    std::int64_t revision = 0;
    std::optional<nlohmann::json> settings;
    bool operator==(const WorkUpdateRequest&) const = default;
};
constexpr auto record_fields(const WorkUpdateRequest*) {
    using R = WorkUpdateRequest;
    return std::tuple{field("id", &R::id), field("action", &R::action), field("revision", &R::revision),
                      field("settings", &R::settings)};
}

}  // namespace tarnwick::api
