#include "daemon/db/open.h"
#include "daemon/db/new_file.h"
#include "daemon/db/open_watch.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include "daemon/db/db_log.h"
#include "daemon/db/fingerprint.h"
#include "daemon/db/heal.h"
#include "daemon/db/hooks.h"
#include "daemon/db/read_ahead.h"
#include "base/debug_text.h"
#include "base/fs.h"

namespace tarnwick::db {

namespace fs = std::filesystem;

namespace {

template <class T>
std::string opt_text(const std::optional<T>& v) {
    return debug_text(v);
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        if (c < 0x80) n = 0;
        else if ((c >> 5) == 6) n = 1;
        else if ((c >> 4) == 14) n = 2;
        else if ((c >> 3) == 30) n = 3;
        else return false;
        if (n > 0 && i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

std::optional<std::uint64_t> parse_u64_plus(std::string_view t) {
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

std::string_view trim_ws(std::string_view t) {
    auto b = t.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    auto e = t.find_last_not_of(" \t\r\n\f\v");
    return t.substr(b, e - b + 1);
}

std::optional<std::uint64_t> current_len(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// Reads and consumes .db-clean; returns the outcome text.
std::string consume_clean_marker(const fs::path& path) {
    if (!path.has_parent_path()) return "no_parent";
    fs::path marker = path.parent_path() / ".db-clean";
    std::error_code ec;
    if (!fs::exists(marker, ec)) {
        if (ec) {
            logging::warn("could not read clean-shutdown marker " + marker.string() + " (" + ec.message() + ")");
            return "marker_unreadable";
        }
        return "marker_missing";
    }
    std::string text;
    {
        auto read = try_read_file(marker);
        if (!read) {
            logging::warn("could not read clean-shutdown marker " + marker.string() + " (cannot open)");
            return "marker_unreadable";
        }
        text = std::move(*read);
        if (!valid_utf8(text)) {
            logging::warn("could not read clean-shutdown marker " + marker.string() +
                          " (stream did not contain valid UTF-8)");
            return "marker_unreadable";
        }
    }
    if (!fs::remove(marker, ec) || ec) {
        logging::warn("could not remove clean-shutdown marker " + marker.string() + " (" +
                      (ec ? ec.message() : std::string("not removed")) + "); checking synchronously");
        return "marker_not_consumed";
    }
    std::optional<std::string_view> version_line, len_line;
    std::string_view rest = text;
    while (true) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!version_line && line.rfind("version=", 0) == 0) version_line = line.substr(8);
        if (!len_line && line.rfind("main_len=", 0) == 0) len_line = line.substr(9);
        if (nl == std::string_view::npos) break;
        rest = rest.substr(nl + 1);
    }
    bool version_ok = false;
    if (version_line) {
        std::string_view v = *version_line;
        if (!v.empty() && v[0] == '+') v.remove_prefix(1);
        std::uint32_t n = 0;
        auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), n);
        version_ok = !v.empty() && e == std::errc() && p == v.data() + v.size() && n == 1;
    }
    if (!version_ok) return "marker_version";
    std::optional<std::uint64_t> recorded = len_line ? parse_u64_plus(trim_ws(*len_line)) : std::nullopt;
    std::optional<std::uint64_t> actual = current_len(path);
    if (recorded && actual && *recorded == *actual) {
        logging::info(
            "previous daemon verified this file and exited cleanly; deferring the integrity check to the background",
            {{"path", path.string()}});
        return "verified_clean_exit";
    }
    logging::info("clean-shutdown marker does not match the file on disk; checking synchronously",
                  {{"recorded", opt_text(recorded)}, {"actual", opt_text(actual)}});
    return "fingerprint_mismatch";
}

std::expected<Connection, Fault> deferred_rung(const fs::path& path) {
    auto c = Connection::open(path.string());
    if (!c) return std::unexpected(Fault{classify(c.error()), with_text_context(c.error(), "Database open failed")});
    (void)c->set_busy_timeout(5000);
    auto v = c->query_int("PRAGMA schema_version");
    if (!v)
        return std::unexpected(Fault{classify(v.error()), with_text_context(v.error(), "Database header probe failed")});
    return std::move(*c);
}

std::optional<fs::path> profile_marker(const OpenOptions& o, std::string_view name) {
    if (!o.profile_data_dir) return std::nullopt;
    return *o.profile_data_dir / std::string(name);
}

std::string secs_text(std::chrono::steady_clock::time_point start) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

std::optional<fs::path> marker_beside(const fs::path& db_path, std::string_view name) {
    if (!db_path.has_parent_path()) return std::nullopt;
    return db_path.parent_path() / std::string(name);
}

bool write_marker(const std::optional<fs::path>& path, std::string_view text) {
    if (!path) return false;
    std::error_code ec;
    if (path->has_parent_path()) fs::create_directories(path->parent_path(), ec);
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (out) out.flush();
    if (!out) {
        logging::warn("could not write db marker " + path->string() + " (" + std::strerror(errno) + ")");
        return false;
    }
    return true;
}

void clear_marker(const std::optional<fs::path>& path) {
    if (!path) return;
    std::error_code ec;
    if (fs::remove(*path, ec)) {
        logging::info("cleared stale db marker " + path->string());
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
        logging::warn("could not clear db marker " + path->string() + " (" + ec.message() + ")");
    }
}

std::optional<fs::path> write_fault_marker(const std::optional<fs::path>& primary,
                                           const std::optional<fs::path>& fallback, std::string_view text) {
    if (write_marker(primary, text)) return primary;
    if (write_marker(fallback, text)) {
        logging::info("wrote read-only marker to the fallback location (the database folder is not writable)");
        return fallback;
    }
    logging::error(
        "could not record the read-only marker in either location \u2014 the health surface will fall back to the "
        "generic daemon-down diagnosis");
    return std::nullopt;
}

bool corrupt_marker_is_terminal(const fs::path& db_path) {
    auto m = marker_beside(db_path, ".db-corrupt");
    if (!m) return false;
    auto read = try_read_file(*m);
    if (!read) return false;
    const std::string text = std::move(*read);
    std::string_view t = trim_ws(text);
    if (t.rfind("ladder=", 0) != 0) return false;
    t.remove_prefix(7);
    std::size_t n = 0;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
    if (n == 0) return false;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + n, v);
    if (ec != std::errc() || p != t.data() + n) return false;
    return v >= LADDER_VERSION;
}

std::string clean_marker_text(std::uint64_t main_len, std::chrono::system_clock::time_point at) {
    auto secs = std::chrono::floor<std::chrono::seconds>(at);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - secs).count();
    std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string ts = buf;
    if (ns != 0) {
        char frac[32];
        if (ns % 1000000 == 0)
            std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ns / 1000000));
        else if (ns % 1000 == 0)
            std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(ns / 1000));
        else
            std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
        ts += frac;
    }
    ts += "+00:00";
    return "version=1\nmain_len=" + std::to_string(main_len) + "\nat=" + ts + "\n";
}

std::expected<Connection, Fault> open_check(const fs::path& path, const Hooks& hooks) {
    auto t0 = std::chrono::steady_clock::now();
    auto c = Connection::open(path.string());
    if (!c) return std::unexpected(Fault{classify(c.error()), with_text_context(c.error(), "Database open failed")});
    (void)c->set_busy_timeout(5000);
    auto t1 = std::chrono::steady_clock::now();
    std::expected<void, Fault> check;
    {
        // The check reads every page in the order of the file's trees; with
        // the file read ahead in its own order meanwhile, a file no longer in
        // memory (a crash, a power cut) is read from disk in one pass.
        const ReadAhead ahead(path);
        check = quick_check(*c);
    }
    auto t2 = std::chrono::steady_clock::now();
    auto us = [](auto d) { return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count()); };
    hooks.send_telemetry("db_open_check", {{"connection_us", us(t1 - t0)}, {"check_us", us(t2 - t1)},
                                           {"ok", check ? "true" : "false"}});
    if (!check) return std::unexpected(std::move(check).error());
    return std::move(*c);
}

Result<std::shared_ptr<Db>> open(const fs::path& path, const OpenOptions& opts) { return open(path, opts, {}); }

Result<std::shared_ptr<Db>> open(const fs::path& path, const OpenOptions& opts, const OpenWatch& watch) {
    auto sleep = opts.sleep ? opts.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            return fail("could not create the database folder " + path.parent_path().string() + ": " + ec.message(),
                        "io");
    }
    // A folder where the database file should be is not a fault of any
    // database: it is named as what it is, before any open is tried (SQLite
    // reports it as a lock or I/O error, which would send the user to a reset
    // that cannot help), and nothing is touched.
    if (std::error_code ec; fs::is_directory(path, ec)) {
        const std::string text = "the database path " + path.string() +
                                 " is a folder, not a database file. Move or rename that folder, or point the "
                                 "db_path setting at a file, then start again";
        logging::error("DB open failed: " + text + ". Nothing was changed.", {{"path", path.string()}});
        return fail(Error("Database open failed: " + text, std::string(kDbPathIsFolderCode)));
    }
    // What a body sweep killed while it wrote the store as a new file left
    // beside it; the store itself is whole either way.
    for (const auto& p : clear_unfinished_swap(path))
        logging::info("removed what an unfinished swap of the store's file left", {{"path", p.string()}});
    std::string outcome = consume_clean_marker(path);
    bool deferred = outcome == "verified_clean_exit";
    // SQLite takes an empty file for a new database without a word; the
    // user is told that the history it should have held is not there.
    const bool found_empty = store_found_empty(path);

    int transient = 0, disk = 0, readonly = 0, full = 0;
    const FreeSpaceReader read_space = watch.free_space ? watch.free_space : FreeSpaceReader(free_space);
    std::optional<Connection> writer;
    bool repaired = false;
    std::optional<SalvageReport> salvage;
    while (!writer) {
        auto r = deferred ? deferred_rung(path) : open_check(path, opts.hooks);
        if (r) {
            writer = std::move(*r);
            break;
        }
        Fault f = std::move(r).error();
        std::string etext = f.error.to_string();
        // A full disk shows up as an I/O, a "full" or a lock error, depending
        // on which file SQLite could not grow; it is named as what it is, and
        // waiting two minutes for it to pass helps nobody.
        if (f.cls != FaultClass::corrupt) {
            const auto space = read_space(path);
            const auto code = sqlite_primary_code(f.error);
            if ((code && *code == SQLITE_FULL) || (space && is_full(*space))) {
                const std::string room = space ? free_space_text(*space) : std::string("free space unknown");
                if (++full >= 3) {
                    const std::string folder = path.has_parent_path() ? path.parent_path().string() : path.string();
                    const std::string text = "the disk holding the database is full (" + room + " at " + folder +
                                             "): " + etext;
                    logging::error("DB open failed: " + text +
                                       ". Free some space on that disk, or move the database to a disk with room "
                                       "(the db_path setting), then start again. This is NOT corruption: resetting "
                                       "would destroy data without making room. Leaving the database untouched.",
                                   {{"path", path.string()}});
                    write_fault_marker(marker_beside(path, ".db-full"), profile_marker(opts, ".db-full"), text);
                    return fail(Error("Database open failed: " + text, "disk_full"));
                }
                logging::warn("DB open failed for lack of disk space (" + room + "; " + etext + "); retrying in 1.5s",
                              {{"path", path.string()}, {"attempt", std::to_string(full)}});
                sleep(std::chrono::milliseconds(1500));
                continue;
            }
        }
        switch (f.cls) {
            case FaultClass::transient:
                if (++transient >= 3) {
                    logging::error("DB open still blocked after " + std::to_string(transient) + " attempts: " + etext +
                                       ". This is lock/IO contention, NOT corruption \u2014 exiting with all files "
                                       "untouched so the supervisor can retry.",
                                   {{"path", path.string()}});
                    return fail(std::move(f.error));
                }
                logging::warn("DB open hit a transient condition (" + etext + "); retrying in 1.5s",
                              {{"path", path.string()}, {"attempt", std::to_string(transient)}});
                sleep(std::chrono::milliseconds(1500));
                continue;
            case FaultClass::disk_io:
                if (++disk >= 20) {
                    logging::error(
                        "DB open still blocked by a disk I/O fault after " + std::to_string(disk) + " attempts: " +
                            etext +
                            ". This is a failing disk, a backup hold, or a cloud-synced database folder \u2014 NOT "
                            "corruption. Move the store to a local volume or wait for the disk to recover; resetting "
                            "would destroy data without fixing the cause. Leaving the database untouched for the next "
                            "attempt.",
                        {{"path", path.string()}});
                    write_fault_marker(marker_beside(path, ".db-io"), profile_marker(opts, ".db-io"), etext);
                    return fail(std::move(f.error));
                }
                logging::warn("DB open blocked by a disk I/O fault (" + etext + "); retrying in 6s",
                              {{"path", path.string()}, {"attempt", std::to_string(disk)}});
                sleep(std::chrono::milliseconds(6000));
                continue;
            case FaultClass::read_only:
                if (++readonly >= 20) {
                    logging::error(
                        "DB open still blocked by a read-only database/directory after " + std::to_string(readonly) +
                            " attempts: " + etext +
                            ". This is a permissions, antivirus, or backup hold \u2014 NOT corruption. Restore write "
                            "access to the database folder; resetting would destroy data without fixing the cause. "
                            "Leaving the database untouched for the next attempt.",
                        {{"path", path.string()}});
                    write_fault_marker(marker_beside(path, ".db-readonly"), profile_marker(opts, ".db-readonly"),
                                       etext);
                    return fail(std::move(f.error));
                }
                logging::warn("DB open blocked by a read-only database/directory (" + etext + "); retrying in 6s",
                              {{"path", path.string()}, {"attempt", std::to_string(readonly)}});
                sleep(std::chrono::milliseconds(6000));
                continue;
            case FaultClass::corrupt: {
                DbFingerprint fp = fingerprint(path);
                if (corrupt_marker_is_terminal(path)) {
                    logging::warn(
                        "DB still fails integrity check (" + etext +
                            "); a prior recovery with this ladder version already gave up (.db-corrupt marker "
                            "present), so recovery is terminal \u2014 not re-running it. Reset from the health "
                            "lock-screen, or replace the file (a clean open clears the marker); the quarantined copy "
                            "remains for offline salvage.",
                        {{"path", path.string()}, {"fingerprint", fp.text()}});
                    return fail(std::move(f.error));
                }
                logging::error("DB failed integrity check on open (" + etext +
                                   "); attempting recovery (quarantine copy \u2192 WAL checkpoint \u2192 salvage "
                                   "rebuild)",
                               {{"path", path.string()}, {"fingerprint", fp.text()}});
                opts.hooks.send_telemetry("db_corruption_detected", corruption_properties(fp, etext));
                opts.hooks.set_repairing_status("checking the history file", false);
                auto start = std::chrono::steady_clock::now();
                auto healed = auto_heal(path, opts.hooks);
                if (!healed) {
                    std::string htext = healed.error().to_string();
                    logging::error("DB still failing after recovery attempts: " + htext +
                                       ". Use the Reset option on the health lock-screen to wipe and start fresh "
                                       "\u2014 a copy of the corrupt files was preserved alongside the DB for "
                                       "offline salvage.",
                                   {{"path", path.string()}, {"fingerprint", fp.text()}});
                    opts.hooks.send_telemetry(
                        "db_repair", {{"outcome", "failed"}, {"shape", fp.shape()}, {"duration_s", secs_text(start)}});
                    write_marker(marker_beside(path, ".db-corrupt"),
                                 "ladder=" + std::to_string(LADDER_VERSION) + " | first: " + etext +
                                     " | after-recovery: " + htext);
                    return fail(std::move(healed).error());
                }
                opts.hooks.send_telemetry(
                    "db_repair",
                    {{"outcome", "repaired"},
                     {"how", healed->how},
                     {"shape", fp.shape()},
                     {"rows_recovered",
                      healed->kind == HealOutcome::Kind::salvaged ? std::to_string(healed->recovered_rows) : ""},
                     {"duration_s", secs_text(start)}});
                writer = std::move(healed->conn);
                repaired = true;
                if (healed->kind == HealOutcome::Kind::salvaged) {
                    const SalvageReport& r = healed->report;
                    const std::initializer_list<logging::Field> fields = {{"path", path.string()},
                                           {"recovered_rows", std::to_string(r.recovered_rows)},
                                           {"raw_rows", std::to_string(r.raw_rows)},
                                           {"lost_rows", std::to_string(r.lost_rows)},
                                           {"unreadable_pages", std::to_string(r.unreadable_pages)},
                                           {"unplaced_pages", std::to_string(r.unplaced_pages)},
                                           {"quarantine", r.quarantine}};
                    if (r.complete())
                        logging::info("salvage kept every row the damaged file still held", fields);
                    else
                        logging::warn("salvage could not read all of the damaged file; the quarantined copy still "
                                      "holds it",
                                      fields);
                    salvage = r;
                }
                break;
            }
        }
    }
    IntegrityState state = (deferred && !repaired) ? IntegrityState::unverified : IntegrityState::verified;
    clear_marker(marker_beside(path, ".db-corrupt"));
    clear_marker(marker_beside(path, ".db-recovering"));
    clear_marker(marker_beside(path, ".db-readonly"));
    clear_marker(profile_marker(opts, ".db-readonly"));
    clear_marker(marker_beside(path, ".db-io"));
    clear_marker(profile_marker(opts, ".db-io"));
    clear_marker(marker_beside(path, ".db-full"));
    clear_marker(profile_marker(opts, ".db-full"));

    std::vector<Connection> readers;
    const int reader_count =
        std::max(1, opts.readers.value_or(Db::kReaderCount));
    for (int i = 0; i < reader_count; ++i) {
        auto c = Connection::open(path.string());
        if (!c) return fail(std::move(c).error());
        if (auto r = apply_connection_settings(*c); !r) return fail(std::move(r).error());
        if (auto r = apply_reader_settings(*c); !r) return fail(std::move(r).error());
        readers.push_back(std::move(*c));
    }
    if (found_empty && !salvage) {
        logging::warn("the history file was empty (0 bytes); a new one was started in its place",
                      {{"path", path.string()}});
        salvage = SalvageReport{.found_empty = true};
    }
    if (salvage && watch.on_salvage) watch.on_salvage(*salvage);
    return Db::assemble(path, outcome, std::move(*writer), std::move(readers), state, opts.hooks);
}

DeferredCheckResult deferred_integrity_check(const std::shared_ptr<Db>& db) {
    auto st = db->integrity_state();
    if (st == IntegrityState::verified) return {DeferredCheckOutcome::passed, ""};
    if (st == IntegrityState::failed) return {DeferredCheckOutcome::failed, "previous integrity check failed"};
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    std::optional<Fault> fault;
    db->with_file([&] {
        auto c = Connection::open(db->path().string(), readonly_open_flags());
        if (!c) {
            fault = Fault{classify(c.error()), with_text_context(c.error(), "Deferred integrity check open failed")};
        } else if (auto t = c->set_busy_timeout(5000); !t) {
            fault = Fault{classify(t.error()),
                          with_text_context(t.error(), "Deferred integrity check timeout setup failed")};
        } else {
            // The check reads the whole file once: through reads, never a
            // memory map that would leave the file resident in this process.
            (void)c->exec("PRAGMA mmap_size = 0;");
            if (auto q = quick_check(*c); !q) fault = std::move(q).error();
        }
    });
    if (!fault) {
        db->exchange_integrity_state(IntegrityState::verified);
        logging::info("deferred integrity check passed", {{"elapsed_ms", elapsed()}});
        return {DeferredCheckOutcome::passed, ""};
    }
    std::string text = fault->error.to_string();
    if (fault->cls == FaultClass::corrupt) {
        db->exchange_integrity_state(IntegrityState::failed);
        DbFingerprint fp = fingerprint(db->path());
        logging::error("DB failed the deferred integrity check (" + text +
                           "); this session leaves no clean-shutdown marker, so the next boot checks synchronously "
                           "and runs recovery",
                       {{"path", db->path().string()}, {"fingerprint", fp.text()}, {"elapsed_ms", elapsed()}});
        Properties props = corruption_properties(fp, text);
        props.emplace_back("when", "deferred");
        db->hooks().send_telemetry("db_corruption_detected", props);
        return {DeferredCheckOutcome::failed, text};
    }
    logging::warn("deferred integrity check could not run (" + text + "); integrity remains unverified");
    return {DeferredCheckOutcome::could_not_run, text};
}

Result<bool> passive_checkpoint(Db& db) {
    auto w = db.lock_writer();
    auto run = [&]() -> Result<bool> {
        auto st = TW_TRY(w.conn().prepare("PRAGMA wal_checkpoint(PASSIVE)"));
        if (!TW_TRY(st.step())) return fail("wal_checkpoint returned no row");
        std::int64_t busy = TW_TRY(st.int64(0));
        return busy == 0;
    };
    auto r = run();
    if (!r) return fail(Error("wal_checkpoint(PASSIVE) failed: " + r.error().message(), r.error().code()));
    return r;
}

namespace {

// The truncating checkpoint with the writer held by `w`, then the clean
// shut-down marker. `hold` keeps the writer until the marker is written, so
// the length it records is the length of the file the next start finds.
void checkpoint_and_mark(Db& db, WriterGuard w, bool hold) {
    std::optional<WriterGuard> writer(std::move(w));
    Result<bool> r = wal_checkpoint_truncate(writer->conn());
    if (!hold) writer.reset();
    if (!r) {
        logging::emit(logging::Level::warn, logging::kDaemon, "Shutdown checkpoint failed: " + r.error().to_string());
        return;
    }
    logging::emit(logging::Level::info, logging::kDaemon, "Shutdown checkpoint complete \u2014 DB flushed to disk");
    // A stop in order is recorded as clean however soon it came after the
    // start. A session whose deferred check has not run yet (it opened on a
    // clean record) hands the check on: the next start defers it again, and
    // only a stop that was not clean makes a start check synchronously.
    // Damage found this session is never recorded as clean.
    switch (db.integrity_state()) {
        case IntegrityState::verified: break;
        case IntegrityState::failed:
            logging::warn("integrity check failed this session; no clean-shutdown marker written");
            return;
        case IntegrityState::inconclusive:
            logging::info("integrity could not be checked this session; the next boot checks synchronously");
            return;
        default:
            logging::info("integrity not verified yet this session; the next boot defers its check again");
            break;
    }
    std::uint64_t len = current_len(db.path()).value_or(0);
    auto marker = marker_beside(db.path(), ".db-clean");
    if (!marker) return;
    if (write_marker(marker, clean_marker_text(len, std::chrono::system_clock::now())))
        logging::info("clean shutdown recorded; the next boot defers its integrity check",
                      {{"main_len", std::to_string(len)}});
}

}  // namespace

void shutdown_checkpoint(Db& db) { checkpoint_and_mark(db, db.lock_writer(), false); }

void final_checkpoint(Db& db) { checkpoint_and_mark(db, db.close_writes(), true); }

}  // namespace tarnwick::db
