// The request records of the settings switches, the check-in and capture
// window preferences, the MCP registration and client announcements, and
// the nudges and scheduled rules. Field order is the order of each record's
// positional form. The records with a type of their own
// (core/api/setting_requests.h) are made from its field list
// (record_spec_of); the others have no type yet, and are declared here.
#include "core/api/body_decode.h"
#include "core/api/routes.h"
#include "core/api/setting_requests.h"

namespace tarnwick::api::records {

using namespace wire;

namespace {

const RecordSpec& beat() {
    static const RecordSpec s{"Beat",
                              {required("enabled", bool_t()), required("time", string_t()), optional_defaulted("prompt", string_t())}};
    return s;
}

const RecordSpec& window() {
    static const RecordSpec s{"Win", {required("mode", string_t()), required("start", string_t()), required("end", string_t())}};
    return s;
}

// A scheduled rule as it is made (no id yet, or one the caller chose) or
// changed (the id of the rule to change).
RecordSpec rule(bool update) {
    return RecordSpec{"Req",
                      {update ? required("rule_id", string_t()) : optional("rule_id", string_t()),
                       required("label", string_t()), required("prompt", string_t()), required("schedule_kind", string_t()),
                       defaulted("days_of_week", string_t(), ""), defaulted("hour", i64_t(), 0),
                       defaulted("minute", i64_t(), 0), defaulted("interval_minutes", i64_t(), 0),
                       optional_defaulted("fire_at", i64_t())}};
}

}  // namespace

const RecordSpec& builtin_checkins() {
    static const RecordSpec s{"Req", {required("morning", record_t(beat())), required("evening", record_t(beat()))}};
    return s;
}

const RecordSpec& capture_window() {
    static const RecordSpec s{"Req", {required("weekday", record_t(window())), required("weekend", record_t(window()))}};
    return s;
}

const RecordSpec& enabled_switch() {
    static const RecordSpec s = record_spec_of<EnabledSwitch>("Req");
    return s;
}

const RecordSpec& onboarding_active() {
    static const RecordSpec s = record_spec_of<OnboardingActive>("Req");
    return s;
}

const RecordSpec& mcp_registration() {
    static const RecordSpec s{"Req", {defaulted("enabled", bool_t(), true)}};
    return s;
}

const RecordSpec& mcp_client_hello() {
    static const RecordSpec s{"Req",
                              {required("name", string_t()), optional_defaulted("version", string_t()),
                               defaulted("heartbeat", bool_t(), false)}};
    return s;
}

const RecordSpec& nudges_insert() {
    static const RecordSpec s{"Req",
                              {required("kind", string_t()), required("title", string_t()), required("body", string_t()),
                               optional("deep_link", string_t()), optional_defaulted("dedupe_key", string_t())}};
    return s;
}

const RecordSpec& nudges_mark_seen() {
    static const RecordSpec s = record_spec_of<NudgeSeenRequest>("Req");
    return s;
}

const RecordSpec& nudges_dismiss() {
    static const RecordSpec s = record_spec_of<NudgeDismissRequest>("Req");
    return s;
}

const RecordSpec& rule_create() {
    static const RecordSpec s = rule(false);
    return s;
}

const RecordSpec& rule_update() {
    static const RecordSpec s = rule(true);
    return s;
}

const RecordSpec& rule_toggle() {
    static const RecordSpec s = record_spec_of<RuleToggleRequest>("Req");
    return s;
}

const RecordSpec& rule_delete() {
    static const RecordSpec s = record_spec_of<RuleDeleteRequest>("Req");
    return s;
}

}  // namespace tarnwick::api::records
