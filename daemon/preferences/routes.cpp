#include "daemon/preferences/routes.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "core/api/ok_reply.h"
#include "core/api/preference_replies.h"
#include "core/api/setting_requests.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/settings/config.h"
#include "daemon/runtime/state.h"
#include "core/api/body_decode.h"
#include "daemon/server/routes.h"

namespace tarnwick::preferences {

const std::string_view kMorningBriefPrompt =
    "Prepare an executive-assistant morning brief: 2-4 concise bullets on the important deliverables, obligations, "
    "decisions or meetings deserving attention. Say why now only when supported. Use current work state and "
    "dated_schedule; identify each event's actual local date and time, distinguishing today from later days. "
    "Include yesterday's activity only when raw evidence establishes a useful development; summarize the activity "
    "actually supported, preserving whether the user read, discussed, drafted or delivered. Do not manufacture a "
    "plan from subjects that happened to be on screen. Closed and deferred work is not outstanding work to do "
    "today. Offer a concrete next step when useful. A short accurate brief is complete; skip if there is nothing "
    "useful and supported.";

const std::string_view kEveningWrapPrompt =
    "Prepare an executive-assistant evening wrap: 2-3 concise bullets on supported developments, verified "
    "completions and important work carrying forward. Preserve the difference between reading, discussing, "
    "drafting and delivering. Current task state overrides historical summaries. If an important outcome is "
    "unknown, ask at most one focused clarification; never assert it remains undone from silence. Do not invent a "
    "deadline, assignment, time estimate or urgent ticket. Identify upcoming events by their actual local date. "
    "Skip when there is nothing useful and supported.";

namespace {

using nlohmann::json;
using server::RouteError;
using server::RouteResult;

const auto& server_log() {
    static const auto l = log::get("tarnwick_d::mcp::server");
    return l;
}

std::string trimmed(std::string_view s) { return std::string(text::trim_ws(s)); }

// Where the routes read and write the settings.
struct SettingsFile {
    std::filesystem::path file;

    Result<config::Config> load() const {
        if (file.empty()) return config::load_config();
        return config::load_config_at(file, file.parent_path() / ".no-earlier-settings");
    }
    config::Config load_or_defaults() const {
        auto c = load();
        return c ? std::move(*c) : config::Config::defaults();
    }
    // Read, change and write under the settings writers' lock, so a change
    // of another key made at the same moment is kept.
    Result<config::Config> update(const std::function<void(config::Config&)>& change) const {
        if (file.empty()) return config::update(change);
        return config::update_at(file, change);
    }
};

api::CheckinBeatReply beat_reply(bool enabled, const std::string& time, const std::string& prompt,
                                std::string_view builtin) {
    return {.default_prompt = std::string(builtin), .enabled = enabled, .prompt = prompt, .time = time};
}

api::CaptureWindowSpanReply window_reply(const std::string& mode, const std::string& start, const std::string& end) {
    return {.end = end, .mode = mode, .start = start};
}

// One switch route: the live copy first, then (when persisted) the file;
// a file failure is logged and the live value stays in force.
struct Switch {
    const api::Route& route;
    const char* field;
    std::function<void(state::AppState&, bool)> set_live;
    std::function<void(config::Config&, bool)> set_key;  // empty: not persisted
    const char* reload_message;
    const char* persist_message;
};

Result<void> add_switch(server::RouteTable& table, const SettingsFile& settings, Switch sw) {
    return table.add_post_blocking(sw.route, [settings, sw](const server::PostRequest& r) -> RouteResult {
        auto req = api::decode_request(sw.route, r.body);
        if (!req) return std::unexpected(server::invalid_body(req.error()));
        // The onboarding's switch is named `active`; every other `enabled`.
        const bool value = std::string_view(sw.field) == "active"
                               ? api::record_from_json<api::OnboardingActive>(*req).active
                               : api::record_from_json<api::EnabledSwitch>(*req).enabled;
        sw.set_live(*r.ctx.app, value);
        if (sw.set_key) {
            if (auto loaded = settings.load(); !loaded) {
                server_log().warn(fmt::runtime(sw.reload_message), loaded.error().to_string());
            } else if (auto saved = settings.update([&](config::Config& c) { sw.set_key(c, value); }); !saved) {
                server_log().warn(fmt::runtime(sw.persist_message), saved.error().to_string());
            }
        }
        if (std::string_view(sw.field) == "active") return api::record_to_json(api::OnboardingActiveReply{value});
        return api::record_to_json(api::EnabledReply{value});
    });
}

}  // namespace

Result<void> register_routes(server::RouteTable& table, Options options) {
    const SettingsFile settings{options.config_file};

    TW_TRY(table.add_post_blocking(api::routes::post_preferences_builtin_checkins, [settings](const server::PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::BuiltinCheckinsRequest>(api::routes::post_preferences_builtin_checkins, r.body);
        if (!req) return std::unexpected(req.error());
        const api::CheckinBeat& morning = req->morning;
        const api::CheckinBeat& evening = req->evening;
        if (!valid_clock_time(morning.time) || !valid_clock_time(evening.time))
            return std::unexpected(RouteError::bad_request("times must be HH:MM"));
        auto saved = settings.update([&](config::Config& c) {
            c.morning_brief_enabled = morning.enabled;
            c.morning_brief_time = trimmed(morning.time);
            if (morning.prompt) c.morning_brief_prompt = trimmed(*morning.prompt);
            c.evening_wrap_enabled = evening.enabled;
            c.evening_wrap_time = trimmed(evening.time);
            if (evening.prompt) c.evening_wrap_prompt = trimmed(*evening.prompt);
        });
        if (!saved) return std::unexpected(RouteError(saved.error().to_string()));
        return api::ok_json();
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_preferences_builtin_checkins, [settings](const server::GetRequest&) -> RouteResult {
        const config::Config c = settings.load_or_defaults();
        return api::record_to_json(api::BuiltinCheckinsReply{
            .evening = beat_reply(c.evening_wrap_enabled, c.evening_wrap_time, c.evening_wrap_prompt, kEveningWrapPrompt),
            .morning = beat_reply(c.morning_brief_enabled, c.morning_brief_time, c.morning_brief_prompt,
                                  kMorningBriefPrompt)});
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_preferences_capture_window, [settings](const server::PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::CaptureWindowRequest>(api::routes::post_preferences_capture_window, r.body);
        if (!req) return std::unexpected(req.error());
        for (const api::CaptureWindowSpan* w : {&req->weekday, &req->weekend}) {
            if (!valid_window_mode(w->mode))
                return std::unexpected(RouteError::bad_request("mode must be always, never, or custom"));
            if (!valid_clock_time(w->start) || !valid_clock_time(w->end))
                return std::unexpected(RouteError::bad_request("times must be HH:MM"));
        }
        const api::CaptureWindowSpan& wd = req->weekday;
        const api::CaptureWindowSpan& we = req->weekend;
        auto saved = settings.update([&](config::Config& c) {
            c.capture_window_weekday_mode = trimmed(wd.mode);
            c.capture_window_weekday_start = trimmed(wd.start);
            c.capture_window_weekday_end = trimmed(wd.end);
            c.capture_window_weekend_mode = trimmed(we.mode);
            c.capture_window_weekend_start = trimmed(we.start);
            c.capture_window_weekend_end = trimmed(we.end);
        });
        // The live windows change only once the file holds them, so capture
        // never follows windows that a restart would forget.
        if (!saved) return std::unexpected(RouteError(saved.error().to_string()));
        const config::Config& c = *saved;
        r.ctx.app->set_capture_windows(state::CaptureWindows::from_texts(
            c.capture_window_weekday_mode, c.capture_window_weekday_start, c.capture_window_weekday_end,
            c.capture_window_weekend_mode, c.capture_window_weekend_start, c.capture_window_weekend_end));
        return api::ok_json();
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_preferences_capture_window, [settings](const server::GetRequest&) -> RouteResult {
        const config::Config c = settings.load_or_defaults();
        return api::record_to_json(api::CaptureWindowReply{
            .weekday = window_reply(c.capture_window_weekday_mode, c.capture_window_weekday_start,
                                    c.capture_window_weekday_end),
            .weekend = window_reply(c.capture_window_weekend_mode, c.capture_window_weekend_start,
                                    c.capture_window_weekend_end)});
    }));

    TW_TRY(add_switch(table, settings,
                      {api::routes::post_preferences_nudges_enabled, "enabled",
                       [](state::AppState& s, bool v) { s.set_nudges_enabled(v); },
                       [](config::Config& c, bool v) { c.nudges_enabled = v; },
                       "Failed to reload config for nudges_enabled persist: {}", "Failed to persist nudges_enabled: {}"}));
    TW_TRY(add_switch(table, settings,
                      {api::routes::post_preferences_meeting_briefs, "enabled",
                       [](state::AppState& s, bool v) { s.set_meeting_briefs_enabled(v); },
                       [](config::Config& c, bool v) { c.meeting_briefs_enabled = v; },
                       "Failed to reload config for meeting_briefs_enabled persist: {}",
                       "Failed to persist meeting_briefs_enabled: {}"}));
    TW_TRY(add_switch(table, settings,
                      {api::routes::post_preferences_clipboard_capture, "enabled",
                       [](state::AppState& s, bool v) { s.set_clipboard_capture_enabled(v); },
                       [](config::Config& c, bool v) { c.clipboard_capture_enabled = v; },
                       "Failed to reload config for clipboard_capture persist: {}",
                       "Failed to persist clipboard_capture_enabled: {}"}));
    TW_TRY(add_switch(table, settings,
                      {api::routes::post_preferences_onboarding_active, "active",
                       [](state::AppState& s, bool v) { s.set_onboarding_active(v); }, nullptr, "", ""}));

    TW_TRY(table.add_get_sync(api::routes::get_preferences_nudges_enabled, [](const server::GetRequest& r) -> RouteResult {
        return api::record_to_json(api::EnabledReply{r.ctx.app->nudges_enabled()});
    }));
    TW_TRY(table.add_get_sync(api::routes::get_preferences_meeting_briefs, [](const server::GetRequest& r) -> RouteResult {
        return api::record_to_json(api::EnabledReply{r.ctx.app->meeting_briefs_enabled()});
    }));
    TW_TRY(table.add_get_sync(api::routes::get_preferences_clipboard_capture, [](const server::GetRequest& r) -> RouteResult {
        return api::record_to_json(api::EnabledReply{r.ctx.app->clipboard_capture_enabled()});
    }));
    return {};
}

}  // namespace tarnwick::preferences
