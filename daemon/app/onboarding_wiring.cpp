#include "daemon/app/onboarding_wiring.h"

#include "daemon/calendar/source_app.h"
#include "daemon/onboarding/seeding.h"
#include "daemon/runtime/state.h"
#include "platform/platform.h"

namespace tarnwick::app {

boost::asio::awaitable<Result<void>> run_onboarding_seeding(boot::TaskContext ctx) {
    onboarding::SeedingTask task;
    task.gate = onboarding::seed_wait_settings();
    task.db = ctx.db;
    task.config = ctx.config;
    task.fresh_db = ctx.fresh_db;
    task.blocking = ctx.blocking;
    // Seeded text passes the same blacklist and redaction as captured text.
    onboarding::ScreeningContext screening;
    screening.rules = ctx.state->blacklist_rules();
    screening.redactor = ctx.state->redactor();
    screening.attention_gate = calendar::attention_gate();
    task.sources = onboarding::default_sources(std::move(screening), ctx.services ? ctx.services->desktop : nullptr);
    return onboarding::seeding_task(std::move(task));
}

}  // namespace tarnwick::app
