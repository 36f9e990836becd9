// The chat transcript routes: POST /chat/record stores one turn, POST
// /chat/flush folds one thread now.
#pragma once

#include <functional>

#include "base/result.h"
#include "daemon/chat/fold.h"

namespace tarnwick::server {
class RouteTable;
struct RouteContext;
}  // namespace tarnwick::server

namespace tarnwick::chat {

// Refreshes a flushed transcript's entry in the vector index; filled by the
// wiring, which owns the search handle. May be empty.
using RefreshTranscript = std::function<void(const server::RouteContext&, const chat_fold::FoldedSnapshot&)>;

Result<void> register_routes(server::RouteTable& table, RefreshTranscript refresh = {});

}  // namespace tarnwick::chat
