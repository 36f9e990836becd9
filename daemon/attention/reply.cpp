#include "daemon/attention/reply.h"

#include <array>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "core/llm/llm.h"
#include "daemon/attention/numbered_source.h"

namespace tarnwick::attention {

namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 16> kFields = {
    "kind",      "title",   "status",  "evidence_id",      "participants", "summary",
    "commitment_role", "assigned_to_user", "starts_at", "ends_at", "time_id", "date_id",
    "zone_id",   "replaces_item_id", "recurrence", "event_kind"};

// Integers and fractions never compare equal, whatever their values.
bool strict_equal(const json& a, const json& b) {
    auto cls = [](const json& v) {
        if (v.is_number_integer()) return 100;  // signed and unsigned alike
        return static_cast<int>(v.type());
    };
    if (cls(a) != cls(b)) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!strict_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !strict_equal(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean `" + v.dump() + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::string: return "string " + v.dump();
        case json::value_t::array: return "list";
        case json::value_t::object: return "object";
        default: return "value";
    }
}

std::unexpected<Error> invalid_type(const json& v, std::string_view expected) {
    return fail("invalid type: " + describe(v) + ", expected " + std::string(expected), "attention_reply");
}

Result<std::string> read_string(const json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

Result<std::optional<std::string>> read_opt_string(const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    return std::optional<std::string>{TW_TRY(read_string(v))};
}

Result<std::string> read_participants(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return std::string();
    if (v.is_array()) {
        std::string out;
        for (const auto& name : v) {
            if (!name.is_string()) return fail("participant must be a name string", "attention_reply");
            if (!out.empty()) out += ", ";
            out += name.get<std::string>();
        }
        return out;
    }
    return fail("participants must be names", "attention_reply");
}

Result<Observation> read_observation(const json& obj) {
    if (!obj.is_object()) return invalid_type(obj, "one consistent observation object");
    Observation o;
    bool has_kind = false, has_title = false, has_status = false, has_evidence = false;
    // nlohmann keeps object members in byte order of their names.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string& k = it.key();
        const json& v = *it;
        if (k == "kind") {
            o.kind = TW_TRY(read_string(v));
            has_kind = true;
        } else if (k == "title") {
            o.title = TW_TRY(read_string(v));
            has_title = true;
        } else if (k == "status") {
            o.status = TW_TRY(read_string(v));
            has_status = true;
        } else if (k == "evidence_id") {
            if (v.is_number_unsigned()) {
                o.evidence_id = v.get<std::uint64_t>();
            } else if (v.is_number_integer()) {
                return fail("invalid value: integer `" + v.dump() + "`, expected a whole number of 0 or more", "attention_reply");
            } else {
                return invalid_type(v, "a whole number of 0 or more");
            }
            has_evidence = true;
        } else if (k == "participants") {
            o.participants = TW_TRY(read_participants(v));
        } else if (k == "summary") {
            o.summary = TW_TRY(read_string(v));
        } else if (k == "commitment_role") {
            o.commitment_role = TW_TRY(read_string(v));
        } else if (k == "assigned_to_user") {
            if (!v.is_boolean()) return invalid_type(v, "a boolean");
            o.assigned_to_user = v.get<bool>();
        } else if (k == "starts_at") {
            o.starts_at = TW_TRY(read_opt_string(v));
        } else if (k == "ends_at") {
            o.ends_at = TW_TRY(read_opt_string(v));
        } else if (k == "time_id") {
            o.time_id = lenient_piece_ref(v);
        } else if (k == "date_id") {
            o.date_id = lenient_piece_ref(v);
        } else if (k == "zone_id") {
            o.zone_id = lenient_piece_ref(v);
        } else if (k == "replaces_item_id") {
            if (v.is_string() && !v.get_ref<const std::string&>().empty()) o.replaces_item_id = v.get<std::string>();
        } else if (k == "recurrence") {
            o.recurrence = TW_TRY(read_opt_string(v));
        } else if (k == "event_kind") {
            o.event_kind = TW_TRY(read_opt_string(v));
        } else {
            std::string expected;
            for (auto f : kFields) {
                if (!expected.empty()) expected += ", ";
                expected += "`" + std::string(f) + "`";
            }
            return fail("unknown field `" + k + "`, expected one of " + expected, "attention_reply");
        }
    }
    if (!has_kind) return fail("missing field `kind`", "attention_reply");
    if (!has_title) return fail("missing field `title`", "attention_reply");
    if (!has_status) return fail("missing field `status`", "attention_reply");
    if (!has_evidence) return fail("missing field `evidence_id`", "attention_reply");
    return o;
}

}  // namespace

std::optional<std::uint64_t> lenient_piece_ref(const json& v) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > 0) return v.get<std::uint64_t>();
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() > 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

Result<std::vector<Observation>> decode_observations(const json& items) {
    if (!items.is_array()) return invalid_type(items, "a list");
    std::vector<Observation> out;
    out.reserve(items.size());
    for (const auto& el : items) out.push_back(TW_TRY(read_observation(el)));
    return out;
}

Result<json> parse_reply_json(std::string_view text) {
    // A repeated key of the reply itself is refused; inside it, a repeat
    // that says the same thing again is taken, one that differs is not.
    json_read::DocumentRules rules;
    rules.code = "attention_reply";
    rules.repeated = [](const json_read::RepeatedKey& r) -> std::optional<std::string> {
        if (r.depth == 1 || !strict_equal(r.earlier, r.later)) return "conflicting duplicate field " + std::string(r.key);
        return std::nullopt;
    };
    return json_read::parse_document(text, rules);
}

Result<std::vector<Observation>> decode_reply(std::string_view reply_text) {
    const json doc = TW_TRY(parse_reply_json(llm::strip_code_fences(reply_text)));
    const json* items = nullptr;
    if (doc.is_object()) {
        for (auto it = doc.begin(); it != doc.end(); ++it)
            if (it.key() != "items")
                return fail("unknown field `" + it.key() + "`, expected `items`", "attention_reply");
        auto it = doc.find("items");
        if (it == doc.end()) return fail("missing field `items`", "attention_reply");
        items = &*it;
    } else if (doc.is_array()) {
        if (doc.size() != 1)
            return fail("invalid length " + std::to_string(doc.size()) + ", expected record Reply with 1 element",
                        "attention_reply");
        items = &doc[0];
    } else {
        return invalid_type(doc, "record Reply");
    }
    auto observations = TW_TRY(decode_observations(*items));
    if (observations.size() > kMaxObservations) return fail("too many observations", "attention_reply");
    return observations;
}

Result<std::vector<CheckedObservation>> resolve_observation_refs(std::vector<Observation> observations,
                                                                 const std::vector<std::string>& pieces) {
    std::vector<CheckedObservation> out;
    out.reserve(observations.size());
    for (auto& o : observations) {
        CheckedObservation c;
        c.evidence = TW_TRY(resolve_piece_ref(pieces, o.evidence_id, 12));
        if (o.time_id)
            if (auto t = resolve_piece_ref(pieces, *o.time_id, 8)) c.time_text = std::move(*t);
        if (!c.time_text && o.starts_at && date_pattern().is_match(c.evidence) && clock_pattern().is_match(c.evidence))
            c.time_text = c.evidence;
        if (o.date_id)
            if (auto t = resolve_piece_ref(pieces, *o.date_id, 2)) c.date_text = std::move(*t);
        if (o.zone_id)
            if (auto t = resolve_piece_ref(pieces, *o.zone_id, 2)) c.zone_text = std::move(*t);
        c.summary = o.summary.empty() ? o.title : std::move(o.summary);
        c.kind = std::move(o.kind);
        c.commitment_role = std::move(o.commitment_role);
        c.title = std::move(o.title);
        c.participants = std::move(o.participants);
        c.status = std::move(o.status);
        c.assigned_to_user = o.assigned_to_user;
        c.starts_at = std::move(o.starts_at);
        c.ends_at = std::move(o.ends_at);
        c.replaces_item_id = std::move(o.replaces_item_id);
        c.recurrence = std::move(o.recurrence);
        c.event_kind = std::move(o.event_kind);
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace tarnwick::attention
