// Replies against their records: the daemon checks what it is about to
// write, the program and the bridge check what they received, with the same
// declarations.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "core/api/body_decode.h"
#include "core/api/routes.h"

namespace tarnwick::api {

namespace wire {
namespace {

std::string found(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::array: return "a list";
        case nlohmann::json::value_t::object: return "an object";
        default: return "a value";
    }
}


bool fits_unsigned(const nlohmann::json& v, std::uint64_t max) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= max;
    if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max;
    return false;
}

bool fits_signed(const nlohmann::json& v, std::int64_t min, std::int64_t max) {
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
               v.get<std::int64_t>() <= max;
    if (v.is_number_integer()) return v.get<std::int64_t>() >= min && v.get<std::int64_t>() <= max;
    return false;
}

// Where in the reply a value stands, as a chain back to the reply itself.
// Written out only for a value that does not fit: every value of every
// reply passes through here, and nearly all of them fit.
struct Where {
    const Where* parent = nullptr;
    std::string_view key;  // a field or map key; else an element
    std::size_t index = 0;

    Where at(std::string_view name) const { return {this, name, 0}; }
    Where element(std::size_t k) const { return {this, {}, k}; }
    std::string text() const {
        if (!parent) return {};
        std::string before = parent->text();
        if (key.data() == nullptr) return fmt::format("{}[{}]", before, index);
        return before.empty() ? std::string(key) : fmt::format("{}.{}", before, key);
    }
};

struct Checker {
    bool strict;  // keys a record does not name fail too
    std::string message;

    bool fail(const Where& where, std::string what) {
        const std::string at = where.text();
        message = at.empty() ? std::move(what) : fmt::format("`{}`: {}", at, what);
        return false;
    }
    bool mismatch(const Where& where, const Type& t, const nlohmann::json& v) {
        return fail(where, fmt::format("expected {}, found {}", expected_text(t), found(v)));
    }

    bool value(const Type& t, const nlohmann::json& v, const Where& where) {
        if (t.nullable && v.is_null()) return true;
        switch (t.kind) {
            case Kind::string: return v.is_string() || mismatch(where, t, v);
            case Kind::boolean: return v.is_boolean() || mismatch(where, t, v);
            case Kind::u8: return fits_unsigned(v, 0xFF) || mismatch(where, t, v);
            case Kind::u16: return fits_unsigned(v, 0xFFFF) || mismatch(where, t, v);
            case Kind::u32: return fits_unsigned(v, 0xFFFFFFFFu) || mismatch(where, t, v);
            case Kind::u64:
            case Kind::usize: return fits_unsigned(v, std::numeric_limits<std::uint64_t>::max()) || mismatch(where, t, v);
            case Kind::i8: return fits_signed(v, -128, 127) || mismatch(where, t, v);
            case Kind::i16: return fits_signed(v, -32768, 32767) || mismatch(where, t, v);
            case Kind::i32:
                return fits_signed(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()) ||
                       mismatch(where, t, v);
            case Kind::i64:
                return fits_signed(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()) ||
                       mismatch(where, t, v);
            case Kind::f64: return v.is_number() || mismatch(where, t, v);
            case Kind::array: {
                if (!v.is_array()) return mismatch(where, t, v);
                for (std::size_t k = 0; k < v.size(); ++k)
                    if (!value(*t.element, v[k], where.element(k))) return false;
                return true;
            }
            case Kind::map: {
                if (!v.is_object()) return mismatch(where, t, v);
                for (const auto& [key, item] : v.items())
                    if (!value(*t.element, item, where.at(key))) return false;
                return true;
            }
            case Kind::record: return record(*t.record, v, where);
            case Kind::enumeration: {
                if (!v.is_string()) return mismatch(where, t, v);
                for (const auto& tag : t.variants)
                    if (v.get_ref<const std::string&>() == tag) return true;
                return fail(where, fmt::format("unknown variant `{}`", v.get_ref<const std::string&>()));
            }
            case Kind::any: return true;
        }
        return true;
    }

    bool field(const Field& f, const nlohmann::json& v, const Where& where) {
        if (v.is_null()) {
            if (f.presence == Presence::optional || f.presence == Presence::optional_defaulted) return true;
            return fail(where, fmt::format("expected {}, found null", expected_text(f.type)));
        }
        return value(f.type, v, where);
    }

    bool record(const RecordSpec& spec, const nlohmann::json& v, const Where& where) {
        if (v.is_array()) {
            // The positional form: the fields in order, none beyond them.
            const auto length = [&] {
                const std::size_t m = spec.fields.size();
                return fail(where, fmt::format("invalid length {}, expected record {} with {} element{}", v.size(),
                                               spec.name, m, m == 1 ? "" : "s"));
            };
            if (v.size() > spec.fields.size()) return length();
            for (std::size_t k = 0; k < spec.fields.size(); ++k) {
                const Field& f = spec.fields[k];
                if (k < v.size()) {
                    if (!field(f, v[k], where.element(k))) return false;
                } else if (f.presence == Presence::required || f.presence == Presence::optional) {
                    return length();
                }
            }
            return true;
        }
        if (!v.is_object()) return fail(where, fmt::format("expected record {}, found {}", spec.name, found(v)));
        if (strict) {
            for (const auto& [key, item] : v.items()) {
                bool named = false;
                for (const auto& f : spec.fields) named = named || f.name == key;
                if (!named) return fail(where, fmt::format("unknown field `{}`, not in record {}", key, spec.name));
            }
        }
        for (const auto& f : spec.fields) {
            auto it = v.find(f.name);
            if (it == v.end()) {
                if (f.presence == Presence::required) return fail(where, fmt::format("missing field `{}`", f.name));
                continue;
            }
            if (!field(f, *it, where.at(f.name))) return false;
        }
        return true;
    }
};

}  // namespace

bool conform_into(const Type& type, nlohmann::json& value, bool strict, std::string& message) {
    Checker c{strict, {}};
    if (c.value(type, value, Where{})) return true;
    message = std::move(c.message);
    return false;
}

}  // namespace wire

Result<void> check_reply(const Route& route, const nlohmann::json& reply) {
    if (!route.reply) return {};
    std::string why;
    // The check only reads the reply.
    if (!wire::conform_into(route.reply(), const_cast<nlohmann::json&>(reply), true, why))
        return fail(fmt::format("the reply of {} does not fit its record: {}", route.path, why));
    return {};
}

Result<nlohmann::json> read_reply(const Route& route, std::string_view body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return fail(fmt::format("the reply of {} is not JSON", route.path));
    std::string why;
    if (route.reply && !wire::conform_into(route.reply(), j, false, why))
        return fail(fmt::format("the reply of {} does not fit its record: {}", route.path, why));
    return j;
}

void read_reply_into(const Route& route, nlohmann::json& reply) {
    std::string why;
    if (route.reply && !wire::conform_into(route.reply(), reply, false, why))
        log::get("tarnwick_core::api").warn("the reply of {} does not fit its record: {}", route.path, why);
}

}  // namespace tarnwick::api
