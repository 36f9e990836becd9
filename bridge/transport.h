// The stdio transport: JSON-RPC messages framed one per line or with a
// Content-Length header block, each reply in its request's framing.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/mutex.h"

namespace tarnwick::bridge {

class MethodHandler;
class UsageReporter;

enum class Framing { lines, content_length };

// Largest message the bridge accepts, in either framing. MCP requests are
// small; this only stops a wrong length from exhausting memory. A header
// that announces more is refused at once, without waiting for the body.
inline constexpr std::size_t kMaxMessageBytes = 16u * 1024u * 1024u;

namespace read_result {
struct Message {
    std::string text;
    Framing framing;
};
struct Skip {};  // header block without a usable length
struct TooLarge {
    Framing framing;
    std::size_t bytes;
};
// Not a message and not a header block (a line such as "oops" or "42"), or
// bytes that are not UTF-8: consumed whole, so the next message is read
// where it starts, and answered with a parse error.
struct Malformed {
    Framing framing;
    std::string description;
};
struct End {};
struct Failure {
    std::string description;
};
}  // namespace read_result

using ReadResult = std::variant<read_result::Message, read_result::Skip, read_result::TooLarge,
                                read_result::Malformed, read_result::End, read_result::Failure>;

// Reads framed messages from a file descriptor.
class MessageReader {
public:
    explicit MessageReader(int fd, std::size_t max_message = kMaxMessageBytes) : fd_(fd), max_(max_message) {}
    ReadResult next();

private:
    enum class LineStatus { ok, end, failure, too_long, not_utf8 };
    // One line without its line end bytes; `line` holds it.
    LineStatus read_line(std::string& line, std::string& error, bool& had_bytes);
    bool fill(std::string& error);  // false at end of input or on failure (error set)
    bool read_exact(std::size_t n, std::string* into, std::string& error);

    int fd_;
    std::size_t max_;
    std::string buffer_;
    std::size_t pos_ = 0;
    bool eof_ = false;
};

// Writes one reply in the framing; false when standard output failed.
bool write_reply(int fd, const std::string& json_text, Framing framing);

// Tool calls running at once beside the reading of further messages; one
// more waits for a free place before the next message is read.
inline constexpr std::size_t kMaxConcurrentToolCalls = 8;

// The threads that answer tool calls, kept from one call to the next: a
// waiting thread woken for a call runs at once, where a thread created for
// it first queues behind every runnable thread of a busy machine (about
// 2 ms at a load of 20 on 15 cores, more than the daemon takes to answer a
// search for a rare word). A thread is started only when none waits.
class CallWorkers {
public:
    explicit CallWorkers(std::size_t most) : most_(most) {}
    ~CallWorkers() { finish(); }
    CallWorkers(const CallWorkers&) = delete;
    CallWorkers& operator=(const CallWorkers&) = delete;

    // Hands `job` to a waiting thread, or to a new one; while `most` jobs
    // run, first waits for one of them to end.
    void run(std::function<void()> job);
    // Waits for every job handed over to end, then ends and joins the
    // threads.
    void finish();
    std::size_t threads_started() const;
    // Threads waiting for a job.
    std::size_t waiting() const;

private:
    void work();

    const std::size_t most_;
    mutable Mutex mu_;
    CondVar job_cv_, done_cv_;
    std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
    std::vector<std::thread> threads_ GUARDED_BY(mu_);
    std::size_t busy_ GUARDED_BY(mu_) = 0;
    std::size_t idle_ GUARDED_BY(mu_) = 0;
    std::size_t started_ GUARDED_BY(mu_) = 0;
    bool stopping_ GUARDED_BY(mu_) = false;
};

// The request loop; returns the process's exit status. Tool calls run on
// their own threads, so `ping` and every other request are answered while a
// call waits for the daemon; replies may therefore leave in another order
// than their requests came (each carries its id). At the end of input the
// calls still running are answered before the loop returns.
int serve(int in_fd, int out_fd, MethodHandler& handler, UsageReporter& usage);

}  // namespace tarnwick::bridge
