// Collecting a bug report: versions, sign-in, the recent warnings and
// errors of this program, its recent model calls and inline rewrite rounds,
// the health supervisor's state, launch at login, permissions, feature
// flags and the daemon's own diagnostics bundle, gathered into one JSON
// document (see report.h). The daemon, permission and profile parts are
// fetched at the same time; every failure is written into the report, so
// collecting never fails.
//
// Text from outside the program (the user's description, log messages,
// model-call texts, the page's context) passes the secret redaction before
// it enters a report.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "core/account/auth.h"
#include "core/desktop/flags.h"
#include "core/privacy/redact.h"
#include "core/settings/config.h"
#include "core/settings/diag.h"
#include "gui/client/health.h"
#include "gui/client/mcp_client.h"

namespace tarnwick::gui::bug_report {

using nlohmann::json;

// What a collection reads. Every member may be left empty: the report then
// carries the value for "none" (see each member).
struct Sources {
    // The health supervisor's snapshot; null before it started.
    std::function<json()> health;
    // The launch-at-login status; null when unknown.
    std::function<json()> autostart;
    // This program's recent warnings and errors (filled while diagnostics are on).
    std::shared_ptr<const diag::LogRing> log_ring;
    std::shared_ptr<flags::FlagStore> flags;
    // The installation's analytics id.
    std::function<std::string()> distinct_id;
    // The application-data folder holding the profile answers.
    std::function<std::filesystem::path()> app_data;

    // Replaceable for tests; the real ones by default.
    std::function<std::optional<auth::Session>()> load_session = [] { return auth::load_session(); };
    // The program's settings.
    std::function<Result<config::Config>()> settings;
    // A daemon client for the configured port: the program's client factory
    // (which follows where the supervisor moved the daemon).
    std::function<client::ClientResult<client::McpClient>(std::uint16_t)> daemon_client;
    std::function<std::vector<diag::LlmTrace>()> recent_traces = [] { return diag::recent_llm_traces(); };
    std::function<std::vector<diag::LlmTrace>()> inline_traces = [] { return diag::recent_inline_traces(); };
};

// The masking of secrets in texts from outside the program, always on.
const redact::Redactor& report_redactor();
// The log target of bug reports.
const log::Logger& report_log();

struct DaemonParts {
    json daemon;
    json permissions;
    std::optional<std::string> profile_email;
};

// The `daemon` and `permissions` sections and the profile e-mail, fetched
// concurrently.
DaemonParts daemon_parts(const Sources& sources);

// "Ready", "Unreachable", "Foreign", or the starting daemon written out
// with its progress ("Starting { phase: \"db\", ... }").
std::string reachability_text(const client::DaemonHealth& health);

struct Request {
    std::optional<std::string> description;
    std::optional<std::string> source;
    std::optional<json> context;
};

// The full report with id `report_id`.
json collect(const Sources& sources, const std::string& report_id, const Request& request);

// The report last collected for a preview, kept until it is sent.
class LastCollected {
public:
    void replace(std::string id, json document);
    // The document when `id` is the one held (the slot is then empty).
    std::optional<json> take(const std::string& id);

private:
    Mutex mu_;
    std::optional<std::pair<std::string, json>> held_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::gui::bug_report
