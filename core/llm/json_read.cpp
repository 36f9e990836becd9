#include "core/llm/json_read.h"

#include <fmt/format.h>

#include <set>

namespace tarnwick::llm::json_read {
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

std::string expected_text(std::string_view what) { return std::string(what); }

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

Result<json> parse_loose(std::string_view text) {
    // The strict reader also caps nesting; repeated keys are dropped here.
    auto r = parse_strict(text);
    if (!r) return r;
    std::vector<json*> todo{&*r};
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
    return r;
}

std::string type_of(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case json::value_t::string: return "string";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

Result<std::vector<const json*>> members(const json& v, std::string_view type_name,
                                         std::string_view short_array_name,
                                         std::span<const Member> spec) {
    std::vector<const json*> out(spec.size(), nullptr);
    if (v.is_object()) {
        auto dups = v.find(kDupKey);
        if (dups != v.end()) {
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
            return fail(fmt::format("invalid length {}, expected {}", v.size(), short_array_name), "json");
        for (std::size_t i = 0; i < spec.size(); ++i) {
            if (i < v.size()) {
                out[i] = &v[i];
            } else if (!spec[i].default_in_array) {
                return fail(fmt::format("invalid length {}, expected {}", v.size(), short_array_name), "json");
            }
        }
        return out;
    }
    return fail(fmt::format("invalid type: {}, expected {}", type_of(v), expected_text(type_name)), "json");
}

Result<std::optional<std::string>> opt_string(const json* v) {
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return fail(fmt::format("invalid type: {}, expected a string", type_of(*v)), "json");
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
    return fail(fmt::format("invalid type: {}, expected u32", type_of(*v)), "json");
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

}  // namespace tarnwick::llm::json_read
