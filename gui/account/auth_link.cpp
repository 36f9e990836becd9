#include "gui/account/auth_link.h"

#include <array>
#include <thread>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/net/http.h"
#include "gui/shell/deep_link.h"

namespace tarnwick::gui::account {

using nlohmann::json;

namespace {

const auto& logger() {
    static const auto l = log::get("tarnwick_lib::auth");
    return l;
}

constexpr std::string_view kAuthPrefix = "tarnwick://auth";
constexpr const char* kNotCompleted = "Sign-in could not be completed. Please try again.";
constexpr const char* kInvalidResponse = "Tarnwick received an invalid sign-in response. Please try again.";

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size() && hex(v[i + 1]) >= 0 && hex(v[i + 2]) >= 0) {
            out += static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2]));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return text::is_valid_utf8(out) ? out : std::string(v);
}

void report_failure(HostServices* host, const std::string& message) {
    logger().warn("desktop code exchange failed: {}", message);
    if (host != nullptr) host->emit("auth-error", message);
}

}  // namespace

std::map<std::string, std::string> parse_link_query(std::string_view text) {
    std::map<std::string, std::string> out;
    if (auto cut = text.find_first_of("?#"); cut != std::string_view::npos) text.remove_prefix(cut + 1);
    while (!text.empty()) {
        auto amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        if (key.empty()) continue;
        out[std::string(key)] = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1));
    }
    return out;
}

bool is_auth_link(std::string_view link) { return link.starts_with(kAuthPrefix); }

void exchange_desktop_code(const SignInDeps& d, HostServices* host, const std::string& code,
                           const std::optional<std::string>& verifier, const std::function<void()>& surface) {
    const auto settings = d.auth.auth_settings ? d.auth.auth_settings() : auth::AuthSettings::current();
    json body = {{"code", code}};
    if (verifier) body["code_verifier"] = *verifier;
    net::Request r;
    r.method = "POST";
    r.url = settings.account_service_base + "/api/auth/desktop/exchange";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body.dump();
    r.connect_timeout = settings.connect_timeout;
    r.timeout = settings.request_timeout;
    auto reply = settings.account_service_base.empty() ? net::Reply{.failure = net::Failure::Refused,
                                                                    .error = "the account service is not configured"}
                                                       : net::perform(r);
    if (!reply.ok()) {
        logger().warn("authentication network request failed error={} action=sign in", reply.to_error().to_string());
        return report_failure(host, network_failure_message("sign in"));
    }
    if (reply.status < 200 || reply.status > 299) {
        logger().warn("desktop code exchange rejected status={} body={}", reply.status, reply.body);
        return report_failure(host, body_error_message(reply.body, kNotCompleted));
    }
    // The reply carries the session token: it is never logged.
    auto doc = json_read::parse_strict(reply.body);
    Result<std::vector<const json*>> m = doc ? json_read::members(*doc, {"record ExchangeBody", "record ExchangeBody with 3 elements", "fewer elements in array"},
                                                                  std::array<json_read::Member, 3>{{{"token", true, false},
                                                                                                    {"user_id", false, true},
                                                                                                    {"email", false, true}}})
                                             : Result<std::vector<const json*>>(std::unexpected(doc.error()));
    std::string token;
    std::optional<std::string> user_id, email;
    auto malformed = [&](const std::string& e) {
        logger().warn("desktop code exchange returned malformed JSON e={}", e);
        report_failure(host, kInvalidResponse);
    };
    if (!m) return malformed(m.error().message());
    auto t = json_read::read_string(*(*m)[0]);
    if (!t) return malformed(t.error().message());
    token = *t;
    for (int i : {1, 2}) {
        const json* v = (*m)[i];
        if (v == nullptr || v->is_null()) continue;
        auto s = json_read::read_string(*v);
        if (!s) return malformed(s.error().message());
        (i == 1 ? user_id : email) = *s;
    }
    auth::Session session;
    if (user_id && !user_id->empty()) {
        session.refresh_token = token;
        session.user_id = *user_id;
        session.email = email;
    } else {
        auto minted = auth::refresh_session(settings, token);
        if (!minted) return report_failure(host, fmt::format("could not activate session: {}", minted.error().display()));
        session = *minted;
    }
    if (auto done = complete_sign_in(d, host, session); !done) {
        logger().error("failed to persist session: {}", done.error().message());
        if (host != nullptr) host->emit("auth-error", fmt::format("could not save session: {}", done.error().message()));
        return;
    }
    if (surface) surface();
}

void handle_auth_link(const AuthLinkDeps& d, HostServices* host, std::string_view link) {
    auto query = parse_link_query(link.substr(kAuthPrefix.size()));
    auto value = [&](const char* key) -> std::optional<std::string> {
        auto it = query.find(key);
        return it == query.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // An invite code on the callback is held whatever becomes of the sign-in.
    if (auto referral = value("referral"); referral && d.hold_invite) d.hold_invite(*referral);
    if (auto error = value("error_description") ? value("error_description") : value("error")) {
        logger().warn("auth callback error: {}", link_value_for_log(*error));
        if (host != nullptr) host->emit("auth-error", *error);
        return;
    }
    auto code = value("code");
    if (!code) {
        logger().info("auth callback with no code; surfacing app (already-confirmed link?)");
        if (d.surface_app) d.surface_app();
        return;
    }
    std::optional<std::string> verifier;
    if (value("flow") == std::optional<std::string>("email")) {
        // Only the link of the e-mail sign-in this program started: its
        // state is the one this program put in the link it asked for.
        if (!d.sign_in.email_flow || !d.sign_in.email_flow->take(value("state").value_or(""))) {
            logger().warn("auth callback with an e-mail code but no e-mail sign-in of its state pending");
            if (host != nullptr) host->emit("auth-error", "sign-in expired — please try again");
            return;
        }
    } else {
        auto attempt = d.pending->take();
        if (!attempt) {
            logger().warn("auth callback with code but no pending OAuth attempt");
            if (host != nullptr) host->emit("auth-error", "sign-in expired — please try again");
            return;
        }
        if (value("state") != std::optional<std::string>(attempt->state)) {
            logger().warn("auth callback state mismatch");
            if (host != nullptr) host->emit("auth-error", "sign-in state mismatch — please try again");
            return;
        }
        verifier = attempt->verifier;
    }
    if (host != nullptr) host->emit("auth-pending", nullptr);
    if (d.surface_app) d.surface_app();
    auto spawn = d.sign_in.auth.spawn ? d.sign_in.auth.spawn : [](std::function<void()> f) { f(); };
    spawn([d, host, c = *code, verifier] { exchange_desktop_code(d.sign_in, host, c, verifier, d.surface_app); });
}

}  // namespace tarnwick::gui::account
