#include "core/api/body_decode.h"

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/unicode.h"

namespace tarnwick::api::wire {

Type string_t() { return Type{Kind::string}; }
Type bool_t() { return Type{Kind::boolean}; }
Type u8_t() { return Type{Kind::u8}; }
Type u16_t() { return Type{Kind::u16}; }
Type u32_t() { return Type{Kind::u32}; }
Type u64_t() { return Type{Kind::u64}; }
Type usize_t() { return Type{Kind::usize}; }
Type i32_t() { return Type{Kind::i32}; }
Type i64_t() { return Type{Kind::i64}; }
Type f64_t() { return Type{Kind::f64}; }
Type any_t() { return Type{Kind::any}; }
Type array_of(Type element) {
    Type t{Kind::array};
    t.element = std::make_shared<const Type>(std::move(element));
    return t;
}
Type map_of(Type value) {
    Type t{Kind::map};
    t.element = std::make_shared<const Type>(std::move(value));
    return t;
}
Type or_null(Type t) {
    t.nullable = true;
    return t;
}

Type record_t(RecordSpec spec) {
    Type t{Kind::record};
    t.record = std::make_shared<const RecordSpec>(std::move(spec));
    return t;
}
Type enum_of(std::vector<std::string> variants) {
    Type t{Kind::enumeration};
    t.variants = std::move(variants);
    return t;
}

Field required(std::string name, Type t) { return Field{std::move(name), std::move(t), Presence::required, {}}; }
Field optional(std::string name, Type t) { return Field{std::move(name), std::move(t), Presence::optional, {}}; }
Field defaulted(std::string name, Type t, nlohmann::json d) {
    return Field{std::move(name), std::move(t), Presence::defaulted, std::move(d)};
}
Field optional_defaulted(std::string name, Type t) {
    return Field{std::move(name), std::move(t), Presence::optional_defaulted, {}};
}

std::string expected_text(const Type& t) {
    switch (t.kind) {
        case Kind::string: return "a string";
        case Kind::boolean: return "a boolean";
        case Kind::u8: return "a whole number from 0 to 255";
        case Kind::u16: return "a whole number from 0 to 65535";
        case Kind::u32: return "a whole number from 0 to 4294967295";
        case Kind::u64: return "a whole number of 0 or more";
        case Kind::usize: return "a count of 0 or more";
        case Kind::i8: return "a whole number from -128 to 127";
        case Kind::i16: return "a whole number from -32768 to 32767";
        case Kind::i32: return "a whole number from -2147483648 to 2147483647";
        case Kind::i64: return "a whole number";
        case Kind::f64: return "a number";
        case Kind::array: return "a list";
        case Kind::map: return "an object";
        case Kind::record: return "record " + t.record->name;
        case Kind::enumeration: return "a variant name";
        case Kind::any: return "any valid JSON value";
    }
    return "a value";
}

namespace {

// Objects and arrays nest at most 128 levels; the 129th fails.
constexpr int kMaxDepth = 129;

// A failure and the byte index its position is computed from.
struct Failure {
    std::string message;
    std::size_t index;
};

// A JSON number as read: unsigned, signed (negative) or floating point.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

// Shortest text that reads back as `d`, in positional notation with at
// least one decimal ("15.0", "18446744073709552000.0", "0.001").
std::string float_text(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, std::size_t(r.ptr - buf));
    std::size_t e = sci.find('e');
    std::string_view mant = sci.substr(0, e);
    int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    bool neg = mant.starts_with('-');
    if (neg) mant.remove_prefix(1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    // value = 0.digits * 10^(exp + 1)
    int point = exp + 1;
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(std::size_t(-point), '0') + digits;
    } else if (std::size_t(point) >= digits.size()) {
        out = digits + std::string(std::size_t(point) - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, std::size_t(point)) + "." + digits.substr(std::size_t(point));
    }
    return neg ? "-" + out : out;
}

std::string number_text(const Number& n) {
    if (auto u = std::get_if<std::uint64_t>(&n)) return fmt::format("integer `{}`", *u);
    if (auto i = std::get_if<std::int64_t>(&n)) return fmt::format("integer `{}`", *i);
    return fmt::format("floating point `{}`", float_text(std::get<double>(n)));
}

class Reader {
public:
    Reader(std::string_view s, UnknownKeys unknown) : s_(s), unknown_(unknown) {}

    std::optional<Failure> fail;

    std::optional<char> whitespace() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++i_;
            else return c;
        }
        return std::nullopt;
    }
    std::optional<char> peek() const {
        if (i_ < s_.size()) return s_[i_];
        return std::nullopt;
    }
    void eat() { ++i_; }
    std::size_t index() const { return i_; }
    std::size_t size() const { return s_.size(); }

    // A failure at the last byte read, or including the byte peeked at.
    bool error(std::string msg) {
        if (!fail) fail = Failure{std::move(msg), i_};
        return false;
    }
    bool peek_error(std::string msg) {
        if (!fail) fail = Failure{std::move(msg), std::min(s_.size(), i_ + 1)};
        return false;
    }

    bool value(const Type& t, nlohmann::json& out);
    bool record(const RecordSpec& spec, nlohmann::json& out);
    bool end() {
        if (whitespace()) return peek_error("trailing characters");
        return true;
    }

private:
    bool ident(std::string_view rest) {
        for (char want : rest) {
            if (i_ >= s_.size()) return error("unexpected end of the text in a value");
            char c = s_[i_++];
            if (c != want) return error("expected true, false or null");
        }
        return true;
    }
    bool string_body(std::string& out);
    bool hex4(std::uint16_t& out);
    bool number(bool negative, Number& out);
    bool unexpected(std::string& what);  // describes the value ahead, consuming scalars
    bool invalid_type(const Type& t) {
        std::string what;
        if (!unexpected(what)) return false;
        return error(fmt::format("invalid type: {}, expected {}", what, expected_text(t)));
    }
    bool integer(const Type& t, nlohmann::json& out);
    bool sequence(const Type& t, nlohmann::json& out);
    bool object(const Type& t, nlohmann::json& out);
    bool record_object(const RecordSpec& spec, nlohmann::json& out);
    bool record_array(const RecordSpec& spec, nlohmann::json& out);
    bool field_value(const Field& f, nlohmann::json& out);
    bool any(nlohmann::json& out);
    bool enter() {
        if (--depth_ == 0) return peek_error("recursion limit exceeded");
        return true;
    }
    void leave() { ++depth_; }
    // After '[' of a list: whether another element follows.
    bool next_element(bool& first, bool& more);
    // After '{' of a map: whether another key follows (positioned at its '"').
    bool next_key(bool& first, bool& more);
    bool colon() {
        auto c = whitespace();
        if (c == ':') {
            eat();
            return true;
        }
        if (!c) return peek_error("unexpected end of the text in an object");
        return peek_error("expected `:`");
    }
    bool end_list() {
        auto c = whitespace();
        if (c == ']') {
            eat();
            return true;
        }
        if (c == ',') {
            eat();
            if (whitespace() == ']') return peek_error("trailing comma");
            return peek_error("trailing characters");
        }
        if (!c) return peek_error("unexpected end of the text in a list");
        return peek_error("expected `,` or `]`");
    }
    bool end_object() {
        auto c = whitespace();
        if (c == '}') {
            eat();
            return true;
        }
        if (c == ',') return peek_error("trailing comma");
        if (!c) return peek_error("unexpected end of the text in an object");
        return peek_error("trailing characters");
    }

    std::string_view s_;
    UnknownKeys unknown_ = UnknownKeys::skip;
    std::size_t i_ = 0;
    int depth_ = kMaxDepth;
};

bool Reader::hex4(std::uint16_t& out) {
    if (i_ + 4 > s_.size()) {
        i_ = s_.size();
        return error("unexpected end of the text in a string");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
        char c = s_[i_ + k];
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) {
            i_ += 4;
            return error("invalid escape");
        }
        out = std::uint16_t(out * 16 + v);
    }
    i_ += 4;
    return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// After the opening quote; consumes the closing quote.
bool Reader::string_body(std::string& out) {
    out.clear();
    std::size_t raw_start = i_;
    auto flush_raw = [&](std::size_t end) {
        std::string_view raw = s_.substr(raw_start, end - raw_start);
        if (!text::is_valid_utf8(raw)) return error("invalid unicode code point");
        out.append(raw);
        return true;
    };
    while (true) {
        if (i_ >= s_.size()) return error("unexpected end of the text in a string");
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            if (!flush_raw(i_)) return false;
            ++i_;
            return true;
        }
        if (c < 0x20) {
            ++i_;
            return error("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c != '\\') {
            ++i_;
            continue;
        }
        if (!flush_raw(i_)) return false;
        ++i_;
        if (i_ >= s_.size()) return error("unexpected end of the text in a string");
        char e = s_[i_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint16_t n1;
                if (!hex4(n1)) return false;
                if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone leading surrogate in hex escape");
                if (n1 >= 0xD800 && n1 <= 0xDBFF) {
                    if (i_ >= s_.size()) return error("unexpected end of the text in a string");
                    if (s_[i_] != '\\') {
                        ++i_;
                        return error("unexpected end of hex escape");
                    }
                    ++i_;
                    if (i_ >= s_.size()) return error("unexpected end of the text in a string");
                    if (s_[i_] != 'u') {
                        ++i_;
                        return error("unexpected end of hex escape");
                    }
                    ++i_;
                    std::uint16_t n2;
                    if (!hex4(n2)) return false;
                    if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
                    append_utf8(out, ((std::uint32_t(n1) - 0xD800) << 10 | (std::uint32_t(n2) - 0xDC00)) + 0x10000);
                } else {
                    append_utf8(out, n1);
                }
                break;
            }
            default: return error("invalid escape");
        }
        raw_start = i_;
    }
}

// At the first digit (the '-' already eaten for a negative number).
bool Reader::number(bool negative, Number& out) {
    std::size_t start = negative ? i_ - 1 : i_;
    if (i_ >= s_.size()) return error("unexpected end of the text in a value");
    char first = s_[i_++];
    bool is_float = false;
    if (first == '0') {
        if (auto c = peek(); c && *c >= '0' && *c <= '9') return peek_error("invalid number");
    } else if (first < '1' || first > '9') {
        return error("invalid number");
    }
    while (auto c = peek()) {
        if (*c >= '0' && *c <= '9') eat();
        else break;
    }
    if (peek() == '.') {
        eat();
        bool digit = false;
        while (auto c = peek()) {
            if (*c >= '0' && *c <= '9') {
                eat();
                digit = true;
            } else {
                break;
            }
        }
        if (!digit) {
            if (peek()) return peek_error("invalid number");
            return peek_error("unexpected end of the text in a value");
        }
        is_float = true;
    }
    if (auto c = peek(); c == 'e' || c == 'E') {
        eat();
        if (auto s = peek(); s == '+' || s == '-') eat();
        if (i_ >= s_.size()) return error("unexpected end of the text in a value");
        char d = s_[i_++];
        if (d < '0' || d > '9') return error("invalid number");
        while (auto c2 = peek()) {
            if (*c2 >= '0' && *c2 <= '9') eat();
            else break;
        }
        is_float = true;
    }
    std::string_view text = s_.substr(start, i_ - start);
    if (!is_float) {
        std::string_view digits = negative ? text.substr(1) : text;
        std::uint64_t u = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        if (r.ec == std::errc()) {
            if (!negative) {
                out = u;
                return true;
            }
            if (u != 0 && u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1) {
                out = std::int64_t(0 - u);
                return true;
            }
        }
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is out of range.
        bool huge = false;
        std::size_t e = text.find_first_of("eE");
        if (e == std::string_view::npos || text[e + 1] != '-') huge = true;
        if (huge) return error("number out of range");
        d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
        return error("number out of range");
    }
    out = d;
    return true;
}

bool Reader::unexpected(std::string& what) {
    auto c = whitespace();
    if (!c) return peek_error("unexpected end of the text in a value");
    switch (*c) {
        case 'n':
            eat();
            if (!ident("ull")) return false;
            what = "null";
            return true;
        case 't':
            eat();
            if (!ident("rue")) return false;
            what = "boolean `true`";
            return true;
        case 'f':
            eat();
            if (!ident("alse")) return false;
            what = "boolean `false`";
            return true;
        case '"': {
            eat();
            std::string s;
            if (!string_body(s)) return false;
            what = "string " + debug_text(s);
            return true;
        }
        case '[': what = "list"; return true;
        case '{': what = "object"; return true;
        default: break;
    }
    if (*c == '-' || (*c >= '0' && *c <= '9')) {
        bool neg = *c == '-';
        if (neg) eat();
        Number n;
        if (!number(neg, n)) return false;
        what = number_text(n);
        return true;
    }
    return peek_error("expected value");
}

bool Reader::integer(const Type& t, nlohmann::json& out) {
    auto c = whitespace();
    if (!c) return peek_error("unexpected end of the text in a value");
    if (*c != '-' && (*c < '0' || *c > '9')) return invalid_type(t);
    bool neg = *c == '-';
    if (neg) eat();
    Number n;
    if (!number(neg, n)) return false;
    if (std::holds_alternative<double>(n))
        return error(fmt::format("invalid type: {}, expected {}", number_text(n), expected_text(t)));
    std::int64_t lo = 0;
    std::uint64_t hi = 0;
    switch (t.kind) {
        case Kind::u8: hi = UINT8_MAX; break;
        case Kind::u16: hi = UINT16_MAX; break;
        case Kind::u32: hi = UINT32_MAX; break;
        case Kind::u64:
        case Kind::usize: hi = UINT64_MAX; break;
        case Kind::i8: lo = INT8_MIN, hi = INT8_MAX; break;
        case Kind::i16: lo = INT16_MIN, hi = INT16_MAX; break;
        case Kind::i32: lo = INT32_MIN, hi = INT32_MAX; break;
        default: lo = INT64_MIN, hi = INT64_MAX; break;
    }
    auto out_of_range = [&] {
        return error(fmt::format("invalid value: {}, expected {}", number_text(n), expected_text(t)));
    };
    if (auto u = std::get_if<std::uint64_t>(&n)) {
        if (*u > hi) return out_of_range();
        if (lo < 0) out = std::int64_t(*u);
        else out = *u;
        return true;
    }
    std::int64_t v = std::get<std::int64_t>(n);
    if (v < lo) return out_of_range();
    out = v;
    return true;
}

bool Reader::next_element(bool& first, bool& more) {
    auto c = whitespace();
    if (!c) return peek_error("unexpected end of the text in a list");
    if (*c == ']') {
        more = false;
        return true;
    }
    if (first) {
        first = false;
        more = true;
        return true;
    }
    if (*c != ',') return peek_error("expected `,` or `]`");
    eat();
    auto d = whitespace();
    if (d == ']') return peek_error("trailing comma");
    if (!d) return peek_error("unexpected end of the text in a value");
    more = true;
    return true;
}

bool Reader::next_key(bool& first, bool& more) {
    auto c = whitespace();
    if (!c) return peek_error("unexpected end of the text in an object");
    if (*c == '}') {
        more = false;
        return true;
    }
    if (first) {
        first = false;
        if (*c != '"') return peek_error("key must be a string");
        more = true;
        return true;
    }
    if (*c != ',') return peek_error("expected `,` or `}`");
    eat();
    auto d = whitespace();
    if (d == '"') {
        more = true;
        return true;
    }
    if (d == '}') return peek_error("trailing comma");
    if (!d) return peek_error("unexpected end of the text in a value");
    return peek_error("key must be a string");
}

bool Reader::sequence(const Type& t, nlohmann::json& out) {
    auto c = whitespace();
    if (!c) return peek_error("unexpected end of the text in a value");
    if (*c != '[') return invalid_type(t);
    if (!enter()) return false;
    eat();
    out = nlohmann::json::array();
    bool first = true, more = false;
    bool ok = true;
    while (ok) {
        if (!next_element(first, more)) {
            ok = false;
            break;
        }
        if (!more) break;
        nlohmann::json v;
        if (!value(*t.element, v)) {
            ok = false;
            break;
        }
        out.push_back(std::move(v));
    }
    leave();
    bool closed = end_list();
    return ok && closed;
}

bool Reader::object(const Type& t, nlohmann::json& out) {
    auto c = whitespace();
    if (!c) return peek_error("unexpected end of the text in a value");
    if (*c != '{') return invalid_type(t);
    if (!enter()) return false;
    eat();
    out = nlohmann::json::object();
    bool first = true, more = false;
    bool ok = true;
    while (ok) {
        if (!next_key(first, more)) {
            ok = false;
            break;
        }
        if (!more) break;
        eat();
        std::string key;
        nlohmann::json v;
        if (!string_body(key) || !colon() || !value(*t.element, v)) {
            ok = false;
            break;
        }
        out[key] = std::move(v);
    }
    leave();
    bool closed = end_object();
    return ok && closed;
}

bool Reader::any(nlohmann::json& out) {
    auto c = whitespace();
    if (!c) return peek_error("unexpected end of the text in a value");
    switch (*c) {
        case 'n': eat(); out = nullptr; return ident("ull");
        case 't': eat(); out = true; return ident("rue");
        case 'f': eat(); out = false; return ident("alse");
        case '"': {
            eat();
            std::string s;
            if (!string_body(s)) return false;
            out = std::move(s);
            return true;
        }
        case '[': {
            static const Type any_elem_list = array_of(any_t());
            return sequence(any_elem_list, out);
        }
        case '{': {
            static const Type any_elem_map = map_of(any_t());
            return object(any_elem_map, out);
        }
        default: break;
    }
    if (*c == '-' || (*c >= '0' && *c <= '9')) {
        bool neg = *c == '-';
        if (neg) eat();
        Number n;
        if (!number(neg, n)) return false;
        if (auto u = std::get_if<std::uint64_t>(&n)) out = *u;
        else if (auto i = std::get_if<std::int64_t>(&n)) out = *i;
        else out = std::get<double>(n);
        return true;
    }
    return peek_error("expected value");
}

bool Reader::value(const Type& t, nlohmann::json& out) {
    switch (t.kind) {
        case Kind::string: {
            auto c = whitespace();
            if (!c) return peek_error("unexpected end of the text in a value");
            if (*c != '"') return invalid_type(t);
            eat();
            std::string s;
            if (!string_body(s)) return false;
            out = std::move(s);
            return true;
        }
        case Kind::boolean: {
            auto c = whitespace();
            if (!c) return peek_error("unexpected end of the text in a value");
            if (*c == 't') {
                eat();
                out = true;
                return ident("rue");
            }
            if (*c == 'f') {
                eat();
                out = false;
                return ident("alse");
            }
            return invalid_type(t);
        }
        case Kind::u8:
        case Kind::u16:
        case Kind::u32:
        case Kind::u64:
        case Kind::usize:
        case Kind::i8:
        case Kind::i16:
        case Kind::i32:
        case Kind::i64: return integer(t, out);
        case Kind::f64: {
            auto c = whitespace();
            if (!c) return peek_error("unexpected end of the text in a value");
            if (*c != '-' && (*c < '0' || *c > '9')) return invalid_type(t);
            bool neg = *c == '-';
            if (neg) eat();
            Number n;
            if (!number(neg, n)) return false;
            if (auto u = std::get_if<std::uint64_t>(&n)) out = double(*u);
            else if (auto i = std::get_if<std::int64_t>(&n)) out = double(*i);
            else out = std::get<double>(n);
            return true;
        }
        case Kind::array: return sequence(t, out);
        case Kind::map: return object(t, out);
        case Kind::record: return record(*t.record, out);
        case Kind::enumeration: {
            auto c = whitespace();
            if (!c) return peek_error("unexpected end of the text in a value");
            if (*c == '{') return invalid_type(t);
            if (*c != '"') return peek_error("expected value");
            eat();
            std::string s;
            if (!string_body(s)) return false;
            for (const auto& v : t.variants) {
                if (v == s) {
                    out = s;
                    return true;
                }
            }
            std::string list;
            const auto& vs = t.variants;
            if (vs.empty()) list = "there are no variants";
            else if (vs.size() == 1) list = fmt::format("expected `{}`", vs[0]);
            else if (vs.size() == 2) list = fmt::format("expected `{}` or `{}`", vs[0], vs[1]);
            else {
                list = "expected one of ";
                for (std::size_t k = 0; k < vs.size(); ++k) list += fmt::format("{}`{}`", k ? ", " : "", vs[k]);
            }
            return error(fmt::format("unknown variant `{}`, {}", s, list));
        }
        case Kind::any: return any(out);
    }
    return false;
}

bool Reader::field_value(const Field& f, nlohmann::json& out) {
    if (f.presence == Presence::optional || f.presence == Presence::optional_defaulted) {
        if (whitespace() == 'n') {
            eat();
            out = nullptr;
            return ident("ull");
        }
    }
    return value(f.type, out);
}

bool Reader::record(const RecordSpec& spec, nlohmann::json& out) {
    auto c = whitespace();
    if (!c) return peek_error("unexpected end of the text in a value");
    if (*c == '{') return record_object(spec, out);
    if (*c == '[') return record_array(spec, out);
    Type self{Kind::record};
    self.record = std::shared_ptr<const RecordSpec>(&spec, [](const RecordSpec*) {});
    return invalid_type(self);
}

bool Reader::record_object(const RecordSpec& spec, nlohmann::json& out) {
    if (!enter()) return false;
    eat();
    std::vector<std::optional<nlohmann::json>> seen(spec.fields.size());
    bool first = true, more = false;
    bool ok = true;
    std::optional<std::string> structural;
    while (ok) {
        if (!next_key(first, more)) {
            ok = false;
            break;
        }
        if (!more) break;
        eat();
        std::string key;
        if (!string_body(key)) {
            ok = false;
            break;
        }
        std::size_t k = 0;
        while (k < spec.fields.size() && spec.fields[k].name != key) ++k;
        if (k == spec.fields.size() && unknown_ == UnknownKeys::refuse) {
            ok = false;
            std::string names;
            for (const auto& f : spec.fields) names += (names.empty() ? "`" : ", `") + f.name + "`";
            error(fmt::format("unknown field `{}`, expected one of {}", key, names));
            break;
        }
        if (k == spec.fields.size()) {
            nlohmann::json ignored;
            if (!colon() || !any(ignored)) ok = false;
            continue;
        }
        if (seen[k]) {
            ok = false;
            error(fmt::format("duplicate field `{}`", key));
            break;
        }
        nlohmann::json v;
        if (!colon() || !field_value(spec.fields[k], v)) {
            ok = false;
            break;
        }
        seen[k] = std::move(v);
    }
    if (ok) {
        for (std::size_t k = 0; k < spec.fields.size(); ++k) {
            if (seen[k]) continue;
            if (spec.fields[k].presence == Presence::required) {
                structural = fmt::format("missing field `{}`", spec.fields[k].name);
                break;
            }
        }
    }
    leave();
    if (!ok) {
        end_object();  // the first failure stands
        return false;
    }
    bool closed = end_object();
    if (structural) return error(*structural);
    if (!closed) return false;
    out = nlohmann::json::object();
    for (std::size_t k = 0; k < spec.fields.size(); ++k) {
        const Field& f = spec.fields[k];
        if (seen[k]) out[f.name] = std::move(*seen[k]);
        else if (f.presence == Presence::defaulted) out[f.name] = f.default_value;
        else out[f.name] = nullptr;
    }
    return true;
}

bool Reader::record_array(const RecordSpec& spec, nlohmann::json& out) {
    if (!enter()) return false;
    eat();
    out = nlohmann::json::object();
    bool first = true, more = false;
    bool ok = true;
    bool ended = false;
    std::optional<std::string> structural;
    for (std::size_t k = 0; k < spec.fields.size() && ok; ++k) {
        const Field& f = spec.fields[k];
        if (!ended) {
            if (!next_element(first, more)) {
                ok = false;
                break;
            }
            ended = !more;
        }
        if (!ended) {
            nlohmann::json v;
            if (!field_value(f, v)) {
                ok = false;
                break;
            }
            out[f.name] = std::move(v);
            continue;
        }
        if (f.presence == Presence::defaulted) {
            out[f.name] = f.default_value;
        } else if (f.presence == Presence::optional_defaulted) {
            out[f.name] = nullptr;
        } else {
            std::size_t m = spec.fields.size();
            structural = fmt::format("invalid length {}, expected record {} with {} element{}", k, spec.name, m,
                                     m == 1 ? "" : "s");
            break;
        }
    }
    leave();
    if (!ok) {
        end_list();
        return false;
    }
    bool closed = end_list();
    if (structural) return error(*structural);
    return closed;
}

std::string with_position(const Failure& f, std::string_view body) {
    std::size_t line = 1, column = 0;
    for (std::size_t k = 0; k < f.index && k < body.size(); ++k) {
        if (body[k] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("{} (line {}, column {})", f.message, line, column);
}

}  // namespace

UnknownKeys unknown_keys_policy() {
#ifdef NDEBUG
    // End-to-end mode as the settings read it (an explicit yes only).
    const char* v = std::getenv("TARNWICK_E2E");
    std::string t = v ? text::to_lower_ascii(text::trim_ws(v)) : std::string();
    return t == "1" || t == "true" || t == "yes" || t == "on" ? UnknownKeys::refuse : UnknownKeys::skip;
#else
    return UnknownKeys::refuse;
#endif
}

bool decode_value_into(std::string_view body, const Type& type, nlohmann::json& out, std::string& message,
                       UnknownKeys unknown) {
    Reader r(body, unknown);
    if (r.value(type, out) && r.end()) return true;
    message = with_position(*r.fail, body);
    return false;
}

bool decode_record_into(std::string_view body, const RecordSpec& spec, nlohmann::json& out, std::string& message,
                        UnknownKeys unknown) {
    Reader r(body, unknown);
    if (r.record(spec, out) && r.end()) return true;
    message = with_position(*r.fail, body);
    return false;
}

}  // namespace tarnwick::api::wire
