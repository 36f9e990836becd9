#include "daemon/db/promise_state.h"

#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/unicode.h"

namespace tarnwick::db {

namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 16> kKeys = {
    "attention_id", "attention_ids", "owner",    "reviewed_at", "source_observed_at", "checked_at",
    "next_review_at", "revision",    "user_status_at", "closed_by_todo", "meeting_id", "progress",
    "next_step",    "draft",         "blocked",  "evidence"};

std::string_view owner_text(PromiseOwner o) {
    switch (o) {
        case PromiseOwner::user: return "user";
        case PromiseOwner::other: return "other";
        case PromiseOwner::unknown: return "unknown";
    }
    return "user";
}

std::unexpected<Error> bad(std::string m) { return fail(std::move(m), "promise_json"); }

Result<std::string> want_string(const json& v, std::string_view key) {
    if (!v.is_string()) return bad("invalid type for `" + std::string(key) + "`, expected a string");
    return v.get<std::string>();
}

Result<std::int64_t> want_i64(const json& v, std::string_view key) {
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return bad("invalid value for `" + std::string(key) + "`, expected a whole number");
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return bad("invalid type for `" + std::string(key) + "`, expected a whole number");
}

// A promise document names every member once, at any depth.
Result<json> parse_strict(std::string_view text) {
    json_read::DocumentRules rules;
    rules.code = "promise_json";
    rules.repeated = [](const json_read::RepeatedKey& r) -> std::optional<std::string> {
        return "duplicate field `" + std::string(r.key) + "`";
    };
    return json_read::parse_document(text, rules);
}

Result<Evidence> read_evidence(const json& v) {
    Evidence e;
    if (v.is_array()) {
        if (v.size() != 3) return bad("invalid length of an evidence entry, expected 3 elements");
        e.snapshot_id = TW_TRY(want_string(v[0], "snapshot_id"));
        e.quote = TW_TRY(want_string(v[1], "quote"));
        e.kind = TW_TRY(want_string(v[2], "kind"));
        return e;
    }
    if (!v.is_object()) return bad("invalid type of an evidence entry, expected record Evidence");
    for (const char* k : {"snapshot_id", "quote", "kind"})
        if (!v.contains(k)) return bad(std::string("missing field `") + k + "`");
    e.snapshot_id = TW_TRY(want_string(v["snapshot_id"], "snapshot_id"));
    e.quote = TW_TRY(want_string(v["quote"], "quote"));
    e.kind = TW_TRY(want_string(v["kind"], "kind"));
    return e;
}

Result<std::vector<Evidence>> read_evidence_value(const json& v) {
    if (!v.is_array()) return bad("invalid type for `evidence`, expected a list");
    std::vector<Evidence> out;
    for (const auto& e : v) out.push_back(TW_TRY(read_evidence(e)));
    return out;
}

Result<void> set_field(PromiseState& s, std::size_t i, const json& v) {
    const std::string_view key = kKeys[i];
    switch (i) {
        case 0: s.attention_id = TW_TRY(want_string(v, key)); break;
        case 1:
            if (!v.is_array()) return bad("invalid type for `attention_ids`, expected a list");
            s.attention_ids.clear();
            for (const auto& id : v) s.attention_ids.push_back(TW_TRY(want_string(id, key)));
            break;
        case 2: {
            if (!v.is_string()) return bad("invalid type for `owner`, expected one of `user`, `other`, `unknown`");
            const auto o = v.get<std::string>();
            if (o == "user") s.owner = PromiseOwner::user;
            else if (o == "other") s.owner = PromiseOwner::other;
            else if (o == "unknown") s.owner = PromiseOwner::unknown;
            else return bad("unknown variant `" + o + "`, expected one of `user`, `other`, `unknown`");
            break;
        }
        case 3: s.reviewed_at = TW_TRY(want_i64(v, key)); break;
        case 4: s.source_observed_at = TW_TRY(want_i64(v, key)); break;
        case 5: s.checked_at = TW_TRY(want_i64(v, key)); break;
        case 6: s.next_review_at = TW_TRY(want_i64(v, key)); break;
        case 7: s.revision = TW_TRY(want_i64(v, key)); break;
        case 8: s.user_status_at = TW_TRY(want_i64(v, key)); break;
        case 9: s.closed_by_todo = TW_TRY(want_i64(v, key)); break;
        case 10:
            if (v.is_null()) s.meeting_id.reset();
            else s.meeting_id = TW_TRY(want_string(v, key));
            break;
        case 11: s.progress = TW_TRY(want_string(v, key)); break;
        case 12: s.next_step = TW_TRY(want_string(v, key)); break;
        case 13: s.draft = TW_TRY(want_string(v, key)); break;
        case 14:
            if (!v.is_boolean()) return bad("invalid type for `blocked`, expected a boolean");
            s.blocked = v.get<bool>();
            break;
        case 15: s.evidence = TW_TRY(read_evidence_value(v)); break;
    }
    return {};
}

}  // namespace

std::string PromiseState::serialize() const {
    nlohmann::ordered_json o;
    o["attention_id"] = attention_id;
    o["attention_ids"] = attention_ids;
    o["owner"] = owner_text(owner);
    o["reviewed_at"] = reviewed_at;
    o["source_observed_at"] = source_observed_at;
    o["checked_at"] = checked_at;
    o["next_review_at"] = next_review_at;
    o["revision"] = revision;
    o["user_status_at"] = user_status_at;
    o["closed_by_todo"] = closed_by_todo;
    o["meeting_id"] = meeting_id ? nlohmann::ordered_json(*meeting_id) : nlohmann::ordered_json(nullptr);
    o["progress"] = progress;
    o["next_step"] = next_step;
    o["draft"] = draft;
    o["blocked"] = blocked;
    auto ev = nlohmann::ordered_json::array();
    for (const auto& e : evidence) {
        nlohmann::ordered_json x;
        x["snapshot_id"] = e.snapshot_id;
        x["quote"] = e.quote;
        x["kind"] = e.kind;
        ev.push_back(std::move(x));
    }
    o["evidence"] = std::move(ev);
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<PromiseState> PromiseState::deserialize(std::string_view text) {
    const json doc = TW_TRY(parse_strict(text));
    PromiseState s;
    if (doc.is_array()) {
        if (doc.size() > kKeys.size()) return bad("invalid length, expected record PromiseState with 16 elements");
        for (std::size_t i = 0; i < doc.size(); ++i) TW_TRY(set_field(s, i, doc[i]));
        return s;
    }
    if (!doc.is_object()) return bad("invalid type, expected record PromiseState");
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        auto it = doc.find(std::string(kKeys[i]));
        if (it != doc.end()) TW_TRY(set_field(s, i, *it));
    }
    return s;
}

void PromiseState::add_evidence(Evidence e) {
    for (const auto& held : evidence)
        if (held == e) return;
    evidence.push_back(std::move(e));
    if (evidence.size() >= 13) evidence.erase(evidence.begin() + 1);
}

bool PromiseState::add_attention_id(std::string_view id) {
    if (attention_id.empty()) {
        attention_id = std::string(id);
        return true;
    }
    if (attention_id == id) return false;
    for (const auto& a : attention_ids)
        if (a == id) return false;
    attention_ids.emplace_back(id);
    return true;
}

Result<std::vector<Evidence>> read_evidence_list(std::string_view json_text) {
    const json doc = TW_TRY(parse_strict(json_text));
    return read_evidence_value(doc);
}

std::vector<std::string> evidence_quotes(std::string_view promise_json) {
    auto doc = PromiseState::deserialize(promise_json);
    if (!doc) return {};
    std::vector<std::string> out;
    for (auto& e : doc->evidence) out.push_back(std::move(e.quote));
    return out;
}

namespace {

void clip_member(nlohmann::json& o, const char* key, std::size_t chars, std::string_view note = {}) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return;
    const auto s = it->get<std::string>();
    if (text::char_count(s) <= chars) return;
    *it = std::string(text::truncate_chars(s, chars)) + std::string(note);
}

}  // namespace

std::vector<PromiseRecord> clip_promise_records(std::vector<PromiseRecord> promises, std::size_t maximum) {
    if (promises.size() > maximum) promises.resize(maximum);
    for (auto& p : promises) {
        auto state = nlohmann::json::parse(p.state_json, nullptr, false);
        if (state.is_discarded() || !state.is_object()) continue;
        clip_member(state, "progress", 600);
        clip_member(state, "next_step", 500);
        clip_member(state, "draft", 1800, "\n[Draft excerpt; use the source context to prepare the complete reply.]");
        if (auto ev = state.find("evidence"); ev != state.end() && ev->is_array()) {
            if (ev->size() > 3) {
                nlohmann::json kept = nlohmann::json::array({(*ev)[0], (*ev)[ev->size() - 2], (*ev)[ev->size() - 1]});
                *ev = std::move(kept);
            }
            for (auto& e : *ev)
                if (e.is_object()) clip_member(e, "quote", 400, "\u2026");
        }
        p.state_json = state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return promises;
}

std::string loop_todo_json(const std::vector<PromiseRecord>& promises) {
    auto str = [](const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    std::string out = "[";
    bool first = true;
    for (const auto& p : promises) {
        if (!first) out += ',';
        first = false;
        out += "{\"loop_id\":" + str(p.loop_id);
        out += ",\"summary\":" + str(p.summary);
        out += ",\"person\":" + (p.person ? str(*p.person) : std::string("null"));
        out += ",\"status\":" + str(p.status);
        out += ",\"due_at\":" + (p.due_at ? std::to_string(*p.due_at) : std::string("null"));
        if (p.due_local) out += ",\"due_local\":" + str(*p.due_local);
        out += ",\"first_seen_at\":" + std::to_string(p.first_seen_at);
        out += ",\"todo_id\":" + (p.todo_id ? std::to_string(*p.todo_id) : std::string("null"));
        out += ",\"state\":" + (p.state_json.empty() ? std::string("null") : p.state_json);
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace tarnwick::db
