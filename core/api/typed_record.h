// A request record as a C++ type: its fields listed once, by wire name and
// member, in the order of the record's positional form. The same list writes
// the body (`record_to_json`), reads a decoded body (`record_from_json`) and
// is compared with the route's RecordSpec in the tests (`record_mismatch`),
// so that the sending program, the daemon and the schema cannot drift apart.
//
// A type takes part by declaring, beside it,
//   constexpr auto record_fields(const T*) { return std::tuple{field("text", &T::text), ...}; }
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/body_decode.h"

namespace tarnwick::api {

// How a field's key may be absent, for the schema a type's own field list
// makes (`record_spec_of`): as the member says (a plain member's key is
// required, an optional member's may be missing or null), or as marked.
enum class FieldPresence : std::uint8_t { as_member, defaulted, absent_as_null };

template <class T, class M>
struct FieldRef {
    const char* name;
    M T::*member;
    // An empty optional member leaves its key out of the body instead of
    // writing null (a field its RecordSpec lets be absent with no default).
    bool left_out_when_empty = false;
    FieldPresence presence = FieldPresence::as_member;

    // A missing key reads as the member's value in a type made with no
    // arguments (`T{}`).
    constexpr FieldRef defaulted() const {
        FieldRef f = *this;
        f.presence = FieldPresence::defaulted;
        return f;
    }
    // A missing key, or one left off a positional body, reads as null.
    constexpr FieldRef absent_as_null() const {
        FieldRef f = *this;
        f.presence = FieldPresence::absent_as_null;
        return f;
    }
};

template <class T, class M>
constexpr FieldRef<T, M> field(const char* name, M T::*member) {
    return {name, member};
}

// A field whose key is written only when it holds a value. A member
// `std::optional<std::optional<V>>` tells the three forms apart: the key
// left out (empty), written as null (holding an empty inner optional), or
// written with its value.
template <class T, class M>
constexpr FieldRef<T, std::optional<M>> field_left_out_when_empty(const char* name, std::optional<M> T::*member) {
    return {name, member, true};
}

template <class T>
nlohmann::json record_to_json(const T& v);
template <class T>
T record_from_json(const nlohmann::json& decoded);
template <class T>
std::string record_mismatch(const wire::RecordSpec& spec);
template <class T>
wire::RecordSpec record_spec_of(std::string name);
template <class T>
T record_from_reply(const nlohmann::json& reply);

namespace detail {

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

template <class M>
struct value_of {
    using type = M;
};
template <class M>
struct value_of<std::optional<M>> {
    using type = M;
};

template <class M>
struct is_vector : std::false_type {};
template <class E>
struct is_vector<std::vector<E>> : std::true_type {};

// A map keyed by text (an object of any keys, each value of one kind).
template <class M>
struct is_map : std::false_type {};
template <class V, class C, class A>
struct is_map<std::map<std::string, V, C, A>> : std::true_type {};

// A type that lists its fields (a nested record).
template <class M>
concept is_record = requires { record_fields(static_cast<const M*>(nullptr)); };

// A record written in its positional form, its fields' values in order
// (where the wire declares a list such as [slug, score]); it declares
//   constexpr bool record_positional(const T*) { return true; }
template <class M>
concept is_positional = is_record<M> && requires { record_positional(static_cast<const M*>(nullptr)); };

// A value as it goes on the wire: a nested record by its own field list, a
// list element by element.
template <class M>
nlohmann::json to_wire(const M& v) {
    if constexpr (is_optional<M>::value) {
        return v ? to_wire(*v) : nlohmann::json(nullptr);
    } else if constexpr (is_record<M>) {
        return record_to_json(v);
    } else if constexpr (is_vector<M>::value) {
        nlohmann::json a = nlohmann::json::array();
        for (const auto& e : v) a.push_back(to_wire(e));
        return a;
    } else if constexpr (is_map<M>::value) {
        nlohmann::json o = nlohmann::json::object();
        for (const auto& [k, e] : v) o[k] = to_wire(e);
        return o;
    } else {
        return nlohmann::json(v);
    }
}

template <class M>
M from_wire(const nlohmann::json& x) {
    if constexpr (is_optional<M>::value) {
        if (x.is_null()) return std::nullopt;
        return from_wire<typename M::value_type>(x);
    } else if constexpr (is_record<M>) {
        return record_from_json<M>(x);
    } else if constexpr (is_vector<M>::value) {
        M out;
        for (const auto& e : x) out.push_back(from_wire<typename M::value_type>(e));
        return out;
    } else if constexpr (is_map<M>::value) {
        M out;
        for (const auto& [k, e] : x.items()) out.emplace(k, from_wire<typename M::mapped_type>(e));
        return out;
    } else {
        return x.template get<M>();
    }
}

template <class T, class M>
void put(nlohmann::json& j, const FieldRef<T, M>& f, const M& v) {
    if constexpr (is_optional<M>::value) {
        if (v) j[f.name] = to_wire(*v);
        else if (!f.left_out_when_empty) j[f.name] = nullptr;
    } else {
        j[f.name] = to_wire(v);
    }
}

template <class M>
void take(const nlohmann::json& j, const char* name, M& v) {
    const auto& x = j.at(name);
    if constexpr (is_optional<M>::value) {
        // A key that may be absent or null: null is present, holding none.
        if (x.is_null() && is_optional<typename M::value_type>::value) v.emplace();
        else if (x.is_null()) v.reset();
        else v = from_wire<typename M::value_type>(x);
    } else {
        v = from_wire<M>(x);
    }
}

// A received value into `out` when it is one of the member's values (an
// integer of its width and sign, a text for a text...); false, `out` left
// as it was, when not. A list or map keeps the elements that fit.
template <class M>
bool take_if_fits(const nlohmann::json& x, M& out) {
    if constexpr (is_optional<M>::value) {
        if (x.is_null()) {
            // A key that may be absent or null: null is present, holding none.
            if constexpr (is_optional<typename M::value_type>::value) out.emplace();
            else out.reset();
            return true;
        }
        typename M::value_type v{};
        if (!take_if_fits(x, v)) return false;
        out = std::move(v);
        return true;
    } else if constexpr (is_record<M>) {
        if (!x.is_object() && !(is_positional<M> && x.is_array())) return false;
        out = record_from_reply<M>(x);
        return true;
    } else if constexpr (is_vector<M>::value) {
        if (!x.is_array()) return false;
        M kept;
        for (const auto& e : x) {
            typename M::value_type v{};
            if (take_if_fits(e, v)) kept.push_back(std::move(v));
        }
        out = std::move(kept);
        return true;
    } else if constexpr (is_map<M>::value) {
        if (!x.is_object()) return false;
        M kept;
        for (const auto& [k, e] : x.items()) {
            typename M::mapped_type v{};
            if (take_if_fits(e, v)) kept.emplace(k, std::move(v));
        }
        out = std::move(kept);
        return true;
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
        out = x;
        return true;
    } else if constexpr (std::is_same_v<M, std::string>) {
        if (!x.is_string()) return false;
        out = x.get<std::string>();
        return true;
    } else if constexpr (std::is_same_v<M, bool>) {
        if (!x.is_boolean()) return false;
        out = x.get<bool>();
        return true;
    } else if constexpr (std::is_same_v<M, double>) {
        if (!x.is_number()) return false;
        out = x.get<double>();
        return true;
    } else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M>) {
        if (!x.is_number_unsigned()) return false;
        const auto v = x.get<std::uint64_t>();
        if (v > std::numeric_limits<M>::max()) return false;
        out = static_cast<M>(v);
        return true;
    } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
        if (x.is_number_unsigned()) {
            const auto v = x.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<M>::max())) return false;
            out = static_cast<M>(v);
            return true;
        }
        if (!x.is_number_integer()) return false;
        const auto v = x.get<std::int64_t>();
        if (v < std::numeric_limits<M>::min() || v > std::numeric_limits<M>::max()) return false;
        out = static_cast<M>(v);
        return true;
    } else {
        static_assert(sizeof(M) == 0, "a member type a reply cannot be read into");
    }
}

// Whether the wire kind holds the member's values: the C++ type of each kind.
template <class M>
bool kind_fits(wire::Kind k) {
    using wire::Kind;
    // A text member holds an enumeration's tags too.
    if constexpr (std::is_same_v<M, std::string>) return k == Kind::string || k == Kind::enumeration;
    else if constexpr (std::is_same_v<M, bool>) return k == Kind::boolean;
    else if constexpr (std::is_same_v<M, std::uint64_t>) return k == Kind::u64 || k == Kind::usize;
    else if constexpr (std::is_same_v<M, std::uint32_t>) return k == Kind::u32;
    else if constexpr (std::is_same_v<M, std::int32_t>) return k == Kind::i32;
    else if constexpr (std::is_same_v<M, std::int64_t>) return k == Kind::i64;
    else if constexpr (std::is_same_v<M, double>) return k == Kind::f64;
    else if constexpr (std::is_same_v<M, nlohmann::json>) return k == Kind::any;
    else return false;
}

// Whether the wire type holds the member's values: a nested record whose
// fields are its RecordSpec's, a list or a map of elements the element type
// holds, any JSON value in a `nlohmann::json`, else the kind's C++ type.
template <class M>
bool type_fits(const wire::Type& t) {
    if constexpr (is_optional<M>::value)
        // A list's or a map's element that may be null.
        return t.nullable && type_fits<typename M::value_type>(t);
    else if constexpr (is_record<M>)
        return t.kind == wire::Kind::record && t.record && record_mismatch<M>(*t.record).empty();
    else if constexpr (is_vector<M>::value)
        return t.kind == wire::Kind::array && t.element && type_fits<typename M::value_type>(*t.element);
    else if constexpr (is_map<M>::value)
        return t.kind == wire::Kind::map && t.element && type_fits<typename M::mapped_type>(*t.element);
    else return kind_fits<M>(t.kind);
}


// The wire type of a member's values, for the schema a type's field list
// makes: a text is a string, the integer kinds their own, a list or a map of
// the element's, any JSON value any. Records nested in records keep a
// RecordSpec of their own.
template <class M>
wire::Type wire_type_of() {
    if constexpr (std::is_same_v<M, std::string>) return wire::string_t();
    else if constexpr (std::is_same_v<M, bool>) return wire::bool_t();
    else if constexpr (std::is_same_v<M, std::uint64_t>) return wire::u64_t();
    else if constexpr (std::is_same_v<M, std::uint32_t>) return wire::u32_t();
    else if constexpr (std::is_same_v<M, std::int32_t>) return wire::i32_t();
    else if constexpr (std::is_same_v<M, std::int64_t>) return wire::i64_t();
    else if constexpr (std::is_same_v<M, double>) return wire::f64_t();
    else if constexpr (std::is_same_v<M, nlohmann::json>) return wire::any_t();
    else if constexpr (is_vector<M>::value) return wire::array_of(wire_type_of<typename M::value_type>());
    else if constexpr (is_map<M>::value) return wire::map_of(wire_type_of<typename M::mapped_type>());
    // A nested record is made from its own field list, under the name its
    // type declares beside it: `constexpr const char* record_name(const T*)`.
    else if constexpr (is_record<M> && requires { record_name(static_cast<const M*>(nullptr)); })
        return wire::record_t(record_spec_of<M>(record_name(static_cast<const M*>(nullptr))));
    else static_assert(sizeof(M) == 0, "a member type whose schema its record's own RecordSpec must give");
}

}  // namespace detail

// A wire name as the pages spell it: "loop_id" -> "loopId".
inline std::string page_name(std::string_view wire_name) {
    std::string out;
    bool upper = false;
    for (char c : wire_name) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return out;
}

// The body of `v`: every field under its wire name, an empty optional as null
// (a positional record: the fields' values in order, an empty optional as
// null).
template <class T>
nlohmann::json record_to_json(const T& v) {
    if constexpr (detail::is_positional<T>) {
        nlohmann::json a = nlohmann::json::array();
        std::apply([&](const auto&... f) { (a.push_back(detail::to_wire(v.*(f.member))), ...); },
                   record_fields(static_cast<const T*>(nullptr)));
        return a;
    }
    nlohmann::json j = nlohmann::json::object();
    std::apply([&](const auto&... f) { (detail::put(j, f, v.*(f.member)), ...); },
               record_fields(static_cast<const T*>(nullptr)));
    return j;
}

// The record from a body as the decoder gives it (every field present, null
// for an absent optional one, else its default).
template <class T>
T record_from_json(const nlohmann::json& decoded) {
    T v{};
    std::apply([&](const auto&... f) { (detail::take(decoded, f.name, v.*(f.member)), ...); },
               record_fields(static_cast<const T*>(nullptr)));
    return v;
}

// The record from a reply the program or the bridge received (already read
// against the route's reply record, which only logs a misfit): each field
// whose key is there with a value its member holds, every other member left
// at its default, so an odd reply reads as leniently as each reader was
// always given.
template <class T>
T record_from_reply(const nlohmann::json& reply) {
    T v{};
    if constexpr (detail::is_positional<T>) {
        if (reply.is_array()) {
            std::size_t i = 0;
            std::apply(
                [&](const auto&... f) {
                    ((void)[&] {
                        if (i < reply.size()) detail::take_if_fits(reply[i], v.*(f.member));
                        ++i;
                    }(),
                     ...);
                },
                record_fields(static_cast<const T*>(nullptr)));
            return v;
        }
    }
    if (!reply.is_object()) return v;
    std::apply(
        [&](const auto&... f) {
            ((void)[&] {
                if (auto it = reply.find(f.name); it != reply.end()) detail::take_if_fits(*it, v.*(f.member));
            }(),
             ...);
        },
        record_fields(static_cast<const T*>(nullptr)));
    return v;
}

// Empty when the type's fields are those its RecordSpec declares, name by name and in order,
// each of a C++ type its wire kind holds, an optional member exactly where
// the field may be absent with no default; else what differs.
template <class T>
std::string record_mismatch(const wire::RecordSpec& spec) {
    std::string out;
    std::size_t i = 0;
    auto one = [&](const auto& f) {
        using Member = std::remove_cvref_t<decltype(std::declval<const T&>().*(f.member))>;
        constexpr bool optional = detail::is_optional<Member>::value;
        using Value = typename detail::value_of<Member>::type;
        if (i >= spec.fields.size()) {
            out += std::string("`") + f.name + "` is not in " + spec.name + "; ";
            return;
        }
        const wire::Field& w = spec.fields[i++];
        if (w.name != f.name) {
            out += "field " + std::to_string(i) + " is `" + w.name + "`, the type's is `" + f.name + "`; ";
            return;
        }
        const bool may_be_null =
            w.presence == wire::Presence::optional || w.presence == wire::Presence::optional_defaulted;
        if (optional != may_be_null) out += std::string("`") + f.name + "`: optional in one and not the other; ";
        if (f.left_out_when_empty && w.presence != wire::Presence::optional_defaulted)
            out += std::string("`") + f.name + "`: left out when empty, which its RecordSpec does not let it be; ";
        if constexpr (detail::is_optional<Value>::value) {
            // Absent, null or a value: only a key left out when empty, of a
            // field that may be missing or null, has the three forms.
            if (!f.left_out_when_empty)
                out += std::string("`") + f.name + "`: absent and null told apart, which only a field left out when empty can be; ";
            if (!detail::type_fits<typename Value::value_type>(w.type))
                out += std::string("`") + f.name + "`: the type's member cannot hold " + wire::expected_text(w.type) + "; ";
        } else if (!detail::type_fits<Value>(w.type)) {
            out += std::string("`") + f.name + "`: the type's member cannot hold " + wire::expected_text(w.type) + "; ";
        }
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, record_fields(static_cast<const T*>(nullptr)));
    for (; i < spec.fields.size(); ++i) out += "`" + spec.fields[i].name + "` has no member; ";
    return out;
}

// The RecordSpec a type's field list makes: each field's name, its
// member's wire type and its presence (FieldPresence), the default of a
// defaulted one being the member's value in `T{}`. A type whose schema is
// this is declared once; the literal bodies of its tests pin its wire
// names.
template <class T>
wire::RecordSpec record_spec_of(std::string name) {
    wire::RecordSpec spec{std::move(name), {}};
    const T blank{};
    auto one = [&](const auto& f) {
        using Member = std::remove_cvref_t<decltype(blank.*(f.member))>;
        using Value = typename detail::value_of<Member>::type;
        static_assert(!detail::is_optional<Value>::value, "absent and null told apart: its RecordSpec gives it");
        const wire::Type t = detail::wire_type_of<Value>();
        if (f.presence == FieldPresence::defaulted)
            spec.fields.push_back(wire::defaulted(f.name, t, detail::to_wire(blank.*(f.member))));
        else if (f.presence == FieldPresence::absent_as_null || f.left_out_when_empty)
            spec.fields.push_back(wire::optional_defaulted(f.name, t));
        else if constexpr (detail::is_optional<Member>::value)
            spec.fields.push_back(wire::optional(f.name, t));
        else
            spec.fields.push_back(wire::required(f.name, t));
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, record_fields(static_cast<const T*>(nullptr)));
    return spec;
}

// A reply that is a list of records, written element by element.
template <class T>
nlohmann::json records_to_json(const std::vector<T>& v) {
    return detail::to_wire(v);
}

// A received list of records: each object element read as `record_from_reply`
// reads one; an element that is no object, or a reply that is no list, is
// passed over.
template <class T>
std::vector<T> records_from_reply(const nlohmann::json& reply) {
    std::vector<T> out;
    if (!reply.is_array()) return out;
    for (const auto& e : reply)
        if (e.is_object()) out.push_back(record_from_reply<T>(e));
    return out;
}

}  // namespace tarnwick::api
