// Reply records of the open-loop and to-do routes as C++ types the daemon
// writes through one field list (core/api/typed_record.h);
// replies::loop_updated() and the others in loop_replies.cpp are their wire
// forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// What POST /loops/update did: whether the loop or to-do `id` changed, its
// revision after it, and, when the page's revision was not the stored one,
// whether the action was refused ("changed") or folded into the newer state
// ("merged").
struct LoopUpdateReply {
    std::optional<std::string> conflict;
    std::string id;
    bool ok = false;
    std::optional<std::int64_t> revision;
    bool operator==(const LoopUpdateReply&) const = default;
};
constexpr auto record_fields(const LoopUpdateReply*) {
    using R = LoopUpdateReply;
    return std::tuple{field("conflict", &R::conflict), field("id", &R::id), field("ok", &R::ok),
                      field("revision", &R::revision)};
}

// A to-do as the lists show it; `completed_at` is none while it is open.
struct TodoRow {
    std::optional<std::int64_t> completed_at;
    std::int64_t created_at = 0;
    bool done = false;
    std::string source;
    std::string text;
    std::int64_t todo_id = 0;
    bool operator==(const TodoRow&) const = default;
};
constexpr auto record_fields(const TodoRow*) {
    using R = TodoRow;
    return std::tuple{field("completed_at", &R::completed_at), field("created_at", &R::created_at),
                      field("done", &R::done),
                      field("source", &R::source),
                      field("text", &R::text),
                      field("todo_id", &R::todo_id)};
}

// GET /todos: the newest open to-dos, then the latest done ones, and how
// many are open in all (more than the list holds when the store has many).
struct TodosReply {
    std::vector<TodoRow> todos;
    std::optional<std::int64_t> open_total;
    bool operator==(const TodosReply&) const = default;
};
constexpr auto record_fields(const TodosReply*) {
    return std::tuple{field("open_total", &TodosReply::open_total), field("todos", &TodosReply::todos)};
}

// POST /todos/add: the new to-do's id.
struct TodoAddedReply {
    bool ok = false;
    std::int64_t todo_id = 0;
    bool operator==(const TodoAddedReply&) const = default;
};
constexpr auto record_fields(const TodoAddedReply*) {
    return std::tuple{field("ok", &TodoAddedReply::ok), field("todo_id", &TodoAddedReply::todo_id)};
}

// Where a loop was last seen.
struct LoopSourceRow {
    std::string app;
    std::int64_t captured_at = 0;
    std::string url;
    std::string window_title;
    bool operator==(const LoopSourceRow&) const = default;
};
constexpr auto record_fields(const LoopSourceRow*) {
    using R = LoopSourceRow;
    return std::tuple{field("app", &R::app), field("captured_at", &R::captured_at), field("url", &R::url),
                      field("window_title", &R::window_title)};
}

// An open loop as the lists show it; a confidence that is no finite number
// is none.
struct LoopRow {
    std::optional<double> confidence;
    std::string dedupe_key;
    std::optional<std::int64_t> due_at;
    bool due_date_only = false;
    std::string evidence;
    std::string explanation;
    std::int64_t first_seen_at = 0;
    std::string kind;
    std::int64_t last_seen_at = 0;
    std::string loop_id;
    std::optional<std::string> person;
    std::optional<std::string> project;
    std::optional<LoopSourceRow> source;
    std::int64_t state_revision = 0;
    std::string status;
    std::string summary;
    std::optional<std::int64_t> todo_id;
    bool operator==(const LoopRow&) const = default;
};
constexpr auto record_fields(const LoopRow*) {
    using R = LoopRow;
    return std::tuple{field("confidence", &R::confidence),
                      field("dedupe_key", &R::dedupe_key),
                      field("due_at", &R::due_at),
                      field("due_date_only", &R::due_date_only),
                      field("evidence", &R::evidence),
                      field("explanation", &R::explanation),
                      field("first_seen_at", &R::first_seen_at),
                      field("kind", &R::kind),
                      field("last_seen_at", &R::last_seen_at),
                      field("loop_id", &R::loop_id),
                      field("person", &R::person),
                      field("project", &R::project),
                      field("source", &R::source),
                      field("state_revision", &R::state_revision),
                      field("status", &R::status),
                      field("summary", &R::summary),
                      field("todo_id", &R::todo_id)};
}

// GET /loops: the loops shown and how many are open in all.
struct LoopsReply {
    std::vector<LoopRow> loops;
    std::int64_t open_total = 0;
    bool operator==(const LoopsReply&) const = default;
};
constexpr auto record_fields(const LoopsReply*) {
    return std::tuple{field("loops", &LoopsReply::loops), field("open_total", &LoopsReply::open_total)};
}

// POST /loops/run: the loops after a consolidation pass.
struct LoopsRunReply {
    std::vector<LoopRow> loops;
    bool operator==(const LoopsRunReply&) const = default;
};
constexpr auto record_fields(const LoopsRunReply*) { return std::tuple{field("loops", &LoopsRunReply::loops)}; }

}  // namespace tarnwick::api
