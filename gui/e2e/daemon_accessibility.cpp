#include "gui/e2e/daemon_accessibility.h"

#include <future>

#include "gui/client/health.h"

namespace tarnwick::gui::e2e {

std::optional<nlohmann::json> daemon_accessibility(Workers& workers,
                                                   std::shared_ptr<const client::DaemonClients> daemons,
                                                   std::chrono::milliseconds limit) {
    auto answer = std::make_shared<std::promise<std::optional<nlohmann::json>>>();
    auto result = answer->get_future();
    const bool started = workers.spawn("test accessibility read", [answer, daemons = std::move(daemons)] {
        std::optional<nlohmann::json> out;
        if (daemons->settings())
            if (auto c = daemons->get())
                if (auto ax = client::fetch_ax_trusted(*c))
                    out = nlohmann::json{{"trusted", ax->trusted}, {"working", ax->working}};
        answer->set_value(std::move(out));
    });
    if (!started) return std::nullopt;
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
}

}  // namespace tarnwick::gui::e2e
