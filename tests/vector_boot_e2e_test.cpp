// End to end: the daemon serves before its vector index file has been read.
// The file is a FIFO, so its reader waits until the test writes: the boot
// reaching "ok" meanwhile shows that nothing of the boot waits for the load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_daemon.h"

namespace fs = std::filesystem;

namespace {

using tarnwick::testing::eventually;

TEST(VectorBootE2E, ServesBeforeTheIndexFileIsRead) {
    tarnwick::testing::DaemonHome home;
    fs::create_directories(home.app());
    const fs::path index = home.app() / "tarnwick.hnsw.v3";
    ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);

    tarnwick::testing::TestDaemon d(home);
    ASSERT_TRUE(d.port) << d.why();
    // The loader has opened the file and waits for its first byte.
    int fd = -1;
    ASSERT_TRUE(eventually([&] { return (fd = ::open(index.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; })) << d.why();
    EXPECT_EQ(d.why().find("HNSW index could not be loaded"), std::string::npos);
    EXPECT_EQ(tarnwick::testing::health(*d.port)->value("status", ""), "ok");

    // An empty file is no index: once it is read, the loader sets it aside
    // for a rebuild from the store, all while the daemon serves.
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return fs::exists(index.string() + ".broken"); })) << d.why();
    // The file is set aside before the loader's line reaches the log.
    EXPECT_TRUE(eventually([&] { return d.why().find("HNSW index could not be loaded") != std::string::npos; }))
        << d.why();
    EXPECT_EQ(tarnwick::testing::health(*d.port)->value("status", ""), "ok");
    EXPECT_TRUE(d.stop());
}

}  // namespace
