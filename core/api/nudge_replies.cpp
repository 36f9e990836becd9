// The reply records of the nudge and scheduled-rule routes.
#include "core/api/body_decode.h"
#include "core/api/nudge_replies.h"
#include "core/api/rule_replies.h"
#include "core/api/routes.h"

namespace tarnwick::api::replies {

using namespace wire;

const Type& ok() {
    static const Type t = record_t({"Reply", {required("ok", bool_t())}});
    return t;
}

const Type& rules() {
    // One ProactiveRule as the list shows it.
    static const RecordSpec rule{"ProactiveRule",
                                 {required("created_at", i64_t()), required("days_of_week", string_t()),
                                  required("enabled", bool_t()), optional("fire_at", i64_t()), required("hour", i64_t()),
                                  required("interval_minutes", i64_t()), required("label", string_t()),
                                  optional("last_fired_at", i64_t()), required("minute", i64_t()),
                                  required("prompt", string_t()), required("rule_id", string_t()),
                                  required("schedule_kind", string_t()), required("timezone", string_t()),
                                  required("updated_at", i64_t())}};
    static const Type t = record_t({"Reply", {required("rules", array_of(record_t(rule)))}});
    return t;
}

const Type& rule_created() {
    static const Type t = record_t(record_spec_of<RuleCreatedReply>("Reply"));
    return t;
}

const Type& nudges() {
    static const RecordSpec row{"NudgeRow",
                                {required("body", string_t()), required("created_at", i64_t()),
                                 optional("dedupe_key", string_t()), optional("deep_link", string_t()),
                                 optional("dismissed_at", i64_t()), required("kind", string_t()),
                                 required("meta_json", string_t()), required("nudge_id", string_t()),
                                 required("scheduled_for", i64_t()), optional("seen_at", i64_t()),
                                 optional("sent_at", i64_t()), required("status", string_t()), required("title", string_t())}};
    static const Type t = record_t({"Reply", {required("nudges", array_of(record_t(row)))}});
    return t;
}

const Type& nudge_inserted() {
    static const Type t = record_t(record_spec_of<NudgeInsertedReply>("Reply"));
    return t;
}

const Type& nudge_claimed() {
    static const Type t = record_t(record_spec_of<NudgeClaimedReply>("Reply"));
    return t;
}

const Type& feature_tour_armed() {
    static const Type t = record_t(
        {"Reply", {required("armed_at", i64_t()), required("newly_armed", bool_t()), required("ok", bool_t())}});
    return t;
}

}  // namespace tarnwick::api::replies
