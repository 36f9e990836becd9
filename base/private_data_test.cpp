#include "base/private_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarnwick::private_data {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffff;
}

TEST(PrivateData, TightensTreesAndFilesButNeverFollowsLinksOrTouchesOthersFiles) {
    testing::TempDir tmp;
    const auto data = tmp.path() / "data";
    const auto outside = tmp.path() / "outside.txt";
    const auto db = tmp.path() / "elsewhere" / "tarnwick.db";
    fs::create_directories(data / "models");
    fs::create_directories(db.parent_path());
    for (const auto& f : {data / "config.toml", data / "models" / "m.bin", outside, db, fs::path(db.string() + "-wal")})
        std::ofstream(f) << "x";
    ::chmod(data.c_str(), 0755);
    ::chmod((data / "models").c_str(), 0775);
    ::chmod((data / "config.toml").c_str(), 0644);
    ::chmod((data / "models" / "m.bin").c_str(), 0666);
    ::chmod(outside.c_str(), 0644);
    ::chmod(db.parent_path().c_str(), 0755);
    ::chmod(db.c_str(), 0644);
    ::chmod((db.string() + "-wal").c_str(), 0600);
    fs::create_symlink(outside, data / "link");
    const auto foreign = data / "foreign.txt";
    std::ofstream(foreign) << "y";
    ::chmod(foreign.c_str(), 0644);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }

    auto t = tighten({data, tmp.path() / "missing"}, {db, fs::path(db.string() + "-wal"), db.string() + "-shm"});
    EXPECT_EQ(t.folders, 2u);
    EXPECT_EQ(t.files, root ? 3u : 4u);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "models"), 0700u);
    EXPECT_EQ(mode_of(data / "config.toml"), 0600u);
    EXPECT_EQ(mode_of(data / "models" / "m.bin"), 0600u);
    EXPECT_EQ(mode_of(db), 0600u);
    EXPECT_EQ(mode_of(outside), 0644u) << "a link is never followed";
    EXPECT_EQ(mode_of(db.parent_path()), 0755u) << "the database's folder may be the user's own";
    if (root) {
        EXPECT_EQ(mode_of(foreign), 0644u) << "another user file is left alone";
    }
    EXPECT_FALSE(tighten({data}, {db}).any()) << "nothing left to tighten";
}

}  // namespace
}  // namespace tarnwick::private_data
