// One running desktop program per user: the first start takes a lock and
// listens on a local socket; a later start finds the lock taken, hands its
// command line to the running one over the socket and ends.
//
// The socket lives in a folder only the user can enter, and the listener
// also checks that each caller runs as the same user, so no other account
// can feed links to the program.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace tarnwick::gui {

// The longest link (or other argument) a later start hands over.
inline constexpr std::size_t kMaxHandoffLink = 1024 * 1024;
// The error code of `acquire` when another instance runs but did not take
// the command line: the caller ends without running.
inline constexpr const char* kAnotherInstance = "another_instance";
// The error code of `send_to_running` when no instance runs.
inline constexpr const char* kNotRunning = "not_running";

// The folder of the lock and socket: $XDG_RUNTIME_DIR/tarnwick, else the
// application-data folder's "run".
std::filesystem::path instance_folder();

class SingleInstance {
public:
    using Handoff = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // Becomes the running instance (non-null), or, when another one runs,
    // hands it `args` and `cwd` and returns null (the caller exits 0).
    // Fails only when neither is possible; with `kAnotherInstance` when
    // another instance runs and the hand-over failed.
    static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& folder,
                                                           const std::vector<std::string>& args,
                                                           const std::string& cwd);
    // Hands `args` to the running instance and never becomes one: a key
    // command has nothing to do without a running program. Fails with
    // `kNotRunning` when none runs.
    static Result<void> send_to_running(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                        const std::string& cwd);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Starts serving later starts; `on_handoff` runs on the listener thread.
    void serve(Handoff on_handoff);

private:
    SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
    int lock_fd_;
    int listen_fd_;
    std::filesystem::path socket_path_;
    std::atomic<bool> stop_{false};
    // Written once at the end so that the serving thread, asleep in poll
    // without a time-out, wakes up and ends.
    int wake_fd_ = -1;
    std::thread thread_;
};

}  // namespace tarnwick::gui
