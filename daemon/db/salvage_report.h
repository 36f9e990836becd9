// What the salvage of a damaged database kept and lost, for the log and for
// telling the user.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::db {

// What a salvage kept and lost, for the log and for telling the user.
struct SalvageReport {
    std::uint64_t recovered_rows = 0;    // rows of the damaged file in the rebuilt one
    std::uint64_t raw_rows = 0;          // of them, rows only the page-by-page read found
    std::uint64_t lost_rows = 0;         // rows seen in the damaged file that did not make it
    std::uint64_t unreadable_pages = 0;  // pages of the damaged file that could not be read at all
    std::uint64_t unplaced_pages = 0;    // pages of rows whose table could not be told
    std::string quarantine;              // folder of the copy of the damaged file, if one was made
    // The file was there but empty (0 bytes): a fresh one was started in
    // its place, and whatever history it held is gone.
    bool found_empty = false;
    // Everything the damaged file still showed made it into the rebuilt one.
    bool complete() const { return lost_rows == 0 && unreadable_pages == 0 && unplaced_pages == 0; }
};

}  // namespace tarnwick::db
