// The reply records of the time-tracking routes: the time rules, the time
// per place and the time report. Durations are seconds as numbers, null
// when not finite.
#include "core/api/body_decode.h"
#include "core/api/routes.h"

namespace tarnwick::api::replies {

using namespace wire;

namespace {

Type time_rule() {
    return record_t({"TimeRule",
                     {optional("app", string_t()), required("created_at", i64_t()), optional("domain", string_t()),
                      required("project", string_t()), required("rule_id", i64_t()), required("source", string_t()),
                      optional("title_contains", string_t())}});
}

Type place_entry() {
    return record_t({"PlaceEntry",
                     {required("count", i64_t()), required("last_seen_ts", i64_t()), required("minutes", i64_t()),
                      required("name", string_t()), optional("seconds", f64_t())}});
}

}  // namespace

const Type& time_rules() {
    static const Type t = record_t({"Reply", {required("rules", array_of(time_rule()))}});
    return t;
}

const Type& time_rule_added() {
    static const Type t = record_t({"Reply",
                                    {optional("matched_seconds_last_30_days", f64_t()), required("ok", bool_t()),
                                     required("rule", time_rule())}});
    return t;
}

const Type& places() {
    static const Type t = record_t({"PlaceStats",
                                    {required("accounting_basis", string_t()), required("apps", array_of(place_entry())),
                                     required("domains", array_of(place_entry())), required("since_ts", i64_t()),
                                     required("total_minutes", i64_t()), optional("total_seconds", f64_t()),
                                     required("until_ts", i64_t())}});
    return t;
}

const Type& time_report() {
    static const RecordSpec segment{"TimeSegment",
                                    {required("app", string_t()), required("domain", string_t()),
                                     optional("seconds", f64_t()), required("title", string_t())}};
    static const RecordSpec project{"TimeReportProject",
                                    {required("by_day", map_of(or_null(f64_t()))), required("kind", string_t()),
                                     optional("omitted_segments_seconds", f64_t()), required("project", string_t()),
                                     optional("seconds", f64_t()), required("top_segments", array_of(record_t(segment))),
                                     optional("top_segments_seconds", f64_t())}};
    static const Type t = record_t({"TimeReport",
                                    {required("accounting_basis", string_t()), optional("category_seconds", f64_t()),
                                     required("from", string_t()), required("from_ts", i64_t()),
                                     required("historical_quality", string_t()), optional("project_seconds", f64_t()),
                                     required("projects", array_of(record_t(project))), required("rules_count", u64_t()),
                                     required("to", string_t()), required("to_ts", i64_t()),
                                     optional("total_seconds", f64_t()), optional("unclassified_seconds", f64_t())}});
    return t;
}

}  // namespace tarnwick::api::replies
