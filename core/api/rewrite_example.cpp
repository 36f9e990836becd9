#include "core/api/rewrite_example.h"

#include <limits>

#include <fmt/format.h>

#include "base/json_read.h"

namespace tarnwick::api {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxDepth = 127;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string expected_of(std::string_view kind) { return std::string(kind); }

Result<std::string> read_text(const json& v) {
    if (!v.is_string()) return fail(json_read::invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<std::optional<std::string>> read_opt_text(const json* v) {
    if (!v || v->is_null()) return std::optional<std::string>{};
    return std::optional<std::string>(TW_TRY(read_text(*v)));
}

Result<std::int64_t> read_i64(const json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(fmt::format("invalid value: integer `{}`, expected a whole number", u));
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return fail(json_read::invalid_type(v, expected_of("a whole number")));
}

Result<std::optional<std::int64_t>> read_opt_i64(const json* v) {
    if (!v || v->is_null()) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(TW_TRY(read_i64(*v)));
}

Result<std::uint32_t> read_u32(const json& v) {
    if (v.is_number_integer()) {
        bool negative = !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
        if (negative || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return fail(fmt::format("invalid value: integer `{}`, expected a whole number from 0 to 4294967295", v.dump()));
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    }
    return fail(json_read::invalid_type(v, "a whole number from 0 to 4294967295"));
}

Result<bool> read_bool(const json& v) {
    if (!v.is_boolean()) return fail(json_read::invalid_type(v, "a boolean"));
    return v.get<bool>();
}

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

const std::vector<std::string_view>& example_keys() {
    static const std::vector<std::string_view> keys = {
        "schema_version", "rewrite_id",       "owner",          "app_version",
        "started_at",     "started_at_ms",    "delivered_at",   "app",
        "domain",         "url",              "window_title",   "trigger",
        "original_draft", "edit_instruction", "memory_snapshot", "memory_snapshot_truncated",
        "requests",       "capture_truncated", "raw_model_output", "generated_output",
        "delivered_output", "outcome",        "metrics"};
    return keys;
}

bool RewriteExample::is_valid() const {
    if (schema_version != 1 || owner.empty() || requests.size() > 8) return false;
    if (rewrite_id.size() != 36) return false;
    for (std::size_t i = 0; i < rewrite_id.size(); ++i) {
        bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? rewrite_id[i] != '-' : !hex_digit(rewrite_id[i])) return false;
    }
    return true;
}

bool RewriteExample::is_complete() const { return is_valid() && !requests.empty() && !app.empty(); }

void RewriteExample::strip_capture() {
    requests.clear();
    original_draft.reset();
    edit_instruction.reset();
    raw_model_output.reset();
    generated_output.reset();
    delivered_output.reset();
    url.clear();
    window_title.clear();
    memory_snapshot = nullptr;
    metrics = json::object();
}

Result<json> parse_record_text(std::string_view text, const StrictParse& rules) {
    json_read::DocumentRules d;
    d.max_depth = kMaxDepth;
    d.positions = true;
    d.repeated = [&rules](const json_read::RepeatedKey& r) -> std::optional<std::string> {
        const bool chosen = (r.depth == 1 && rules.top_keys.contains(r.key)) ||
                            (r.depth == 2 && !rules.nested_key.empty() && r.member == rules.nested_key &&
                             rules.nested_keys.contains(r.key));
        if (chosen) return fmt::format("duplicate field `{}`", r.key);
        return std::nullopt;  // a repeated key of a free value keeps its last value
    };
    return json_read::parse_document(text, d);
}

Result<RewriteExample> example_from_json(const json& v) {
    const auto& keys = example_keys();
    std::vector<const json*> vals(keys.size(), nullptr);
    if (v.is_object()) {
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (auto it = v.find(std::string(keys[i])); it != v.end()) vals[i] = &*it;
    } else if (v.is_array()) {
        if (v.size() < keys.size())
            return fail(fmt::format("invalid length {}, expected record RewriteExample with 23 elements", v.size()));
        if (v.size() > keys.size()) return fail("trailing characters");
        for (std::size_t i = 0; i < keys.size(); ++i) vals[i] = &v[i];
    } else {
        return fail(json_read::invalid_type(v, "record RewriteExample"));
    }
    // Required keys are checked in record order before any value, so the
    // first missing one is named.
    static const std::set<std::size_t> optional = {6, 12, 13, 18, 19, 20};
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!vals[i] && !optional.contains(i)) return fail(fmt::format("missing field `{}`", keys[i]));
    RewriteExample e;
    e.schema_version = TW_TRY(read_u32(*vals[0]));
    e.rewrite_id = TW_TRY(read_text(*vals[1]));
    e.owner = TW_TRY(read_text(*vals[2]));
    e.app_version = TW_TRY(read_text(*vals[3]));
    e.started_at = TW_TRY(read_i64(*vals[4]));
    e.started_at_ms = TW_TRY(read_i64(*vals[5]));
    e.delivered_at = TW_TRY(read_opt_i64(vals[6]));
    e.app = TW_TRY(read_text(*vals[7]));
    e.domain = TW_TRY(read_text(*vals[8]));
    e.url = TW_TRY(read_text(*vals[9]));
    e.window_title = TW_TRY(read_text(*vals[10]));
    e.trigger = TW_TRY(read_text(*vals[11]));
    e.original_draft = TW_TRY(read_opt_text(vals[12]));
    e.edit_instruction = TW_TRY(read_opt_text(vals[13]));
    e.memory_snapshot = *vals[14];
    e.memory_snapshot_truncated = TW_TRY(read_bool(*vals[15]));
    if (!vals[16]->is_array()) return fail(json_read::invalid_type(*vals[16], "a list"));
    e.requests.assign(vals[16]->begin(), vals[16]->end());
    e.capture_truncated = TW_TRY(read_bool(*vals[17]));
    e.raw_model_output = TW_TRY(read_opt_text(vals[18]));
    e.generated_output = TW_TRY(read_opt_text(vals[19]));
    e.delivered_output = TW_TRY(read_opt_text(vals[20]));
    e.outcome = TW_TRY(read_text(*vals[21]));
    e.metrics = *vals[22];
    return e;
}

namespace {

json opt_json(const auto& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

json example_to_json(const RewriteExample& e) {
    json o = json::object();
    o["schema_version"] = e.schema_version;
    o["rewrite_id"] = e.rewrite_id;
    o["owner"] = e.owner;
    o["app_version"] = e.app_version;
    o["started_at"] = e.started_at;
    o["started_at_ms"] = e.started_at_ms;
    o["delivered_at"] = opt_json(e.delivered_at);
    o["app"] = e.app;
    o["domain"] = e.domain;
    o["url"] = e.url;
    o["window_title"] = e.window_title;
    o["trigger"] = e.trigger;
    o["original_draft"] = opt_json(e.original_draft);
    o["edit_instruction"] = opt_json(e.edit_instruction);
    o["memory_snapshot"] = e.memory_snapshot;
    o["memory_snapshot_truncated"] = e.memory_snapshot_truncated;
    o["requests"] = json(e.requests);
    o["capture_truncated"] = e.capture_truncated;
    o["raw_model_output"] = opt_json(e.raw_model_output);
    o["generated_output"] = opt_json(e.generated_output);
    o["delivered_output"] = opt_json(e.delivered_output);
    o["outcome"] = e.outcome;
    o["metrics"] = e.metrics;
    return o;
}

std::string serialize_example(const RewriteExample& e) {
    // Record order for the record's own keys; the free values inside keep
    // their ascending member order.
    json o = example_to_json(e);
    std::string out = "{";
    bool first = true;
    for (auto key : example_keys()) {
        if (!first) out += ',';
        first = false;
        out += json(std::string(key)).dump();
        out += ':';
        out += o.at(std::string(key)).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    out += '}';
    return out;
}

Result<RewriteExample> deserialize_example(std::string_view text) {
    StrictParse rules;
    for (auto k : example_keys()) rules.top_keys.emplace(k);
    auto v = TW_TRY(parse_record_text(text, rules));
    auto e = example_from_json(v);
    if (!e) {
        std::size_t end = text.size();
        while (end > 0 && is_space(text[end - 1])) --end;
        return fail(e.error().message() + json_read::position_suffix(text, end), "json");
    }
    return e;
}

}  // namespace tarnwick::api
