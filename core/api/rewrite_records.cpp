// The request records of the routes around an inline rewrite's outputs and
// of the capture controls. Field order is the order of each record's
// positional form.
#include <nlohmann/json.hpp>

#include "core/api/body_decode.h"
#include "core/api/routes.h"

namespace tarnwick::api::records {

namespace {

using namespace wire;

Field empty_by_default(const char* name) { return defaulted(name, string_t(), ""); }
Field texts(const char* name) { return defaulted(name, array_of(string_t()), nlohmann::json::array()); }

}  // namespace

const RecordSpec& template_feedback() {
    static const RecordSpec s{"Req",
                              {required("app", string_t()), empty_by_default("domain"), required("original_message", string_t()),
                               required("instruction", string_t())}};
    return s;
}

const RecordSpec& similar_outputs() {
    static const RecordSpec s{"Req",
                              {required("query", string_t()), optional_defaulted("limit", u64_t()), empty_by_default("app"),
                               empty_by_default("domain"), defaulted("ring", bool_t(), false)}};
    return s;
}

const RecordSpec& kept_outputs() {
    static const RecordSpec s{"Req", {required("app", string_t()), empty_by_default("domain"), optional_defaulted("limit", u64_t())}};
    return s;
}

const RecordSpec& recipient_dossier() {
    static const RecordSpec s{"Req", {texts("names"), texts("emails"), empty_by_default("partner"), optional_defaulted("before", i64_t())}};
    return s;
}

const RecordSpec& rewrite_use() {
    static const RecordSpec s{"Req",
                              {required("app", string_t()), optional_defaulted("domain", string_t()),
                               optional_defaulted("mode", string_t())}};
    return s;
}

const RecordSpec& rewrite_output() {
    static const RecordSpec s{"Req",
                              {empty_by_default("app"),
                               optional_defaulted("domain", string_t()),
                               empty_by_default("instruction"),
                               required("output", string_t()),
                               optional_defaulted("arm", string_t()),
                               optional_defaulted("mode", string_t()),
                               optional_defaulted("latency_total_ms", i64_t()),
                               optional_defaulted("latency_context_ms", i64_t()),
                               optional_defaulted("latency_llm_ms", i64_t()),
                               optional_defaulted("delivered_at", i64_t()),
                               texts("edit_instructions"),
                               optional_defaulted("succession_key", string_t()),
                               optional_defaulted("length_hint_shown", bool_t()),
                               defaulted("rendered_note_ids", array_of(i64_t()), nlohmann::json::array()),
                               optional_defaulted("partner", string_t()),
                               optional_defaulted("partner_slug", string_t()),
                               texts("partner_names"),
                               texts("partner_emails")}};
    return s;
}

const RecordSpec& stats_record() {
    static const RecordSpec s{"Req", {required("kind", string_t())}};
    return s;
}

const RecordSpec& e2e_forget_template_feedback() {
    static const RecordSpec s{"Req", {required("contains", array_of(string_t()))}};
    return s;
}

const RecordSpec& e2e_flush_sends() {
    static const RecordSpec s{"Req", {required("surface", string_t()), optional_defaulted("app", string_t())}};
    return s;
}

const RecordSpec& capture_pause() {
    static const RecordSpec s{"Req", {optional_defaulted("duration_s", u64_t())}};
    return s;
}

const RecordSpec& capture_blacklist() {
    static const RecordSpec rule{"BlacklistRule", {required("kind", string_t()), required("pattern", string_t())}};
    static const RecordSpec s{"Req", {required("rules", array_of(record_t(rule)))}};
    return s;
}

// The trace of one rewrite the user may share (api::RewriteExample, which
// reads and writes it with its own stricter reader: a key given twice, the
// nesting depth); its fields in record order, as example_keys() lists them.
const RecordSpec& rewrite_example() {
    static const RecordSpec s{"RewriteExample",
                              {required("schema_version", u32_t()), required("rewrite_id", string_t()),
                               required("owner", string_t()), required("app_version", string_t()),
                               required("started_at", i64_t()), required("started_at_ms", i64_t()),
                               optional("delivered_at", i64_t()), required("app", string_t()),
                               required("domain", string_t()), required("url", string_t()),
                               required("window_title", string_t()), required("trigger", string_t()),
                               optional("original_draft", string_t()), optional("edit_instruction", string_t()),
                               required("memory_snapshot", any_t()), required("memory_snapshot_truncated", bool_t()),
                               required("requests", array_of(any_t())), required("capture_truncated", bool_t()),
                               optional("raw_model_output", string_t()), optional("generated_output", string_t()),
                               optional("delivered_output", string_t()), required("outcome", string_t()),
                               required("metrics", any_t())}};
    return s;
}

}  // namespace tarnwick::api::records
