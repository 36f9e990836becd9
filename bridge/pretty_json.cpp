#include "bridge/pretty_json.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::bridge {

namespace {

using nlohmann::json;

// Nesting beyond this is left to the library.
constexpr int kMaxDepth = 256;

struct Node {
    enum class Kind : std::uint8_t { object, array, text, number, literal };
    Kind kind;
    std::string_view raw;  // text (with its quotes), number, literal
    // Object members (as key, value pairs) or array elements: indexes into
    // the member list.
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

struct Member {
    std::string_view key;  // between the quotes, escape-free
    std::uint32_t value;
};

// Reads the text into nodes; false as soon as anything is outside the plain
// form (the caller then asks the library, which also judges invalid text).
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    bool read(std::uint32_t& root) {
        skip_ws();
        if (!value(root, 0)) return false;
        skip_ws();
        return at_ == s_.size();
    }

    std::vector<Node> nodes;
    std::vector<Member> members;

private:
    void skip_ws() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
    }

    bool value(std::uint32_t& out, int depth) {
        if (at_ >= s_.size() || depth > kMaxDepth) return false;
        const char c = s_[at_];
        if (c == '{' || c == '[') return container(out, depth, c == '{');
        out = static_cast<std::uint32_t>(nodes.size());
        if (c == '"') {
            std::string_view t;
            if (!text(t)) return false;
            nodes.push_back({Node::Kind::text, t});
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::string_view n;
            if (!number(n)) return false;
            nodes.push_back({Node::Kind::number, n});
            return true;
        }
        for (std::string_view lit : {"true", "false", "null"}) {
            if (s_.substr(at_, lit.size()) == lit) {
                nodes.push_back({Node::Kind::literal, s_.substr(at_, lit.size())});
                at_ += lit.size();
                return true;
            }
        }
        return false;
    }

    bool container(std::uint32_t& out, int depth, bool is_object) {
        ++at_;  // { or [
        // Members are gathered on a side list first: nested containers add
        // their own members meanwhile.
        std::vector<Member> mine;
        skip_ws();
        const char close = is_object ? '}' : ']';
        if (at_ < s_.size() && s_[at_] == close) {
            ++at_;
        } else {
            for (;;) {
                skip_ws();
                std::string_view key;
                if (is_object) {
                    std::string_view quoted;
                    if (at_ >= s_.size() || s_[at_] != '"' || !text(quoted)) return false;
                    key = quoted.substr(1, quoted.size() - 2);
                    // A name with escapes sorts by its decoded bytes.
                    if (key.find('\\') != std::string_view::npos) return false;
                    skip_ws();
                    if (at_ >= s_.size() || s_[at_] != ':') return false;
                    ++at_;
                    skip_ws();
                }
                std::uint32_t v = 0;
                if (!value(v, depth + 1)) return false;
                mine.push_back({key, v});
                skip_ws();
                if (at_ >= s_.size()) return false;
                if (s_[at_] == ',') {
                    ++at_;
                    continue;
                }
                if (s_[at_] != close) return false;
                ++at_;
                break;
            }
        }
        if (is_object) {
            std::stable_sort(mine.begin(), mine.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
            // A repeated name keeps its last value in the library.
            for (std::size_t i = 1; i < mine.size(); ++i)
                if (mine[i].key == mine[i - 1].key) return false;
        }
        out = static_cast<std::uint32_t>(nodes.size());
        nodes.push_back({is_object ? Node::Kind::object : Node::Kind::array, {},
                         static_cast<std::uint32_t>(members.size()), static_cast<std::uint32_t>(mine.size())});
        members.insert(members.end(), mine.begin(), mine.end());
        return true;
    }

    static bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

    // A string whose escapes are all ones the library writes itself, in its
    // spelling; `out` spans it with its quotes.
    bool text(std::string_view& out) {
        const std::size_t start = at_++;
        while (at_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[at_]);
            if (c == '"') {
                ++at_;
                out = s_.substr(start, at_ - start);
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                ++at_;
                continue;
            }
            if (at_ + 1 >= s_.size()) return false;
            const char e = s_[at_ + 1];
            if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                at_ += 2;
                continue;
            }
            // \u00XX for the control characters without a short form.
            if (e != 'u' || at_ + 6 > s_.size() || s_[at_ + 2] != '0' || s_[at_ + 3] != '0' ||
                (s_[at_ + 4] != '0' && s_[at_ + 4] != '1') || !is_lower_hex(s_[at_ + 5]))
                return false;
            const int code = (s_[at_ + 4] - '0') * 16 + (s_[at_ + 5] <= '9' ? s_[at_ + 5] - '0' : s_[at_ + 5] - 'a' + 10);
            if (code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D) return false;
            at_ += 6;
        }
        return false;
    }

    bool number(std::string_view& out) {
        const std::size_t start = at_;
        const auto digit = [&] { return at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9'; };
        if (s_[at_] == '-') ++at_;
        if (!digit()) return false;
        if (s_[at_] == '0') ++at_;
        else
            while (digit()) ++at_;
        if (at_ < s_.size() && s_[at_] == '.') {
            ++at_;
            if (!digit()) return false;
            while (digit()) ++at_;
        }
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
            if (!digit()) return false;
            while (digit()) ++at_;
        }
        out = s_.substr(start, at_ - start);
        return true;
    }

    std::string_view s_;
    std::size_t at_ = 0;
};

// The number as the library writes it back: short integers are written as
// they came; any other number is read and written by the library itself.
void write_number(std::string& out, std::string_view n) {
    const bool negative = n.front() == '-';
    const std::string_view digits = negative ? n.substr(1) : n;
    const bool plain = digits.size() <= 18 && digits.find_first_not_of("0123456789") == std::string_view::npos &&
                       !(negative && digits == "0");
    if (plain) {
        out += n;
        return;
    }
    out += json::parse(n).dump();
}

void write(std::string& out, const Reader& r, std::uint32_t at, int depth) {
    const Node& n = r.nodes[at];
    switch (n.kind) {
        case Node::Kind::text:
        case Node::Kind::literal: out += n.raw; return;
        case Node::Kind::number: write_number(out, n.raw); return;
        case Node::Kind::object:
        case Node::Kind::array: break;
    }
    const bool is_object = n.kind == Node::Kind::object;
    if (n.count == 0) {
        out += is_object ? "{}" : "[]";
        return;
    }
    out += is_object ? "{\n" : "[\n";
    for (std::uint32_t i = 0; i < n.count; ++i) {
        const Member& m = r.members[n.first + i];
        out.append(static_cast<std::size_t>(depth + 1) * 2, ' ');
        if (is_object) {
            out += '"';
            out += m.key;
            out += "\": ";
        }
        write(out, r, m.value, depth + 1);
        if (i + 1 < n.count) out += ',';
        out += '\n';
    }
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += is_object ? '}' : ']';
}

}  // namespace

std::optional<std::string> pretty_json(std::string_view text) {
    Reader r(text);
    std::uint32_t root = 0;
    if (r.read(root)) {
        std::string out;
        out.reserve(text.size() + text.size() / 2);
        write(out, r, root, 0);
        return out;
    }
    const json v = json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace tarnwick::bridge
