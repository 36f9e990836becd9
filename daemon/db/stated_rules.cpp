#include "daemon/db/stated_rules.h"

namespace tarnwick::db {

boost::asio::awaitable<Result<std::vector<style::StyleNote>>> read_stated_rules_for_surface(
    BlockingPool& pool, Db& db, const std::string& surface, std::source_location caller) {
    // Only references and trivially destructible values cross the await.
    Db* d = &db;
    const std::string* s = &surface;
    auto job = [d, s, caller] {
        return d->read([s](Connection& c) { return style::list_stated_rules_for_surface(c, *s); }, caller);
    };
    co_return co_await run_blocking(pool, job);
}

}  // namespace tarnwick::db
