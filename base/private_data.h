// Our data (the captured history, the settings, the logs, the desktop
// program's stores and the web views' storage) is for the user alone: what
// each of our programs creates is owner-only, and what an earlier run left
// readable by other accounts is tightened at start.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace tarnwick::private_data {

// From here on every file this process creates is 0600 and every folder
// 0700 (a process-wide umask of 077). Called first thing in main, before
// any thread or file exists.
void restrict_new_files();

struct Tightened {
    std::size_t folders = 0;
    std::size_t files = 0;
    bool any() const { return folders + files > 0; }
};

// Removes every group and other permission from each folder of `trees`,
// everything below it, and each of `files` that exists. Only entries owned
// by this user are touched and links are never followed.
Tightened tighten(const std::vector<std::filesystem::path>& trees, const std::vector<std::filesystem::path>& files);

}  // namespace tarnwick::private_data
