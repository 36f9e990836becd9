#include "gui/rewrite/succession_records.h"

#include "base/siphash.h"

#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarnwick::gui::rewrite {

using nlohmann::ordered_json;
using json = nlohmann::json;

std::string_view arm_name(Arm a) {
    switch (a) {
        case Arm::few_shot: return "few_shot";
        case Arm::events_ring: return "events_ring";
        case Arm::control: break;
    }
    return "control";
}

std::string_view attempt_mode_name(AttemptMode m) {
    switch (m) {
        case AttemptMode::edit: return "edit";
        case AttemptMode::tarn: return "tarn";
        case AttemptMode::rewrite: break;
    }
    return "rewrite";
}

namespace {

template <class T>
ordered_json opt(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json attempt_json(const PersistedAttempt& a) {
    ordered_json o;
    o["input"] = a.input;
    o["output"] = a.output;
    o["edit_instruction"] = opt(a.edit_instruction);
    o["arm"] = arm_name(a.arm);
    o["mode"] = attempt_mode_name(a.mode);
    o["latency_total_ms"] = opt(a.latency_total_ms);
    o["latency_context_ms"] = opt(a.latency_context_ms);
    o["latency_llm_ms"] = opt(a.latency_llm_ms);
    o["delivered_at"] = a.delivered_at;
    o["rendered_note_ids"] = a.rendered_note_ids;
    return o;
}

ordered_json correction_json(const SessionCorrectionEntry& c) {
    ordered_json o;
    o["field_key"] = c.field_key;
    o["surface"] = c.surface;
    o["instruction"] = c.instruction;
    o["original_message"] = c.original_message;
    o["at"] = c.at;
    o["content"] = c.content;
    return o;
}

// Reading one object of the spool: required and optional keys with exact
// JSON types; the first problem is kept and ends the read.
class Reader {
public:
    Reader(const json& obj, std::string_view what) : obj_(obj), what_(what) {
        if (!obj_.is_object()) fail(fmt::format("invalid type: expected {} object", what_));
    }
    bool ok() const { return !error_; }
    const std::optional<std::string>& error() const { return error_; }
    void fail(std::string why) {
        if (!error_) error_ = std::move(why);
    }
    const json* find(const char* key, bool required) {
        if (error_ || !obj_.is_object()) return nullptr;
        auto it = obj_.find(key);
        if (it == obj_.end()) {
            if (required) fail(fmt::format("missing field `{}`", key));
            return nullptr;
        }
        return &*it;
    }
    std::string text(const char* key, bool required) {
        const json* v = find(key, required);
        if (!v) return {};
        if (!v->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key)), std::string();
        return v->get<std::string>();
    }
    std::optional<std::string> nullable_text(const char* key) {
        const json* v = find(key, false);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key)), std::nullopt;
        return v->get<std::string>();
    }
    std::optional<std::int64_t> nullable_i64(const char* key, bool required) {
        const json* v = find(key, required);
        if (!v || v->is_null()) {
            if (v && required) fail(fmt::format("invalid type for `{}`: expected an integer", key));
            return std::nullopt;
        }
        if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
        if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::int64_t(v->get<std::uint64_t>());
        fail(fmt::format("invalid value for `{}`: expected a signed 64-bit integer", key));
        return std::nullopt;
    }
    std::int64_t i64(const char* key) { return nullable_i64(key, true).value_or(0); }
    std::uint64_t u64(const char* key) {
        const json* v = find(key, true);
        if (!v) return 0;
        if (v->is_number_unsigned()) return v->get<std::uint64_t>();
        if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return std::uint64_t(v->get<std::int64_t>());
        fail(fmt::format("invalid value for `{}`: expected an unsigned 64-bit integer", key));
        return 0;
    }
    bool boolean(const char* key) {
        const json* v = find(key, false);
        if (!v) return false;
        if (!v->is_boolean()) return fail(fmt::format("invalid type for `{}`: expected a boolean", key)), false;
        return v->get<bool>();
    }

private:
    const json& obj_;
    std::string_view what_;
    std::optional<std::string> error_;
};

Result<PersistedAttempt> read_attempt(const json& v) {
    Reader r(v, "attempt");
    PersistedAttempt a;
    a.input = r.text("input", true);
    a.output = r.text("output", true);
    a.edit_instruction = r.nullable_text("edit_instruction");
    const std::string arm = r.text("arm", true);
    a.arm = arm == "few_shot" ? Arm::few_shot : arm == "events_ring" ? Arm::events_ring : Arm::control;
    const std::string mode = r.text("mode", true);
    a.mode = mode == "edit" ? AttemptMode::edit : mode == "tarn" ? AttemptMode::tarn : AttemptMode::rewrite;
    a.latency_total_ms = r.nullable_i64("latency_total_ms", false);
    a.latency_context_ms = r.nullable_i64("latency_context_ms", false);
    a.latency_llm_ms = r.nullable_i64("latency_llm_ms", false);
    a.delivered_at = r.i64("delivered_at");
    if (const json* ids = r.find("rendered_note_ids", false)) {
        if (!ids->is_array()) r.fail("invalid type for `rendered_note_ids`: expected an array");
        else
            for (const auto& id : *ids) {
                if (!id.is_number_integer()) {
                    r.fail("invalid type in `rendered_note_ids`: expected integers");
                    break;
                }
                if (id.is_number_unsigned() &&
                    id.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
                    r.fail("invalid value in `rendered_note_ids`: out of range");
                    break;
                }
                a.rendered_note_ids.push_back(id.get<std::int64_t>());
            }
    }
    if (!r.ok()) return std::unexpected(Error(*r.error()));
    return a;
}

Result<SessionCorrectionEntry> read_correction(const json& v) {
    Reader r(v, "correction");
    SessionCorrectionEntry c;
    c.field_key = r.text("field_key", false);
    c.surface = r.text("surface", false);
    c.instruction = r.text("instruction", true);
    c.original_message = r.text("original_message", false);
    c.at = r.i64("at");
    c.content = r.boolean("content");
    if (!r.ok()) return std::unexpected(Error(*r.error()));
    return c;
}

}  // namespace

std::string excluded_field_key(std::string_view field_key) {
    return "excluded-" + text_digest_hex(field_key);
}

std::string encode_succession(const PersistedSuccession& s) {
    ordered_json o;
    o["id"] = s.id;
    o["field_key"] = s.field_key;
    o["app"] = s.app;
    o["surface"] = s.surface;
    o["domain"] = opt(s.domain);
    o["rule_label"] = s.rule_label;
    o["context"] = s.context;
    o["started_at"] = s.started_at;
    o["attempts"] = ordered_json::array();
    for (const auto& a : s.attempts) o["attempts"].push_back(attempt_json(a));
    o["recent_corrections"] = ordered_json::array();
    for (const auto& c : s.recent_corrections) o["recent_corrections"].push_back(correction_json(c));
    o["partner"] = s.partner;
    o["partner_slug"] = opt(s.partner_slug);
    o["excluded"] = s.excluded;
    return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<PersistedSuccession> decode_succession(std::string_view text) {
    // Duplicate keys are refused: one set of seen keys per open object.
    std::vector<std::set<std::string>> seen;
    std::optional<std::string> duplicate;
    json doc;
    try {
        doc = json::parse(text, [&](int depth, json::parse_event_t ev, json& parsed) {
            if (ev == json::parse_event_t::object_start) {
                seen.resize(std::size_t(depth) + 1);
                seen[std::size_t(depth)].clear();
            } else if (ev == json::parse_event_t::key) {
                const std::size_t d = std::size_t(depth) - 1;
                if (seen.size() <= d) seen.resize(d + 1);
                if (!seen[d].insert(parsed.get<std::string>()).second && !duplicate)
                    duplicate = parsed.get<std::string>();
            }
            return true;
        });
    } catch (const json::exception& e) {
        return std::unexpected(Error(std::string("spool is not valid JSON: ") + e.what()));
    }
    if (duplicate) return std::unexpected(Error(fmt::format("duplicate field `{}`", *duplicate)));

    Reader r(doc, "succession");
    PersistedSuccession s;
    s.id = r.u64("id");
    s.field_key = r.text("field_key", true);
    s.app = r.text("app", true);
    s.surface = r.text("surface", true);
    s.domain = r.nullable_text("domain");
    s.rule_label = r.text("rule_label", true);
    s.context = r.text("context", true);
    s.started_at = r.i64("started_at");
    if (const json* arr = r.find("attempts", true)) {
        if (!arr->is_array()) r.fail("invalid type for `attempts`: expected an array");
        else
            for (const auto& a : *arr) {
                auto at = read_attempt(a);
                if (!at) return std::unexpected(at.error());
                s.attempts.push_back(std::move(*at));
            }
    }
    if (const json* arr = r.find("recent_corrections", false)) {
        if (!arr->is_array()) r.fail("invalid type for `recent_corrections`: expected an array");
        else
            for (const auto& c : *arr) {
                auto ce = read_correction(c);
                if (!ce) return std::unexpected(ce.error());
                s.recent_corrections.push_back(std::move(*ce));
            }
    }
    s.partner = r.text("partner", false);
    s.partner_slug = r.nullable_text("partner_slug");
    s.excluded = r.boolean("excluded");
    if (!r.ok()) return std::unexpected(Error(*r.error()));
    return s;
}

}  // namespace tarnwick::gui::rewrite
