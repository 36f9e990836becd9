// The request records of the routes that change the user's tasks: todos,
// open loops and work items, promises, time rules and workflows. Field
// order is the order of each record's positional form.
#include "core/api/body_decode.h"
#include "core/api/routes.h"

namespace tarnwick::api::records {

using namespace wire;

const RecordSpec& todos_add() {
    static const RecordSpec s{"Req", {required("text", string_t())}};
    return s;
}

const RecordSpec& todos_set_done() {
    static const RecordSpec s{"Req", {required("todo_id", i64_t()), required("done", bool_t())}};
    return s;
}

const RecordSpec& todos_delete() {
    static const RecordSpec s{"Req", {required("todo_id", i64_t())}};
    return s;
}

const RecordSpec& loops_update() {
    static const RecordSpec s{"Req",
                              {required("loop_id", string_t()), required("status", string_t()),
                               optional("revision", i64_t())}};
    return s;
}

const RecordSpec& work_update() {
    static const RecordSpec s{"Req",
                              {required("id", string_t()), required("action", string_t()), required("revision", i64_t()),
                               optional("settings", any_t())}};
    return s;
}

const RecordSpec& promises_update() {
    static const RecordSpec s{"Req", {required("loop_id", string_t()), required("action", string_t())}};
    return s;
}

const RecordSpec& time_rule_add() {
    static const RecordSpec s{"Req",
                              {required("project", string_t()), optional_defaulted("app", string_t()),
                               optional_defaulted("domain", string_t()), optional_defaulted("title_contains", string_t())}};
    return s;
}

const RecordSpec& time_rule_delete() {
    static const RecordSpec s{"Req", {required("rule_id", i64_t())}};
    return s;
}

const RecordSpec& workflows_update() {
    static const RecordSpec s{"Req", {required("id", string_t()), required("status", string_t())}};
    return s;
}

}  // namespace tarnwick::api::records
