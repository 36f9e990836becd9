#include "daemon/feedback/actions.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/account/auth.h"
#include "core/api/body_decode.h"
#include "core/api/feedback_replies.h"
#include "core/api/routes.h"
#include "core/privacy/redact.h"
#include "core/settings/config.h"
#include "daemon/db/db.h"
#include "daemon/feedback/outbox.h"
#include "daemon/feedback/submit.h"
#include "daemon/runtime/state.h"
#include "daemon/server/routes.h"

namespace tarnwick::feedback {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Under test and in debug builds a key the route's record does not name is
// a misspelling and refused (wire::unknown_keys_policy); these routes read
// their bodies with stricter readers of their own, which skip such keys.
Result<void> refuse_unknown_keys(const api::Route& route, std::string_view body) {
    if (api::wire::unknown_keys_policy() != api::wire::UnknownKeys::refuse) return {};
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return {};
    if (auto fits = api::check_request(route, parsed); !fits)
        return fail(fits.error().message(), std::string(server::kInvalidBodyCode));
    return {};
}

Result<json> record(std::string_view body, const std::string& owner, FeedbackState& state, const Env& env,
                    const fs::path& dir) {
    if (body.size() > kRecordLimit) return fail("rewrite example too large", std::string(server::kTooLargeCode));
    auto decoded = api::deserialize_example(body);
    if (!decoded) return fail(decoded.error().message(), std::string(server::kInvalidBodyCode));
    TW_TRY(refuse_unknown_keys(api::routes::post_rewrite_feedback_record, body));
    api::RewriteExample e = std::move(*decoded);
    const std::int64_t now = env.now_secs();
    const std::int64_t started = e.started_at_ms / 1000;
    if (e.owner != owner || !e.is_valid() || started != e.started_at || started > now + 60 ||
        e.started_at < now - kHeldLifetime)
        return fail("invalid rewrite example", std::string(server::kBadRequestCode));

    MutexLock outbox(state.outbox_lock);
    MutexLock held(state.held_lock);
    const bool newer = !state.held || state.held->started_at_ms <= e.started_at_ms;
    auto withheld = withhold_example_requests(e);
    if (env.blacklisted(e.app, e.window_title, e.url, e.domain)) {
        e.strip_capture();
        if (newer) state.replace_held_example(dir, std::move(e));
        return api::record_to_json(api::FeedbackRecordedReply{.dropped = "excluded"});
    }
    const bool automatic = e.is_complete() && read_preference(dir).covers(e);
    if (newer) state.replace_held_example(dir, e);
    if (newer || automatic) {
        std::optional<std::string> exempt;
        if (state.held) exempt = state.held->rewrite_id;
        state.cache_withheld(dir, exempt, e.rewrite_id, std::move(withheld));
    }
    if (automatic) TW_TRY(enqueue_example(dir, std::move(e), "automatic", now));
    return api::record_to_json(api::FeedbackRecordedReply{.ok = true});
}

Result<json> status(const std::string& owner, FeedbackState& state, const Env& env, const fs::path& dir) {
    MutexLock outbox(state.outbox_lock);
    const Preference pref = read_preference(dir);
    MutexLock held(state.held_lock);
    const bool available = state.held && is_shareable(*state.held, owner, env);
    std::uint64_t queued = 0;
    for (const auto& p : list_outbox(dir))
        if (auto entry = read_pending(p); entry && entry->example.owner == owner) ++queued;
    return api::record_to_json(
        api::FeedbackStatusReply{.available = available, .enabled = pref.enabled && pref.owner == owner, .queued = queued});
}

Result<json> configure(std::string_view body, const std::string& owner, FeedbackState& state, const Env& env,
                       const fs::path& dir) {
    auto v = api::parse_record_text(body, {});
    if (!v) return fail(v.error().message(), std::string(server::kInvalidBodyCode));
    auto it = v->is_object() ? v->find("enabled") : v->end();
    if (!v->is_object() || it == v->end() || !it->is_boolean()) return fail("missing enabled", std::string(server::kBadRequestCode));
    const bool enable = it->get<bool>();
    TW_TRY(refuse_unknown_keys(api::routes::post_rewrite_feedback_configure, body));

    std::vector<std::string> dropped;
    {
        MutexLock outbox(state.outbox_lock);
        const Preference current = read_preference(dir);
        Preference next{owner, enable, env.now_ms() + 1};
        if (current.enabled && current.owner == owner && enable) next.enabled_since = current.enabled_since;
        TW_TRY(write_preference(dir, next));
        if (!enable) {
            for (const auto& p : list_outbox(dir)) {
                auto entry = read_pending(p);
                if (!entry || entry->mode != "automatic") continue;
                std::error_code ec;
                fs::remove(p, ec);
                state.forget_withheld_unless_held(entry->example.rewrite_id);
            }
        }
    }
    return api::record_to_json(api::FeedbackConfiguredReply{enable});
}

Result<json> share(const std::string& owner, FeedbackState& state, const Env& env, db::Db& db, const fs::path& dir) {
    MutexLock upload(state.upload_lock);
    std::string rewrite_id;
    {
        MutexLock outbox(state.outbox_lock);
        std::optional<api::RewriteExample> copy;
        {
            MutexLock held(state.held_lock);
            if (state.held && is_shareable(*state.held, owner, env)) copy = *state.held;
        }
        if (!copy) return fail(std::string(kNothingToShare), std::string(server::kStateConflictCode));
        rewrite_id = copy->rewrite_id;
        TW_TRY(enqueue_example(dir, std::move(*copy), "manual", env.now_secs()));
    }
    const bool sent = TW_TRY(submit_pending(outbox_file_path(dir, rewrite_id), state, env, db));
    return api::record_to_json(api::FeedbackSharedReply{.rewrite_id = rewrite_id, .status = sent ? "sent" : "queued"});
}

std::int64_t system_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool is_shareable(const api::RewriteExample& e, const std::string& owner, const Env& env) {
    return e.is_complete() && e.owner == owner && env.now_secs() - e.started_at <= kHeldLifetime &&
           !env.blacklisted(e.app, e.window_title, e.url, e.domain);
}

Result<json> handle_request(std::string_view action, std::string_view body, FeedbackState& state, const Env& env,
                            db::Db& db, const fs::path& outbox) {
    auto owner = env.signed_in_owner();
    if (!owner) return fail(std::string(kSignIn), std::string(server::kSignedOutCode));
    if (action == "record") return record(body, *owner, state, env, outbox);
    if (action == "status") return status(*owner, state, env, outbox);
    if (action == "configure") return configure(body, *owner, state, env, outbox);
    if (action == "share") return share(*owner, state, env, db, outbox);
    return fail("unknown feedback action", std::string(server::kNoSuchItemCode));
}

Env daemon_env(std::shared_ptr<const config::Config> settings, std::shared_ptr<state::AppState> app,
               std::shared_ptr<FeedbackState> state) {
    Env env;
    env.signed_in_owner = []() -> std::optional<std::string> {
        auto s = auth::parse_session_json(auth::session_path());
        if (!s) return std::nullopt;
        return s->user_id;
    };
    env.access_token = [settings]() -> Result<std::string> {
        auto t = settings ? auth::current_access_token(auth::AuthSettings::from_config(*settings))
                          : auth::current_access_token();
        if (!t) return fail(t.error().display());
        return *t;
    };
    env.token_subject = [](const std::string& token) -> std::optional<std::string> {
        auto claims = auth::decode_token_claims(token);
        if (!claims) return std::nullopt;
        return claims->sub;
    };
    env.service_base_url = [settings] { return settings ? config::feedback_base_url(*settings) : std::string(); };
    env.blacklisted = [app](const std::string& a, const std::string& title, const std::string& url,
                            const std::string& domain) {
        if (!app) return false;
        auto opt = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
        return app->is_blacklisted(a, title, opt(url), opt(domain));
    };
    // What leaves the machine is redacted whatever the capture switch says.
    env.redactor = [app]() -> std::shared_ptr<const redact::Redactor> {
        if (app)
            if (auto r = app->redactor(); r && r->enabled()) return r;
        return redact::Redactor::shared(true);
    };
    env.event = [state](std::string_view name, EventProperties props) { state->send_event(name, std::move(props)); };
    env.now_ms = system_ms;
    return env;
}

Result<void> register_routes(server::RouteTable& table, std::shared_ptr<FeedbackState> state) {
    for (auto [route, action] : {std::pair<const api::Route&, std::string_view>{api::routes::post_rewrite_feedback_record, "record"},
                                 {api::routes::post_rewrite_feedback_status, "status"},
                                 {api::routes::post_rewrite_feedback_configure, "configure"},
                                 {api::routes::post_rewrite_feedback_share, "share"}}) {
        TW_TRY(table.add_post_blocking(route, [state, action](const server::PostRequest& r) -> server::RouteResult {
            if (!r.ctx.db) return std::unexpected(server::RouteError("the database is not available"));
            const Env env = daemon_env(r.ctx.settings, r.ctx.app, state);
            const fs::path log_dir = r.ctx.settings ? r.ctx.settings->log_dir : fs::path();
            auto reply = handle_request(action, r.body, *state, env, *r.ctx.db, outbox_dir(log_dir));
            if (!reply) return std::unexpected(server::RouteError(reply.error()));
            return std::move(*reply);
        }));
    }
    return {};
}

}  // namespace tarnwick::feedback
