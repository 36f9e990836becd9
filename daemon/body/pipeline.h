// The body pipeline task: two minutes after start, then every six hours, one
// sweep that refits the dictionaries and rewrites stale stored bodies. Pulls
// in Asio: include only where the task is started.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include <utility>
#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "daemon/body/dictionary.h"

namespace tarnwick::body {

struct PipelineTiming {
    std::chrono::seconds start_delay{120};
    std::chrono::seconds period{21600};
};

boost::asio::awaitable<void> run_pipeline(std::shared_ptr<db::Db> db, std::shared_ptr<BodyState> state,
                                          std::filesystem::path identity_path, BlockingPool* blocking,
                                          PipelineTiming timing = {});

}  // namespace tarnwick::body
