#include "daemon/feedback/uploader.h"

#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/exception_text.h"
#include "base/log.h"
#include "daemon/feedback/actions.h"
#include "daemon/feedback/outbox.h"
#include "daemon/feedback/submit.h"

namespace tarnwick::feedback {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const log::Logger& logger() {
    static const auto l = log::get("tarnwick_d::rewrite_feedback");
    return l;
}

}  // namespace

std::size_t withhold_older_outbox_files(FeedbackState& state, const fs::path& dir) {
    MutexLock outbox(state.outbox_lock);
    std::size_t rewritten = 0;
    for (const auto& path : list_outbox(dir)) {
        auto entry = read_pending(path);
        if (!entry) continue;
        auto map = withhold_example_requests(entry->example);
        if (map.empty()) continue;
        if (auto w = write_pending(path, *entry); !w) {
            logger().warn("rewrite feedback: could not rewrite {}: {}", path.string(), w.error().message());
            continue;
        }
        state.cache_withheld(dir, std::nullopt, entry->example.rewrite_id, std::move(map));
        ++rewritten;
    }
    if (rewritten > 0) logger().info("rewrite feedback: withheld prompts from older outbox files rewritten={}", rewritten);
    return rewritten;
}

void expire_held_example(FeedbackState& state, const Env& env, const fs::path& dir) {
    MutexLock held(state.held_lock);
    if (!state.held) return;
    if (env.now_secs() - state.held->started_at <= kHeldLifetime) {
        auto owner = env.signed_in_owner();
        if (owner && *owner == state.held->owner) return;
    }
    std::string id = state.held->rewrite_id;
    state.held.reset();
    if (!file_exists(outbox_file_path(dir, id))) state.forget_withheld(id);
}

void upload_tick(FeedbackState& state, const Env& env, db::Db& db, const fs::path& dir) {
    expire_held_example(state, env, dir);
    std::vector<fs::path> files;
    {
        MutexLock outbox(state.outbox_lock);
        files = list_outbox(dir);
    }
    for (const auto& path : files) {
        MutexLock upload(state.upload_lock);
        auto r = submit_pending(path, state, env, db);
        if (!r) logger().debug("rewrite feedback upload deferred: {}", r.error().message());
    }
}

asio::awaitable<void> run_uploader(std::shared_ptr<FeedbackState> state, std::shared_ptr<const Env> env,
                                   std::shared_ptr<db::Db> db, fs::path dir, BlockingPool* blocking) {
    FeedbackState* s = state.get();
    const Env* e = env.get();
    db::Db* d = db.get();
    const fs::path* p = &dir;
    try {
        co_await run_blocking(*blocking, [s, p] { withhold_older_outbox_files(*s, *p); });
    } catch (...) {
        rethrow_if_closed(std::current_exception());
        logger().warn("rewrite feedback: start-up pass threw an exception: {}", exception_text(std::current_exception()));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        due += kUploadPeriod;
        try {
            co_await run_blocking(*blocking, [s, e, d, p] { upload_tick(*s, *e, *d, *p); });
        } catch (...) {
            rethrow_if_closed(std::current_exception());
            logger().warn("rewrite feedback: upload pass threw an exception: {}", exception_text(std::current_exception()));
        }
    }
}

}  // namespace tarnwick::feedback
