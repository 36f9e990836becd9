#include "gui/account/referral_claim.h"

#include <chrono>

#include "base/log.h"
#include "base/unicode.h"
#include "gui/commands/args.h"
#include "core/net/http.h"
#include "gui/account/auth_link.h"
#include "gui/shell/referrals.h"

namespace tarnwick::gui::account::referrals {

namespace shell_referrals = tarnwick::gui::referrals;

namespace {

const auto& referral_log() {
    static const auto l = log::get("tarnwick_lib::referrals");
    return l;
}

}  // namespace

std::optional<std::string> referral_link_code(std::string_view link) {
    static constexpr std::string_view kPrefix = "tarnwick://referral";
    if (!link.starts_with(kPrefix)) return std::nullopt;
    const auto rest = link.substr(kPrefix.size());
    if (rest.empty() || (rest[0] != '#' && rest[0] != '/' && rest[0] != '?')) return std::string();
    auto query = parse_link_query(rest);
    auto it = query.find("code");
    return it == query.end() ? std::string() : it->second;
}

std::expected<nlohmann::json, ReferralError> request(const ServiceDeps& d, const std::string& method,
                                                     const std::string& path,
                                                     const std::optional<nlohmann::json>& body) {
    const auto settings = d.auth_settings ? d.auth_settings() : auth::AuthSettings::current();
    auto token = auth::current_access_token(settings);
    if (!token) return std::unexpected(ReferralError{"not signed in: " + token.error().display(), std::nullopt});

    net::Request r;
    r.method = method;
    r.url = (d.app_base ? d.app_base() : std::string()) + path;
    r.headers = {{"Authorization", "Bearer " + *token}};
    if (body) {
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = body->dump();
    }
    r.connect_timeout = std::chrono::seconds(10);
    r.timeout = std::chrono::seconds(20);
    auto reply = net::perform(r);
    if (!reply.ok())
        return std::unexpected(
            ReferralError{"Tarnwick couldn't reach the referral service: " + reply.to_error().to_string(), std::nullopt});
    auto value = nlohmann::json::parse(reply.body, nullptr, false);
    if (value.is_discarded()) value = nullptr;
    if (reply.status >= 200 && reply.status <= 299) return value;

    referral_log().warn("referral request failed status={} body={}", reply.status, reply.body);
    std::string message;
    if (value.is_object() && value.contains("error") && value["error"].is_string())
        message = value["error"].get<std::string>();
    else
        message = "referral request failed (" + net::status_text(reply.status) + ")";
    return std::unexpected(ReferralError{std::move(message), reply.status});
}

std::expected<nlohmann::json, std::string> call(const ServiceDeps& deps, const std::string& method,
                                                const std::string& path, const std::optional<nlohmann::json>& body) {
    auto r = request(deps, method, path, body);
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}

void HeldInviteClaimer::claim() {
    MutexLock l(lock_);
    const auto app_data = deps_.app_data ? deps_.app_data() : std::filesystem::path();
    auto record = shell_referrals::load_record(app_data);
    if (!record.pending_invite) return;
    const auto settings = deps_.service.auth_settings ? deps_.service.auth_settings() : auth::AuthSettings::current();
    auto session = auth::load_session(settings.session_file);
    if (!session) return;  // held until someone signs in
    const auto invite = *record.pending_invite;
    if (invite.refused_for && *invite.refused_for == session->user_id) return;

    auto r = request(deps_.service, "POST", "/referrals/claim", nlohmann::json{{"code", invite.code}});
    const auto via = std::string(shell_referrals::via_name(invite.via));
    if (r) {
        shell_referrals::clear_held_invite(app_data);
        referral_log().info("held invite claimed via={}", via);
        if (deps_.capture) deps_.capture("referral_code_claimed", nlohmann::json{{"via", via}});
        return;
    }
    const auto status = r.error().status.value_or(0);
    if (status == 400 || status == 404 || status == 409) {
        referral_log().info("held invite refused for this account, kept for the next: {}", r.error().message);
        // Only the code that was refused is marked; one that replaced it meanwhile stays open.
        auto now = shell_referrals::load_record(app_data);
        if (now.pending_invite && now.pending_invite->code == invite.code) {
            now.pending_invite->refused_for = session->user_id;
            shell_referrals::persist_record(app_data, now);
        }
        return;
    }
    referral_log().debug("held invite kept; claim failed: {}", r.error().message);
}

void register_referral_claim_command(CommandTable& table, ClaimDeps deps) {
    register_command(table, "referral_claim_code", [deps](const nlohmann::json& a, CommandContext& c) -> Result<nlohmann::json> {
        auto code = TW_TRY(args::text(a, c, "code"));
        auto r = call(deps.service, "POST", "/referrals/claim", nlohmann::json{{"code", std::string(text::trim_ws(code))}});
        if (!r) return fail(std::move(r.error()));
        shell_referrals::clear_held_invite(deps.app_data ? deps.app_data() : std::filesystem::path());
        if (deps.capture) deps.capture("referral_code_claimed", nlohmann::json{{"via", "typed"}});
        return std::move(*r);
    });
}

}  // namespace tarnwick::gui::account::referrals
