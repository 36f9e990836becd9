// The bridge's one client for the daemon's loopback HTTP API: the bearer
// token, the MCP client's name header, the readiness check on the health route,
// and how answers become the texts the MCP client reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "bridge/http.h"
#include "core/account/listener_proof.h"
#include "core/api/routes.h"

namespace tarnwick::bridge {

// What an unreachable daemon's error tells the user to check.
inline constexpr std::string_view kDaemonDownAdvice =
    "Make sure the Tarnwick desktop program (tarnwick) is running in the background.";

// What a health answer says about who listens on the port.
enum class HealthIdentity { ours, no_service, other };
HealthIdentity parse_daemon_health(long status, std::string_view body);

// Percent-encoding for a query value: unreserved bytes stay, a space
// becomes "+", every other byte "%XX".
std::string encode_query_value(std::string_view text);

// The value of the client-name header: printable ASCII only, at most 64
// characters, trimmed; "unknown" when nothing is left.
std::string client_header_value_for(std::string_view name);

// A header value may hold a tab and bytes from 0x80 up, but no other
// control character.
bool valid_header_value(const std::string& v);

class DaemonClient {
public:
    // `token` is the bearer secret, or nothing while the daemon has written
    // none: the file is then read again before each request.
    DaemonClient(std::filesystem::path token_file, std::optional<std::string> token);

    std::uint16_t port() const;
    std::string base_url() const;

    // GET of a tool route (path with its query). The answer text
    // (pretty-printed when it is JSON) or the error text for the MCP client.
    Result<std::string> get(std::string_view path);

    // True when the health route answers 200 with status "ok" from a listener that
    // proved to be our daemon. While the proof kept holds, the /health is a
    // plain request with the token; otherwise it carries the challenge and
    // renews the proof. When the listener is foreign, `foreign` (if given)
    // receives why.
    bool is_ready(std::string* foreign = nullptr);

    // POST of a JSON body with the bearer token.
    Result<HttpResponse> post_json(const api::Route& route, const nlohmann::json& body);

    void set_client_name(std::string name);
    std::string client_header_value() const;

    static constexpr std::chrono::seconds kTimeout{30};

private:
    // Nothing when the listener on `port` proved to be our daemon: proved
    // once per listening socket of the daemon, and anew when the port, the
    // socket or the token changes or a request failed, so a program that
    // takes the port after the daemon stopped never inherits the proof;
    // otherwise why not. A foreign listener is logged.
    std::optional<std::string> unproven(std::uint16_t port);
    HttpRequest request_for(std::uint16_t port, std::string method, std::string_view path,
                            bool with_client_header);

    // The token, read from the file when none is held yet; `why` receives
    // why there is none.
    std::optional<std::string> token(std::string* why = nullptr);
    // The daemon keeps one token for its run. A proof that fails with the
    // token held may come from a daemon started since, which wrote a new
    // file (after the old one was lost): the file is read again, and a
    // usable token other than `held` replaces it and is returned.
    std::optional<std::string> newer_token(const std::string& held);

    std::filesystem::path token_file_;
    Mutex token_mutex_;
    std::optional<std::string> token_ GUARDED_BY(token_mutex_);
    listener_proof::KeptProof proof_;

    mutable Mutex name_mutex_;
    std::string client_name_ GUARDED_BY(name_mutex_);
};

}  // namespace tarnwick::bridge
