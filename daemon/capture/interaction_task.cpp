#include "daemon/capture/interaction_task.h"

#include "daemon/capture/interaction.h"
#include "daemon/runtime/state.h"

namespace tarnwick::interaction {

namespace {

boost::asio::awaitable<Result<void>> attached() { co_return Result<void>{}; }

}  // namespace

boost::asio::awaitable<Result<void>> run_interaction_hook(std::shared_ptr<db::Db> db,
                                                          const platform::Services& services,
                                                          std::shared_ptr<state::AppState> state) {
    // The state is the recorder's only owner.
    state->set_recording_listener(std::make_shared<InteractionHook>(std::move(db), services, state));
    return attached();
}

}  // namespace tarnwick::interaction
