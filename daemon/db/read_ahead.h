// Reading a database file ahead of a check that reads all of it. After a
// crash or a power cut the file is no longer in memory, and the integrity
// check reads its pages in the order of its trees, which on disk is close to
// random order: most of a start after an unclean exit went on waiting for
// those reads one page at a time. Asking the kernel for the file from its
// start to its end meanwhile turns them into one sequential read, and the
// check finds its pages in memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>

namespace tarnwick::db {

// Whether a file of `file_bytes` is read ahead whole when the machine has
// `available_bytes` of memory to spare (MemAvailable; none when unknown):
// only a file that fits in half of it, so that what is read ahead is still
// in memory when the check comes to it and nothing the user's programs hold
// is pushed out for it.
bool read_ahead_fits(std::uint64_t file_bytes, std::optional<std::uint64_t> available_bytes);

// The memory the machine has to spare, from /proc/meminfo; none when it
// cannot be read.
std::optional<std::uint64_t> memory_available();

// Asks the kernel, on a thread of its own, to read `file` from its start to
// its end into memory, a slice at a time, while the caller reads it in its
// own order; the destructor stops the asking and waits for the thread (the
// reads already asked for go on in the kernel, and only fill memory that the
// file may use). A file that does not fit (read_ahead_fits) or cannot be
// opened is left alone.
class ReadAhead {
public:
    explicit ReadAhead(const std::filesystem::path& file);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tarnwick::db
