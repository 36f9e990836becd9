#include "bridge/daemon_client.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "bridge/daemon_address.h"
#include "bridge/log.h"
#include "bridge/numbers.h"

namespace tarnwick::bridge {

using nlohmann::json;

HealthIdentity parse_daemon_health(long status, std::string_view body) {
    if (status != 200) return HealthIdentity::other;
    const json v = json::parse(body, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return HealthIdentity::other;
    const auto st = v.find("status");
    if (st == v.end() || !st->is_string()) return HealthIdentity::other;
    if (*st != "ok" && *st != "starting") return HealthIdentity::other;
    const auto svc = v.find("service");
    if (svc == v.end()) return HealthIdentity::no_service;
    if (svc->is_string() && *svc == "tarnwick_d") return HealthIdentity::ours;
    return HealthIdentity::other;
}

std::string encode_query_value(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '-' ||
            b == '.' || b == '_' || b == '~') {
            out += ch;
        } else if (b == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
    }
    return out;
}

std::string client_header_value_for(std::string_view name) {
    std::string kept;
    for (char ch : name) {
        if (kept.size() == 64) break;
        if (ch >= 0x20 && ch <= 0x7E) kept += ch;
    }
    std::string out(text::trim_ws(kept));
    return out.empty() ? "unknown" : out;
}

DaemonClient::DaemonClient(std::filesystem::path token_file, std::optional<std::string> token)
    : token_file_(std::move(token_file)), token_(std::move(token)) {}

std::uint16_t DaemonClient::port() const { return effective_port(token_file_); }

std::string DaemonClient::base_url() const { return base_url_for(port()); }

void DaemonClient::set_client_name(std::string name) {
    std::lock_guard lock(name_mutex_);
    client_name_ = std::move(name);
}

std::string DaemonClient::client_header_value() const {
    std::string name;
    {
        std::lock_guard lock(name_mutex_);
        name = client_name_;
    }
    return client_header_value_for(name);
}

void DaemonClient::remember_identity(std::uint16_t port, bool ours) {
    std::lock_guard lock(identity_mutex_);
    if (ours) {
        identified_port_ = port;
        identified_at_ = std::chrono::steady_clock::now();
    } else if (identified_port_ == port) {
        identified_port_.reset();
    }
}

bool DaemonClient::identified(std::uint16_t port) {
    if (!token_) return false;
    {
        std::lock_guard lock(identity_mutex_);
        if (identified_port_ == port && std::chrono::steady_clock::now() - identified_at_ < kIdentityTtl)
            return true;
    }
    // "/health" needs no token, so it is the one request that may go to a
    // listener we do not know yet.
    HttpRequest req = request_for(port, "GET", "/health", false);
    const auto res = http_send(req);
    const bool ours = res && parse_daemon_health(res->status, res->body) == HealthIdentity::ours;
    remember_identity(port, ours);
    return ours;
}

HttpRequest DaemonClient::request_for(std::uint16_t port, std::string method, std::string_view path,
                                      bool with_client_header) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = base_url_for(port) + std::string(path);
    req.timeout = kTimeout;
    if (with_client_header) req.headers.emplace_back("x-tarnwick-mcp-client", client_header_value());
    return req;
}

Result<std::string> DaemonClient::get(std::string_view path) {
    const std::uint16_t p = port();
    const std::string base = base_url_for(p);
    log_line("GET " + base + std::string(path));
    HttpRequest req = request_for(p, "GET", path, true);
    if (identified(p)) req.headers.emplace_back("Authorization", "Bearer " + *token_);
    const auto res = http_send(req);
    if (!res) {
        remember_identity(p, false);
        return fail("Cannot reach the Tarnwick daemon at " + base +
                               ". Make sure tarnwick.exe is running in the background. Error: " + res.error().message());
    }
    const std::string body = text::from_utf8_lossy(res->body);
    if (res->status < 200 || res->status > 299) {
        return fail("Daemon returned HTTP " + std::to_string(res->status) + " " +
                               reason_phrase(res->status) + ": " + body);
    }
    const json v = json::parse(body, nullptr, false);
    if (v.is_discarded()) return body;
    return v.dump(2, ' ', false, json::error_handler_t::replace);
}

bool DaemonClient::is_ready() {
    const std::uint16_t p = port();
    const auto res = http_send(request_for(p, "GET", "/health", false));
    if (!res) {
        remember_identity(p, false);
        return false;
    }
    const HealthIdentity who = parse_daemon_health(res->status, res->body);
    remember_identity(p, who == HealthIdentity::ours);
    if (who != HealthIdentity::ours) return false;
    const json v = json::parse(res->body, nullptr, false);
    return v.is_object() && v.value("status", json()) == "ok";
}

Result<HttpResponse> DaemonClient::post_json(std::string_view path, const json& body) {
    const std::uint16_t p = port();
    // No client-name header: the daemon reads it as a use of the memory,
    // which hellos, heartbeats and usage counts are not.
    HttpRequest req = request_for(p, "POST", path, false);
    req.headers.emplace_back("Content-Type", "application/json");
    if (identified(p)) req.headers.emplace_back("Authorization", "Bearer " + *token_);
    req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    auto res = http_send(req);
    if (!res) remember_identity(p, false);
    return res;
}

}  // namespace tarnwick::bridge
