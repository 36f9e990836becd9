#include "daemon/db/checks.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

#include "daemon/db/db_log.h"

namespace tarnwick::db {

FaultClass classify(const Error& e) {
    auto p = sqlite_primary_code(e);
    if (!p) return FaultClass::transient;
    switch (*p) {
        case SQLITE_IOERR: return FaultClass::disk_io;
        case SQLITE_READONLY: return FaultClass::read_only;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return FaultClass::corrupt;
        default: return FaultClass::transient;
    }
}

Error with_text_context(const Error& e, std::string_view context) {
    return Error(std::string(context) + ": " + e.to_string(), e.code());
}

std::expected<void, Fault> quick_check(Connection& c) {
    auto fault_of = [](const Error& e) {
        Error w = with_text_context(e, "PRAGMA quick_check failed");
        return std::unexpected(Fault{classify(e), std::move(w)});
    };
    auto st = c.prepare("PRAGMA quick_check(1)");
    if (!st) return fault_of(st.error());
    auto row = st->step();
    if (!row) return fault_of(row.error());
    if (!*row) return fault_of(Error("quick_check returned no row"));
    auto text = st->text(0);
    if (!text) return fault_of(text.error());
    return quick_check_verdict(*text);
}

std::expected<void, Fault> quick_check_verdict(std::string_view t) {
    if (t == "ok") return {};
    std::string lower(t);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    const std::string row(t);
    if (lower.find("readonly database") != std::string::npos)
        return std::unexpected(Fault{FaultClass::read_only,
                                     Error("integrity check could not run \u2014 database is read-only: " + row)});
    if (lower.find("disk i/o error") != std::string::npos)
        return std::unexpected(
            Fault{FaultClass::disk_io, Error("integrity check could not run \u2014 disk I/O fault: " + row)});
    if (lower.find("unable to validate the inverted index") != std::string::npos ||
        lower.find("database is locked") != std::string::npos)
        return std::unexpected(Fault{FaultClass::transient, Error("integrity check could not run: " + row)});
    return std::unexpected(Fault{FaultClass::corrupt, Error("Database failed integrity check: " + row)});
}

Result<bool> wal_checkpoint_truncate(Connection& c) {
    auto st = TW_TRY(c.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    if (!TW_TRY(st.step())) return fail("wal_checkpoint returned no row");
    std::int64_t busy = TW_TRY(st.int64(0));
    std::int64_t log = TW_TRY(st.int64(1));
    std::int64_t done = TW_TRY(st.int64(2));
    if (busy != 0) {
        logging::warn("wal_checkpoint(TRUNCATE) could not fully complete (db busy)",
                      {{"log_frames", std::to_string(log)}, {"checkpointed", std::to_string(done)}});
    }
    return busy == 0;
}

Result<bool> fts_integrity_check(Connection& c, std::string_view table) {
    std::string q = quote_ident(table);
    auto r = c.exec("INSERT INTO " + q + "(" + q + ", rank) VALUES('integrity-check', 1)");
    if (r) return true;
    auto p = sqlite_primary_code(r.error());
    if (p && (*p == SQLITE_CORRUPT || *p == SQLITE_CONSTRAINT)) return false;
    return fail(Error("FTS integrity-check could not run on " + std::string(table) + ": " + r.error().message(),
                      r.error().code()));
}

Result<void> heal_fts(Connection& c) {
    std::vector<std::string> tables;
    {
        auto st = c.prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE%USING fts5%' "
            "ORDER BY name");
        if (!st) return {};
        while (true) {
            auto row = st->step();
            if (!row) return {};
            if (!*row) break;
            auto n = st->text(0);
            if (!n) return {};
            tables.push_back(std::move(*n));
        }
    }
    for (const auto& t : tables) {
        if (TW_TRY(fts_integrity_check(c, t))) continue;
        logging::warn("auto-heal: FTS index disagrees with its content table; rebuilding", {{"table", t}});
        std::string q = quote_ident(t);
        auto r = c.exec("INSERT INTO " + q + "(" + q + ") VALUES('rebuild')");
        if (!r) return fail(Error("FTS rebuild failed on " + t + ": " + r.error().message(), r.error().code()));
        if (!TW_TRY(fts_integrity_check(c, t)))
            return fail("FTS table " + t + " still fails integrity-check after a rebuild");
    }
    return {};
}

}  // namespace tarnwick::db
