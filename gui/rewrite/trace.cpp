#include "gui/rewrite/trace.h"

#include "base/log.h"
#include "gui/client/records.h"

namespace tarnwick::gui::rewrite {
namespace {

const auto& flog() {
    static const auto l = log::get("tarnwick_lib::rewrite_feedback");
    return l;
}

}  // namespace

std::string trace_record_text(const RewriteRecord& r) {
    // Metrics always go out as an object, even when a step replaced them.
    if (r.metrics.is_object()) return api::serialize_example(r);
    api::RewriteExample copy = r;
    copy.metrics = nlohmann::json::object();
    return api::serialize_example(copy);
}

void trim_trace_record(RewriteRecord& r) {
    r.strip_capture();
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
