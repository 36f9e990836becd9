#include "daemon/server/http_request.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"

namespace tarnwick::server {

namespace {

bool is_ascii_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

using text::iequals_ascii;

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Unsigned decimal with an optional '+'; anything else, overflow included, is 0.
std::uint64_t parse_content_length(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 0;
        std::uint64_t d = std::uint64_t(c - '0');
        if (n > (UINT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

// A comma-separated header value holds `token`, in any letter case.
bool has_token_ci(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        if (iequals_ascii(text::trim_ws(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

HeadParser::State HeadParser::feed(std::string_view data, std::size_t& consumed) {
    consumed = 0;
    while (state_ == State::need_more && consumed < data.size()) {
        std::string_view rest = data.substr(consumed);
        std::size_t lf = rest.find('\n');
        std::size_t take = lf == std::string_view::npos ? rest.size() : lf + 1;
        if (line_.size() + take > budget_) {
            // The budget runs out before this line ends.
            fail(HeadFailure::too_large);
            return state_;
        }
        line_.append(rest.substr(0, take));
        consumed += take;
        if (lf == std::string_view::npos) break;
        budget_ -= line_.size();
        std::string line = std::move(line_);
        line_.clear();
        take_line(line);
    }
    return state_;
}

HeadParser::State HeadParser::finish() {
    if (state_ != State::need_more) return state_;
    if (line_.size() == budget_ && !line_.empty()) {
        fail(HeadFailure::too_large);
        return state_;
    }
    std::string line = std::move(line_);
    line_.clear();
    if (!have_request_line_) {
        take_request_line(line);
        if (state_ == State::need_more) state_ = State::done;
        return state_;
    }
    if (!line.empty()) take_header_line(line);
    if (state_ == State::need_more) state_ = State::done;
    return state_;
}

void HeadParser::take_line(std::string_view line) {
    if (!have_request_line_) {
        take_request_line(line);
        return;
    }
    if (line == "\r\n") {
        state_ = State::done;
        return;
    }
    take_header_line(line);
}

void HeadParser::take_request_line(std::string_view line) {
    have_request_line_ = true;
    if (!text::is_valid_utf8(line)) {
        fail(HeadFailure::bad_request_line);
        return;
    }
    std::array<std::string_view, 3> words;
    std::size_t n = 0;
    std::size_t i = 0;
    while (n < 3) {
        while (i < line.size() && is_ascii_ws(line[i])) ++i;
        if (i >= line.size()) break;
        std::size_t start = i;
        while (i < line.size() && !is_ascii_ws(line[i])) ++i;
        words[n++] = line.substr(start, i - start);
    }
    if (n < 2) {
        fail(HeadFailure::too_few_words);
        return;
    }
    head_.method.clear();
    for (char c : words[0]) head_.method += ascii_upper(c);
    head_.http_1_1 = n == 3 && words[2] == "HTTP/1.1";
    std::string_view target = words[1];
    std::size_t q = target.find('?');
    if (q == std::string_view::npos) {
        head_.path = std::string(target);
    } else {
        head_.path = std::string(target.substr(0, q));
        head_.query = parse_query(target.substr(q + 1));
    }
}

void HeadParser::take_header_line(std::string_view line) {
    if (!text::is_valid_utf8(line)) {
        fail(HeadFailure::bad_header_line);
        return;
    }
    if (++header_lines_ > kMaxHeaderLines) {
        fail(HeadFailure::too_large);
        return;
    }
    struct Known {
        std::string_view prefix;
        std::optional<std::string> RequestHead::* field;
    };
    static constexpr Known known[] = {
        {"content-type:", &RequestHead::content_type},
        {"host:", &RequestHead::host},
        {"origin:", &RequestHead::origin},
        {"authorization:", &RequestHead::authorization},
        {"x-tarnwick-mcp-client:", &RequestHead::mcp_client},
        {"user-agent:", &RequestHead::user_agent},
        {"x-tarnwick-challenge:", &RequestHead::challenge},
    };
    if (starts_with_ci(line, "content-length:")) {
        head_.content_length = parse_content_length(header_value(line));
        return;
    }
    if (starts_with_ci(line, "connection:")) {
        if (has_token_ci(header_value(line), "close")) head_.connection_close = true;
        return;
    }
    if (starts_with_ci(line, "transfer-encoding:")) {
        head_.transfer_encoding = true;
        return;
    }
    for (const auto& k : known) {
        if (starts_with_ci(line, k.prefix)) {
            head_.*(k.field) = std::string(header_value(line));
            return;
        }
    }
}

std::string percent_decode(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            bytes += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return text::from_utf8_lossy(bytes);
}

QueryMap parse_query(std::string_view query) {
    QueryMap map;
    while (true) {
        std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        std::size_t eq = piece.find('=');
        if (!piece.empty() && eq != std::string_view::npos)
            map.insert_or_assign(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return map;
}

std::string_view header_value(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    return text::trim_ws(line.substr(colon + 1));
}

std::optional<bool> content_type_is_json(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string_view v = *value;
    v = text::trim_ws(v.substr(0, v.find(';')));
    return iequals_ascii(v, "application/json");
}

std::optional<std::string_view> bearer_token(const std::optional<std::string>& value) {
    static constexpr std::string_view prefix = "Bearer ";
    if (!value || !std::string_view(*value).starts_with(prefix)) return std::nullopt;
    return std::string_view(*value).substr(prefix.size());
}

bool host_is_loopback(std::string_view v) {
    std::string_view host;
    if (v.starts_with('[')) {
        std::string_view rest = v.substr(1);
        host = rest.substr(0, rest.find(']'));
    } else if (std::count(v.begin(), v.end(), ':') == 1) {
        host = v.substr(0, v.find(':'));
    } else {
        host = v;
    }
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<Refusal> check_access(const RequestHead& head, std::string_view token) {
    if (head.host && !host_is_loopback(*head.host)) return Refusal{403, "Forbidden"};
    if (head.origin) return Refusal{403, "Forbidden"};
    if (head.path != "/health") {
        auto presented = bearer_token(head.authorization);
        if (!presented || !constant_time_equals(*presented, token)) return Refusal{401, "Unauthorized"};
    }
    return std::nullopt;
}

std::optional<Refusal> check_post(const RequestHead& head) {
    if (head.method != "POST") return std::nullopt;
    if (content_type_is_json(head.content_type) != std::optional<bool>(true))
        return Refusal{415, "Content-Type must be application/json"};
    if (head.content_length > kMaxBodyBytes) return Refusal{413, "Request body too large"};
    return std::nullopt;
}

}  // namespace tarnwick::server
