#include "gui/bug_report/collect.h"

#include <algorithm>
#include <future>
#include <set>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/log.h"
#include "core/desktop/app_version.h"
#include "core/privacy/redact.h"
#include "gui/bug_report/report.h"
#include "gui/client/health.h"
#include "gui/onboarding/profile.h"

namespace tarnwick::gui::bug_report {

namespace {

constexpr std::chrono::seconds kBundleTimeout{30};
constexpr std::chrono::seconds kPromptsTimeout{10};

json daemon_section(const Sources& src) {
    auto cfg = src.settings();
    if (!cfg) return {{"reachable", "unknown"}, {"error", "config load: " + cfg.error().to_string()}};
    auto c = src.daemon_client(cfg->mcp_port);
    if (!c) return {{"reachable", "unknown"}, {"error", "client init: " + c.error().message}};
    const std::string reachable = reachability_text(client::fetch_health(*c));
    auto bundle = c->get_json(api::routes::get_diagnostics_bundle, {}, kBundleTimeout);
    if (!bundle) return {{"reachable", reachable}, {"error", bundle.error().message}};

    if (bundle->is_object() && bundle->contains("llm_traces")) {
        auto fps = withheld_fingerprints((*bundle)["llm_traces"]);
        std::sort(fps.begin(), fps.end());
        fps.erase(std::unique(fps.begin(), fps.end()), fps.end());
        if (!fps.empty()) {
            std::string joined;
            for (const auto& fp : fps) joined += (joined.empty() ? "" : ",") + fp;
            auto prompts = c->get_json(api::routes::get_diagnostics_system_prompts, {{"fps", joined}}, kPromptsTimeout);
            if (prompts) fill_in_prompts(*bundle, *prompts);
            else report_log().warn("bug_report: could not hydrate daemon system prompts: {}", prompts.error().message);
        }
    }
    return {{"reachable", reachable}, {"bundle", std::move(*bundle)}};
}

json permissions_section(const Sources& src) {
    std::optional<client::McpClient> c;
    if (auto cfg = src.settings())
        if (auto built = src.daemon_client(cfg->mcp_port)) c = std::move(*built);
    const auto ax = client::check_ax_trusted(c ? &*c : nullptr);
    return {{"accessibility",
             {{"trusted", ax.trusted},
              {"working", ax.working},
              {"daemon_reachable", ax.daemon_reachable},
              {"daemon_starting", ax.daemon_starting}}},
            {"microphone", "authorized"},
            {"secure_input", {{"active", false}}}};
}

std::optional<std::string> profile_email(const Sources& src) {
    if (!src.app_data) return std::nullopt;
    auto info = onboarding::read_profile_survey(src.app_data());
    if (!info) return std::nullopt;
    return info->email;
}

json recent_logs(const Sources& src) {
    json out = json::array();
    if (!src.log_ring) return out;
    for (const auto& e : src.log_ring->entries()) {
        json j{{"ts_ms", e.ts_ms},
               {"level", e.level},
               {"target", e.target},
               {"message", redact::redact_text(report_redactor(), e.message)}};
        if (e.location) j["location"] = *e.location;
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace

const log::Logger& report_log() {
    static const auto l = log::get("tarnwick_lib::bug_report");
    return l;
}

// Secrets (keys, tokens, passwords, card numbers) are masked in every text
// from outside the program, whatever the user's redaction switch says.
const redact::Redactor& report_redactor() {
    return *redact::Redactor::shared(true);
}

std::string reachability_text(const client::DaemonHealth& h) {
    using K = client::DaemonHealth::Kind;
    switch (h.kind) {
        case K::Ready: return "Ready";
        case K::Unreachable: return "Unreachable";
        case K::Foreign: return "Foreign";
        case K::Starting: break;
    }
    const auto& s = h.starting;
    return fmt::format("Starting {{ phase: {}, detail: {}, progress: {}, heartbeat_age_ms: {}, phase_elapsed_ms: {} }}",
                       debug_text(s.phase), debug_text(s.detail), debug_text(s.progress),
                       debug_text(s.heartbeat_age_ms), debug_text(s.phase_elapsed_ms));
}

DaemonParts daemon_parts(const Sources& src) {
    auto daemon = std::async(std::launch::async, [&src] { return daemon_section(src); });
    auto permissions = std::async(std::launch::async, [&src] { return permissions_section(src); });
    DaemonParts out;
    out.profile_email = profile_email(src);
    out.permissions = permissions.get();
    out.daemon = daemon.get();
    return out;
}

json collect(const Sources& src, const std::string& report_id, const Request& req) {
    DaemonParts parts = daemon_parts(src);
    const std::optional<auth::Session> session = src.load_session ? src.load_session() : std::nullopt;

    const std::vector<diag::LlmTrace> inline_rounds = src.inline_traces ? src.inline_traces() : std::vector<diag::LlmTrace>{};
    std::set<std::uint64_t> inline_ids;
    for (const auto& t : inline_rounds) inline_ids.insert(t.id);
    std::vector<diag::LlmTrace> other_calls = src.recent_traces ? src.recent_traces() : std::vector<diag::LlmTrace>{};
    std::erase_if(other_calls, [&](const diag::LlmTrace& t) { return inline_ids.contains(t.id); });

    json email = nullptr;
    if (session && session->email) email = *session->email;
    else if (parts.profile_email && !parts.profile_email->empty()) email = *parts.profile_email;

    json app_traces = traces_json(other_calls);
    json inline_traces = traces_json(inline_rounds);
    redact::redact_json(report_redactor(), app_traces);
    redact::redact_json(report_redactor(), inline_traces);

    json client_context = req.context ? *req.context : json(nullptr);
    redact::redact_json(report_redactor(), client_context);

    json health = src.health ? src.health() : json(nullptr);
    if (health.is_null()) health = {{"state", "unknown"}, {"reason", "supervisor not started"}};

    json flags_json = src.flags ? flags_section(src.flags->list_effective(), src.flags->list_settings())
                                : flags_section({}, {});

    json doc = json::object();
    doc["report_id"] = report_id;
    doc["created_at"] = rfc3339_utc(std::chrono::system_clock::now());
    doc["schema"] = 2;
    doc["source"] = req.source ? *req.source : std::string("unknown");
    doc["description"] =
        req.description ? clip_text(redact::redact_text(report_redactor(), *req.description), 4000) : std::string();
    doc["reporter"] = {{"distinct_id", src.distinct_id ? src.distinct_id() : std::string()},
                       {"signed_in", session.has_value()},
                       {"user_id", session ? json(session->user_id) : json(nullptr)},
                       {"email", email}};
    doc["app"] = {{"role", "app"},
                  {"version", std::string(app_version::APP_VERSION)},
                  {"os", "linux"},
#if defined(__aarch64__)
                  {"arch", "aarch64"},
#else
                  {"arch", "x86_64"},
#endif
                  {"build", "release"},
                  {"diagnostics_enabled", diag::enabled()},
                  {"recent_logs", recent_logs(src)},
                  {"llm_traces", std::move(app_traces)}};
    doc["inline_rewrites"] = {{"trace_order", "oldest_first"},
                              {"rounds_retained", diag::INLINE_TRACE_RING_SIZE},
                              {"note", "Each trace is one model round; a rewrite that uses tools can span multiple rounds."},
                              {"traces", std::move(inline_traces)}};
    doc["health"] = std::move(health);
    doc["autostart"] = src.autostart ? src.autostart() : json(nullptr);
    doc["permissions"] = std::move(parts.permissions);
    doc["flags"] = std::move(flags_json);
    doc["daemon"] = std::move(parts.daemon);
    doc["client"] = std::move(client_context);
    share_and_elide(doc);
    return doc;
}

void LastCollected::replace(std::string id, json document) {
    MutexLock l(mu_);
    held_.emplace(std::move(id), std::move(document));
}

std::optional<json> LastCollected::take(const std::string& id) {
    MutexLock l(mu_);
    if (!held_ || held_->first != id) return std::nullopt;
    json doc = std::move(held_->second);
    held_.reset();
    return doc;
}

}  // namespace tarnwick::gui::bug_report
