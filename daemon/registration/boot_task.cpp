#include "daemon/registration/boot_task.h"

#include <chrono>
#include <exception>

#include "base/log.h"
#include "daemon/registration/registration.h"
#include "daemon/server/serving.h"

namespace tarnwick::registration {

namespace {

const log::Logger& logger() {
    static const auto l = log::get("tarnwick_d::mcp::registration");
    return l;
}

struct BootRun {
    std::shared_ptr<server::ServingSignal> serving;
    BlockingPool* pool = nullptr;
    bool installed = false;  // else only the tidying of skill files an earlier version left
};

// Takes ownership of `raw` inside the body, so that no `BootRun` (an
// aggregate owning a shared_ptr) is ever a temporary in a co_await
// expression: g++ 12 destroys such temporaries twice.
boost::asio::awaitable<Result<void>> boot_run(BootRun* raw) {
    std::unique_ptr<BootRun> run(raw);
    const bool serving = co_await run->serving->wait();
    if (!serving) {
        logger().info("MCP server never started serving — client registration skipped this boot");
        co_return Result<void>{};
    }
    const auto started = std::chrono::steady_clock::now();
    auto job = [installed = run->installed] {
        if (installed) run_locked(Environment::from_system());
        else tidy_skills_locked(Environment::from_system());
    };
    std::exception_ptr failed;
    try {
        co_await run_blocking(*run->pool, job);
    } catch (...) {
        rethrow_if_closed(std::current_exception());
        failed = std::current_exception();
    }
    if (failed) {
        std::string why = "the registration job ended abnormally";
        try {
            std::rethrow_exception(failed);
        } catch (const std::exception& e) {
            why = e.what();
        } catch (...) {
        }
        logger().warn("MCP client registration task failed: {}", why);
        co_return Result<void>{};
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    logger().info("MCP client registration finished off the boot path elapsed_ms={}", elapsed);
    co_return Result<void>{};
}

}  // namespace

bool boot_task_wanted(bool replace_inferred_work) {
    if (replace_inferred_work) return false;
    if (!is_installed_build(current_exe()))
        logger().info(
            "Not an installed build: MCP client registration skipped at boot (sign-in, the Settings switch and "
            "POST /mcp/register still register); skill files an earlier version left are still tidied");
    // Every start tidies what an earlier version left; only an installed
    // build registers.
    return true;
}

boost::asio::awaitable<Result<void>> run_at_boot(std::shared_ptr<server::ServingSignal> serving, BlockingPool* pool) {
    return boot_run(new BootRun{std::move(serving), pool, is_installed_build(current_exe())});
}

}  // namespace tarnwick::registration
