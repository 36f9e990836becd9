#include "daemon/app/nudge_wiring.h"

#include "daemon/app/work_wiring.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "core/settings/config.h"
#include "daemon/chat/fold.h"
#include "daemon/loops/promises.h"
#include "daemon/nudges/store.h"
#include "daemon/search/handle.h"
#include "daemon/search/jobs.h"
#include "daemon/work/executive.h"
#include "daemon/work/work_attention.h"

namespace tarnwick::app {

namespace {

// Wall time from a chosen start, advancing with the monotonic clock.
class StartedClock final : public Clock {
public:
    explicit StartedClock(std::chrono::system_clock::time_point start)
        : start_(start), mono_(std::chrono::steady_clock::now()) {}
    std::chrono::system_clock::time_point now() const override {
        return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::steady_clock::now() - mono_);
    }
    std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }

private:
    std::chrono::system_clock::time_point start_;
    std::chrono::steady_clock::time_point mono_;
};

std::optional<std::int64_t> e2e_env_int(const char* name) {
    if (!config::is_e2e_mode()) return std::nullopt;
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return nudges::parse_i64_strict(v);
}

}  // namespace

std::shared_ptr<const Clock> make_nudge_clock() {
    if (auto start = e2e_env_int("TARNWICK_E2E_CLOCK_START"))
        return std::make_shared<const StartedClock>(std::chrono::system_clock::time_point{std::chrono::seconds{*start}});
    return std::make_shared<const SystemClock>();
}

std::chrono::milliseconds nudge_tick() {
    if (auto ms = e2e_env_int("TARNWICK_E2E_NUDGE_TICK_MS"); ms && *ms > 0) return std::chrono::milliseconds{*ms};
    return std::chrono::milliseconds{30000};
}

nudges::Services nudge_services() {
    // Attention's re-checks and meeting brief come from
    // add_attention_services; what no subsystem fills keeps the pipeline's
    // conservative answers (see Services).
    nudges::Services s;
    auto work = std::make_shared<const executive::WorkServices>(work_services());
    s.load_with_last_shown = [work](db::Connection& c, std::int64_t now, std::string_view kind,
                                    int limit) -> Result<nlohmann::json> {
        return work_attention::load_with_last_shown(c, *work, now, kind, static_cast<std::size_t>(std::max(limit, 0)));
    };
    s.version_record = [](const nlohmann::json& v) { return executive::packet_state(v); };
    s.mark_shown = [](db::Connection& c, const nlohmann::json& meta, std::string_view text, std::int64_t at) {
        return work_attention::record_shown(c, meta, text, at);
    };
    s.open_promise_todo_json = [](db::Connection& c, std::string_view loop_id,
                                  std::int64_t revision) -> Result<std::optional<std::string>> {
        auto promises = TW_TRY(loops::list_open_promises(c, "", false));
        for (auto& p : promises) {
            if (p.loop_id != loop_id) continue;
            auto state = nlohmann::json::parse(p.state_json, nullptr, false);
            if (!state.is_object()) continue;
            auto rev = state.find("revision");
            if (rev == state.end() || !rev->is_number_integer() || rev->get<std::int64_t>() != revision) continue;
            return std::optional<std::string>(loops::loop_todo_json(db::clip_promise_records({std::move(p)}, 1)));
        }
        return std::optional<std::string>{};
    };
    return s;
}

nudges::RouteDeps nudge_route_deps(std::shared_ptr<const Clock> clock) {
    nudges::RouteDeps d;
    d.services = nudge_services();
    d.clock = std::move(clock);
    // The conversation a shown nudge opened is folded into memory in the
    // background, a coroutine on the server's I/O context with its fold on
    // the blocking pool; the reply does not wait, and a failure (or a
    // context without a server) is left to the periodic fold.
    d.on_delivered = [](const server::RouteContext& ctx, const std::string& thread_id) {
        if (!ctx.db || !ctx.app || !ctx.blocking || !ctx.io) return;
        const std::uint64_t cap = ctx.settings ? ctx.settings->working_memory_capacity : 2000;
        chat_fold::OnFolded refresh = [search = ctx.search](const chat_fold::FoldedSnapshot& s) {
            if (search && search->blocking) search::index_one(*search->blocking, search->vector, {s.snapshot_id, s.content, false});
        };
        boost::asio::co_spawn(*ctx.io,
                              chat_fold::nudge_transcript_fold_task(ctx.db, ctx.app, *ctx.blocking, cap, thread_id,
                                                                    std::move(refresh)),
                              boost::asio::detached);
    };
    return d;
}

}  // namespace tarnwick::app
