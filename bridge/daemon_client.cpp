#include "bridge/daemon_client.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/account/api_token.h"
#include "core/account/listener_proof.h"
#include "bridge/daemon_address.h"
#include "bridge/log.h"
#include "bridge/numbers.h"
#include "bridge/pretty_json.h"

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

bool valid_header_value(const std::string& v) {
    for (char ch : v) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b <= 0x08) || (b >= 0x0A && b <= 0x1F) || b == 0x7F) return false;
    }
    return true;
}

DaemonClient::DaemonClient(std::filesystem::path token_file, std::optional<std::string> token)
    : token_file_(std::move(token_file)), token_(std::move(token)) {}

std::uint16_t DaemonClient::port() const { return effective_port(token_file_); }

std::string DaemonClient::base_url() const { return base_url_for(port()); }

void DaemonClient::set_client_name(std::string name) {
    MutexLock lock(name_mutex_);
    client_name_ = std::move(name);
}

std::string DaemonClient::client_header_value() const {
    std::string name;
    {
        MutexLock lock(name_mutex_);
        name = client_name_;
    }
    return client_header_value_for(name);
}

std::optional<std::string> DaemonClient::token(std::string* why) {
    MutexLock lock(token_mutex_);
    if (token_) return token_;
    // Only the daemon creates the token: one made here would not be the
    // running daemon's.
    auto t = api_token::load_daemon_token_at(token_file_);
    if (t && valid_header_value("Bearer " + *t)) token_ = std::move(*t);
    else if (why) *why = t ? std::string("the API token file holds a value no request can carry") : t.error().message();
    return token_;
}

std::optional<std::string> DaemonClient::newer_token(const std::string& held) {
    MutexLock lock(token_mutex_);
    auto t = api_token::read_token_checked(token_file_);
    if (!t || *t == held || !valid_header_value("Bearer " + *t)) return std::nullopt;
    token_ = std::move(*t);
    return token_;
}

std::optional<std::string> DaemonClient::unproven(std::uint16_t port) {
    // Without the token nothing can be proven, and nothing useful sent.
    std::string why;
    const auto tok = token(&why);
    if (!tok) return "no API token to prove the daemon with: " + why;
    auto check = proof_.check(port, *tok);
    if (check.verdict == listener_proof::Verdict::foreign)
        if (const auto fresh = newer_token(*tok)) check = proof_.check(port, *fresh);
    if (check.verdict == listener_proof::Verdict::ours) return std::nullopt;
    if (check.verdict == listener_proof::Verdict::foreign) {
        const std::string text = listener_proof::foreign_text(port, check.why);
        log_line("WARN: " + text + "; nothing was sent to it");
        return text;
    }
    return check.why;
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
    // The query holds the user's words: the route and its size only.
    const std::size_t q = path.find('?');
    log_line("GET " + base + std::string(path.substr(0, q)) +
             (q == std::string_view::npos ? std::string() : " (query: " + std::to_string(path.size() - q - 1) + " bytes)"));
    const auto cannot_reach = [&](const std::string& why) {
        return fail("Cannot reach the Tarnwick daemon at " + base +
                    ". " + std::string(kDaemonDownAdvice) + " Error: " + why);
    };
    // The path carries the user's query: it goes only to a listener that
    // proved to be our daemon.
    if (auto why = unproven(p)) return cannot_reach(*why);
    HttpRequest req = request_for(p, "GET", path, true);
    req.headers.emplace_back("Authorization", "Bearer " + *token());
    const auto res = http_send(req);
    if (!res) {
        proof_.forget();
        return cannot_reach(res.error().message());
    }
    const std::string body = text::from_utf8_lossy(res->body);
    if (res->status < 200 || res->status > 299) {
        return fail("Daemon returned HTTP " + std::to_string(res->status) + " " +
                               reason_phrase(res->status) + ": " + body);
    }
    // A reply is checked against its route's reply record; the assistant
    // gets it as the daemon wrote it, and the log says when it did not fit.
    if (const api::Route* route = api::find_route(api::Method::get, path.substr(0, q)); route && route->reply) {
        if (auto read = api::read_reply(*route, body); !read) log_line(read.error().message());
    }
    if (auto pretty = pretty_json(body)) return std::move(*pretty);
    return body;
}

bool DaemonClient::is_ready(std::string* foreign) {
    const std::uint16_t p = port();
    std::optional<std::string> body;
    const auto tok = token();
    if (tok && proof_.holds(p, *tok)) {
        // The listener that proved itself still listens: a plain /health
        // with the token, as any request to it, without a fresh challenge.
        HttpRequest req = request_for(p, "GET", api::routes::get_health.path, false);
        req.headers.emplace_back("Authorization", "Bearer " + *tok);
        auto res = http_send(req);
        if (res && parse_daemon_health(res->status, res->body) == HealthIdentity::ours) body = std::move(res->body);
        else proof_.forget();  // and proved anew below
    }
    if (!body && tok) {
        auto check = proof_.prove(p, *tok);
        if (check.verdict == listener_proof::Verdict::foreign)
            if (const auto fresh = newer_token(*tok)) check = proof_.prove(p, *fresh);
        if (check.verdict == listener_proof::Verdict::foreign) {
            const std::string text = listener_proof::foreign_text(p, check.why);
            log_line("WARN: " + text);
            if (foreign) *foreign = text;
        }
        if (check.verdict != listener_proof::Verdict::ours) return false;
        body = check.body;
    } else if (!body) {
        // No token: the answer is only read for readiness; nothing that
        // matters is ever sent without proof.
        auto res = http_send(request_for(p, "GET", api::routes::get_health.path, false));
        if (!res || parse_daemon_health(res->status, res->body) != HealthIdentity::ours) return false;
        body = std::move(res->body);
    }
    const json v = json::parse(*body, nullptr, false);
    return v.is_object() && v.value("status", json()) == "ok";
}

Result<HttpResponse> DaemonClient::post_json(const api::Route& route, const json& body) {
    const std::uint16_t p = port();
    // No client-name header: the daemon reads it as a use of the memory,
    // which hellos, heartbeats and usage counts are not.
    // The body may carry the client's name: only to a proven daemon.
    if (auto why = unproven(p)) return fail(*why);
    HttpRequest req = request_for(p, "POST", route.path, false);
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Authorization", "Bearer " + *token());
    req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    auto res = http_send(req);
    if (!res) proof_.forget();
    return res;
}

}  // namespace tarnwick::bridge
