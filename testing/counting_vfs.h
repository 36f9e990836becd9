// Counting at SQLite's file layer: a file system layer that forwards to the
// default one and counts the bytes written and the syncs asked for, and
// which pages the write-ahead log takes frames of. Installed as the default
// for the whole process; connections opened before it are not counted.
#pragma once

#include <cstdint>
#include <map>

namespace tarnwick::testing::counting_vfs {

// Registers the counting layer as the default once; later calls do nothing.
void install();

struct Counts {
    std::uint64_t written = 0;    // bytes, every file
    std::uint64_t syncs = 0;      // every file
    std::uint64_t wal_syncs = 0;  // write-ahead logs only
};
Counts counts();

// While on, each frame appended to a write-ahead log is counted by its page
// number; `wal_pages` gives the counts since the last clear.
void count_wal_pages(bool on);
void clear_wal_pages();
std::map<std::uint32_t, std::uint64_t> wal_pages();

}  // namespace tarnwick::testing::counting_vfs
