// The registration run the daemon makes once per boot, off the boot path,
// as soon as the API server serves.
#pragma once

#include <memory>

#include <utility>  // the Asio headers of this Boost use std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "base/result.h"

namespace tarnwick::server {
class ServingSignal;
}

namespace tarnwick::registration {

// Whether the boot starts the task: not in the reviewed work rebuild mode,
// and only for an installed build (logged when it is not one).
bool boot_task_wanted(bool replace_inferred_work);

// Waits for the server to serve, then runs one registration on the blocking
// pool. Ends successfully whatever happened; everything is logged.
boost::asio::awaitable<Result<void>> run_at_boot(std::shared_ptr<server::ServingSignal> serving, BlockingPool* pool);

}  // namespace tarnwick::registration
