// The API routes of nudges, the feature tour and the user's scheduled rules.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "daemon/nudges/services.h"
#include "daemon/server/routes.h"

namespace tarnwick::nudges {

struct RouteDeps {
    Services services;
    // The time the routes judge windows and stamp rows by.
    std::shared_ptr<const Clock> clock;
    // Started after a delivery was recorded, with the request's context and
    // the nudge's chat thread ("nudge-<id>"); it must not wait for what it
    // starts. Empty: nothing follows.
    std::function<void(const server::RouteContext&, const std::string& thread_id)> on_delivered;
};

Result<void> register_routes(server::RouteTable& table, RouteDeps deps);

}  // namespace tarnwick::nudges
