// Our data (the captured history, the settings, the logs, the desktop
// program's stores and the web views' storage) is for the user alone: what
// each of our programs creates is owner-only, and what an earlier run left
// readable by other accounts is tightened at start.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <vector>

namespace tarnwick::private_data {

// From here on every file this process creates is 0600 and every folder
// 0700 (a process-wide umask of 077). Called first thing in main, before
// any thread or file exists. The umask the process was started with is kept
// (in the environment variable below, so that a program of ours started by
// another of ours keeps the user's and not 077) for the programs started for
// the user.
void restrict_new_files();

inline constexpr const char* kUserUmaskVariable = "TARNWICK_USER_UMASK";

// The user's own umask: what the first program of ours in the chain was
// started with. A program started for the user (a browser for a link, the
// file manager) gets it, so that what it creates is as the user expects and
// not owner-only like our data.
mode_t user_umask();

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
