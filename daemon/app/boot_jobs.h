// Short jobs the boot runs against the freshly migrated database: the
// migration-failure report, the audit that drops checks contradicting their
// own stated rule, and the sweep that puts stale stated rules to sleep.
#pragma once

#include <cstdint>
#include <source_location>
#include <vector>

#include "base/result.h"
#include "daemon/style/dormancy.h"

namespace tarnwick::telemetry {
class Client;
}

namespace tarnwick::db {
class Db;
}

namespace tarnwick::boot {

// Logs the fatal migration message and hands the error back for the boot to
// return.
Error report_migration_failure(Error e);

// Clears the `spec` of every live stated note whose rule text no longer
// supports it; returns how many were cleared. A spec that does not read is
// kept. No enclosing transaction: specs cleared before an error stay cleared.
Result<std::int64_t> audit_stated_specs(db::Db& db, std::source_location caller = std::source_location::current());

// Puts stale stated rules to sleep at `now` (Unix seconds).
Result<std::vector<style::DormantRule>> demote_dormant_stated_rules(
    db::Db& db, std::int64_t now, std::source_location caller = std::source_location::current());

// Both stated-rule jobs in boot order with their log lines; failures are
// logged and never stop the boot. Demoted rules are reported as analytics
// events through `events` (none when null).
void run_stated_rule_jobs(db::Db& db, std::int64_t now, telemetry::Client* events = nullptr);

}  // namespace tarnwick::boot
