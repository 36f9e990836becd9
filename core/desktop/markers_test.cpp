#include "core/desktop/markers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace tarnwick::markers {
namespace {
namespace fs = std::filesystem;

TEST(DaemonMarkers, FoundBesideTheDatabaseOrTheIdentityFile) {
    testing::TempDir tmp;
    config::Config c;
    fs::create_directories(tmp.path() / "db");
    fs::create_directories(tmp.path() / "home");
    c.db_path = tmp.path() / "db" / "tarnwick.db";
    c.identity_path = tmp.path() / "home" / "identity.txt";
    EXPECT_FALSE(db_io_marker_present(c));
    std::ofstream(tmp.path() / "home" / ".db-io");
    EXPECT_TRUE(db_io_marker_present(c));
    // A folder counts as a marker too.
    fs::create_directories(tmp.path() / "db" / ".db-readonly");
    EXPECT_TRUE(db_readonly_marker_present(c));
    // The corrupt marker is looked for only beside the database.
    std::ofstream(tmp.path() / "home" / ".db-corrupt");
    EXPECT_FALSE(db_corrupt_marker_present(c.db_path));
    std::ofstream(tmp.path() / "db" / ".db-corrupt");
    EXPECT_TRUE(db_corrupt_marker_present(c.db_path));
    EXPECT_EQ(db_corrupt_marker_path(c.db_path), tmp.path() / "db" / ".db-corrupt");
    EXPECT_FALSE(db_corrupt_marker_path(fs::path()));
}

TEST(DaemonMarkers, HealthReplyOrigin) {
    struct Case {
        int status;
        const char* body;
        HealthReplyOrigin want;
    } cases[] = {
        {200, R"({"status":"ok","service":"tarnwick_d"})", HealthReplyOrigin::Ours},
        {200, R"({"status":"starting","service":"tarnwick_d"})", HealthReplyOrigin::Ours},
        {200, R"({"status":"ok"})", HealthReplyOrigin::Unnamed},
        {200, R"({"status":"ok","service":"other"})", HealthReplyOrigin::NotOurs},
        {200, R"({"status":"ok","service":1})", HealthReplyOrigin::NotOurs},
        {200, R"({"status":"OK","service":"tarnwick_d"})", HealthReplyOrigin::NotOurs},
        {503, R"({"status":"ok","service":"tarnwick_d"})", HealthReplyOrigin::NotOurs},
        {200, R"([1])", HealthReplyOrigin::NotOurs},
        {200, "<html>", HealthReplyOrigin::NotOurs},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_daemon_health(static_cast<std::uint16_t>(c.status), c.body), c.want) << c.body;
}

TEST(DaemonMarkers, DaemonErrorBodyShape) {
    EXPECT_TRUE(is_daemon_error_body(R"({"error":"x"})"));
    EXPECT_TRUE(is_daemon_error_body(R"({"error":"x","kind":"busy","detail":"d"})"));
    for (const char* no : {"", "text", "[]", R"({"kind":"busy"})", R"({"error":1})", R"({"error":"x","y":1})"})
        EXPECT_FALSE(is_daemon_error_body(no)) << no;
}

}  // namespace
}  // namespace tarnwick::markers
