// The one sentence a user sees when a model call, the sign-in session or the
// connection behind them fails: classified by the error's kind and by words
// in its text, in a fixed order, never the raw error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::config {
struct Config;
}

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

// Whose endpoint the model calls go to, for the words of a failure: the
// product's service, an endpoint of byok.toml that an organisation runs
// (its policy is installed, so an administrator set the machine up), or
// one the user wrote byok.toml for. Only the last changes the words: the
// user is told which endpoint failed and what to change in the file.
struct ModelEndpoint {
    enum class Kind { Service, Organisation, Own };
    Kind kind = Kind::Service;
    std::string base_url;  // byok.toml's base_url; empty for the service
};
// From the settings as loaded (byok.toml applied); `organisation` says
// whether an organisation policy is in force on this machine.
ModelEndpoint model_endpoint(std::string_view llm_provider, std::string_view llm_base_url, bool organisation);
// The same from a loaded settings record, the organisation's policy looked up.
ModelEndpoint model_endpoint(const config::Config& cfg);
// From byok.toml itself, for code that holds no settings: reads the file.
ModelEndpoint model_endpoint_in(const std::filesystem::path& byok_path);

// A model call's failure in the words of a user of their own endpoint:
// refused key, no such model, rate limit, server trouble, other refusal,
// no connection, no answer in time, a reply that is not the wire format,
// and a file that does not read. Nothing for other endpoints, for a safety
// refusal and for failures that are not the model call's.
std::optional<std::string> own_endpoint_message(const Error& e, const ModelEndpoint& endpoint);
// What a user is told when byok.toml does not read: to fix the file for a
// user who wrote it, the administrator's words otherwise.
std::string byok_unavailable_message(const ModelEndpoint& endpoint);
// user_message, with the own endpoint's words first.
std::string user_message(std::string_view text, std::string_view service_domain, const ModelEndpoint& endpoint);

// The host of a base URL ("https://api.example.com:8443/x" -> "api.example.com").
std::string domain_of(std::string_view base_url);

}  // namespace tarnwick::errors
