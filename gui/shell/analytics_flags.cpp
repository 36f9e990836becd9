#include "gui/shell/analytics_flags.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/desktop/flags.h"
#include "core/net/http.h"
#include "core/settings/config.h"

namespace tarnwick::gui::analytics {

using nlohmann::json;

json flags_request_body(const std::string& project_key, const std::string& install_id,
                        const std::optional<auth::Session>& session) {
    json body = json::object();
    body["api_key"] = project_key;
    if (session && !session->user_id.empty()) {
        body["distinct_id"] = session->user_id;
        if (session->email) {
            std::string email(text::trim_ws(*session->email));
            if (!email.empty()) body["person_properties"] = {{"email", email}};
        }
    } else {
        body["distinct_id"] = install_id;
    }
    return body;
}

FlagsPeer flags_peer(const std::optional<AnalyticsSettings>& settings, bool e2e_mode,
                     const std::optional<std::string>& e2e_url) {
    FlagsPeer p;
    if (e2e_mode) {
        if (e2e_url) p.urls.push_back(*e2e_url);
        else p.unavailable = "flags are not fetched under the e2e harness";
        return p;
    }
    if (!settings) return p;
    p.project_key = settings->project_key;
    if (!settings->relay_base.empty()) p.urls.push_back(settings->relay_base + "/flags?v=2");
    p.urls.push_back(settings->service_base + "/flags?v=2");
    return p;
}

Result<json> post_flags(const FlagsPeer& peer, const json& body) {
    if (peer.urls.empty()) return fail(peer.unavailable);
    std::string last;
    for (const auto& url : peer.urls) {
        net::Request r;
        r.method = "POST";
        r.url = url;
        r.headers = {{"Content-Type", "application/json"}};
        r.body = body.dump();
        r.timeout = peer.timeout;
        const net::Reply reply = net::perform(r);
        if (!reply.ok()) {
            last = fmt::format("flags endpoint {}: {}", url, reply.error);
            continue;
        }
        if (reply.status < 200 || reply.status > 299) {
            last = fmt::format("flags endpoint {} returned {}", url, net::status_text(reply.status));
            continue;
        }
        try {
            return json::parse(reply.body);
        } catch (const json::parse_error& e) {
            last = fmt::format("flags endpoint {}: {}", url, e.what());
        }
    }
    return fail(last);
}

Result<std::map<std::string, bool>> read_flags_answer(const json& answer) {
    if (!answer.is_object()) return fail("flags endpoint returned no flags object");
    if (auto e = answer.find("errorsWhileComputingFlags"); e != answer.end() && e->is_boolean() && e->get<bool>())
        return fail("partial flag evaluation");
    auto flags = answer.find("flags");
    if (flags == answer.end()) return fail("flags endpoint returned no flags object");
    std::map<std::string, bool> out;
    if (!flags->is_object()) return out;
    for (const auto& [key, value] : flags->items()) {
        bool on = false;
        if (value.is_object())
            if (auto en = value.find("enabled"); en != value.end() && en->is_boolean()) on = en->get<bool>();
        out[key] = on;
    }
    return out;
}

Result<std::map<std::string, bool>> fetch_remote_flags(const FlagsPeer& peer, const json& body) {
    auto answer = TW_TRY(post_flags(peer, body));
    return read_flags_answer(answer);
}

RawFlagsQuery raw_flags_query(std::function<std::string()> install_id, AnalyticsSettingsRead settings) {
    return [install_id = std::move(install_id), settings = std::move(settings)]() -> Result<json> {
        const bool e2e = config::is_e2e_mode();
        auto peer = flags_peer(e2e || !settings ? std::nullopt : settings(), e2e, flags::e2e_flags_url());
        if (peer.urls.empty()) return fail(peer.unavailable);
        return post_flags(peer, flags_request_body(peer.project_key, install_id ? install_id() : std::string(),
                                                   auth::load_session()));
    };
}

RemoteFlagsFetch remote_flags_fetcher(std::function<std::string()> install_id, AnalyticsSettingsRead settings) {
    return [query = raw_flags_query(std::move(install_id), std::move(settings))]() -> Result<std::map<std::string, bool>> {
        auto answer = TW_TRY(query());
        return read_flags_answer(answer);
    };
}

}  // namespace tarnwick::gui::analytics
