#include "daemon/attention/report.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "daemon/server/records.h"

namespace tarnwick::attention {

namespace {

using nlohmann::json;

constexpr std::int64_t kUpcomingWindowS = 604800;    // events of the coming week
constexpr std::int64_t kUndatedEventWindowS = 172800;  // undated events seen in two days
constexpr std::int64_t kOtherItemWindowS = 1209600;    // mail and commitments of two weeks
constexpr std::size_t kMaxTodos = 20;
constexpr std::size_t kMaxPromises = 8;

// The effective status lets a promise the user closed speak for the item it
// came from; the database's own lower() folds ASCII letters only, which the
// filter relies on.
constexpr const char* kItemsSql =
    "SELECT a.item_id,a.kind,a.title,a.participants,a.summary,a.evidence,a.starts_at,a.ends_at,"
    "COALESCE((SELECT CASE l.status WHEN 'done' THEN 'done' WHEN 'dismissed' THEN 'cancelled' ELSE 'active' END "
    "FROM open_loops l WHERE l.promise_json IS NOT NULL AND json_extract(l.promise_json,'$.attention_id')=a.item_id "
    "LIMIT 1),a.status),"
    "a.source_snapshot_id,a.observed_at,s.url,s.app,a.recurrence,a.event_kind "
    "FROM attention_items a JOIN snapshots s ON s.snapshot_id=a.source_snapshot_id "
    "WHERE CASE WHEN ?1='' THEN "
    "(a.kind='event' AND a.starts_at IS NOT NULL AND a.starts_at BETWEEN ?2 AND ?2+604800) "
    "OR (a.kind='event' AND a.starts_at IS NULL AND a.observed_at>?2-172800) "
    "OR (a.kind<>'event' AND a.observed_at>?2-1209600) "
    "ELSE instr(lower(a.title||' '||a.participants||' '||a.summary),lower(?1))>0 END "
    "ORDER BY CASE WHEN a.kind='event' AND a.status='active' AND a.starts_at>=?2 THEN 0 ELSE 1 END,"
    "CASE WHEN a.kind='event' AND a.starts_at>=?2 THEN a.starts_at END,"
    "a.observed_at DESC LIMIT ?3";

json report_opt(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(); }
json report_opt(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

Result<json> open_todos(db::Connection& c, const ReportSources& sources, std::string_view filter) {
    if (!sources.open_todos) return fail("the to-do list is not available");
    const json all = TW_TRY(sources.open_todos(c));
    const std::string needle = text::to_lower(filter);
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
    static_assert(kUpcomingWindowS == 604800 && kUndatedEventWindowS == 172800 && kOtherItemWindowS == 1209600,
                  "the windows are written into the query");
    auto st = TW_TRY(c.cached(kItemsSql));
    TW_TRY(st.bind_all(filter, now, clamp_report_limit(limit)));
    json items = json::array();
    while (TW_TRY(st.step())) {
        json o;
        o["id"] = TW_TRY(st.text(0));
        o["kind"] = TW_TRY(st.text(1));
        o["title"] = TW_TRY(st.text(2));
        o["participants"] = TW_TRY(st.text(3));
        o["summary"] = TW_TRY(st.text(4));
        o["evidence"] = TW_TRY(st.text(5));
        o["starts_at"] = report_opt(TW_TRY(st.opt_int64(6)));
        o["ends_at"] = report_opt(TW_TRY(st.opt_int64(7)));
        o["status"] = TW_TRY(st.text(8));
        o["source_snapshot_id"] = TW_TRY(st.text(9));
        o["observed_at"] = TW_TRY(st.int64(10));
        o["url"] = report_opt(TW_TRY(st.opt_text(11)));
        o["app"] = TW_TRY(st.text(12));
        o["recurrence"] = TW_TRY(st.text(13));
        o["event_kind"] = TW_TRY(st.text(14));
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
