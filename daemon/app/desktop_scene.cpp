#include "daemon/app/desktop_scene.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/api/e2e_requests.h"
#include "core/api/ok_reply.h"
#include "core/api/routes.h"
#include "daemon/server/routes.h"

namespace tarnwick::app {

void DesktopScene::attach(Replace replace) {
    MutexLock g(mu_);
    replace_ = std::move(replace);
}

Result<void> DesktopScene::replace(const nlohmann::json& scene) const {
    Replace r;
    {
        MutexLock g(mu_);
        r = replace_;
    }
    if (!r) return fail("the daemon reads no simulated desktop", "unavailable");
    return r(scene);
}

Result<void> register_desktop_scene_route(server::RouteTable& table, std::shared_ptr<const DesktopScene> scene) {
    return table.add_post_blocking(api::routes::post_e2e_desktop_scene, [scene](const server::PostRequest& r) -> server::RouteResult {
        if (!r.ctx.e2e_mode)
            return std::unexpected(server::RouteError(fmt::format("{} is only served under TARNWICK_E2E", api::routes::post_e2e_desktop_scene.path)));
        auto body = api::decode_request(api::routes::post_e2e_desktop_scene, r.body);
        const auto req = body ? api::record_from_json<api::DesktopSceneRequest>(*body) : api::DesktopSceneRequest{};
        if (!body || !req.scene.is_object())
            return std::unexpected(server::RouteError::bad_request("invalid body: expected {\"scene\": {...}}"));
        if (auto done = scene->replace(req.scene); !done) return std::unexpected(server::RouteError(done.error()));
        return api::ok_json();
    });
}

}  // namespace tarnwick::app
