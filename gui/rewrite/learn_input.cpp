#include "gui/rewrite/learn_input.h"

#include "base/log.h"
#include "core/llm/llm.h"
#include "core/writing/style_checks.h"
#include "gui/rewrite/style.h"
#include "gui/rewrite/succession.h"

namespace tarnwick::gui::rewrite {

std::optional<StyleLearnInput> learn_input(const Result<config::Config>& settings, LlmClientCache& models,
                                           const client::DaemonClients& daemons) {
    const auto ilog = log::get("tarnwick_lib::inline");
    if (!settings) {
        ilog.warn("inline succession-learn: config load failed: {}", settings.error().to_string());
        return std::nullopt;
    }
    if (!settings->llm_api_key) {
        ilog.warn("inline succession-learn: no LLM API key configured");
        return std::nullopt;
    }
    auto provider = models.client_from_cache(*settings->llm_api_key, *settings);
    if (!provider) {
        ilog.warn("inline succession-learn: client init failed: {}", provider.error().message());
        return std::nullopt;
    }
    auto daemon = daemons.for_port(settings->mcp_port);
    if (!daemon) {
        ilog.warn("inline succession-learn: mcp connect failed: {}", daemon.error().message);
        return std::nullopt;
    }
    StyleLearnInput in;
    in.client = *daemon;
    in.complete = [provider = *provider, model = settings->llm_model](const std::string& prompt,
                                                                       std::uint32_t max_tokens) -> Result<std::string> {
        auto r = TW_TRY(::tarnwick::llm::complete_streamed(provider, model, prompt, std::string("low"), max_tokens));
        return r.text;
    };
    in.content_filter = [](const Error& e) { return ::tarnwick::llm::is_content_filter_error(e); };
    return in;
}

StyleLearnInput series_lesson(StyleLearnInput in, const PersistedSuccession& series) {
    in.surface = series.rule_label;
    in.scope_keys = ::tarnwick::style::scope_keys(series.domain.value_or(""), series.app);
    in.evidence = learner_evidence(series.attempts, series.context);
    in.final_text = series.attempts.empty() ? std::string() : series.attempts.back().output;
    in.multi_round = true;
    return in;
}

StyleLearnInput instruction_lesson(StyleLearnInput in, const client::FocusedField& field, std::string record,
                                   std::string final_text) {
    in.surface = surface_label(field);
    in.scope_keys = ::tarnwick::style::scope_keys(url_domain(field.url), field.app);
    in.evidence = std::move(record);
    in.final_text = std::move(final_text);
    in.multi_round = false;
    return in;
}

}  // namespace tarnwick::gui::rewrite
