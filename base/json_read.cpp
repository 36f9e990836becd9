#include "base/json_read.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <set>

namespace tarnwick::json_read {
namespace {

constexpr std::size_t kMaxDepth = 256;
// Marker member holding the repeated keys of an object. It is not valid UTF-8,
// so no parsed key can equal it.
const std::string kDupKey = "\xff\xfe" "dup";

class StrictSax : public nlohmann::json_sax<json> {
public:
    json root;
    std::string error;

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
        if (!frame.keys.insert(k).second) frame.dups.push_back(k);
        frame.pending_key = std::move(k);
        return true;
    }
    bool end_object() override {
        auto& frame = stack_.back();
        if (!frame.dups.empty()) (*frame.value)[kDupKey] = frame.dups;
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = strip_last_read(ex.what());
        return false;
    }

    static std::string strip_last_read(std::string text) {
        // The reader's message quotes the bytes it read last; those bytes may
        // be reply text, so they are left out.
        if (auto p = text.find("; last read:"); p != std::string::npos) text.resize(p);
        if (auto p = text.find("] "); p != std::string::npos && text.starts_with("[json.exception"))
            text.erase(0, p + 2);
        return text;
    }

private:
    struct Frame {
        json* value;
        std::set<std::string> keys;
        std::vector<std::string> dups;
        std::string pending_key;
    };
    std::vector<Frame> stack_;
    bool started_ = false;

    bool fail_with(std::string msg) {
        if (error.empty()) error = std::move(msg);
        return false;
    }
    json* place(json v) {
        if (stack_.empty()) {
            root = std::move(v);
            started_ = true;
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
        place(std::move(v));
        return true;
    }
    bool open(json v) {
        if (stack_.size() >= kMaxDepth) return fail_with("recursion limit exceeded");
        json* p = place(std::move(v));
        stack_.push_back(Frame{p, {}, {}, {}});
        return true;
    }
};

}  // namespace

Result<json> parse_strict(std::string_view text) {
    StrictSax sax;
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return fail(StrictSax::strip_last_read(e.what()), "json");
    }
    if (!ok) return fail(sax.error.empty() ? "invalid JSON" : sax.error, "json");
    return std::move(sax.root);
}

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
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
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
    const std::string expected = fmt::format("struct {}", name);
    const std::string array_short = fmt::format("struct {} with {} elements", name, fields.size());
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
            return fail(fmt::format("invalid value: integer `{}`, expected i64", u), "json");
        return static_cast<std::int64_t>(u);
    }
    return fail(invalid_type(v, "i64"));
}

Result<std::uint64_t> read_u64(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) return fail(fmt::format("invalid value: integer `{}`, expected u64", i), "json");
        return static_cast<std::uint64_t>(i);
    }
    return fail(invalid_type(v, "u64"));
}

Result<std::vector<const json*>> read_seq(const json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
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
    if (!v) return fail("invalid type: null, expected u32", "json");
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n > 0xFFFFFFFFull) return fail(fmt::format("invalid value: integer `{}`, expected u32", n), "json");
        return static_cast<std::uint32_t>(n);
    }
    if (v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        if (n >= 0 && n <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n);
        return fail(fmt::format("invalid value: integer `{}`, expected u32", n), "json");
    }
    return fail(invalid_type(*v, "u32", Strings::Named));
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
