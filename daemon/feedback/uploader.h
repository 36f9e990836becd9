// The background task that drains the rewrite-feedback outbox: once at
// start it brings older outbox files that still hold instruction texts into
// the withheld form, then every 30 seconds it lets a stale held example go
// and submits every queued entry in turn (each decides itself whether it is
// due). Pulls in Asio: include only where the task is started.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include <utility>
#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "daemon/feedback/state.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::feedback {

inline constexpr std::chrono::seconds kUploadPeriod{30};

// The start-up pass; returns how many files were rewritten.
std::size_t withhold_older_outbox_files(FeedbackState& state, const std::filesystem::path& dir);
// Drops the held example when older than a day or no longer its owner's.
void expire_held_example(FeedbackState& state, const Env& env, const std::filesystem::path& dir);
// One tick: expiry, then every listed entry through the submission step.
void upload_tick(FeedbackState& state, const Env& env, db::Db& db, const std::filesystem::path& dir);

// Runs for ever on a 30 s grid anchored at its start.
boost::asio::awaitable<void> run_uploader(std::shared_ptr<FeedbackState> state, std::shared_ptr<const Env> env,
                                          std::shared_ptr<db::Db> db, std::filesystem::path dir,
                                          BlockingPool* blocking);

}  // namespace tarnwick::feedback
