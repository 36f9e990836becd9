#include "daemon/app/chronicle_wiring.h"

#include <nlohmann/json.hpp>

#include "daemon/app/attention_wiring.h"
#include "daemon/attention/report.h"
#include "daemon/db/timetrack.h"
#include "daemon/loops/store.h"

namespace tarnwick::app {
namespace {

// The review fields of a promise document. The listing has already checked
// that it is a JSON object; a field of another type reads as never reviewed.
chronicle::FollowupPromise followup_of(db::PromiseRecord&& p) {
    chronicle::FollowupPromise out;
    const auto doc = nlohmann::json::parse(p.state_json, nullptr, false);
    if (doc.is_object()) {
        if (auto it = doc.find("checked_at"); it != doc.end() && it->is_number_integer())
            out.checked_at = it->get<std::int64_t>();
        if (auto it = doc.find("user_status_at"); it != doc.end() && it->is_number_integer())
            out.user_status_at = it->get<std::int64_t>();
        if (auto it = doc.find("progress"); it != doc.end() && it->is_string()) out.progress = it->get<std::string>();
    }
    out.due_at = p.due_at;
    out.person = std::move(p.person);
    out.promise = std::move(p.summary);
    out.status = std::move(p.status);
    return out;
}

}  // namespace

chronicle::FollowupSource chronicle_followups() {
    return [sources = attention_report_sources()](db::Connection& c) -> Result<chronicle::FollowupInputs> {
        chronicle::FollowupInputs in;
        for (auto& f : TW_TRY(loops::list_open_commitment_flags(c, 15)))
            in.flags.push_back({std::move(f.kind), std::move(f.text)});
        // Every status: a promise the user closed tells the digest it is no
        // longer outstanding. Promises that no longer pass the work admission
        // are left out.
        for (auto& p : TW_TRY(attention::collect_promise_items(c, sources, "", true)))
            in.promises.push_back(followup_of(std::move(p)));
        return in;
    };
}

chronicle::TrackedTimeFn chronicle_tracked_time() {
    return [](db::Connection& c, std::int64_t from, std::int64_t to) -> Result<std::optional<chronicle::TrackedTime>> {
        auto report = TW_TRY(timetrack::categorise_intervals(c, from, to));
        chronicle::TrackedTime t;
        t.total_seconds = report.total_seconds;
        for (auto& b : report.projects) t.entries.push_back({std::move(b.project), std::move(b.kind), b.seconds});
        return std::optional<chronicle::TrackedTime>(std::move(t));
    };
}

}  // namespace tarnwick::app
