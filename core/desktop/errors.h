// The one sentence a user sees when a model call, the sign-in session or the
// connection behind them fails: classified by the error's kind and by words
// in its text, in a fixed order, never the raw error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::errors {

// The error written out with every context, in lower case (ASCII only).
std::string match_text(const Error& e);

bool is_auth_error(const Error& e);
bool is_rate_limited(const Error& e);
// The product's hosted services were out of reach. `service_domain` is the
// domain of the configured account service or gateway; empty means none is
// configured, and then only the explicit sign-in wording counts.
bool is_auth_connection_error(std::string_view text, std::string_view service_domain);
std::optional<std::string> endpoint_failure_message(const Error& e);
std::string user_message(std::string_view text, std::string_view service_domain);

// The host of a base URL ("https://api.example.com:8443/x" -> "api.example.com").
std::string domain_of(std::string_view base_url);

}  // namespace tarnwick::errors
