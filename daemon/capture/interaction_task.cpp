#include "daemon/capture/interaction_task.h"

#include "daemon/capture/interaction.h"
#include "daemon/shutdown.h"
#include "daemon/state.h"

namespace tarnwick::interaction {

namespace {

struct Attached {
    std::shared_ptr<InteractionHook> hook;
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<shutdown::Shutdown> shutdown;
    BlockingPool* pool = nullptr;
};

// Takes a plain pointer and owns it inside the body: this compiler may
// destroy a coroutine's by-value parameters twice.
boost::asio::awaitable<Result<void>> hold_until_shutdown(Attached* raw) {
    std::unique_ptr<Attached> a(raw);
    co_await a->shutdown->wait();
    a->state->set_recording_listener(nullptr);
    // Joining the hook's threads blocks; not on an I/O thread.
    InteractionHook* hook = a->hook.get();
    auto stop = [hook] { hook->uninstall(); };
    co_await run_blocking(*a->pool, stop);
    co_return Result<void>{};
}

}  // namespace

boost::asio::awaitable<Result<void>> run_interaction_hook(std::shared_ptr<db::Db> db,
                                                          const platform::Services& services,
                                                          std::shared_ptr<state::AppState> state,
                                                          std::shared_ptr<shutdown::Shutdown> shutdown,
                                                          BlockingPool& pool) {
    auto hook = std::make_shared<InteractionHook>(std::move(db), services, state);
    state->set_recording_listener(hook);
    return hold_until_shutdown(new Attached{std::move(hook), std::move(state), std::move(shutdown), &pool});
}

}  // namespace tarnwick::interaction
