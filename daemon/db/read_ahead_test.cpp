#include "daemon/db/read_ahead.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace tarnwick::db {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(ReadAhead, OnlyAFileThatFitsInHalfTheMemoryToSpareIsReadAhead) {
    struct Case {
        std::uint64_t file;
        std::optional<std::uint64_t> available;
        bool fits;
    };
    const Case cases[] = {
        {4'800 * kMiB, 18'000 * kMiB, true},   // a big store, a machine with room
        {4'800 * kMiB, 9'600 * kMiB, true},    // exactly half
        {4'800 * kMiB, 9'599 * kMiB, false},   // just over half
        {4'800 * kMiB, 2'000 * kMiB, false},   // a store larger than the memory left
        {4'800 * kMiB, std::nullopt, false},   // memory unknown
        {0, 18'000 * kMiB, false},             // nothing to read
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_ahead_fits(c.file, c.available), c.fits) << c.file << " / " << c.available.value_or(0);
}

// Pages of `fd` (of `bytes`) in memory now.
std::size_t resident_pages(int fd, std::size_t bytes) {
    void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return 0;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((bytes + page - 1) / page);
    std::size_t n = 0;
    if (::mincore(map, bytes, in.data()) == 0)
        for (unsigned char v : in) n += v & 1;
    ::munmap(map, bytes);
    return n;
}

TEST(ReadAhead, AFilePushedOutOfMemoryIsBackInMemoryWhileItIsReadAhead) {
    ASSERT_TRUE(memory_available().has_value());
    ::tarnwick::testing::TempDir dir;
    const auto file = dir.path() / "store.db";
    const std::size_t bytes = 8 * kMiB;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(kMiB, 'x');
    for (std::size_t i = 0; i < bytes / kMiB; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    ASSERT_EQ(::fsync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    const std::size_t pages = bytes / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ASSERT_LT(resident_pages(fd, bytes), pages / 2) << "the file could not be pushed out of memory";
    {
        const ReadAhead ahead(file);
        EXPECT_TRUE(::tarnwick::testing::eventually([&] { return resident_pages(fd, bytes) == pages; }));
    }
    ::close(fd);
}

}  // namespace
}  // namespace tarnwick::db
