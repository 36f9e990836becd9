#include "daemon/style/comm_style_task.h"

#include <charconv>
#include <ctime>
#include <exception>
#include <fstream>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fs.h"
#include "base/exception_text.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/llm/llm.h"
#include "core/settings/config.h"
#include "daemon/db/db.h"
#include "daemon/db/snapshot_reads.h"

namespace tarnwick::style {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const log::Logger& comm_style_task_log() {
    static const auto l = log::get("tarnwick_d::comm_style");
    return l;
}

constexpr std::int64_t kFreshFor = 43200;
constexpr std::int64_t kEstablished = 500;
constexpr std::int64_t kFreshInstallWait = 86400;
constexpr std::int64_t kGatewayPause = 1800;
constexpr std::string_view kSampledMarker = ".comm_style_sampled";
constexpr std::string_view kFirstSeenMarker = ".comm_style_first_seen";

// Writes the time whole; the error text when it could not.
std::optional<std::string> write_marker(const fs::path& file, std::int64_t t) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot open " + file.string() + " for writing";
    out << t;
    out.close();
    if (!out) return "cannot write " + file.string();
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> read_sampler_marker(const fs::path& file) {
    const auto text = try_read_file(file);
    if (!text) return std::nullopt;
    std::string_view v = text::trim_ws(*text);
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

std::int64_t sampler_retry_delay(std::uint32_t failures) {
    const std::uint32_t shift = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
    return std::min<std::int64_t>(900LL << shift, 86400);
}

void sampler_tick(const SamplerTick& t, SamplerRetry& retry, runtime::GatewayPause& gateway_pause, std::int64_t now) {
    if (now < gateway_pause.get()) return;
    const bool markers = !t.marker_dir.empty();
    const fs::path sampled = t.marker_dir / kSampledMarker;
    const fs::path first_seen = t.marker_dir / kFirstSeenMarker;
    if (markers)
        if (auto last = read_sampler_marker(sampled)) {
            const std::int64_t at = static_cast<std::int64_t>(std::min<std::uint64_t>(*last, INT64_MAX));
            const std::int64_t age = at > now ? 0 : now - at;
            if (age < kFreshFor) return;
        }
    if (retry.failures != 0 && now < retry.retry_at) return;
    std::error_code ec;
    if (!markers || !fs::exists(sampled, ec)) {
        std::int64_t count = 0;
        try {
            if (auto n = t.count_substantial()) count = *n;
        } catch (...) {
            count = 0;
        }
        if (count >= kEstablished) {
            comm_style_task_log().info("comm-style: {} substantial captures already in the DB \xE2\x80\x94 established install, "
                          "sampling now",
                          count);
        } else {
            const auto seen = markers ? read_sampler_marker(first_seen) : std::nullopt;
            if (!seen) {
                if (markers)
                    if (auto err = write_marker(first_seen, now))
                        comm_style_task_log().warn("comm-style: could not write first-seen marker: {}", *err);
                comm_style_task_log().info("comm-style: fresh install ({} substantial captures) \xE2\x80\x94 recorded start time; "
                              "will sample once a day passes or enough history accumulates",
                              count);
                return;
            }
            const std::int64_t at = static_cast<std::int64_t>(std::min<std::uint64_t>(*seen, INT64_MAX));
            const std::int64_t age = at > now ? 0 : now - at;
            if (age < kFreshInstallWait) {
                comm_style_task_log().info("comm-style: fresh install, only {}h since first run and just {} substantial captures "
                              "\xE2\x80\x94 too early, skipping",
                              age / 3600, count);
                return;
            }
        }
    }
    comm_style_task_log().info("comm-style: sampling the user's own messages for per-app communication style");
    Result<std::uint64_t> ran = 0;
    try {
        ran = t.run();
    } catch (...) {
        ran = fail("the run threw an exception: " + exception_text(std::current_exception()));
    }
    if (ran) {
        if (markers)
            if (auto err = write_marker(sampled, now)) comm_style_task_log().warn("comm-style: could not write sampler marker: {}", *err);
        retry = {};
        if (*ran > 0)
            comm_style_task_log().info("comm-style: done \xE2\x80\x94 recorded style notes for {} surface(s)", *ran);
        else
            comm_style_task_log().info("comm-style: nothing durable to record this run");
        return;
    }
    if (llm::is_account_or_quota_error(ran.error())) {
        gateway_pause.raise_to(static_cast<std::int64_t>(std::time(nullptr)) + kGatewayPause);
        comm_style_task_log().warn("comm-style: sampler paused by a gateway backoff signal: {}", ran.error().message());
        return;
    }
    ++retry.failures;
    retry.retry_at = now + sampler_retry_delay(retry.failures);
    comm_style_task_log().warn("comm-style: sampler failed, retrying later: {}", ran.error().message());
}

Result<std::int64_t> count_substantial_snapshots(db::Db& db) {
    // Only whether the install is established matters here, so the count
    // stops there.
    return db.scan([](db::Connection& c) { return db::count_snapshots_with_content_of(c, 200, kEstablished); });
}

asio::awaitable<void> run_sampler(std::shared_ptr<db::Db> db, std::shared_ptr<const config::Config> cfg,
                                  SamplerOptions options, BlockingPool* blocking) {
    if (!cfg || !cfg->llm_api_key) {
        comm_style_task_log().info("comm-style: no LLM API key configured \xE2\x80\x94 sampler disabled");
        co_return;
    }
    auto pause = options.gateway_pause ? options.gateway_pause : std::make_shared<runtime::GatewayPause>();
    auto tick = std::make_shared<SamplerTick>();
    // Without a parent folder for the identity file there is no place for
    // the markers.
    if (cfg->identity_path.has_parent_path()) tick->marker_dir = cfg->identity_path.parent_path();
    tick->count_substantial = [db] { return count_substantial_snapshots(*db); };
    tick->run = [db, cfg, records = options.records] { return characterise_surfaces(*db, *cfg, records); };
    SamplerRetry retry;

    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(options.first_delay);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto next = std::chrono::steady_clock::now();
    const SamplerTick* t = tick.get();
    SamplerRetry* r = &retry;
    runtime::GatewayPause* b = pause.get();
    for (;;) {
        if (std::chrono::steady_clock::now() < next) {
            timer.expires_at(next);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        next += options.period;
        const std::int64_t now = std::max<std::int64_t>(0, std::time(nullptr));
        try {
            co_await run_blocking(*blocking, [t, r, b, now] { sampler_tick(*t, *r, *b, now); });
        } catch (...) {
            rethrow_if_closed(std::current_exception());
            comm_style_task_log().warn("comm-style: sampler failed, retrying later: {}", exception_text(std::current_exception()));
        }
    }
}

}  // namespace tarnwick::style
