// End-to-end: requests the daemon cannot serve because of what the client
// sent, or because of where it keeps its data, get the status and reason
// that say which, never a bare 500.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
#include "testing/db_peek.h"
#include "testing/test_daemon.h"

namespace {

using nlohmann::json;

// A NUL byte in a search text is the client's mistake: 400 with the
// parameter and the reason; the same search without it is answered.
TEST(ClientErrorsE2E, ANulByteInASearchTextIsABadRequestWithTheReason) {
    tarnwick::testing::DaemonHome home;
    tarnwick::testing::TestDaemon d(home);
    ASSERT_TRUE(d.port) << d.why();
    for (const char* route : {"/search", "/wiki/search", "/wiki/graph/query", "/context"}) {
        const std::string path = std::string(route) + "?q=a%00b";
        const auto r = tarnwick::testing::http_get_reply(*d.port, path, d.token);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 400) << path << ": " << r->body;
        const auto body = json::parse(r->body, nullptr, false);
        EXPECT_EQ(body.value("error", ""), "q must not hold a NUL character (%00)") << path << ": " << r->body;
        const auto ok = tarnwick::testing::http_get_reply(*d.port, std::string(route) + "?q=ab", d.token);
        ASSERT_TRUE(ok) << route;
        EXPECT_EQ(ok->status, 200) << route << ": " << ok->body;
    }
}

namespace fs = std::filesystem;

// A read-only view of a folder: bound onto itself read-only in a private
// user and mount namespace, in which the daemon then runs. Nothing needs
// root.
bool read_only_mounts_available(const fs::path& folder) {
    return std::system(("unshare -Urm /bin/sh -c 'mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\"' sh \"" +
                        folder.string() + "\" >/dev/null 2>&1")
                           .c_str()) == 0;
}
std::vector<std::string> with_read_only(const fs::path& folder) {
    return {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
            "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"", "sh",
            folder.string()};
}

// The daemon's data folder on a read-only disk: with its logs there it
// ends saying the folder is read-only; with its logs elsewhere it serves,
// /health carries the notice, and a write answers 503 with the reason
// while reads are answered.
TEST(ClientErrorsE2E, AReadOnlyDataFolderIsNamedAtTheStartInHealthAndInEveryWrite) {
    tarnwick::testing::DaemonHome home;
    if (!read_only_mounts_available(home.tmp.path()))
        GTEST_SKIP() << "this machine does not let a user make a mount of its own";
    {
        tarnwick::testing::TestDaemon first(home);
        ASSERT_TRUE(first.port) << first.why();
        ASSERT_TRUE(first.stop());
    }
    {
        tarnwick::testing::TestDaemon d(home, tarnwick::testing::DaemonRun{.serves = false, .wrapper = with_read_only(home.app())});
        const auto status = d.wait(std::chrono::seconds(60));
        ASSERT_TRUE(status);
        EXPECT_NE(*status, 0);
        EXPECT_NE(d.err().find("cannot be written: it is on a read-only filesystem"), std::string::npos) << d.err();
        EXPECT_NE(d.err().find("Read-only file system"), std::string::npos) << d.err();
    }
    const fs::path logs = home.tmp.path() / "logs-elsewhere";
    {
        std::string config = tarnwick::testing::slurp(home.data() / "config.toml");
        const auto at = config.find("log_dir = ");
        ASSERT_NE(at, std::string::npos) << config;
        config.replace(at, config.find('\n', at) - at, "log_dir = \"" + logs.string() + "\"");
        std::ofstream(home.data() / "config.toml") << config;
    }
    tarnwick::testing::TestDaemon d(home, tarnwick::testing::DaemonRun{.wrapper = with_read_only(home.app())});
    ASSERT_TRUE(d.port) << d.why();
    const auto h = tarnwick::testing::health(*d.port);
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)["status"], "ok");
    ASSERT_TRUE(h->contains("storage")) << h->dump();
    EXPECT_EQ((*h)["storage"]["read_only"], true);
    EXPECT_EQ((*h)["storage"]["folder"], home.app().string());
    EXPECT_EQ((*h)["storage"]["notice"].get<std::string>().rfind("Tarnwick's data folder " + home.app().string() +
                                                                  " cannot be written: it is on a read-only filesystem",
                                                              0),
              0u)
        << h->dump();
    const auto added = tarnwick::testing::http_post_reply(*d.port, "/todos/add", d.token, R"({"text":"Renew the lease"})");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 503) << added->body;
    EXPECT_NE(json::parse(added->body).value("error", "").find("Tarnwick's data folder is read-only"), std::string::npos)
        << added->body;
    const auto read = tarnwick::testing::http_get_reply(*d.port, "/todos", d.token);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200) << read->body;
    d.signal(SIGINT);
    EXPECT_TRUE(d.wait(std::chrono::seconds(30)));
}

// A store of many open to-dos: /todos answers with the newest 200 and the
// count of all, so that what each request reads and builds stays the same
// at any store size; the latest done ones follow as before.
TEST(ClientErrorsE2E, TodosListTheNewestOpenOnesAndHowManyThereAre) {
    tarnwick::testing::DaemonHome home;
    {
        tarnwick::testing::TestDaemon first(home);
        ASSERT_TRUE(first.port) << first.why();
        ASSERT_TRUE(first.stop());
    }
    std::string sql = "BEGIN;";
    for (int i = 0; i < 5000; ++i)
        sql += "INSERT INTO todos(text, created_at) VALUES ('to-do " + std::to_string(i) + "', " +
               std::to_string(1700000000 + i) + ");";
    sql += "INSERT INTO todos(text, created_at, done, completed_at) VALUES ('done one', 1600000000, 1, 1700000001);COMMIT;";
    ASSERT_TRUE(tarnwick::testing::exec(home.database(), sql));
    tarnwick::testing::TestDaemon d(home);
    ASSERT_TRUE(d.port) << d.why();
    const auto r = tarnwick::testing::http_get_reply(*d.port, "/todos", d.token);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json body = json::parse(r->body);
    EXPECT_EQ(body["open_total"], 5000);
    ASSERT_EQ(body["todos"].size(), 201u);
    EXPECT_EQ(body["todos"][0]["text"], "to-do 4999");
    EXPECT_EQ(body["todos"][199]["text"], "to-do 4800");
    EXPECT_EQ(body["todos"][200]["text"], "done one");
    // The attention report shows the newest twenty, read as such.
    const auto a = tarnwick::testing::http_get_reply(*d.port, "/attention", d.token);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200) << a->body;
    const json report = json::parse(a->body);
    ASSERT_EQ(report["open_todos"].size(), 20u) << a->body.substr(0, 500);
    EXPECT_EQ(report["open_todos"][0]["text"], "to-do 4999");
    EXPECT_EQ(report["open_todos"][19]["text"], "to-do 4980");
}

}  // namespace
