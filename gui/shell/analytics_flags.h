// Remote feature flags: which flags the analytics service turns on for this
// user and installation. The request goes to the telemetry relay's flags
// endpoint (when a relay is set) and then to the analytics service's; under
// an end-to-end test only to the harness's address, and to none without one.
// Nothing is stored here: the flag refresh stores the answer, and the
// updater reads one flag of the raw answer itself.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/account/auth.h"
#include "gui/shell/analytics_settings.h"

namespace tarnwick::gui::analytics {

// {api_key, distinct_id, person_properties?}: the signed-in account's
// user id (with its trimmed e-mail, when it has one) or else the
// installation's id.
nlohmann::json flags_request_body(const std::string& project_key, const std::string& install_id,
                                  const std::optional<auth::Session>& session);

struct FlagsPeer {
    // The endpoints in the order they are tried; none means no request.
    std::vector<std::string> urls;
    // Why there is no endpoint, returned as the error when `urls` is empty.
    std::string unavailable = "analytics is not configured";
    std::string project_key;
    std::chrono::milliseconds timeout{5000};
};

// The peer of this run: the relay's and the service's "/flags?v=2", or in
// test mode the harness's address alone (`e2e_url`).
FlagsPeer flags_peer(const std::optional<AnalyticsSettings>& settings, bool e2e_mode,
                     const std::optional<std::string>& e2e_url);

// POSTs `body` to each endpoint in turn; the first 2xx answer whose body is
// JSON, whatever its shape, or the error of the last attempt.
Result<nlohmann::json> post_flags(const FlagsPeer& peer, const nlohmann::json& body);

// The flags of an answer: on when `enabled` is the boolean true. Errors for
// a partial evaluation and for an answer without `flags`.
Result<std::map<std::string, bool>> read_flags_answer(const nlohmann::json& answer);

// Body, post and reading together.
Result<std::map<std::string, bool>> fetch_remote_flags(const FlagsPeer& peer, const nlohmann::json& body);

using RemoteFlagsFetch = std::function<Result<std::map<std::string, bool>>()>;
using RawFlagsQuery = std::function<Result<nlohmann::json>()>;

// The raw flags answer of this program (the updater reads one flag of it
// itself): the analytics service as `settings` names it, the test mode and
// the session taken afresh at each call; `install_id` gives the
// installation's id.
RawFlagsQuery raw_flags_query(std::function<std::string()> install_id, AnalyticsSettingsRead settings);

// The same answer read into flags.
RemoteFlagsFetch remote_flags_fetcher(std::function<std::string()> install_id, AnalyticsSettingsRead settings);

}  // namespace tarnwick::gui::analytics
