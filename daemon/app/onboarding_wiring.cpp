#include "daemon/app/onboarding_wiring.h"

#include "daemon/calendar/source_app.h"
#include "daemon/capture/windows.h"
#include "daemon/onboarding/seeding.h"
#include "daemon/runtime/state.h"
#include "platform/known_folders.h"
#include "platform/linux/backend.h"
#include "platform/platform.h"

namespace tarnwick::app {

open_windows::PrivateWindowCheck private_window_check(std::shared_ptr<const platform::Services> services) {
    if (!services || !services->desktop) return nullptr;
    return [services = std::move(services)](platform::WindowHandle w, std::string_view app) {
        return capture::private_window_shown(*services, w, app);
    };
}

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
    task.sources.private_window = private_window_check(ctx.services);
    // The desktop's recently used files are this system's record of what
    // the user worked on before the first start.
    task.sources.recent_items = []() -> Result<std::vector<platform::RecentItem>> {
        auto data = TW_TRY(platform::roaming_appdata_dir());
        return platform::linux_backend::read_recent_items(data / "recently-used.xbel");
    };
    return onboarding::seeding_task(std::move(task));
}

}  // namespace tarnwick::app
