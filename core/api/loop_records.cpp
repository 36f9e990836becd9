// The request records of the routes that change the user's tasks: todos,
// open loops and work items, promises, time rules and workflows, each made
// from its type's one field list (core/api/task_requests.h,
// record_spec_of). Field order is the order of each record's positional
// form.
#include "core/api/body_decode.h"
#include "core/api/routes.h"
#include "core/api/task_requests.h"

namespace tarnwick::api::records {

using namespace wire;

const RecordSpec& todos_add() {
    static const RecordSpec s = record_spec_of<TodoAddRequest>("Req");
    return s;
}

const RecordSpec& todos_set_done() {
    static const RecordSpec s = record_spec_of<TodoSetDoneRequest>("Req");
    return s;
}

const RecordSpec& todos_delete() {
    static const RecordSpec s = record_spec_of<TodoDeleteRequest>("Req");
    return s;
}

const RecordSpec& loops_update() {
    static const RecordSpec s = record_spec_of<LoopUpdateRequest>("Req");
    return s;
}

const RecordSpec& work_update() {
    static const RecordSpec s = record_spec_of<WorkUpdateRequest>("Req");
    return s;
}

const RecordSpec& promises_update() {
    static const RecordSpec s = record_spec_of<PromiseUpdateRequest>("Req");
    return s;
}

const RecordSpec& time_rule_add() {
    static const RecordSpec s = record_spec_of<TimeRuleAddRequest>("Req");
    return s;
}

const RecordSpec& time_rule_delete() {
    static const RecordSpec s = record_spec_of<TimeRuleDeleteRequest>("Req");
    return s;
}

const RecordSpec& workflows_update() {
    static const RecordSpec s = record_spec_of<WorkflowUpdateRequest>("Req");
    return s;
}

}  // namespace tarnwick::api::records
