#include "core/llm/sse.h"

#include <fmt/format.h>

#include "core/llm/http.h"

namespace tarnwick::llm {
namespace {
constexpr std::string_view kBom = "\xEF\xBB\xBF";
}

SseParser::SseParser(SseLimits limits) : limits_(limits) {}

Result<void> SseParser::validate_utf8(std::string_view bytes) {
    for (unsigned char c : bytes) {
        if (utf8_need_ == 0) {
            if (c < 0x80) {
            } else if (c >= 0xC2 && c <= 0xDF) {
                utf8_need_ = 1, utf8_lo_ = 0x80, utf8_hi_ = 0xBF;
            } else if (c >= 0xE0 && c <= 0xEF) {
                utf8_need_ = 2;
                utf8_lo_ = c == 0xE0 ? 0xA0 : 0x80;
                utf8_hi_ = c == 0xED ? 0x9F : 0xBF;
            } else if (c >= 0xF0 && c <= 0xF4) {
                utf8_need_ = 3;
                utf8_lo_ = c == 0xF0 ? 0x90 : 0x80;
                utf8_hi_ = c == 0xF4 ? 0x8F : 0xBF;
            } else {
                return fail(fmt::format("UTF8 error: invalid UTF-8 byte at offset {}", offset_), "sse_utf8");
            }
        } else {
            if (c < utf8_lo_ || c > utf8_hi_)
                return fail(fmt::format("UTF8 error: invalid UTF-8 sequence at offset {}", offset_), "sse_utf8");
            utf8_lo_ = 0x80, utf8_hi_ = 0xBF;
            --utf8_need_;
        }
        ++offset_;
    }
    return {};
}

Result<void> SseParser::feed(std::string_view bytes) {
    if (failed_) return fail(*failed_);
    if (!bom_done_) {
        bom_prefix_.append(bytes);
        if (bom_prefix_.size() < kBom.size() && kBom.starts_with(bom_prefix_)) return {};
        bom_done_ = true;
        std::string first = std::move(bom_prefix_);
        bom_prefix_.clear();
        std::string_view rest = first;
        if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
        return process(rest);
    }
    return process(bytes);
}

Result<void> SseParser::process(std::string_view bytes) {
    if (auto v = validate_utf8(bytes); !v) {
        failed_ = v.error();
        return v;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c != '\r' && c != '\n') {
            if (last_was_cr_) last_was_cr_ = false;
            continue;
        }
        if (c == '\n' && last_was_cr_ && start == i) {
            // second half of a CR LF pair
            last_was_cr_ = false;
            start = i + 1;
            continue;
        }
        line_.append(bytes.substr(start, i - start));
        start = i + 1;
        last_was_cr_ = (c == '\r');
        if (auto r = line_done(); !r) {
            failed_ = r.error();
            return r;
        }
    }
    line_.append(bytes.substr(start));
    if (line_.size() > limits_.max_line) {
        failed_ = Error(fmt::format("Parse error: line longer than {} bytes", limits_.max_line), "sse_parse");
        return fail(*failed_);
    }
    return {};
}

Result<void> SseParser::line_done() {
    std::string line = std::move(line_);
    line_.clear();
    if (line.size() > limits_.max_line)
        return fail(fmt::format("Parse error: line longer than {} bytes", limits_.max_line), "sse_parse");
    if (line.empty()) {
        if (has_data_) {
            SseEvent ev;
            ev.type = type_.empty() ? "message" : std::move(type_);
            ev.data = std::move(data_);
            ev.id = last_id_;
            ev.retry = retry_;
            ready_.push_back(std::move(ev));
        }
        data_.clear();
        has_data_ = false;
        type_.clear();
        return {};
    }
    if (line[0] == ':') return {};
    std::string_view name = line, value;
    if (auto colon = line.find(':'); colon != std::string::npos) {
        name = std::string_view(line).substr(0, colon);
        value = std::string_view(line).substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    }
    if (name == "data") {
        if (has_data_) data_.push_back('\n');
        data_.append(value);
        has_data_ = true;
        if (data_.size() > limits_.max_event)
            return fail(fmt::format("Parse error: event data longer than {} bytes", limits_.max_event), "sse_parse");
    } else if (name == "event") {
        type_ = value;
    } else if (name == "id") {
        if (value.find('\0') == std::string_view::npos) last_id_ = value;
    } else if (name == "retry") {
        if (!value.empty() && value.size() < 12 && value.find_first_not_of("0123456789") == std::string_view::npos)
            retry_ = std::chrono::milliseconds(std::stoll(std::string(value)));
    }
    return {};
}

Result<void> SseParser::finish() {
    if (failed_) return fail(*failed_);
    if (!bom_done_) {
        bom_done_ = true;
        std::string first = std::move(bom_prefix_);
        if (auto r = process(first); !r) return r;
    }
    if (utf8_need_ != 0) {
        failed_ = Error(fmt::format("UTF8 error: incomplete UTF-8 sequence at end of body (offset {})", offset_),
                        "sse_utf8");
        return fail(*failed_);
    }
    line_.clear();
    data_.clear();
    has_data_ = false;
    return {};
}

std::optional<SseEvent> SseParser::pop() {
    if (ready_.empty()) return std::nullopt;
    SseEvent ev = std::move(ready_.front());
    ready_.pop_front();
    return ev;
}

SseBody::SseBody(HttpResponse& response, SseLimits limits) : response_(response), parser_(limits) {}

Result<std::optional<SseEvent>> SseBody::next() {
    while (true) {
        if (auto ev = parser_.pop()) return ev;
        if (ended_) return std::optional<SseEvent>{};
        auto bytes = response_.read_some();
        if (!bytes) return fail(Error("Transport error: " + bytes.error().to_string(), "sse_transport"));
        if (bytes->empty()) {
            ended_ = true;
            TW_TRY(parser_.finish());
            continue;
        }
        TW_TRY(parser_.feed(*bytes));
    }
}

}  // namespace tarnwick::llm
