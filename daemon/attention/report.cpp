#include "daemon/attention/report.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "daemon/db/attention_items.h"
#include "daemon/server/records.h"

namespace tarnwick::attention {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxTodos = 20;
constexpr std::size_t kMaxPromises = 8;


json report_opt(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(); }
json report_opt(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

Result<json> open_todos(db::Connection& c, const ReportSources& sources, std::string_view filter) {
    const std::string needle = text::to_lower(filter);
    if (needle.empty() && sources.newest_open_todos) {
        const json newest = TW_TRY(sources.newest_open_todos(c, static_cast<std::int64_t>(kMaxTodos)));
        json out = json::array();
        if (newest.is_array())
            for (const auto& t : newest)
                if (t.is_object() && !t.value("done", false) && out.size() < kMaxTodos) out.push_back(t);
        return out;
    }
    if (!sources.open_todos) return fail("the to-do list is not available");
    const json all = TW_TRY(sources.open_todos(c));
    json out = json::array();
    if (!all.is_array()) return out;
    for (const auto& t : all) {
        if (out.size() == kMaxTodos) break;
        if (!t.is_object() || t.value("done", false)) continue;
        const auto* text = t.contains("text") && t["text"].is_string() ? t["text"].get_ptr<const std::string*>() : nullptr;
        if (!needle.empty() && (!text || text::to_lower(*text).find(needle) == std::string::npos)) continue;
        out.push_back(t);
    }
    return out;
}

}  // namespace

std::int64_t clamp_report_limit(std::int64_t limit) { return limit < 1 ? 1 : limit > 30 ? 30 : limit; }

Result<json> report_items(db::Connection& c, std::string_view filter, std::int64_t now, std::int64_t limit) {
    json items = json::array();
    for (auto& a : TW_TRY(db::reported_attention_items(c, filter, now, clamp_report_limit(limit)))) {
        json o;
        o["id"] = std::move(a.item_id);
        o["kind"] = std::move(a.kind);
        o["title"] = std::move(a.title);
        o["participants"] = std::move(a.participants);
        o["summary"] = std::move(a.summary);
        o["evidence"] = std::move(a.evidence);
        o["starts_at"] = report_opt(a.starts_at);
        o["ends_at"] = report_opt(a.ends_at);
        o["status"] = std::move(a.status);
        o["source_snapshot_id"] = std::move(a.source_snapshot_id);
        o["observed_at"] = a.observed_at;
        o["url"] = report_opt(a.source_url);
        o["app"] = std::move(a.source_app);
        o["recurrence"] = std::move(a.recurrence);
        o["event_kind"] = std::move(a.event_kind);
        items.push_back(std::move(o));
    }
    return items;
}

Result<std::vector<db::PromiseRecord>> collect_promise_items(db::Connection& c, const ReportSources& sources,
                                                              std::string_view filter, bool include_closed) {
    if (!sources.list_open_promises || !sources.admitted) return fail("the promise list is not available");
    std::vector<db::PromiseRecord> kept;
    for (auto& p : TW_TRY(sources.list_open_promises(c, filter, include_closed)))
        if (TW_TRY(sources.admitted(c, p.loop_id))) kept.push_back(std::move(p));
    return kept;
}

Result<json> attention_items_report(db::Connection& c, const ReportSources& sources, std::string_view filter,
                                    std::int64_t now, std::int64_t limit) {
    json items = TW_TRY(report_items(c, filter, now, limit));
    json todos = TW_TRY(open_todos(c, sources, filter));
    json executive = sources.executive_packet ? TW_TRY(sources.executive_packet(c, filter, now, limit)) : json();
    auto promises = TW_TRY(collect_promise_items(c, sources, filter, false));
    if (sources.clip_promise_records)
        promises = sources.clip_promise_records(std::move(promises), kMaxPromises);
    else if (promises.size() > kMaxPromises)
        promises.resize(kMaxPromises);
    json report;
    report["items"] = std::move(items);
    report["open_todos"] = std::move(todos);
    report["promises"] = server::promises_json(promises);
    report["executive_context"] = std::move(executive);
    report["coverage"] = kReportCoverage;
    return report;
}

}  // namespace tarnwick::attention
