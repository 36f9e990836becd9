#include "gui/rewrite/trace.h"

#include "base/log.h"
#include "gui/client/records.h"

namespace tarnwick::gui::rewrite {
namespace {

const auto& flog() {
    static const auto l = log::get("tarnwick_lib::rewrite_feedback");
    return l;
}

template <class T>
nlohmann::ordered_json optional_value(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string trace_record_text(const RewriteRecord& r) {
    nlohmann::ordered_json j;
    j["schema_version"] = r.schema_version;
    j["rewrite_id"] = r.rewrite_id;
    j["owner"] = r.owner;
    j["app_version"] = r.app_version;
    j["started_at"] = r.started_at;
    j["started_at_ms"] = r.started_at_ms;
    j["delivered_at"] = optional_value(r.delivered_at);
    j["app"] = r.app;
    j["domain"] = r.domain;
    j["url"] = r.url;
    j["window_title"] = r.window_title;
    j["trigger"] = r.trigger;
    j["original_draft"] = optional_value(r.original_draft);
    j["edit_instruction"] = optional_value(r.edit_instruction);
    j["memory_snapshot"] = r.memory_snapshot;
    j["memory_snapshot_truncated"] = r.memory_snapshot_truncated;
    auto& requests = j["requests"] = nlohmann::ordered_json::array();
    for (const auto& q : r.requests) requests.push_back(nlohmann::ordered_json(q));
    j["capture_truncated"] = r.capture_truncated;
    j["raw_model_output"] = optional_value(r.raw_model_output);
    j["generated_output"] = optional_value(r.generated_output);
    j["delivered_output"] = optional_value(r.delivered_output);
    j["outcome"] = r.outcome;
    j["metrics"] = r.metrics.is_object() ? nlohmann::ordered_json(r.metrics) : nlohmann::ordered_json::object();
    // Text that is not UTF-8 (a field can hold anything) is written with
    // replacement characters rather than failing the whole record.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void trim_trace_record(RewriteRecord& r) {
    r.requests.clear();
    r.original_draft.reset();
    r.edit_instruction.reset();
    r.raw_model_output.reset();
    r.generated_output.reset();
    r.delivered_output.reset();
    r.memory_snapshot = nullptr;
    r.url.clear();
    r.window_title.clear();
    r.metrics = nlohmann::json::object();
    r.capture_truncated = true;
}

std::optional<std::string> trace_capture_text(RewriteRecord record, bool e2e_mode, bool capture_excluded) {
    if (record.owner.empty() || e2e_mode || capture_excluded) return std::nullopt;
    std::string text = trace_record_text(record);
    if (text.size() <= kTraceRecordLimit) return text;
    trim_trace_record(record);
    return trace_record_text(record);
}

void post_trace_record(Workers& workers, client::McpClient client, std::string text) {
    workers.spawn("rewrite trace record", [client = std::move(client), text = std::move(text)] {
        auto body = nlohmann::json::parse(text, nullptr, false);
        auto r = client::post_rewrite_feedback(client, "record", body);
        if (!r) flog().debug("rewrite feedback local capture unavailable: {}", r.error().to_error().message());
    });
}

}  // namespace tarnwick::gui::rewrite
