// The reply records of the routes of the user's tasks: to-dos, open loops,
// work items, promises and workflows, with the to-do, loop and promise rows
// the lists share.
#include <nlohmann/json.hpp>

#include "core/api/body_decode.h"
#include "core/api/routes.h"

namespace tarnwick::api::replies {

using namespace wire;

namespace {

Type todo_row() {
    return record_t({"Todo",
                     {optional("completed_at", i64_t()), required("created_at", i64_t()), required("done", bool_t()),
                      required("source", string_t()), required("text", string_t()), required("todo_id", i64_t())}});
}

Type loop_row() {
    const RecordSpec source{"Source",
                            {required("app", string_t()), required("captured_at", i64_t()), required("url", string_t()),
                             required("window_title", string_t())}};
    return record_t({"Loop",
                     {optional("confidence", f64_t()), required("dedupe_key", string_t()), optional("due_at", i64_t()),
                      required("due_date_only", bool_t()), required("evidence", string_t()),
                      required("explanation", string_t()), required("first_seen_at", i64_t()), required("kind", string_t()),
                      required("last_seen_at", i64_t()), required("loop_id", string_t()), optional("person", string_t()),
                      optional("project", string_t()), optional("source", record_t(source)),
                      required("state_revision", i64_t()), required("status", string_t()), required("summary", string_t()),
                      optional("todo_id", i64_t())}});
}

Type promise_row() {
    // The promise document as the store keeps it: its current form is
    // PromiseState (attention_id, attention_ids, blocked, ...), but a
    // document of an earlier form is shown as stored, whatever JSON it is,
    // so it is any value here.
    return record_t({"Promise",
                     {optional("due_at", i64_t()), optional_defaulted("due_local", string_t()),
                      required("first_seen_at", i64_t()), required("loop_id", string_t()), optional("person", string_t()),
                      required("state", any_t()), required("status", string_t()), required("summary", string_t()),
                      optional("todo_id", i64_t())}});
}

}  // namespace

const Type& todos() {
    static const Type t =
        record_t({"Reply", {optional("open_total", i64_t()), required("todos", array_of(todo_row()))}});
    return t;
}

const Type& todo_added() {
    static const Type t = record_t({"Reply", {required("ok", bool_t()), required("todo_id", i64_t())}});
    return t;
}

const Type& loops() {
    static const Type t =
        record_t({"Reply", {required("loops", array_of(loop_row())), required("open_total", i64_t())}});
    return t;
}

const Type& loops_run() {
    static const Type t = record_t({"Reply", {required("loops", array_of(loop_row()))}});
    return t;
}

const Type& loop_updated() {
    static const Type t = record_t({"Reply",
                                    {optional("conflict", enum_of({"changed", "merged"})), required("id", string_t()),
                                     required("ok", bool_t()), optional("revision", i64_t())}});
    return t;
}

const Type& promise_updated() {
    // Either `ok` alone, or `todo_id` alone after "add_todo".
    static const Type t =
        record_t({"Reply", {optional_defaulted("ok", bool_t()), optional_defaulted("todo_id", i64_t())}});
    return t;
}

const Type& promises() {
    static const Type t = record_t({"Reply",
                                    {required("coverage", string_t()), required("promises", array_of(promise_row())),
                                     required("waiting_on", array_of(promise_row()))}});
    return t;
}

}  // namespace tarnwick::api::replies
