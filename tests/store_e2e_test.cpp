// End-to-end tests of the daemon's history file under damage and on a full
// disk: the real program in a temporary home folder.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
#include "testing/db_peek.h"
#include "testing/test_daemon.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tarnwick::testing::DaemonHome;
using tarnwick::testing::DaemonRun;
using tarnwick::testing::TestDaemon;
using tarnwick::testing::eventually;
using tarnwick::testing::health;
using tarnwick::testing::slurp;

void run_sql(const fs::path& db, const std::string& statements) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(h, statements.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(h);
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A file the previous daemon verified and left cleanly, then damaged without
// changing its length (the root page of the snapshots zeroed): the start
// defers the check, the deferred check finds the damage, and the daemon
// stops, starts again in the same process and repairs the file, keeping
// every snapshot, and /health tells how much was recovered and where the
// damaged copy is.
TEST(StoreE2E, DamageFoundAfterTheStartIsRepairedAndTold) {
    DaemonHome home;
    const std::map<std::string, std::string> env = {{"TARNWICK_MCP_PORT", "0"}};
    {
        tarnwick::testing::TestDaemon first(home, env);
        ASSERT_TRUE(first.port) << first.err();
        first.signal(SIGINT);
        ASSERT_EQ(first.wait(), 0) << first.err();
    }
    std::string rows = "BEGIN;";
    for (int i = 1; i <= 3000; ++i)
        rows += "INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) VALUES('s" +
                std::to_string(i) + "','captured text " + std::to_string(i) + " " + std::string(200, 'y') +
                "','Editor','Notes'," + std::to_string(1700000000 + i) + "," + std::to_string(1700000000 + i) + ");";
    run_sql(home.database(), rows + "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
    const auto root = tarnwick::testing::first_text(home.database(),
                                                    "SELECT rootpage FROM sqlite_master WHERE name='snapshots'");
    const auto page_size = tarnwick::testing::first_text(home.database(), "PRAGMA page_size");
    ASSERT_TRUE(root && page_size);
    {
        std::fstream f(home.database(), std::ios::in | std::ios::out | std::ios::binary);
        const auto size = std::stoll(*page_size);
        f.seekp((std::stoll(*root) - 1) * size);
        const std::string zeros(static_cast<std::size_t>(size), '\0');
        f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    // What the previous daemon's clean stop records for a file of this length.
    std::ofstream(home.app() / ".db-clean") << "version=1\nmain_len=" << fs::file_size(home.database())
                                            << "\nat=2026-12-18T05:00:00+00:00\n";

    const std::size_t starts = count_of(home.logs(), "All tasks started");
    // Not waited for: it serves twice, before and after the repair.
    TestDaemon d(home, DaemonRun{.serves = false, .env = env});
    const pid_t pid = d.pid();
    ASSERT_TRUE(
        eventually([&] { return count_of(home.logs(), "All tasks started") >= starts + 2 || !d.running(); }, 90s))
        << home.logs();
    ASSERT_TRUE(d.running()) << d.err();
    const std::string logs = home.logs();
    EXPECT_NE(logs.find("integrity_check=deferred"), std::string::npos);
    EXPECT_NE(logs.find("deferred integrity check found damage"), std::string::npos);
    EXPECT_EQ(d.pid(), pid);
    auto port = tarnwick::testing::wait_until_serving(home, d);
    ASSERT_TRUE(port);
    auto h = health(*port);
    ASSERT_TRUE(h) << "no health";
    EXPECT_EQ((*h)["status"], "ok");
    ASSERT_TRUE(h->contains("repair")) << h->dump();
    EXPECT_GE((*h)["repair"]["recovered_rows"].get<std::uint64_t>(), 3000u);
    EXPECT_EQ((*h)["repair"]["raw_rows"], 3000);
    EXPECT_EQ((*h)["repair"]["lost_rows"], 0);
    const std::string quarantine = (*h)["repair"]["quarantine"].get<std::string>();
    EXPECT_TRUE(fs::exists(fs::path(quarantine) / "tarnwick.db")) << quarantine;
    EXPECT_NE((*h)["repair"]["notice"].get<std::string>().find("A copy of the damaged file is kept in " + quarantine),
              std::string::npos);

    d.signal(SIGINT);
    ASSERT_EQ(d.wait(), 0) << d.err();
    EXPECT_EQ(tarnwick::testing::first_text(home.database(), "SELECT COUNT(*) FROM snapshots"), "3000");
    EXPECT_EQ(tarnwick::testing::first_text(home.database(),
                                            "SELECT content FROM snapshots WHERE snapshot_id='s2999'"),
              "captured text 2999 " + std::string(200, 'y'));
}

// A daemon killed while rows sit in its write-ahead log leaves no record of
// a clean exit: the next start checks the whole file before it answers
// "ok", and every row is there, those the log held included.
TEST(StoreE2E, AStartAfterAnUncleanExitChecksTheFileAndKeepsEveryRow) {
    DaemonHome home;
    const std::map<std::string, std::string> env = {{"TARNWICK_MCP_PORT", "0"}};
    std::vector<std::string> expected;
    // Rows `from` to `to` as one transaction of another writer (with the
    // daemon's wait for a busy store). The transaction takes the write lock
    // as it begins: begun as a reader (its first insert reads the schema
    // first), it could not wait for the daemon's write when the insert came
    // (the daemon writes as it starts): SQLite answers "database is locked"
    // at once there, since a reader waiting on a writer can deadlock.
    auto add_rows = [&](int from, int to) {
        std::string sql = "BEGIN IMMEDIATE;";
        for (int i = from; i <= to; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "s%05d", i);
            const std::string content = "captured text " + std::to_string(i) + " " + std::string(i % 300, 'y');
            sql += "INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) VALUES('" +
                   std::string(id) + "','" + content + "','Editor','Notes'," + std::to_string(1700000000 + i) + "," +
                   std::to_string(1700000000 + i) + ");";
            expected.push_back(std::string(id) + "|" + content);
        }
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(home.database().c_str(), &h), SQLITE_OK);
        sqlite3_busy_timeout(h, 10000);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(h, (sql + "COMMIT;").c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(h);
    };
    const char* stored = "SELECT snapshot_id || '|' || content FROM snapshots ORDER BY snapshot_id";
    {
        TestDaemon first(home, env);
        ASSERT_TRUE(first.port) << first.err();
        first.signal(SIGINT);
        ASSERT_EQ(first.wait(), 0) << first.err();
    }
    add_rows(1, 2000);  // in the file
    {
        TestDaemon second(home, env);
        ASSERT_TRUE(second.port) << second.err();
        add_rows(2001, 3000);  // in the log: the daemon keeps its connections open
        std::error_code ec;
        EXPECT_GT(fs::file_size(home.database().string() + "-wal", ec), 0u) << ec.message();
        second.signal(SIGKILL);
        ASSERT_TRUE(second.wait().has_value());
    }
    ASSERT_FALSE(fs::exists(home.app() / ".db-clean"));

    const std::size_t checked = count_of(home.logs(), "integrity_check=checked");
    TestDaemon d(home, env);
    ASSERT_TRUE(d.port) << d.err() << home.logs();
    // The boot report names the check made as the store opened, before any
    // route answered; it is written just after the routes open, so a moment
    // after "ok".
    EXPECT_TRUE(eventually([&] { return count_of(home.logs(), "integrity_check=checked") == checked + 1; }, 30s))
        << home.logs();
    auto h = health(*d.port);
    ASSERT_TRUE(h) << "no health";
    EXPECT_EQ((*h)["status"], "ok") << h->dump();
    EXPECT_FALSE(h->contains("repair")) << h->dump();
    const auto after = tarnwick::testing::rows(home.database(), stored);
    EXPECT_EQ(after.size(), expected.size());
    EXPECT_TRUE(after == expected) << "the rows differ from those written";
    d.signal(SIGINT);
    ASSERT_EQ(d.wait(), 0) << d.err();
    EXPECT_TRUE(tarnwick::testing::rows(home.database(), stored) == expected);
}

// Titles that differ in more than digits: one conversation each.
std::string title_letters(int i) {
    std::string out;
    for (int k = 0; k < 4; ++k, i /= 26) out += static_cast<char>('a' + i % 26);
    return out;
}

// A daemon killed in the middle of the first body sweep over rows another
// program wrote (a sweep of most of the store, which drops the surface index
// and builds it at its end) leaves some rows swept and no index: the next
// start builds the index and sweeps the rest, and every column of every row
// is then what a sweep that was never stopped writes.
TEST(StoreE2E, ADaemonKilledDuringTheFirstBodySweepEndsItRightAtTheNextStart) {
    DaemonHome home, reference;
    const std::map<std::string, std::string> env = {{"TARNWICK_E2E", "1"}, {"TARNWICK_MCP_PORT", "0"}};
    for (auto* h : {&home, &reference}) {
        TestDaemon first(*h, env);
        ASSERT_TRUE(first.port) << first.err();
        first.signal(SIGINT);
        ASSERT_EQ(first.wait(), 0) << first.err();
    }
    // Two surfaces: a mail client's chrome around each message, and plain notes.
    constexpr int kRows = 24000;
    const long long now = static_cast<long long>(std::time(nullptr));
    std::string sql = "BEGIN;";
    for (int i = 0; i < kRows; ++i) {
        const bool mail = i % 3 != 0;
        const std::string content =
            mail ? "Inbox\nDrafts\nMark as unread\nForward\nNote " + std::to_string(i) + ": region " +
                       std::to_string(i * 7 + 3) + " numbers look fine"
                 : "note " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 200), 'n');
        sql += "INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) VALUES('s" +
               std::to_string(i) + "','" + content + "','" + (mail ? "thunderbird" : "Notes") + "','Window " +
               title_letters(i) + "'," + std::to_string(now - 100000 + i) + "," + std::to_string(now - 100000 + i) +
               ");";
    }
    run_sql(home.database(), sql + "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
    run_sql(reference.database(), sql + "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
    const std::string every_column =
        "SELECT quote(rowid)||'|'||quote(snapshot_id)||'|'||quote(content)||'|'||quote(app)||'|'||"
        "quote(window_title)||'|'||quote(url)||'|'||quote(domain)||'|'||quote(captured_at)||'|'||"
        "quote(last_seen_at)||'|'||quote(duration_s)||'|'||quote(sighting_count)||'|'||quote(schema_v)||'|'||"
        "quote(focused_name)||'|'||quote(focused_role)||'|'||quote(focused_path)||'|'||quote(body)||'|'||"
        "quote(body_v) FROM snapshots ORDER BY rowid";
    const char* stale =
        "SELECT COUNT(*) FROM snapshots s LEFT JOIN boilerplate_meta m ON m.surface = COALESCE(NULLIF(s.domain,''), s.app) "
        "WHERE (m.fit_seq IS NOT NULL AND s.body_v != m.fit_seq) OR (m.fit_seq IS NULL AND s.body_v != -3)";
    const char* indexed = "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_snap_body_surface'";
    auto sweep_done = [](DaemonHome& h, TestDaemon& d, std::size_t before) {
        return eventually([&] { return count_of(h.logs(), "body sweep complete") > before || !d.running(); }, 180s);
    };

    {
        TestDaemon whole(reference, env);
        ASSERT_TRUE(whole.port) << whole.err();
        ASSERT_TRUE(sweep_done(reference, whole, 0)) << reference.logs();
        ASSERT_TRUE(whole.running()) << whole.err();
        whole.signal(SIGINT);
        ASSERT_EQ(whole.wait(), 0) << whole.err();
    }
    const auto expected = tarnwick::testing::rows(reference.database(), every_column);
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kRows));
    ASSERT_EQ(tarnwick::testing::first_text(reference.database(), stale), "0");
    ASSERT_EQ(tarnwick::testing::first_text(reference.database(), indexed), "1");
    // The mail client's rows got bodies without its chrome.
    EXPECT_EQ(tarnwick::testing::first_text(reference.database(),
                                            "SELECT COUNT(*) FROM snapshots WHERE app = 'thunderbird' AND body_v = 1 AND "
                                            "body LIKE 'Note %' AND body NOT LIKE '%Forward%'"),
              std::to_string(kRows - kRows / 3));

    {
        TestDaemon cut(home, env);
        ASSERT_TRUE(cut.port) << cut.err();
        // Killed while the index is gone and at most half the rows are swept.
        const std::string swept = "SELECT (" + std::string(indexed) + ") || ':' || COUNT(*) FROM snapshots WHERE body_v != 0";
        std::string seen;
        ASSERT_TRUE(eventually(
            [&] {
                seen = tarnwick::testing::first_text(home.database(), swept.c_str()).value_or("");
                const auto colon = seen.find(':');
                if (colon == std::string::npos || !cut.running()) return !cut.running();
                const int done = std::stoi(seen.substr(colon + 1));
                return seen.substr(0, colon) == "0" && done > 0 && done < kRows / 2;
            },
            180s))
            << seen;
        ASSERT_TRUE(cut.running()) << cut.err();
        cut.signal(SIGKILL);
        ASSERT_TRUE(cut.wait().has_value());
    }
    ASSERT_EQ(tarnwick::testing::first_text(home.database(), indexed), "0");
    ASSERT_NE(tarnwick::testing::first_text(home.database(), stale), "0");

    const std::size_t before = count_of(home.logs(), "body sweep complete");
    TestDaemon again(home, env);
    ASSERT_TRUE(again.port) << again.err();
    ASSERT_TRUE(sweep_done(home, again, before)) << home.logs();
    ASSERT_TRUE(again.running()) << again.err();
    again.signal(SIGINT);
    ASSERT_EQ(again.wait(), 0) << again.err();
    EXPECT_EQ(tarnwick::testing::first_text(home.database(), indexed), "1");
    EXPECT_EQ(tarnwick::testing::first_text(home.database(), stale), "0");
    const auto after = tarnwick::testing::rows(home.database(), every_column);
    EXPECT_EQ(after.size(), expected.size());
    EXPECT_TRUE(after == expected) << "the rows differ from those of the sweep that was never stopped";
}

// A small filesystem of our own: a tmpfs mounted in a private user and mount
// namespace, in which the daemon then runs. Nothing needs root.
bool small_filesystems_available() {
    return std::system("unshare -Urm /bin/sh -c 'mount -t tmpfs -o size=1m tmpfs /tmp' >/dev/null 2>&1") == 0;
}

// The command that runs the daemon with its database on a tmpfs of 8 MB
// mounted at `folder` (made in its own namespace), holding a copy of `db`;
// `fill` first fills that disk to the last byte. The daemon's command line
// follows it.
std::vector<std::string> on_small_disk(const fs::path& folder, const fs::path& db, bool fill) {
    const std::string script = std::string("mount -t tmpfs -o size=8m tmpfs \"$1\" && cp \"$2\" \"$1/tarnwick.db\" && ") +
                               (fill ? "{ dd if=/dev/zero of=\"$1/filler\" bs=64k >/dev/null 2>&1; true; } && " : "") +
                               "shift 2 && exec \"$@\"";
    return {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", script, "sh", folder.string(), db.string()};
}

// A database made by one ordinary run, and the settings that move it to
// `folder`.
void prepare_small_disk_home(DaemonHome& home, const fs::path& folder) {
    {
        tarnwick::testing::TestDaemon first(home);
        ASSERT_TRUE(first.port) << first.err();
        first.signal(SIGINT);
        ASSERT_EQ(first.wait(), 0) << first.err();
    }
    fs::create_directories(folder);
    // The first run wrote every setting; only the database moves.
    std::string config = slurp(home.data() / "config.toml");
    const auto at = config.find("db_path = ");
    ASSERT_NE(at, std::string::npos) << config;
    config.replace(at, config.find('\n', at) - at, "db_path = \"" + (folder / "tarnwick.db").string() + "\"");
    std::ofstream(home.data() / "config.toml") << config;
}

TEST(StoreE2E, AStartOnAFullDiskSaysSoQuicklyWithTheFreeSpace) {
    if (!small_filesystems_available()) GTEST_SKIP() << "this machine does not let a user mount a tmpfs of its own";
    DaemonHome home;
    const fs::path folder = home.tmp.path() / "small";
    prepare_small_disk_home(home, folder);
    const auto t0 = std::chrono::steady_clock::now();
    TestDaemon d(home, DaemonRun{.serves = false, .wrapper = on_small_disk(folder, home.database(), true)});
    const auto status = d.wait(60s);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << d.err();
    EXPECT_LT(took, 30s) << "a full disk is named at once, not after two minutes of retries";
    EXPECT_NE(d.err().find("the disk holding the database is full (0 bytes free of 8.0 MB at " + folder.string()),
              std::string::npos)
        << d.err();
    const std::string logs = home.logs();
    EXPECT_NE(logs.find("The disk is full: free some space on it"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("failing disk"), std::string::npos) << logs;
}

TEST(StoreE2E, RunningOnAFullDiskHealthSaysSo) {
    if (!small_filesystems_available()) GTEST_SKIP() << "this machine does not let a user mount a tmpfs of its own";
    DaemonHome home;
    const fs::path folder = home.tmp.path() / "small";
    prepare_small_disk_home(home, folder);
    TestDaemon d(home, DaemonRun{.wrapper = on_small_disk(folder, home.database(), false)});
    const auto port = d.port;
    ASSERT_TRUE(port) << d.why();
    auto before = health(*port);
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->contains("storage")) << before->dump();
    // The daemon's disk, seen through its own root: filled to the last byte.
    const fs::path inside = fs::path("/proc") / std::to_string(d.pid()) / "root" / folder.relative_path();
    ASSERT_TRUE(fs::exists(inside / "tarnwick.db")) << inside;
    {
        std::ofstream filler(inside / "filler", std::ios::binary);
        const std::string block(65536, '\0');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    auto after = health(*port);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["status"], "ok");
    ASSERT_TRUE(after->contains("storage")) << after->dump();
    EXPECT_EQ((*after)["storage"]["full"], true);
    EXPECT_EQ((*after)["storage"]["free_bytes"], 0);
    EXPECT_EQ((*after)["storage"]["folder"], folder.string());
    EXPECT_EQ((*after)["storage"]["notice"].get<std::string>().rfind(
                  "The disk that holds Tarnwick's history is full (0 bytes free of 8.0 MB)", 0),
              0u);
    // A write is refused as the disk's state, 507 with the reason, not as a
    // fault of the daemon.
    const std::string text(64 * 1024, 'x');
    const auto added = tarnwick::testing::http_post_reply(*port, "/todos/add", d.token,
                                                          nlohmann::json{{"text", text}}.dump());
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 507) << added->body;
    EXPECT_NE(added->body.find("the disk that holds Tarnwick's data is full"), std::string::npos) << added->body;
    // Room again: the disk is no longer reported full.
    fs::remove(inside / "filler");
    auto later = health(*port);
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->contains("storage")) << later->dump();
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0) << d.err();
}

}  // namespace
