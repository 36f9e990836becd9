// POST /import starts one background import of a chat export, agent
// session logs or a notes folder; GET /import/status reports its progress.
#pragma once

#include <functional>

#include "base/result.h"
#include "daemon/import/commit.h"

namespace tarnwick::server {
class RouteTable;
struct RouteContext;
}  // namespace tarnwick::server

namespace tarnwick::import {

// What the wiring adds to a job's commit from the route's context: the
// vector index, the attention gate and chat memory's fold.
using CompleteDeps = std::function<void(const server::RouteContext& ctx, CommitDeps& deps)>;

Result<void> register_routes(server::RouteTable& table, CompleteDeps complete = {});

}  // namespace tarnwick::import
