#include "daemon/privacy/routes.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/api/body_decode.h"
#include "core/settings/blacklist.h"
#include "daemon/privacy/blacklist_cleanup.h"
#include "daemon/runtime/state.h"
#include "core/api/preference_replies.h"
#include "core/api/setting_requests.h"

namespace tarnwick::privacy {

namespace {

bool same_rule(const blacklist::BlacklistRule& a, const blacklist::BlacklistRule& b) {
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    return a.kind == b.kind && lower(a.pattern) == lower(b.pattern);
}

}  // namespace

Result<void> register_routes(server::RouteTable& table, VectorsOf vectors) {
    TW_TRY(table.add_post_blocking(api::routes::post_capture_blacklist_forget,
                                   [vectors](const server::PostRequest& r) -> server::RouteResult {
        auto req = server::decode_body_as<api::CaptureBlacklistRequest>(api::routes::post_capture_blacklist_forget, r.body);
        if (!req) return std::unexpected(req.error());
        std::vector<blacklist::BlacklistRule> posted;
        for (const auto& rule : req->rules) posted.push_back({rule.kind, rule.pattern});
        if (auto beyond = blacklist::user_rules_beyond_bounds(posted))
            return std::unexpected(server::RouteError::bad_request(*beyond));
        if (posted.empty()) return std::unexpected(server::RouteError::bad_request("no rule given: nothing to delete"));
        // Only what a rule the user keeps on the list covers is deleted, so a
        // mistyped or stale request never takes anything else with it.
        const auto kept = r.ctx.app->blacklist_rules();
        std::vector<blacklist::BlacklistRule> rules;
        for (const auto& p : posted) {
            auto n = blacklist::normalize_blacklist_rule(p);
            if (!n || std::none_of(kept.begin(), kept.end(), [&](const auto& k) { return same_rule(k, *n); }))
                return std::unexpected(server::RouteError::bad_request(fmt::format(
                    "{} is not on your ignore list: add it first, then delete what was captured from it", p.pattern)));
            rules.push_back(*n);
        }
        if (!r.ctx.db) return std::unexpected(server::RouteError("the memory store is not open"));
        blacklist_cleanup::RunOptions o;
        const auto upkeep = vectors ? vectors(r.ctx) : nullptr;
        o.vectors = upkeep.get();
        auto report = blacklist_cleanup::forget(*r.ctx.db, rules, o);
        if (!report) return std::unexpected(server::RouteError(report.error()));
        return api::record_to_json(api::BlacklistForgetReply{.events = report->events,
                                                             .hours = report->hours,
                                                             .snapshots = report->snapshots,
                                                             .time_ledger = report->time_ledger});
    }));
    return {};
}

}  // namespace tarnwick::privacy
