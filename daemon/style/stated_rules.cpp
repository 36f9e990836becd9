#include "daemon/style/stated_rules.h"

namespace tarnwick::style {

boost::asio::awaitable<Result<std::vector<style::StyleNote>>> read_stated_rules_for_surface(
    BlockingPool& pool, db::Db& db, const std::string& surface, std::source_location caller) {
    // Only references and trivially destructible values cross the await.
    db::Db* d = &db;
    const std::string* s = &surface;
    auto job = [d, s, caller] {
        return d->read([s](db::Connection& c) { return style::list_stated_rules_for_surface(c, *s); }, caller);
    };
    co_return co_await run_blocking(pool, job);
}

}  // namespace tarnwick::style
