#include "bridge/transport.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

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

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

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
    if (!text::is_valid_utf8(line)) {
        error = "stream did not contain valid UTF-8";
        return LineStatus::failure;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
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
            case LineStatus::ok: break;
        }
        // A byte-order mark at the start of a message is not part of it.
        if (line.starts_with(kBom)) line.erase(0, kBom.size());
        const std::string_view body = text::trim_ws(line);
        if (body.empty()) continue;
        if (body.front() == '{' || body.front() == '[') return read_result::Message{std::string(body), Framing::lines};
        break;
    }

    // A header block: this line and the following ones up to an empty line.
    std::optional<std::uint64_t> length;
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
            case LineStatus::ok: break;
        }
        if (line.empty()) break;
    }
    if (!length) {
        log_line("missing Content-Length header, skipping message");
        return read_result::Skip{};
    }
    if (*length > max_) {
        // Read past the body so the next message starts where it should.
        if (!read_exact(*length, nullptr, error)) return read_result::Failure{error};
        return read_result::TooLarge{Framing::content_length, static_cast<std::size_t>(*length)};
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
    const auto send = [&](const json& reply, Framing framing) -> bool {
        std::string text;
        try {
            text = reply.dump();
        } catch (const json::exception& e) {
            log_line(std::string("serialization error: ") + e.what());
            return true;
        }
        if (!write_reply(out_fd, text, framing)) {
            log_line("stdout write failed, exiting");
            return false;
        }
        return true;
    };

    for (;;) {
        ReadResult r = reader.next();
        if (std::holds_alternative<read_result::End>(r)) {
            log_line("stdin closed, exiting");
            usage.wait_for_pending_sends();
            return 0;
        }
        if (auto* f = std::get_if<read_result::Failure>(&r)) {
            log_line("read error: " + f->description);
            return 0;
        }
        if (std::holds_alternative<read_result::Skip>(r)) continue;
        if (auto* big = std::get_if<read_result::TooLarge>(&r)) {
            log_line("message of " + std::to_string(big->bytes) + " bytes exceeds the limit of " +
                     std::to_string(kMaxMessageBytes) + " bytes, skipping message");
            if (!send(error_reply(nullptr, kInvalidRequest, "Request too large"), big->framing)) return 0;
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
                parse_failure = e.what();
            }
        }
        if (!parse_failure.empty()) {
            log_line("parse error: " + parse_failure);
            if (!send(error_reply(nullptr, kParseError, "Parse error"), msg.framing)) return 0;
            continue;
        }

        std::optional<json> reply = handler.handle_message(value);
        if (!reply) continue;
        if (!send(*reply, msg.framing)) return 0;
    }
}

}  // namespace tarnwick::bridge
