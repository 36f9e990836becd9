#include "gui/rewrite/connection_prewarm.h"

#include <variant>

#include "base/log.h"
#include "core/account/auth.h"
#include "core/settings/config.h"

namespace tarnwick::gui::rewrite {

bool PrewarmThrottle::claim(std::int64_t now) {
    auto last = last_.load();
    if (last >= 0 && now - last <= 59) return false;
    // Two claims racing in the same second may both start one; harmless.
    last_.store(now);
    return true;
}

void prewarm_model_connection(LlmClientCache& cache, const config::Config& settings) {
    const auto* cfg = &settings;
    if (!cfg->llm_api_key) return;
    auto provider = cache.client_from_cache(*cfg->llm_api_key, *cfg);
    if (!provider) return;
    if (cfg->llm_provider == "tarnwick_gateway") (void)auth::current_access_token();
    if (auto* oa = std::get_if<llm::OpenAiCompatArm>(&provider->arm); oa && provider->client)
        (void)provider->client->head(oa->base_url, std::chrono::seconds(5));
    log::get("tarnwick_lib::inline").debug("inline: LLM connection prewarm complete");
}

}  // namespace tarnwick::gui::rewrite
