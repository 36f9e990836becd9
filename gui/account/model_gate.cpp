#include "gui/account/model_gate.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/account/auth.h"
#include "core/desktop/errors.h"
#include "core/llm/llm.h"
#include "core/llm/provider.h"
#include "core/settings/config.h"

namespace tarnwick::gui::account {

namespace {

// The path as the user would type it: "~/..." inside the home folder.
std::string shown_path(const std::filesystem::path& p) {
    const char* home = std::getenv("HOME");
    const std::string s = p.string();
    if (home != nullptr && *home != '\0') {
        std::string h(home);
        while (h.size() > 1 && h.back() == '/') h.pop_back();
        if (s.size() > h.size() && s.compare(0, h.size(), h) == 0 && s[h.size()] == '/')
            return "~" + s.substr(h.size());
    }
    return s;
}

}  // namespace

std::string_view route_name(ModelRoute route) {
    switch (route) {
        case ModelRoute::Session: return "session";
        case ModelRoute::TestEndpoint: return "test_endpoint";
        case ModelRoute::OwnEndpoint: return "own_endpoint";
        case ModelRoute::SignInNeeded: return "sign_in_needed";
        case ModelRoute::EndpointNeeded: return "endpoint_needed";
        case ModelRoute::EndpointBroken: return "endpoint_broken";
        case ModelRoute::EndpointUnreachable: return "endpoint_unreachable";
        case ModelRoute::SettingsBroken: return "settings_broken";
    }
    return "endpoint_needed";
}

bool ModelAccess::usable() const {
    return route == ModelRoute::Session || route == ModelRoute::TestEndpoint || route == ModelRoute::OwnEndpoint;
}

ModelGateDeps settings_gate_deps(settings::SettingsRead settings) {
    ModelGateDeps d;
    d.has_session = [] { return auth::load_session().has_value(); };
    d.test_endpoint = [] { return config::e2e_llm_base_url().has_value(); };
    d.account_service = [settings = std::move(settings)]() -> Result<std::string> {
        auto cfg = TW_TRY(settings());
        return cfg.account_service_base_url;
    };
    d.byok_path = config::data_dir() / "byok.toml";
    d.own_endpoint = [path = d.byok_path] { return byok::load(path); };
    d.probe_own_endpoint = [path = d.byok_path]() -> std::optional<std::string> {
        const auto own = byok::load(path);
        const auto* s = std::get_if<byok::ByokSettings>(&own);
        if (!s) return std::string("the file does not read");
        config::Config cfg;
        byok::apply_to_config(cfg, path);
        auto provider = llm::llm_provider_from_config(cfg.llm_api_key.value_or(""), cfg);
        if (!provider) return provider.error().message();
        // The answer's words do not matter, only that the model answered.
        auto r = llm::complete(*provider, cfg.llm_model, "Reply with the word ready.", 16);
        if (!r) return llm::error_chain_text(r.error());
        return std::nullopt;
    };
    return d;
}

ModelGate::ModelGate(ModelGateDeps deps) : deps_(std::move(deps)) {}

ModelAccess ModelGate::check(bool probe) const {
    ModelAccess a;
    if (deps_.has_session && deps_.has_session()) a.route = ModelRoute::Session;
    if (deps_.test_endpoint && deps_.test_endpoint()) a.route = ModelRoute::TestEndpoint;
    auto service = deps_.account_service ? deps_.account_service() : Result<std::string>(std::string());
    if (service) a.account_service = !service->empty();
    if (a.usable()) return a;

    if (!service) {
        a.route = ModelRoute::SettingsBroken;
        a.reason = "Tarnwick can't read its settings (" + service.error().message() +
                   "). Fix config.toml in " + shown_path(deps_.byok_path.parent_path()) + ", then try again.";
        return a;
    }
    if (a.account_service) {
        a.route = ModelRoute::SignInNeeded;
        a.reason = "Sign in to Tarnwick to use this.";
        return a;
    }
    const auto own = deps_.own_endpoint ? deps_.own_endpoint() : byok::LoadOutcome(byok::Absent{});
    if (const auto* s = std::get_if<byok::ByokSettings>(&own)) {
        a.route = ModelRoute::OwnEndpoint;
        a.endpoint = s->base_url;
        if (probe && deps_.probe_own_endpoint) {
            if (auto why = deps_.probe_own_endpoint()) {
                // The sentence says what failed in the user's words; the
                // client's own text goes along only as the detail a page
                // may show on request.
                a.route = ModelRoute::EndpointUnreachable;
                a.detail = *why;
                if (auto m = errors::own_endpoint_message(Error{*why}, {errors::ModelEndpoint::Kind::Own, s->base_url}))
                    a.reason = *m;
                else
                    a.reason = "Tarnwick did not get an answer from the model endpoint at " + s->base_url +
                               ". Check base_url, api_key and chat_model in " + shown_path(deps_.byok_path) +
                               ", then try again.";
            }
        }
        return a;
    }
    const std::string where = shown_path(deps_.byok_path);
    if (const auto* bad = std::get_if<byok::Invalid>(&own)) {
        a.route = ModelRoute::EndpointBroken;
        a.reason = "Tarnwick can't use the model endpoint in " + where + ": " + bad->message +
                   ". Fix the file, then try again.";
        return a;
    }
    a.route = ModelRoute::EndpointNeeded;
    a.reason = "Tarnwick needs a model endpoint to do this. Put the address and model of yours in " + where +
               " (base_url and chat_model, and api_key if it needs one), then try again.";
    return a;
}

std::optional<std::string> ModelGate::blocked_reason() const {
    auto a = check();
    if (a.usable()) return std::nullopt;
    return a.reason;
}

nlohmann::json ModelGate::to_json(const ModelAccess& a) const {
    return nlohmann::json{{"usable", a.usable()},
                          {"route", route_name(a.route)},
                          {"account_service", a.account_service},
                          {"reason", a.reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(a.reason)},
                          {"endpoint", a.endpoint.empty() ? nlohmann::json(nullptr) : nlohmann::json(a.endpoint)},
                          {"byok_path", shown_path(deps_.byok_path)},
                          {"detail", a.detail.empty() ? nlohmann::json(nullptr) : nlohmann::json(a.detail)}};
}

void register_model_gate_command(CommandTable& table, std::shared_ptr<const ModelGate> gate,
                                 std::function<void(const ModelAccess&)> on_usable) {
    register_command(table, "model_access",
                     [gate, on_usable](const nlohmann::json& args, CommandContext&) -> Result<nlohmann::json> {
                         const bool probe = args.is_object() && args.value("probe", false);
                         auto a = gate->check(probe);
                         if (a.usable() && on_usable) on_usable(a);
                         return gate->to_json(a);
                     });
}

}  // namespace tarnwick::gui::account
