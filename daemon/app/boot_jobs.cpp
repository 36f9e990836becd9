#include "daemon/app/boot_jobs.h"

#include "daemon/app/telemetry.h"

#include <string>
#include <utility>

#include "daemon/db/db_log.h"
#include "daemon/db/pool.h"
#include "daemon/db/sqlite.h"
#include "daemon/style/notes.h"
#include "daemon/style/rule_check.h"

namespace tarnwick::boot {

namespace {

using db::logging::emit;
using db::logging::Level;

constexpr std::string_view kStyleTarget = "tarnwick_d::db::style_notes";

struct SpecRow {
    std::int64_t note_id;
    std::string bullet;
    std::string spec;
};

Result<std::int64_t> audit_on(db::Connection& c) {
    std::vector<SpecRow> rows;
    {
        auto st = TW_TRY(c.prepare("SELECT note_id, bullet, spec FROM style_notes\n"
                                   "WHERE source = ?1 AND invalid_at IS NULL AND spec IS NOT NULL"));
        TW_TRY(st.bind(1, style::kStated));
        while (true) {
            bool row = TW_TRY(st.step());
            if (!row) break;
            SpecRow r;
            r.note_id = TW_TRY(st.int64(0));
            r.bullet = TW_TRY(st.text(1));
            r.spec = TW_TRY(st.text(2));
            rows.push_back(std::move(r));
        }
    }
    std::int64_t dropped = 0;
    for (const auto& r : rows) {
        if (style::parse_spec_json(r.spec, r.bullet)) continue;
        auto up = TW_TRY(c.prepare("UPDATE style_notes SET spec = NULL WHERE note_id = ?1"));
        TW_TRY(up.bind(1, r.note_id));
        TW_TRY(up.run());
        emit(Level::warn, kStyleTarget, "style notes: dropped a spec that contradicted its own rule",
             {{"note_id", std::to_string(r.note_id)}, {"bullet", r.bullet}, {"spec", r.spec}});
        ++dropped;
    }
    return dropped;
}

}  // namespace

Error report_migration_failure(Error e) {
    emit(Level::error, db::logging::kDaemon,
         "fatal: schema migration failed: " + e.message() +
             ". This usually means the DB was written by a newer build of Tarnwick, or is corrupt. Reset to recover.");
    return e;
}

Result<std::int64_t> audit_stated_specs(db::Db& db, std::source_location caller) {
    return db.write([](db::Connection& c) { return audit_on(c); }, caller);
}

Result<std::vector<style::DormantRule>> demote_dormant_stated_rules(db::Db& db, std::int64_t now,
                                                                   std::source_location caller) {
    return db.write([now](db::Connection& c) { return style::demote_stale_stated_rules(c, now); }, caller);
}

void run_stated_rule_jobs(db::Db& db, std::int64_t now, telemetry::Client* events) {
    if (auto n = audit_stated_specs(db); !n) {
        emit(Level::warn, db::logging::kDaemon, "stated rules: spec audit failed: " + n.error().message());
    } else if (*n > 0) {
        emit(Level::info, db::logging::kDaemon, "stated rules: dropped spec(s) that contradicted their own rule",
             {{"n", std::to_string(*n)}});
    }
    if (auto demoted = demote_dormant_stated_rules(db, now); !demoted) {
        emit(Level::warn, db::logging::kDaemon, "stated rules: decay sweep failed: " + demoted.error().message());
    } else if (!demoted->empty()) {
        emit(Level::info, db::logging::kDaemon, "stated rules: demoted dormant rule(s) at boot",
             {{"n", std::to_string(demoted->size())}});
        if (events)
            for (const auto& r : *demoted) events->capture("stated_rule_dormant", style::dormant_rule_properties(r));
    }
}

}  // namespace tarnwick::boot
