#include "daemon/work/json_read.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarnwick::work_json {

using nlohmann::json;

std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case json::value_t::string: return fmt::format("string {}", v.dump());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

Error invalid_type(const json& v, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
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
            return fail(fmt::format("invalid value: integer `{}`, expected i64", u));
        return static_cast<std::int64_t>(u);
    }
    return fail(invalid_type(v, "i64"));
}

Result<std::uint64_t> read_u64(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) return fail(fmt::format("invalid value: integer `{}`, expected u64", i));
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

Result<std::vector<const json*>> read_struct(const json& v, std::string_view name,
                                             std::span<const std::string_view> fields, std::size_t optional_tail) {
    std::vector<const json*> out(fields.size(), nullptr);
    const std::size_t required = fields.size() - optional_tail;
    if (v.is_object()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto it = v.find(std::string(fields[i]));
            if (it != v.end()) out[i] = &*it;
        }
        for (std::size_t i = 0; i < required; ++i)
            if (!out[i]) return fail(fmt::format("missing field `{}`", fields[i]));
        return out;
    }
    if (v.is_array()) {
        if (v.size() < required)
            return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name,
                                    fields.size()));
        if (v.size() > fields.size())
            return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
        return out;
    }
    return fail(invalid_type(v, fmt::format("struct {}", name)));
}

}  // namespace tarnwick::work_json
