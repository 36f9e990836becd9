#include "bridge/transport.h"

#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <cstring>
#include <deque>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "bridge/log.h"
#include "bridge/methods.h"
#include "bridge/numbers.h"
#include "bridge/usage.h"

namespace tarnwick::bridge {

using nlohmann::json;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kReadChunk = 64 * 1024;
// Deeper documents are refused before parsing: no MCP message nests this
// far, and walking such a value recursively could exhaust the stack.
constexpr int kMaxJsonDepth = 256;

using text::iequals_ascii;

// Nesting depth of JSON text, counting brackets outside strings.
bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

void CallWorkers::run(std::function<void()> job) {
    MutexLock lock(mu_);
    done_cv_.wait(mu_, [&]() REQUIRES(mu_) { return busy_ < most_; });
    // Each job handed over and not yet ended holds one thread (a waiting
    // thread that was woken may not have taken its job yet): a new thread
    // starts only when every one is held.
    if (busy_ >= threads_.size() && threads_.size() < most_) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error& e) {
            log_line(std::string("tool call thread failed to start: ") + e.what());
            if (threads_.empty()) {
                // No thread at all: the call is answered here instead.
                lock.unlock();
                job();
                return;
            }
        }
    }
    ++busy_;
    jobs_.push_back(std::move(job));
    job_cv_.notify_one();
}

void CallWorkers::finish() {
    MutexLock lock(mu_);
    done_cv_.wait(mu_, [&]() REQUIRES(mu_) { return busy_ == 0; });
    stopping_ = true;
    job_cv_.notify_all();
    // Joined without the lock, which the ending threads take once more.
    std::vector<std::thread> threads = std::move(threads_);
    threads_.clear();
    lock.unlock();
    for (auto& t : threads) t.join();
}

std::size_t CallWorkers::threads_started() const {
    MutexLock lock(mu_);
    return started_;
}

std::size_t CallWorkers::waiting() const {
    MutexLock lock(mu_);
    return idle_;
}

void CallWorkers::work() {
    MutexLock lock(mu_);
    ++started_;
    for (;;) {
        ++idle_;
        job_cv_.wait(mu_, [&]() REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
        --busy_;
        done_cv_.notify_all();
    }
}

bool MessageReader::fill(std::string& error) {
    if (eof_) return false;
    if (pos_ > 0 && pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
    }
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

MessageReader::LineStatus MessageReader::read_line(std::string& line, std::string& error, bool& had_bytes) {
    line.clear();
    had_bytes = false;
    bool too_long = false;
    for (;;) {
        const std::size_t nl = buffer_.find('\n', pos_);
        const std::size_t stop = nl == std::string::npos ? buffer_.size() : nl + 1;
        if (stop > pos_) had_bytes = true;
        if (!too_long) {
            line.append(buffer_, pos_, stop - pos_);
            if (line.size() > max_) {
                too_long = true;
                line.clear();
            }
        }
        pos_ = stop;
        if (nl != std::string::npos) break;
        error.clear();
        if (!fill(error)) {
            if (!error.empty()) return LineStatus::failure;
            if (!had_bytes) return LineStatus::end;
            break;
        }
    }
    if (too_long) return LineStatus::too_long;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!text::is_valid_utf8(line)) return LineStatus::not_utf8;
    return LineStatus::ok;
}

bool MessageReader::read_exact(std::size_t n, std::string* into, std::string& error) {
    while (n > 0) {
        if (pos_ == buffer_.size()) {
            error.clear();
            if (!fill(error)) {
                if (error.empty()) error = "end of input inside a message body";
                return false;
            }
        }
        const std::size_t take = std::min(n, buffer_.size() - pos_);
        if (into) into->append(buffer_, pos_, take);
        pos_ += take;
        n -= take;
    }
    return true;
}

ReadResult MessageReader::next() {
    std::string line;
    std::string error;
    bool had_bytes = false;
    for (;;) {
        switch (read_line(line, error, had_bytes)) {
            case LineStatus::end: return read_result::End{};
            case LineStatus::failure: return read_result::Failure{error};
            case LineStatus::too_long: return read_result::TooLarge{Framing::lines, max_ + 1};
            case LineStatus::not_utf8:
                return read_result::Malformed{Framing::lines, "line is not valid UTF-8"};
            case LineStatus::ok: break;
        }
        // A byte-order mark at the start of a message is not part of it.
        if (line.starts_with(kBom)) line.erase(0, kBom.size());
        const std::string_view body = text::trim_ws(line);
        if (body.empty()) continue;
        if (body.front() == '{' || body.front() == '[') return read_result::Message{std::string(body), Framing::lines};
        // Only a "Name: value" line can open a header block; waiting for the
        // end of a block that never began would leave every later request
        // unanswered.
        if (line.find(':') == std::string::npos)
            return read_result::Malformed{Framing::lines, "line is neither JSON nor a header (" +
                                                              std::to_string(line.size()) + " bytes)"};
        break;
    }

    // A header block: this line and the following ones up to an empty line.
    std::optional<std::uint64_t> length;
    bool bad_header = false;
    for (;;) {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            const std::string_view name = text::trim_ws(std::string_view(line).substr(0, colon));
            if (iequals_ascii(name, "content-length"))
                length = parse_unsigned(text::trim_ws(std::string_view(line).substr(colon + 1)));
        }
        switch (read_line(line, error, had_bytes)) {
            case LineStatus::end: return read_result::End{};
            case LineStatus::failure: return read_result::Failure{error};
            case LineStatus::too_long: return read_result::TooLarge{Framing::content_length, max_ + 1};
            case LineStatus::not_utf8:
                // Read on to the end of the block and past its body, then
                // answer the whole message as unreadable.
                bad_header = true;
                line = "x";
                continue;
            case LineStatus::ok: break;
        }
        if (line.empty()) break;
    }
    if (bad_header) {
        if (length && !read_exact(*length, nullptr, error)) return read_result::Failure{error};
        return read_result::Malformed{Framing::content_length, "header line is not valid UTF-8"};
    }
    if (!length) {
        log_line("missing Content-Length header, skipping message");
        return read_result::Skip{};
    }
    if (*length > max_) {
        // Refused before any of the body is read: waiting for a length the
        // sender may never send would leave every later request unanswered.
        // Whatever bytes follow are read as the next messages (a body that
        // does come is one line over the bound, or answered as unreadable).
        return read_result::TooLarge{Framing::content_length,
                                     static_cast<std::size_t>(std::min<std::uint64_t>(*length, SIZE_MAX))};
    }
    std::string raw;
    raw.reserve(*length);
    if (!read_exact(*length, &raw, error)) return read_result::Failure{error};
    return read_result::Message{text::from_utf8_lossy(raw), Framing::content_length};
}

bool write_reply(int fd, const std::string& json_text, Framing framing) {
    std::string out;
    if (framing == Framing::content_length) {
        out = "Content-Length: " + std::to_string(json_text.size()) + "\r\n\r\n" + json_text;
    } else {
        out = json_text + "\n";
    }
    return write_all(fd, out);
}

int serve(int in_fd, int out_fd, MethodHandler& handler, UsageReporter& usage) {
    MessageReader reader(in_fd);
    // Replies come from this thread and from tool-call threads: one at a
    // time on standard output.
    Mutex out_mutex;
    bool out_failed = false;  // under out_mutex
    const auto send = [&](const json& reply, Framing framing) -> bool {
        std::string text;
        try {
            text = reply.dump();
        } catch (const json::exception& e) {
            log_line(std::string("serialization error: ") + e.what());
            return true;
        }
        MutexLock lock(out_mutex);
        if (out_failed) return false;
        if (!write_reply(out_fd, text, framing)) {
            out_failed = true;
            log_line("stdout write failed, exiting");
            return false;
        }
        return true;
    };

    CallWorkers calls(kMaxConcurrentToolCalls);
    const auto finish = [&](int status) {
        calls.finish();
        return status;
    };

    const auto answer = [&](const json& value) {
        return value.is_array() ? handler.handle_batch(value) : handler.handle_message(value);
    };

    for (;;) {
        ReadResult r = reader.next();
        if (std::holds_alternative<read_result::End>(r)) {
            log_line("stdin closed, exiting");
            finish(0);
            usage.wait_for_pending_sends();
            return 0;
        }
        if (auto* f = std::get_if<read_result::Failure>(&r)) {
            log_line("read error: " + f->description);
            return finish(0);
        }
        if (std::holds_alternative<read_result::Skip>(r)) continue;
        if (auto* big = std::get_if<read_result::TooLarge>(&r)) {
            log_line("message of " + std::to_string(big->bytes) + " bytes exceeds the limit of " +
                     std::to_string(kMaxMessageBytes) + " bytes, skipping message");
            if (!send(error_reply(nullptr, kInvalidRequest, "Request too large"), big->framing)) return finish(0);
            continue;
        }
        if (auto* bad = std::get_if<read_result::Malformed>(&r)) {
            log_line("parse error: " + bad->description);
            if (!send(error_reply(nullptr, kParseError, "Parse error"), bad->framing)) return finish(0);
            continue;
        }
        auto& msg = std::get<read_result::Message>(r);
        const std::string_view text = text::trim_ws(msg.text);
        if (text.empty()) continue;

        json value;
        std::string parse_failure;
        if (!nesting_within(text, kMaxJsonDepth)) {
            parse_failure = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        } else {
            try {
                value = json::parse(text);
            } catch (const json::exception& e) {
                // The parser quotes what it read last: the client's own
                // words stay out of the log.
                parse_failure = e.what();
                parse_failure = parse_failure.substr(0, parse_failure.find("; last read"));
            }
        }
        if (!parse_failure.empty()) {
            log_line("parse error: " + parse_failure);
            if (!send(error_reply(nullptr, kParseError, "Parse error"), msg.framing)) return finish(0);
            continue;
        }

        if (is_tool_call(value)) {
            // A tool call may wait a minute for the daemon; further requests
            // (ping among them) are read and answered meanwhile.
            calls.run([&, value = std::move(value), framing = msg.framing] {
                usage.answering_started();
                if (std::optional<json> reply = answer(value)) send(*reply, framing);
                usage.answering_finished();
            });
            continue;
        }

        std::optional<json> reply = answer(value);
        if (!reply) continue;
        if (!send(*reply, msg.framing)) return finish(0);
    }
}

}  // namespace tarnwick::bridge
