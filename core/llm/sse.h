// Server-sent events reader (the text/event-stream format of the HTML
// standard), fed with the bytes of a reply body as they arrive.
//
// Bytes may arrive in pieces of any size: a line or a UTF-8 character split
// across reads is handled once its last byte is in. A byte-order mark at the
// very start is skipped; lines end with CR LF, LF or CR; comment lines are
// ignored; data lines join with a line feed. Lines and events have size caps
// so that a hostile stream cannot grow memory without bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::net {
class Stream;
}

namespace tarnwick::llm {

using HttpResponse = net::Stream;

struct SseEvent {
    std::string type = "message";
    std::string data;
    std::string id;
    std::optional<std::chrono::milliseconds> retry;
};

struct SseLimits {
    std::size_t max_line = 1u << 20;   // bytes in one line
    std::size_t max_event = 8u << 20;  // bytes of data in one event
};

class SseParser {
public:
    explicit SseParser(SseLimits limits = {});

    // Feeds the next bytes of the body. Complete events are queued. A failure
    // ("UTF8 error: ..." or "Parse error: ...") is sticky.
    Result<void> feed(std::string_view bytes);
    // The body has ended: an event without its closing blank line is dropped.
    Result<void> finish();
    std::optional<SseEvent> pop();
    bool has_event() const { return !ready_.empty(); }

private:
    Result<void> process(std::string_view bytes);
    Result<void> validate_utf8(std::string_view bytes);
    Result<void> line_done();

    SseLimits limits_;
    std::string bom_prefix_;
    bool bom_done_ = false;
    bool last_was_cr_ = false;
    std::string line_;
    std::string data_;
    bool has_data_ = false;
    std::string type_;
    std::string last_id_;
    std::optional<std::chrono::milliseconds> retry_;
    std::deque<SseEvent> ready_;
    std::optional<Error> failed_;
    // UTF-8 validation state carried across reads.
    int utf8_need_ = 0;
    unsigned char utf8_lo_ = 0x80, utf8_hi_ = 0xBF;
    std::size_t offset_ = 0;
};

// Reads events from a reply body. Errors carry the texts "UTF8 error: ",
// "Parse error: " or "Transport error: " followed by the cause.
class SseBody {
public:
    SseBody(HttpResponse& response, SseLimits limits = {});
    // The next event, nullopt at the end of the body, or the reader's error.
    Result<std::optional<SseEvent>> next();

private:
    HttpResponse& response_;
    SseParser parser_;
    bool ended_ = false;
};

}  // namespace tarnwick::llm
