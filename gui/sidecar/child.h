// The daemon as a child process: started with the variables the caller
// adds to this program's environment, its output forwarded line by line, its end observed without
// reaping it first, so that a kill can only ever reach the process this
// program started (its id cannot be reused before the reap).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"

namespace tarnwick::gui::sidecar {

class DaemonChild {
public:
    using LineSink = std::function<void(bool is_stderr, const std::string& line)>;

    // Spawns `program` with the current environment plus `env`; stdin is a
    // pipe held open while this object lives.
    static Result<std::unique_ptr<DaemonChild>> spawn(const std::filesystem::path& program,
                                                      const std::map<std::string, std::string>& env, LineSink sink);
    ~DaemonChild();

    pid_t pid() const { return pid_; }
    // Blocks until the child has ended (not yet reaped).
    void wait_for_end();
    // Waits, at most `limit`, until both output pipes have been read to
    // their end: the last lines a dying child wrote are handed to the sink
    // before its exit is judged. A grandchild holding the pipes open only
    // costs the limit.
    void wait_for_output(std::chrono::milliseconds limit);
    // Kills the child with SIGKILL if it has not been reaped. Safe from any thread.
    void kill();
    // Reaps the child; its exit code, or nothing when a signal ended it.
    std::optional<int> reap();

private:
    DaemonChild() = default;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    Mutex mutex_;
    bool reaped_ GUARDED_BY(mutex_) = false;
    std::thread out_reader_, err_reader_;
    // Shared with the reader threads, which this object joins when it goes.
    struct Drain {
        Mutex m;
        CondVar cv;
        int open GUARDED_BY(m) = 2;
        // Set when this object goes: a reader stops at once even while a
        // grandchild that inherited the pipes keeps them open. The readers
        // sleep until output arrives or `wake` is written, so a quiet
        // daemon costs the program no wake-ups.
        std::atomic<bool> stop{false};
        int wake = -1;
        Drain();
        ~Drain();
        Drain(const Drain&) = delete;
        Drain& operator=(const Drain&) = delete;
    };
    std::shared_ptr<Drain> drain_ = std::make_shared<Drain>();
};

}  // namespace tarnwick::gui::sidecar
