#include "base/json_read.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <optional>
#include <limits>
#include <set>

namespace tarnwick::json_read {
namespace {

// Marker member holding the repeated keys of an object. It is not valid UTF-8,
// so no parsed key can equal it.
const std::string kDupKey = "\xff\xfe" "dup";

// A character iterator that tells the reader how far it got, so a failure
// can name its line and column.
struct CountingIter {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char* begin = nullptr;
    std::size_t* reached = nullptr;

    reference operator*() const { return *p; }
    CountingIter& operator++() {
        ++p;
        if (reached) *reached = static_cast<std::size_t>(p - begin);
        return *this;
    }
    CountingIter operator++(int) {
        auto t = *this;
        ++*this;
        return t;
    }
    bool operator==(const CountingIter& o) const { return p == o.p; }
    bool operator!=(const CountingIter& o) const { return p != o.p; }
};

// The reader's message quotes the bytes it read last; those bytes may be
// private text, so they are left out, and so is the exception's tag.
std::string strip_last_read(std::string text) {
    if (auto p = text.find("; last read:"); p != std::string::npos) text.resize(p);
    if (auto p = text.find("] "); p != std::string::npos && text.starts_with("[json.exception"))
        text.erase(0, p + 2);
    return text;
}

class DocumentSax : public nlohmann::json_sax<json> {
public:
    DocumentSax(const DocumentRules& rules, bool note_repeats) : rules_(rules), note_repeats_(note_repeats) {}
    json root;
    std::string error;
    bool positioned = false;  // the error names its place already

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& k) override {
        auto& frame = stack_.back();
        if (auto it = frame.value->find(k); it != frame.value->end()) {
            if (note_repeats_) frame.dups.push_back(k);
            // The earlier value waits for the later one to be complete.
            if (rules_.repeated) frame.earlier = std::move(*it);
        }
        frame.pending_key = std::move(k);
        return true;
    }
    bool end_object() override {
        auto& frame = stack_.back();
        if (!frame.dups.empty()) (*frame.value)[kDupKey] = frame.dups;
        return close();
    }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string text = strip_last_read(ex.what());
        if (rules_.positions) {
            // The reader's own place prefix gives way to the common suffix.
            if (auto p = text.find(": syntax error while parsing value - "); p != std::string::npos)
                text.erase(0, p + 2);
            positioned = text.find(" (line ") != std::string::npos;
        }
        return fail_with(std::move(text));
    }

private:
    struct Frame {
        json* value;
        std::string member;  // its key in the parent object
        std::vector<std::string> dups;
        std::string pending_key;
        std::optional<json> earlier;
    };
    const DocumentRules& rules_;
    bool note_repeats_;
    std::vector<Frame> stack_;

    bool fail_with(std::string msg) {
        if (error.empty()) error = std::move(msg);
        return false;
    }
    // A value placed at a key that repeats is judged against the earlier one.
    bool judge(Frame& f, const json& later) {
        if (!f.earlier) return true;
        json earlier = std::move(*f.earlier);
        f.earlier.reset();
        auto verdict = rules_.repeated(RepeatedKey{stack_.size(), f.member, f.pending_key, earlier, later});
        if (verdict) return fail_with(std::move(*verdict));
        return true;
    }
    json* place(json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        auto& frame = stack_.back();
        if (frame.value->is_array()) {
            frame.value->push_back(std::move(v));
            return &frame.value->back();
        }
        json& slot = (*frame.value)[frame.pending_key];
        slot = std::move(v);
        return &slot;
    }
    bool put(json v) {
        json* p = place(std::move(v));
        if (!stack_.empty() && stack_.back().value->is_object()) return judge(stack_.back(), *p);
        return true;
    }
    bool open(json v) {
        if (stack_.size() >= rules_.max_depth) return fail_with("recursion limit exceeded");
        std::string member;
        if (!stack_.empty() && stack_.back().value->is_object()) member = stack_.back().pending_key;
        json* p = place(std::move(v));
        stack_.push_back(Frame{p, std::move(member), {}, {}, {}});
        return true;
    }
    bool close() {
        json* done = stack_.back().value;
        stack_.pop_back();
        if (!stack_.empty() && stack_.back().value->is_object()) return judge(stack_.back(), *done);
        return true;
    }
};

Result<json> parse_with(std::string_view text, const DocumentRules& rules, bool note_repeats) {
    std::size_t reached = 0;
    DocumentSax sax(rules, note_repeats);
    CountingIter first{text.data(), text.data(), &reached};
    CountingIter last{text.data() + text.size(), text.data(), nullptr};
    const std::string code(rules.code);
    auto where = [&] { return rules.positions ? position_suffix(text, reached) : std::string(); };
    bool ok = false;
    try {
        ok = json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return fail(strip_last_read(e.what()) + where(), code);
    }
    if (!ok) {
        std::string msg = sax.error.empty() ? "invalid JSON" : sax.error;
        if (!sax.positioned) msg += where();
        return fail(msg, code);
    }
    return std::move(sax.root);
}

}  // namespace

std::string position_suffix(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format(" (line {}, column {})", line, column);
}

Result<json> parse_document(std::string_view text, const DocumentRules& rules) {
    return parse_with(text, rules, false);
}

Result<json> parse_strict(std::string_view text) { return parse_with(text, DocumentRules{}, true); }

namespace {

// Forgets the repeated keys parse_strict noted.
void strip_repeats(json& root) {
    std::vector<json*> todo{&root};
    while (!todo.empty()) {
        json* v = todo.back();
        todo.pop_back();
        if (v->is_object()) {
            v->erase(kDupKey);
            for (auto& [k, child] : v->items()) todo.push_back(&child);
        } else if (v->is_array()) {
            for (auto& child : *v) todo.push_back(&child);
        }
    }
}

}  // namespace

Result<json> parse_loose(std::string_view text) {
    // The strict reader also caps nesting; repeated keys are dropped here.
    auto r = parse_strict(text);
    if (r) strip_repeats(*r);
    return r;
}

Result<json> parse_checked(std::string_view text, std::initializer_list<std::string_view> known) {
    auto r = parse_strict(text);
    if (!r) return fail("invalid JSON", "json");
    if (r->is_object()) {
        if (auto dups = r->find(kDupKey); dups != r->end()) {
            for (const auto& d : *dups)
                for (auto k : known)
                    if (d.get<std::string>() == k) return fail(fmt::format("duplicate field `{}`", k), "json");
        }
    }
    strip_repeats(*r);
    return r;
}

std::string describe(const json& v, Strings strings) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case json::value_t::string:
            return strings == Strings::Named ? std::string("string") : "string " + dump(v);
        case json::value_t::array: return "list";
        case json::value_t::object: return "object";
        default: return "value";
    }
}

Error invalid_type(const json& v, std::string_view expected, Strings strings) {
    return Error(fmt::format("invalid type: {}, expected {}", describe(v, strings), expected), "json");
}

Result<std::vector<const json*>> members(const json& v, const RecordShape& shape, std::span<const Member> spec) {
    std::vector<const json*> out(spec.size(), nullptr);
    if (v.is_object()) {
        if (auto dups = v.find(kDupKey); dups != v.end()) {
            for (const auto& m : spec)
                for (const auto& d : *dups)
                    if (d.get<std::string>() == m.key) return fail(fmt::format("duplicate field `{}`", m.key), "json");
        }
        for (std::size_t i = 0; i < spec.size(); ++i) {
            auto it = v.find(std::string(spec[i].key));
            if (it != v.end()) out[i] = &*it;
            else if (spec[i].required) return fail(fmt::format("missing field `{}`", spec[i].key), "json");
        }
        return out;
    }
    if (v.is_array()) {
        if (v.size() > spec.size())
            return fail(fmt::format("invalid length {}, expected {}", v.size(), shape.array_long), "json");
        for (std::size_t i = 0; i < spec.size(); ++i) {
            if (i < v.size()) {
                out[i] = &v[i];
            } else if (!spec[i].default_in_array) {
                return fail(fmt::format("invalid length {}, expected {}", v.size(), shape.array_short), "json");
            }
        }
        return out;
    }
    return fail(invalid_type(v, shape.expected, shape.strings));
}

Result<std::vector<const json*>> read_struct(const json& v, std::string_view name,
                                             std::span<const std::string_view> fields, std::size_t optional_tail) {
    std::vector<Member> spec;
    spec.reserve(fields.size());
    const std::size_t required = fields.size() - std::min(optional_tail, fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) spec.push_back(Member{fields[i], i < required, i >= required});
    const std::string expected = fmt::format("record {}", name);
    const std::string array_short = fmt::format("record {} with {} elements", name, fields.size());
    return members(v, RecordShape{expected, array_short, "fewer elements in array"}, spec);
}

Result<std::string> read_string(const json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<std::int64_t> read_i64(const json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(fmt::format("invalid value: integer `{}`, expected a whole number", u), "json");
        return static_cast<std::int64_t>(u);
    }
    return fail(invalid_type(v, "a whole number"));
}

Result<std::uint64_t> read_u64(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) return fail(fmt::format("invalid value: integer `{}`, expected a whole number of 0 or more", i), "json");
        return static_cast<std::uint64_t>(i);
    }
    return fail(invalid_type(v, "a whole number of 0 or more"));
}

Result<std::vector<const json*>> read_seq(const json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a list"));
    std::vector<const json*> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(&e);
    return out;
}

Result<std::vector<std::string>> read_strings(const json& v) {
    auto items = TW_TRY(read_seq(v));
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const json* e : items) out.push_back(TW_TRY(read_string(*e)));
    return out;
}

Result<std::optional<std::string>> opt_string(const json* v) {
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return fail(invalid_type(*v, "a string", Strings::Named));
    return std::optional<std::string>{v->get<std::string>()};
}

Result<std::uint32_t> required_u32(const json* v) {
    if (!v) return fail("invalid type: null, expected a whole number from 0 to 4294967295", "json");
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n > 0xFFFFFFFFull) return fail(fmt::format("invalid value: integer `{}`, expected a whole number from 0 to 4294967295", n), "json");
        return static_cast<std::uint32_t>(n);
    }
    if (v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        if (n >= 0 && n <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n);
        return fail(fmt::format("invalid value: integer `{}`, expected a whole number from 0 to 4294967295", n), "json");
    }
    return fail(invalid_type(*v, "a whole number from 0 to 4294967295", Strings::Named));
}

Result<std::uint32_t> count(const json* v) {
    if (!v) return 0u;
    return required_u32(v);
}

std::uint32_t loose_count(const json* v) {
    if (!v) return 0;
    if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    if (v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        return n >= 0 ? static_cast<std::uint32_t>(n) : 0;
    }
    return 0;
}

const json* get(const json* v, std::string_view key) {
    if (!v || !v->is_object()) return nullptr;
    auto it = v->find(std::string(key));
    return it == v->end() ? nullptr : &*it;
}

std::optional<std::string> get_string(const json* v, std::string_view key) {
    const json* m = get(v, key);
    if (m && m->is_string()) return m->get<std::string>();
    return std::nullopt;
}

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace tarnwick::json_read
