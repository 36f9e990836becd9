// The stated rules of one surface, read on a reader of the pool for the
// flow that turns a user's instruction into a writing rule (it checks a new
// rule against these for conflicts and duplicates). Pulls in Asio: include
// only where a coroutine awaits it.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "base/result.h"
#include "daemon/db/pool.h"
#include "daemon/style/notes.h"

namespace tarnwick::style {

// The active stated notes of `surface` followed by those of "all surfaces",
// or the database error unchanged. Runs on the blocking pool with a "read"
// checkout; a slow wait or hold is logged naming `caller`. `db` and
// `surface` must outlive the await.
boost::asio::awaitable<Result<std::vector<style::StyleNote>>> read_stated_rules_for_surface(
    BlockingPool& pool, db::Db& db, const std::string& surface,
    std::source_location caller = std::source_location::current());

}  // namespace tarnwick::style
