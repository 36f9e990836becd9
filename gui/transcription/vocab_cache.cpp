#include "gui/transcription/vocab_cache.h"

#include "base/log.h"
#include "gui/transcription/link_wire.h"

namespace tarnwick::gui::transcription::vocab {

namespace {
const auto& vocab_log() {
    static const auto l = log::get("tarnwick_lib::transcription::vocab");
    return l;
}
}  // namespace

VocabCache::VocabCache(Fetch fetch, std::function<Clock::time_point()> now)
    : fetch_(std::move(fetch)), now_(std::move(now)) {}

std::vector<std::string> VocabCache::names() const {
    MutexLock lock(mu_);
    return names_.value_or(std::vector<std::string>{});
}

std::optional<std::string> VocabCache::current_prompt() {
    std::optional<std::vector<std::string>> cached;
    bool fresh = false;
    {
        MutexLock lock(mu_);
        cached = names_;
        fresh = refreshed_at_ && (now_() < *refreshed_at_ || now_() - *refreshed_at_ < std::chrono::seconds(1200));
    }
    auto from = [](const std::optional<std::vector<std::string>>& n) -> std::optional<std::string> {
        if (!n) return std::nullopt;
        return build_prompt(*n);
    };
    if (fresh) return from(cached);
    const auto started = now_();
    auto lists = fetch_ ? fetch_(std::chrono::milliseconds(2000)) : Result<std::pair<nlohmann::json, nlohmann::json>>(fail("no daemon"));
    if (!lists) {
        vocab_log().warn("[txn] vocab: fetch failed ({}); using last-good prompt", lists.error().message());
        return from(cached);
    }
    if (now_() - started > std::chrono::milliseconds(2000)) {
        vocab_log().warn("[txn] vocab: fetch timed out; using last-good prompt");
        return from(cached);
    }
    auto picked = pick_names(lists->first, lists->second);
    vocab_log().info("[txn] vocab: refreshed ({} names)", picked.size());
    {
        MutexLock lock(mu_);
        names_ = picked;
        refreshed_at_ = now_();
    }
    return build_prompt(picked);
}

}  // namespace tarnwick::gui::transcription::vocab
