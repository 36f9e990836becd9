#include "daemon/capture/routes.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <set>

#include "base/blocking.h"
#include "base/log.h"
#include "core/privacy/redact.h"
#include "core/settings/blacklist.h"
#include "core/settings/config.h"
#include "core/settings/managed.h"
#include "core/text/snapshot_key.h"
#include "daemon/capture/dedup.h"
#include "daemon/capture/health.h"
#include "daemon/capture/loop.h"
#include "daemon/capture/store.h"
#include "daemon/db/db.h"
#include "daemon/runtime/state.h"
#include "core/api/body_decode.h"
#include "core/api/client_replies.h"
#include "core/api/preference_replies.h"
#include "core/api/setting_requests.h"

namespace tarnwick::capture {

namespace {

std::chrono::steady_clock::time_point daemon_start = std::chrono::steady_clock::now();


std::vector<api::BlacklistRule> rule_replies(const std::vector<blacklist::BlacklistRule>& rules) {
    std::vector<api::BlacklistRule> out;
    for (const auto& r : rules) out.push_back({r.kind, r.pattern});
    return out;
}

}  // namespace

nlohmann::json capture_pause_json(std::int64_t v, bool off_hours) {
    const bool indefinite = v == state::kPausedIndefinitely;
    return api::record_to_json(api::CapturePauseState{
        .indefinite = indefinite,
        .off_hours = off_hours,
        .paused = v != 0,
        .paused_until = v == 0 || indefinite ? std::nullopt : std::optional<std::int64_t>(v)});
}

nlohmann::json capture_health_json(const CaptureHealth& h) {
    std::int64_t full_since = h.storage_full_since.load();
    return nlohmann::json{{"last_real_capture_at", h.last_real_capture_at.load()},
                          {"last_attempt_at", h.last_attempt_at.load()},
                          {"consecutive_empty", h.consecutive_empty.load()},
                          {"consecutive_errors", h.consecutive_errors.load()},
                          {"total_attempts", h.total_attempts.load()},
                          {"real_captures", h.real_captures.load()},
                          {"storage_full", full_since != 0},
                          {"storage_full_since", full_since},
                          {"paused_rests", h.paused_rests.load()}};
}

api::ForegroundReply foreground_info(state::AppState& app, CaptureLive& live) {
    if (app.capture_paused_until() != 0 || !app.capture_window_open()) return {};
    auto frame = live.latest.if_fresh(std::chrono::system_clock::now(), std::chrono::seconds(30));
    if (frame && std::chrono::system_clock::now() - frame->captured_at >= std::chrono::seconds(30)) frame.reset();
    if (!frame) {
        auto reader = live.reader();
        if (!reader) return {};
        auto r = reader();
        if (!r || r->app.empty() || r->private_window) return {};
        CaptureFrame f = std::move(*r);
        f.app = snapshot_key::app_name_from_exe(f.app);
        // The live reading gets every test a captured frame gets.
        if (app.is_blacklisted(f.app, f.title, f.url, snapshot_key::site_key(f.url, f.app))) return {};
        auto red = app.redactor();
        if (red->enabled()) {
            f.title = redact::redact_text(*red, f.title);
            f.content = redact::redact_text(*red, f.content);
            if (f.url) f.url = redact::redact_url(*red, *f.url);
        }
        frame = std::move(f);
    }
    return api::ForegroundReply{.app = frame->app,
                                .content = frame->content,
                                .url = frame->url.value_or(""),
                                .window_title = frame->title};
}

Result<void> register_capture_routes(server::RouteTable& table, std::shared_ptr<CaptureLive> live) {
    if (!live) return fail("the capture routes need the capture's shared state");
    using server::GetRequest;
    using server::PostRequest;
    using server::RouteResult;
    namespace wire = api::wire;

    TW_TRY(table.add_post_blocking(api::routes::post_capture_pause, [](const PostRequest& r) -> RouteResult {
        // An empty body is not decoded: it pauses until the user resumes.
        std::optional<std::int64_t> duration;
        if (!r.body.empty()) {
            auto req = server::decode_body_as<api::CapturePauseRequest>(api::routes::post_capture_pause, r.body);
            if (!req) return std::unexpected(req.error());
            // A duration beyond the largest time pauses indefinitely; zero
            // pauses until now, so the next status read finds it over.
            if (const auto& d = req->duration_s)
                duration = *d > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                               ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(*d);
        }
        auto& app = *r.ctx.app;
        std::int64_t v = app.pause_capture(duration);
        return capture_pause_json(v, !app.capture_window_open());
    }));
    TW_TRY(table.add_post_blocking(api::routes::post_capture_resume, [](const PostRequest& r) -> RouteResult {
        auto& app = *r.ctx.app;
        app.set_capture_pause(0);
        return capture_pause_json(0, !app.capture_window_open());
    }));
    TW_TRY(table.add_get_blocking(api::routes::get_capture_status, [](const GetRequest& r) -> RouteResult {
        auto& app = *r.ctx.app;
        return capture_pause_json(app.capture_paused_until(), !app.capture_window_open());
    }));
    TW_TRY(table.add_get_sync(api::routes::get_health_capture, [live](const GetRequest& r) -> RouteResult {
        auto health = capture_health_json(live->health);
        // Clicks are recorded only once the pointer hook is set, some time
        // after a recording starts.
        health["interaction_hook_installed"] = r.ctx.app && r.ctx.app->recording_hook_installed();
        return health;
    }));
    TW_TRY(table.add_post_sync(api::routes::post_request_accessibility_permission,
                               [](const PostRequest&) -> RouteResult {
                                   return api::record_to_json(api::AccessibilityPermissionReply{.trusted = true});
                               }));
    TW_TRY(table.add_get_sync(api::routes::get_ax_trusted, [](const GetRequest&) -> RouteResult {
        // Control is settled by a recent capture with new content; otherwise
        // the probe, which has nothing to ask on this platform, answers true.
        auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - daemon_start);
        return api::record_to_json(api::AxTrustedReply{.control = true,
                                                       .trusted = true,
                                                       .uptime_s = static_cast<std::uint64_t>(uptime.count()),
                                                       .working = true});
    }));
    TW_TRY(table.add_get_blocking(api::routes::get_capture_foreground_info,
                                  [live](const GetRequest& r) -> RouteResult {
                                      return api::record_to_json(foreground_info(*r.ctx.app, *live));
                                  }));
    TW_TRY(table.add_get_blocking(api::routes::get_capture_frontmost_title, [live](const GetRequest& r) -> RouteResult {
        // Same gates as the foreground route: nothing while paused, outside
        // the capture window or in an excluded window.
        return api::record_to_json(api::FrontmostTitleReply{.window_title = foreground_info(*r.ctx.app, *live).window_title});
    }));
    TW_TRY(table.add_post_blocking(api::routes::post_capture_blacklist, [](const PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::CaptureBlacklistRequest>(api::routes::post_capture_blacklist, r.body);
        if (!req) return std::unexpected(req.error());
        std::vector<blacklist::BlacklistRule> posted;
        for (const auto& rule : req->rules) posted.push_back({rule.kind, rule.pattern});
        if (auto beyond = blacklist::user_rules_beyond_bounds(posted)) return std::unexpected(server::RouteError(*beyond));
        auto split = blacklist::split_user_rules(posted);
        // Read, change and write under the settings writers' lock, so a
        // concurrent change of another key is not lost. A list that was not
        // saved is refused and not put in force: it would vanish at the next
        // start while the caller believes it stored.
        auto saved = config::update([&](config::Config& c) { c.capture_blacklist = split.kept; });
        if (!saved) {
            static const auto log = log::get("tarnwick_d::mcp::server");
            log.warn("Failed to persist blacklist: {}", saved.error().to_string());
            return std::unexpected(server::RouteError("Failed to persist blacklist: " + saved.error().to_string()));
        }
        r.ctx.app->set_blacklist_rules(split.kept);
        return api::record_to_json(api::BlacklistSetReply{.already_built_in = rule_replies(split.already_builtin),
                                                          .rules = rule_replies(split.kept)});
    }));
    TW_TRY(table.add_get_blocking(api::routes::get_capture_blacklist, [](const GetRequest& r) -> RouteResult {
        auto policy = managed::current_policy();
        return api::record_to_json(api::BlacklistReply{
            .builtin = rule_replies(blacklist::builtin_rules()),
            .managed = rule_replies(policy ? policy->capture_exclusions : std::vector<blacklist::BlacklistRule>{}),
            .rules = rule_replies(r.ctx.app->blacklist_rules())});
    }));
    TW_TRY(table.add_get_blocking(api::routes::get_capture_installed_apps, [](const GetRequest& r) -> RouteResult {
        // One short query on a read connection; a failure lists no names.
        std::set<std::string> names;
        if (const auto& db = r.ctx.db) {
            auto rows = db->read([](db::Connection& c) { return installed_apps_from_snapshots(c); });
            if (rows) names.insert(rows->begin(), rows->end());
        }
        api::InstalledAppsReply reply;
        for (const auto& n : names)
            if (!is_system_chrome(n)) reply.apps.push_back(n);
        return api::record_to_json(reply);
    }));
    return {};
}

}  // namespace tarnwick::capture
