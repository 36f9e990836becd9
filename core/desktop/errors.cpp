#include "core/desktop/errors.h"

#include <variant>

#include "core/llm/llm.h"
#include "core/llm/provider.h"
#include "core/settings/byok.h"
#include "core/settings/config.h"
#include "core/settings/managed.h"

namespace tarnwick::errors {
namespace {

constexpr std::string_view kSessionExpired = "Your session has expired. Please sign in again.";
constexpr std::string_view kSafetyFilter =
    "Tarnwick couldn't process that request because it was blocked by the AI safety filter. Try rephrasing it.";
constexpr std::string_view kInterrupted =
    "The connection to Tarnwick was interrupted. Check your connection and try again.";
constexpr std::string_view kUnavailable = "Tarnwick's AI service is temporarily unavailable. Please try again shortly.";
constexpr std::string_view kRequestFailed = "Tarnwick couldn't complete that request. Please try again.";
constexpr std::string_view kBusy = "Tarnwick's AI service is busy right now — wait a few seconds and try again.";
constexpr std::string_view kTooFast = "You're going a little fast — wait a few seconds and try again.";
constexpr std::string_view kEndpointFile =
    "Tarnwick's AI is off because ~/.tarnwick/byok.toml has a problem. Ask your admin to fix or remove it.";
constexpr std::string_view kEndpointRejected =
    "Your organization's AI endpoint rejected the request. Ask your admin to check the settings in "
    "~/.tarnwick/byok.toml.";
constexpr std::string_view kEndpointTrouble =
    "Your organization's AI endpoint is having trouble right now. Try again shortly.";
constexpr std::string_view kEndpointLimiting =
    "Your organization's AI endpoint is limiting requests right now. Wait a few seconds and try again.";
constexpr std::string_view kEndpointNoModel =
    "Your organization's AI endpoint does not know the model Tarnwick asked for. Ask your admin to check base_url "
    "and the model names in ~/.tarnwick/byok.toml.";
constexpr std::string_view kEndpointKey =
    "Your organization's AI endpoint refused Tarnwick's API key. Ask your admin to check api_key in "
    "~/.tarnwick/byok.toml.";

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

std::string match_text(const Error& e) { return lower(e.to_string()); }

bool is_auth_error(const Error& e) {
    if (e.is(llm::kSignInTransient)) return false;
    const auto t = match_text(e);
    if (has(t, "could not reach authentication service")) return false;
    for (auto w : {"not signed in", "session expired", "please sign in", "401", "unauthorized"})
        if (has(t, w)) return true;
    return false;
}

bool is_rate_limited(const Error& e) {
    const auto t = match_text(e);
    return has(t, "429") || has(t, "too many requests") || has(t, "rate limit");
}

bool is_auth_connection_error(std::string_view text, std::string_view service_domain) {
    const auto t = lower(text);
    if (has(t, "http://127.0.0.1") || has(t, "http://localhost")) return false;
    if (has(t, "could not reach authentication service")) return true;
    if (service_domain.empty()) return false;
    // A failed connection set-up, in the words of this system's HTTP clients.
    const bool connect = has(t, "client error (connect)") || has(t, "[connect]") || has(t, "couldn't connect") ||
                         has(t, "could not resolve host") || has(t, "couldn't resolve host");
    return has(t, "error sending request") && connect && has(t, lower(service_domain));
}

std::optional<std::string> endpoint_failure_message(const Error& e) {
    const auto t = match_text(e);
    if (!llm::is_content_filter_error(e)) {
        if (has(t, "no llm api key configured")) return std::string(kEndpointFile);
        if (auto at = t.find("byok endpoint"); at != std::string::npos) {
            std::string_view rest(t);
            rest.remove_prefix(at + std::string_view("byok endpoint").size());
            if (auto next = rest.find("byok endpoint"); next != std::string_view::npos) rest = rest.substr(0, next);
            while (rest.starts_with(" error")) rest.remove_prefix(6);
            while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
            std::optional<std::string_view> status;
            if (rest.size() >= 3 && (rest.size() == 3 || (static_cast<unsigned char>(rest[3]) & 0xC0) != 0x80))
                status = rest.substr(0, 3);
            if (status == "401" || status == "403") return std::string(kEndpointKey);
            if (status == "404") return std::string(kEndpointNoModel);
            if (status == "429") return std::string(kEndpointLimiting);
            if (status && status->front() == '5') return std::string(kEndpointTrouble);
            return std::string(kEndpointRejected);
        }
    }
    if (has(t, "no_capacity") || has(t, "peak load")) return std::string(kBusy);
    if (is_rate_limited(e)) return std::string(kTooFast);
    return std::nullopt;
}

std::string user_message(std::string_view text, std::string_view service_domain) {
    const Error e{std::string(text)};
    if (auto m = endpoint_failure_message(e)) return *m;
    if (is_auth_error(e)) return std::string(kSessionExpired);
    if (llm::is_content_filter_error(e)) return std::string(kSafetyFilter);
    if (is_auth_connection_error(text, service_domain))
        return "Tarnwick can't reach its servers. Check your internet connection. If you're on a work network, it may "
               "be blocking " +
               std::string(service_domain) + ".";
    const auto l = lower(text);
    if (l.starts_with("request failed:") || l.starts_with("sse:") || has(l, "timed out") || has(l, "timeout"))
        return std::string(kInterrupted);
    for (auto code : {" 500 ", " 502 ", " 503 ", " 504 "})
        if (has(l, code)) return std::string(kUnavailable);
    return std::string(kRequestFailed);
}

ModelEndpoint model_endpoint(std::string_view llm_provider, std::string_view llm_base_url, bool organisation) {
    if (llm_provider != "byok") return {};
    return {organisation ? ModelEndpoint::Kind::Organisation : ModelEndpoint::Kind::Own, std::string(llm_base_url)};
}

ModelEndpoint model_endpoint(const config::Config& cfg) {
    if (cfg.llm_provider != "byok") return {};
    return model_endpoint(cfg.llm_provider, cfg.llm_base_url, !managed::current_policy()->empty());
}

ModelEndpoint model_endpoint_in(const std::filesystem::path& byok_path) {
    const auto own = byok::load(byok_path);
    if (std::holds_alternative<byok::Absent>(own)) return {};
    const bool organisation = !managed::current_policy()->empty();
    const auto* s = std::get_if<byok::ByokSettings>(&own);
    return model_endpoint("byok", s ? s->base_url : std::string(), organisation);
}

std::optional<std::string> own_endpoint_message(const Error& e, const ModelEndpoint& endpoint) {
    if (endpoint.kind != ModelEndpoint::Kind::Own || llm::is_content_filter_error(e)) return std::nullopt;
    const auto t = match_text(e);
    constexpr std::string_view file = "~/.tarnwick/byok.toml";
    if (has(t, "no llm api key configured") || has(t, lower(llm::kByokUnavailable)))
        return "Tarnwick's AI is off because " + std::string(file) + " has a problem. Fix the file or remove it.";
    const std::string at = endpoint.base_url.empty() ? std::string("Your model endpoint")
                                                     : "Your model endpoint at " + endpoint.base_url;
    if (auto pos = t.find("byok endpoint"); pos != std::string::npos) {
        std::string_view rest(t);
        rest.remove_prefix(pos + std::string_view("byok endpoint").size());
        while (rest.starts_with(" error")) rest.remove_prefix(6);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const std::string status(rest.substr(0, rest.size() >= 3 ? 3 : 0));
        if (status == "401" || status == "403")
            return at + " refused the API key. Check api_key in " + std::string(file) + ".";
        if (status == "404")
            return at + " does not know the model or the address Tarnwick asked for. Check chat_model, "
                        "background_model and base_url in " + std::string(file) + ".";
        if (status == "429")
            return at + " is limiting requests right now. Wait a few seconds and try again; if it keeps happening, "
                        "raise the endpoint's limit or point base_url in " + std::string(file) + " at another one.";
        if (!status.empty() && status.front() == '5')
            return at + " is having trouble right now (it answered " + status +
                   "). Try again shortly, or check the server behind base_url in " + std::string(file) + ".";
        return at + " rejected the request. Check base_url, api and chat_model in " + std::string(file) + ".";
    }
    // The model client's own failures (the daemon's and the sign-in's read
    // otherwise): no connection, no answer in time, a reply that is not the
    // endpoint's wire format.
    const bool client_failure = (t.starts_with("request failed") || has(t, ": request failed")) &&
                                !has(t, "error sending request");
    const bool stream_failure = t.starts_with("sse:") || has(t, ": sse:");
    if ((client_failure || stream_failure) && (has(t, "timed out") || has(t, "timeout")))
        return at + " did not answer in time. Check that it is running and not overloaded, or point base_url in " +
               std::string(file) + " at a faster one.";
    // The reply began and its connection broke off.
    if (stream_failure && has(t, "transport error"))
        return "The connection to " + (endpoint.base_url.empty() ? std::string("your model endpoint")
                                                                 : "your model endpoint at " + endpoint.base_url) +
               " broke off before its answer was whole. Try again; if it keeps happening, check the endpoint behind "
               "base_url in " + std::string(file) + ".";
    if (client_failure)
        return "Tarnwick can't connect to " + (endpoint.base_url.empty() ? std::string("your model endpoint")
                                                                        : "your model endpoint at " + endpoint.base_url) +
               ". Check that it is running, or fix base_url in " + std::string(file) + ".";
    if (has(t, "stream ended without") || has(t, "error decoding response body") || stream_failure)
        return at + " sent a reply Tarnwick can't read. Check that base_url in " + std::string(file) +
               " is the address of its API and that api matches what it serves (chat_completions or responses).";
    return std::nullopt;
}

std::string byok_unavailable_message(const ModelEndpoint& endpoint) {
    if (auto m = own_endpoint_message(Error{std::string(llm::kByokUnavailable)}, endpoint)) return *m;
    return llm::kByokUnavailable;
}

std::string user_message(std::string_view text, std::string_view service_domain, const ModelEndpoint& endpoint) {
    if (auto m = own_endpoint_message(Error{std::string(text)}, endpoint)) return *m;
    return user_message(text, service_domain);
}

std::string domain_of(std::string_view url) {
    if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    if (!url.starts_with('[')) url = url.substr(0, url.find(':'));
    return lower(url);
}

}  // namespace tarnwick::errors
