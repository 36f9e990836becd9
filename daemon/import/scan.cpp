#include "daemon/import/scan.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>


namespace tarnwick::import {

namespace {

constexpr int kMaxDepth = 127;
constexpr size_t kBufferBytes = 8192;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// A buffered reader that knows the line and column of every byte.
class ByteReader {
public:
    explicit ByteReader(std::FILE* f) : f_(f), buf_(kBufferBytes) {}

    int peek() {
        if (pos_ == len_ && !fill()) return EOF;
        return static_cast<unsigned char>(buf_[pos_]);
    }
    int get() {
        const int c = peek();
        if (c == EOF) return c;
        ++pos_;
        if (c == '\n') {
            line_start_ = offset();
            ++line_;
        }
        return c;
    }
    void skip_ws() {
        for (;;) {
            const int c = peek();
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
            get();
        }
    }
    std::uint64_t offset() const { return base_ + pos_; }
    std::uint64_t line() const { return line_; }
    std::uint64_t column() const { return offset() - line_start_ + 1; }
    bool read_error() const { return error_; }
    std::string where() const { return fmt::format("(line {}, column {})", line_, column()); }

    // Copies one JSON value (string, container or bare scalar) into `out`.
    // `depth` is the nesting level of the container holding it. Sets
    // `too_deep` (and stops storing) when a container inside opens past the
    // nesting limit. False when the input ends inside the value.
    bool capture(std::string& out, int depth, bool& too_deep) {
        out.clear();
        too_deep = false;
        const int first = peek();
        if (first == EOF) return false;
        const bool container = first == '{' || first == '[';
        const bool string = first == '"';
        int level = 0;
        bool in_str = false, esc = false;
        bool started = false;
        for (;;) {
            if (pos_ == len_ && !fill()) return !container && !string && started;
            size_t i = pos_;
            bool done = false;
            const char* b = buf_.data();
            if (!container && !string) {
                for (; i < len_; ++i) {
                    const char c = b[i];
                    if (c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                        done = true;
                        break;
                    }
                }
            } else {
                for (; i < len_; ++i) {
                    const char c = b[i];
                    if (in_str) {
                        if (esc) {
                            esc = false;
                        } else if (c == '\\') {
                            esc = true;
                        } else if (c == '"') {
                            in_str = false;
                            if (string) {
                                ++i;
                                done = true;
                                break;
                            }
                        }
                        continue;
                    }
                    if (c == '"') {
                        in_str = true;
                        started = true;
                    } else if (c == '{' || c == '[') {
                        ++level;
                        if (depth + level > kMaxDepth) too_deep = true;
                    } else if (c == '}' || c == ']') {
                        --level;
                        if (level == 0) {
                            ++i;
                            done = true;
                            break;
                        }
                    } else if (c == '\n') {
                        line_start_ = base_ + i + 1;
                        ++line_;
                    }
                }
            }
            if (i > pos_) started = true;
            if (!too_deep) out.append(b + pos_, i - pos_);
            pos_ = i;
            if (done) return true;
        }
    }

private:
    bool fill() {
        if (eof_) return false;
        // Count the lines of the part already passed before dropping it.
        base_ += len_;
        len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
        pos_ = 0;
        if (len_ == 0) {
            eof_ = true;
            error_ = std::ferror(f_) != 0;
            return false;
        }
        return true;
    }

    std::FILE* f_;
    std::vector<char> buf_;
    size_t pos_ = 0, len_ = 0;
    std::uint64_t base_ = 0;
    std::uint64_t line_ = 1;
    std::uint64_t line_start_ = 0;
    bool eof_ = false;
    bool error_ = false;
};

const char* type_name(int c) {
    switch (c) {
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    case '{': return "object";
    default: return "number";
    }
}

bool is_value_start(int c) {
    return c == '"' || c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

class Scanner {
public:
    Scanner(ByteReader& in, ConversationReader reader, ScanContext& ctx) : in_(in), reader_(reader), ctx_(ctx) {}

    // Empty on success; else the message of the failure (without path).
    std::optional<std::string> run() {
        in_.skip_ws();
        const int c = in_.peek();
        if (c == '[') {
            if (auto e = array()) return e;
        } else if (c == '{') {
            if (auto e = wrapper()) return e;
        } else if (c == EOF) {
            return eof_message();
        } else if (is_value_start(c)) {
            return fmt::format("invalid type: {}, expected a conversation array (or a {{\"conversations\": […]}} wrapper) {}",
                               type_name(c), in_.where());
        } else {
            return syntax(c);
        }
        if (ctx_.sink_error) return std::nullopt;
        in_.skip_ws();
        const int t = in_.peek();
        if (t != EOF) return "trailing characters " + in_.where();
        if (in_.read_error()) return "read error " + in_.where();
        return std::nullopt;
    }

private:
    std::string eof_message() const {
        if (in_.read_error()) return "read error " + in_.where();
        return "unexpected end of the text in a value " + in_.where();
    }
    std::string syntax(int c) const {
        if (c == EOF) return eof_message();
        if (c == 0xEF) return "expected value (a byte-order mark is not JSON) " + in_.where();
        return fmt::format("expected value, found '{}' {}", static_cast<char>(c), in_.where());
    }

    // The conversation array at the reader, its elements handed on.
    std::optional<std::string> array() {
        in_.get();  // '['
        in_.skip_ws();
        if (in_.peek() == ']') {
            in_.get();
            return std::nullopt;
        }
        for (;;) {
            in_.skip_ws();
            const int c = in_.peek();
            if (!is_value_start(c)) {
                if (c == ']') return "trailing comma " + in_.where();
                return syntax(c);
            }
            const auto line = in_.line();
            const auto column = in_.column();
            bool too_deep = false;
            if (!in_.capture(elem_, 1, too_deep)) return eof_message();
            if (auto e = deliver_element(line, column, too_deep)) return e;
            if (ctx_.sink_error) return std::nullopt;
            in_.skip_ws();
            const int d = in_.get();
            if (d == ',') continue;
            if (d == ']') return std::nullopt;
            return d == EOF ? eof_message() : fmt::format("expected ',' or ']', found '{}' {}", static_cast<char>(d), in_.where());
        }
    }

    // A source reads whole or not at all: an element nested past the limit
    // or not well-formed fails the scan where the element starts.
    std::optional<std::string> deliver_element(std::uint64_t line, std::uint64_t column, bool too_deep) {
        ctx_.bytes_read = in_.offset();
        if (too_deep)
            return fmt::format("recursion limit exceeded (more than {} levels) in the element (line {}, column {})",
                               kMaxDepth, line, column);
        nlohmann::json value;
        try {
            value = nlohmann::json::parse(elem_);
        } catch (const nlohmann::json::exception& e) {
            return fmt::format("{} in the element (line {}, column {})", e.what(), line, column);
        }
        reader_(std::move(value), ctx_);
        return std::nullopt;
    }

    std::optional<std::string> wrapper() {
        in_.get();  // '{'
        bool seen = false;
        in_.skip_ws();
        if (in_.peek() == '}') {
            in_.get();
            return "no conversation array " + in_.where();
        }
        for (;;) {
            in_.skip_ws();
            if (in_.peek() != '"') return fmt::format("key must be a string {}", in_.where());
            bool too_deep = false;
            if (!in_.capture(elem_, 1, too_deep)) return eof_message();
            std::string key;
            try {
                key = nlohmann::json::parse(elem_).get<std::string>();
            } catch (const nlohmann::json::exception& e) {
                return fmt::format("invalid member name {}: {}", in_.where(), e.what());
            }
            in_.skip_ws();
            if (in_.get() != ':') return "expected ':' " + in_.where();
            in_.skip_ws();
            const int c = in_.peek();
            if (key == "conversations" && !seen) {
                seen = true;
                if (c != '[') {
                    if (!is_value_start(c)) return syntax(c);
                    return fmt::format("invalid type: {}, expected a conversation array {}", type_name(c), in_.where());
                }
                if (auto e = array()) return e;
                if (ctx_.sink_error) return std::nullopt;
            } else {
                // Other members are read for their syntax only.
                if (!is_value_start(c)) return syntax(c);
                const auto where = in_.where();
                if (!in_.capture(elem_, 1, too_deep)) return eof_message();
                if (too_deep) return "recursion limit exceeded " + where;
                if (!nlohmann::json::accept(elem_)) return "invalid value " + where;
            }
            in_.skip_ws();
            const int d = in_.get();
            if (d == ',') continue;
            if (d == '}') break;
            return d == EOF ? eof_message() : fmt::format("expected ',' or '}}', found '{}' {}", static_cast<char>(d), in_.where());
        }
        if (!seen) return "no conversation array " + in_.where();
        return std::nullopt;
    }

    ByteReader& in_;
    ConversationReader reader_;
    ScanContext& ctx_;
    std::string elem_;
};

}  // namespace

void ScanContext::emit(ImportedConversation&& c) {
    if (sink_error || !sink || !*sink) return;
    if (auto r = (*sink)(ImportItem(std::move(c))); !r) sink_error = std::move(r).error();
}

std::string cannot_parse_error(const std::filesystem::path& p, std::string_view format_phrase, std::string_view error) {
    return "cannot parse " + display_path(p) + " as " + std::string(format_phrase) + ": " + std::string(error);
}

Result<void> stream_conversations(const std::filesystem::path& path, std::string_view format_phrase,
                                  ConversationReader reader, ScanContext& ctx) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) return fail(cannot_read_error(path, std::strerror(errno)));
    ByteReader in(f.get());
    Scanner scanner(in, reader, ctx);
    auto err = scanner.run();
    if (ctx.sink_error) return fail(*ctx.sink_error);
    if (err) return fail(cannot_parse_error(path, format_phrase, *err), "parse");
    ctx.bytes_read = in.offset();
    return {};
}

}  // namespace tarnwick::import
