#include "daemon/app/model_watch.h"

#include <optional>
#include <string>
#include <tuple>

#include "base/log.h"
#include "daemon/runtime/shutdown.h"

namespace tarnwick::model_watch {
namespace {

auto model_watch_log() { return log::get("tarnwick_d::settings"); }

// A file's modification time and size; nothing for a missing file.
using Stamp = std::optional<std::pair<std::filesystem::file_time_type, std::uintmax_t>>;

std::vector<Stamp> stamps(const std::vector<std::filesystem::path>& files) {
    std::vector<Stamp> out;
    for (const auto& f : files) {
        std::error_code ec;
        auto t = std::filesystem::last_write_time(f, ec);
        if (ec) {
            out.emplace_back();
            continue;
        }
        auto n = std::filesystem::file_size(f, ec);
        out.emplace_back(ec ? Stamp{} : Stamp{std::pair{t, n}});
    }
    return out;
}

}  // namespace

bool same_model_settings(const config::Config& a, const config::Config& b) {
    auto key = [](const config::Config& c) {
        return std::tie(c.llm_provider, c.llm_base_url, c.llm_api_key, c.llm_model, c.llm_background_model,
                        c.byok_extras);
    };
    return key(a) == key(b);
}

boost::asio::awaitable<Result<void>> watch(std::shared_ptr<const config::Config> started, Options o,
                                           std::shared_ptr<shutdown::Shutdown> shutdown, BlockingPool* blocking) {
    if (!started || !o.load) co_return Result<void>{};
    auto seen = stamps(o.files);
    bool changed = false;
    for (;;) {
        if (co_await shutdown->wait_for(o.period) || shutdown->requested()) co_return Result<void>{};
        auto now = stamps(o.files);
        if (now != seen) {
            seen = std::move(now);
            changed = true;
            continue;  // read once the files held still for a period
        }
        if (!changed) continue;
        changed = false;
        if (o.on_change) {
            const auto* check = &o.on_change;
            co_await run_blocking(*blocking, [check] { (*check)(); });
        }
        const auto* load = &o.load;
        auto cfg = co_await run_blocking(*blocking, [load] { return (*load)(); });
        if (!cfg) {
            model_watch_log().info("settings changed but do not read, so the model settings stay as they were: {}",
                                   cfg.error().message());
            continue;
        }
        if (same_model_settings(*started, *cfg)) continue;
        model_watch_log().info(
            "model settings changed (provider={} base_url={} background_model={}): stopping and starting again so "
            "that the background work uses them",
            cfg->llm_provider, cfg->llm_base_url, cfg->llm_background_model);
        if (o.restart) o.restart();
        shutdown->request();
        co_return Result<void>{};
    }
}

}  // namespace tarnwick::model_watch
