#include "daemon/attention/recheck.h"
#include "daemon/db/open_loop_reads.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

namespace tarnwick::attention {

namespace {

using nlohmann::json;

const json* member(const json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

// A signed 64-bit integer; fractions and unsigned values beyond the range
// count as absent.
std::optional<std::int64_t> int_of(const json& o, const char* key) {
    const json* v = member(o, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v->get<std::int64_t>();
}

std::optional<std::string> text_of(const json& o, const char* key) {
    const json* v = member(o, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

const json& array_of(const json& o, const char* key) {
    static const json empty = json::array();
    const json* v = member(o, key);
    return v && v->is_array() ? *v : empty;
}

Result<std::int64_t> parse_signed(std::string_view s) {
    std::string_view digits = s;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return fail("cannot parse integer from empty string");
    std::int64_t v = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return fail("invalid digit found in string");
        const int d = ch - '0';
        if (!neg && v > (INT64_MAX - d) / 10) return fail("number too large to fit in target type");
        if (neg && v < (INT64_MIN + d) / 10) return fail("number too small to fit in target type");
        v = neg ? v * 10 - d : v * 10 + d;
    }
    return v;
}

Result<bool> exists(db::Connection& c, std::string_view sql, auto&&... args) {
    auto st = TW_TRY(c.cached(sql));
    TW_TRY(st.bind_all(args...));
    const bool yes = TW_TRY(st.step()) && TW_TRY(st.int64(0)) != 0;
    TW_TRY(st.reset());
    return yes;
}

Result<bool> work_entry_current(db::Connection& c, const RecheckSources& s, const json& e, std::int64_t now) {
    if (auto until = int_of(e, "deferred_until")) {
        const bool deferred_now = *until > now;
        const json* recorded = member(e, "deferred");
        if (recorded && recorded->is_boolean()) {
            if (recorded->get<bool>() != deferred_now) return false;
        } else if (deferred_now) {
            return false;
        }
    }
    const auto id = text_of(e, "id");
    if (!id) return false;
    const auto status = text_of(e, "status");
    const auto revision = int_of(e, "revision");
    if (id->starts_with("todo:")) {
        const std::string rest = id->substr(5);
        std::optional<std::int64_t> done;
        {
            auto st = TW_TRY(c.cached("SELECT done FROM todos WHERE todo_id=?1"));
            TW_TRY(st.bind_all(rest));
            if (TW_TRY(st.step())) done = TW_TRY(st.int64(0));
            TW_TRY(st.reset());
        }
        if (!done) return false;
        if ((status == "done") != (*done != 0)) return false;
        const auto todo_id = TW_TRY(parse_signed(rest));
        if (!s.todo_revision_stamp) return false;
        // Deleted since its state was read: not current.
        auto stamp = s.todo_revision_stamp(c, todo_id);
        if (!stamp) {
            if (stamp.error().is("no_rows")) return false;
            return fail(std::move(stamp).error());
        }
        return revision && *revision == *stamp;
    }
    return db::loop_state_is(c, *id, revision, status);
}

}  // namespace

Result<bool> item_versions_current(db::Connection& c, const RecheckSources& s, const json& meta, std::int64_t now) {
    for (const auto& sel : array_of(meta, "attention_selection"))
        if (auto at = int_of(sel, "expires_at"); at && *at <= now) return false;
    for (const auto& w : array_of(meta, "work_versions"))
        if (!TW_TRY(work_entry_current(c, s, w, now))) return false;
    for (const auto& e : array_of(meta, "event_versions")) {
        const auto id = text_of(e, "id");
        const auto starts = int_of(e, "starts_at");
        const auto status = text_of(e, "status");
        bool ok = false;
        if (int_of(e, "semantic_version") == 1)
            ok = TW_TRY(exists(c,
                               "SELECT EXISTS(SELECT 1 FROM attention_items WHERE item_id=?1 AND starts_at=?2 AND "
                               "status=?3 AND title=?4 AND participants=?5 AND ends_at IS ?6)",
                               id, starts, status, text_of(e, "title"), text_of(e, "participants"),
                               int_of(e, "ends_at")));
        else
            ok = TW_TRY(exists(c,
                               "SELECT EXISTS(SELECT 1 FROM attention_items WHERE item_id=?1 AND starts_at=?2 AND "
                               "observed_at=?3 AND status=?4)",
                               id, starts, int_of(e, "observed_at"), status));
        if (!ok) return false;
    }
    if (s.evidence_checks_current) return s.evidence_checks_current(c, meta, now);
    // Evidence that cannot be re-checked is never taken as still holding.
    return array_of(meta, "evidence_checks").empty();
}

Result<bool> nudge_still_relevant(db::Connection& c, const RecheckSources& s, std::string_view nudge_id,
                                  std::int64_t now) {
    std::string kind, meta_text;
    {
        auto st = TW_TRY(c.cached("SELECT kind,meta_json FROM nudges WHERE nudge_id=?1"));
        TW_TRY(st.bind_all(nudge_id));
        if (!TW_TRY(st.step())) return fail("query returned no rows");
        kind = TW_TRY(st.text(0));
        meta_text = TW_TRY(st.opt_text(1)).value_or("");
        TW_TRY(st.reset());
    }
    if (kind != "work_checkin") return true;
    const json meta = json::parse(meta_text, nullptr, false);
    if (meta.is_discarded()) return fail("nudge meta_json is not JSON", "parse");
    if (now >= int_of(meta, "expires_at").value_or(0)) return false;
    const auto reason = text_of(meta, "reason").value_or("");
    if (reason == "task") {
        if (!s.loop_checkin_current) return false;
        const auto loop = text_of(meta, "loop_id");
        return s.loop_checkin_current(c, loop ? std::optional<std::string_view>(*loop) : std::nullopt,
                                      int_of(meta, "revision"), int_of(meta, "observed_at"), int_of(meta, "due_at"));
    }
    if (reason == "manual_task") {
        if (!TW_TRY(item_versions_current(c, s, meta, now))) return false;
        std::string task_id;
        if (const json* t = member(meta, "task")) task_id = text_of(*t, "id").value_or("");
        if (!s.deferred_until) return false;
        const auto until = TW_TRY(s.deferred_until(c, task_id));
        return !(until && *until > now);
    }
    if (reason == "time_pattern") return true;
    if (reason == "after_meeting")
        return exists(c,
                      "SELECT EXISTS(SELECT 1 FROM attention_items WHERE item_id=?1 AND kind='event' AND "
                      "status='active' AND NOT (instr(lower(evidence),'appointment schedule:')>0 AND "
                      "trim(participants)='') AND ends_at=?2)",
                      text_of(meta, "item_id"), int_of(meta, "ends_at"));
    if (reason == "executive_work") return item_versions_current(c, s, meta, now);
    return false;
}

}  // namespace tarnwick::attention
