#include "base/json_read.h"
#include "daemon/work/rebuild.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "daemon/db/sqlite.h"
#include "daemon/work/evidence.h"
#include "core/text/match_text.h"
#include "daemon/work/text_match.h"

namespace tarnwick::work_rebuild {
namespace {

using nlohmann::json;
namespace wj = json_read;

constexpr std::int64_t kPlanLifetimeSecs = 86'400;
constexpr std::size_t kMaxBaseline = 200;
constexpr std::string_view kInferredSources[] = {"promise", "consolidator", "task_observed", "task_same_day"};
constexpr std::string_view kReviewStatuses[] = {"supported", "uncertain", "disqualified", "unverified"};

// The reader's own words without its exception prefix.
std::string parse_error_text(const json::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

Result<std::vector<json>> read_values(const json& v) {
    if (!v.is_array()) return fail(wj::invalid_type(v, "a list"));
    return v.get<std::vector<json>>();
}

Result<std::map<std::string, std::string>> read_string_map(const json& v) {
    if (!v.is_object()) return fail(wj::invalid_type(v, "an object"));
    std::map<std::string, std::string> out;
    for (const auto& [k, val] : v.items()) out[k] = TW_TRY(wj::read_string(val));
    return out;
}

// Reads member `index` (in declaration order) into the plan.
Result<void> read_member(Plan& p, std::size_t index, const json& v) {
    switch (index) {
        case 0: p.reviewed_at = TW_TRY(wj::read_i64(v)); break;
        case 1: p.baseline = TW_TRY(read_values(v)); break;
        case 2: p.keep_ids = TW_TRY(wj::read_strings(v)); break;
        case 3: p.evidence_receipts = TW_TRY(read_values(v)); break;
        default: p.duplicate_of = TW_TRY(read_string_map(v)); break;
    }
    return {};
}

constexpr std::array<std::string_view, 5> kPlanFields = {"reviewed_at", "baseline", "keep_ids", "evidence_receipts",
                                                         "duplicate_of"};

// Equality of JSON values that tells integers from numbers written with a
// fraction or an exponent: 3 and 3.0 differ.
bool strictly_equal(const json& a, const json& b) {
    const bool ai = a.is_number_integer(), bi = b.is_number_integer();
    if (ai || bi) {
        if (!(ai && bi)) return false;
        if (a.is_number_unsigned() != b.is_number_unsigned()) {
            const json& s = a.is_number_unsigned() ? b : a;  // the signed one
            const json& u = a.is_number_unsigned() ? a : b;
            const auto sv = s.get<std::int64_t>();
            return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
        }
        return a == b;
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!strictly_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !strictly_equal(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

const json* member(const json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(name));
    return it == obj.end() ? nullptr : &*it;
}

std::string string_or_empty(const json& obj, std::string_view name) {
    const json* v = member(obj, name);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool null_or_absent(const json& obj, std::string_view name) {
    const json* v = member(obj, name);
    return !v || v->is_null();
}

// The current row as a JSON object keyed by the column names.
Result<json> row_json(const db::Statement& st, const std::vector<std::string>& columns) {
    json row = json::object();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const int col = static_cast<int>(i);
        switch (st.column_type(col)) {
            case 1 /* SQLITE_INTEGER */: row[columns[i]] = TW_TRY(st.int64(col)); break;
            case 2 /* SQLITE_FLOAT */: {
                const double d = TW_TRY(st.real(col));
                row[columns[i]] = std::isfinite(d) ? json(d) : json(nullptr);
                break;
            }
            case 3 /* SQLITE_TEXT */: row[columns[i]] = TW_TRY(st.text(col)); break;
            default: row[columns[i]] = nullptr; break;  // NULL, blob
        }
    }
    return row;
}

// Binds one baseline value as the column value it stands for.
Result<void> bind_row_value(db::Statement& st, int index, const json& v) {
    if (v.is_null()) return st.bind_null(index);
    if (v.is_string()) return st.bind(index, v.get_ref<const std::string&>());
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return st.bind(index, static_cast<std::int64_t>(u));
        return st.bind(index, static_cast<double>(u));
    }
    if (v.is_number_integer()) return st.bind(index, v.get<std::int64_t>());
    if (v.is_number_float()) return st.bind(index, v.get<double>());
    return fail("invalid cached row value");
}

Result<std::vector<std::string>> current_columns(db::Connection& conn) {
    auto st = TW_TRY(conn.prepare("PRAGMA table_info(open_loops)"));
    std::vector<std::string> cols;
    while (TW_TRY(st.step())) cols.push_back(TW_TRY(st.text(1)));
    return cols;
}

bool duplicate_matches(const json& dup, const json& kept) {
    bool quoted = false;
    const auto dq = quote_candidates(dup), kq = quote_candidates(kept);
    for (const auto& a : dq)
        for (const auto& b : kq)
            if (!quoted && text::texts_loosely_equal(a, b)) quoted = true;
    if (!quoted) return false;

    const std::string dp = string_or_empty(dup, "person"), kp = string_or_empty(kept, "person");
    if (!work_text::participants_match(dp, kp)) {
        const auto de = work_text::email_set(dp);
        if (de.empty() || de != work_text::email_set(kp)) return false;
    }
    for (std::string_view key : {"due_at", "project"}) {
        const json* a = member(dup, key);
        const json* b = member(kept, key);
        if (a && b && !a->is_null() && !b->is_null() && !strictly_equal(*a, *b)) return false;
    }
    return true;
}

bool contains(std::span<const std::string_view> words, std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

Result<Plan> Plan::from_json(std::string_view bytes) {
    // Top-level keys in document order, duplicates included.
    std::vector<std::string> keys;
    json doc;
    try {
        doc = json::parse(bytes, [&](int depth, json::parse_event_t event, json& parsed) {
            if (depth == 1 && event == json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
            return true;
        });
    } catch (const json::parse_error& e) {
        std::string text = parse_error_text(e);
        if (text.find("expected end of input") != std::string::npos) return fail("trailing characters");
        return fail(std::move(text));
    }

    Plan p;
    if (doc.is_object()) {
        std::array<bool, 5> seen{};
        for (const auto& k : keys) {
            auto it = std::find(kPlanFields.begin(), kPlanFields.end(), k);
            if (it == kPlanFields.end()) continue;
            const auto i = static_cast<std::size_t>(it - kPlanFields.begin());
            if (seen[i]) return fail(fmt::format("duplicate field `{}`", k));
            seen[i] = true;
            TW_TRY(read_member(p, i, doc[k]));
        }
        for (std::size_t i = 0; i < 4; ++i)
            if (!seen[i]) return fail(fmt::format("missing field `{}`", kPlanFields[i]));
        return p;
    }
    auto values = TW_TRY(wj::read_struct(doc, "Plan", kPlanFields, 1));
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i]) TW_TRY(read_member(p, i, *values[i]));
    return p;
}

json RebuildReport::to_json() const {
    return json{{"applied_at", applied_at},
                {"briefs_to_regenerate", briefs_to_regenerate},
                {"cancelled_work_nudges", cancelled_work_nudges},
                {"closed_work_preserved", true},
                {"duplicates_removed", duplicates_removed},
                {"manual_todos_preserved", true},
                {"previous_active", previous_active},
                {"removed", removed},
                {"retained", retained},
                {"reviewed_at", reviewed_at}};
}

std::vector<std::string> quote_candidates(const json& row) {
    std::vector<std::string> out{string_or_empty(row, "evidence")};
    const json* promise = member(row, "promise_json");
    if (!promise || !promise->is_string()) return out;
    json parsed = json::parse(promise->get_ref<const std::string&>(), nullptr, false);
    const json* ev = member(parsed, "evidence");
    if (!ev || !ev->is_array()) return out;
    for (const auto& e : *ev)
        if (const json* q = member(e, "quote"); q && q->is_string()) out.push_back(q->get<std::string>());
    return out;
}

Result<RebuildReport> replace_inferred_work(db::Connection& conn, const Plan& plan, std::int64_t now) {
    const __int128 age = static_cast<__int128>(now) - plan.reviewed_at;
    if (age < 0 || age >= kPlanLifetimeSecs) return fail("rebuild plan expired");
    if (plan.baseline.empty() || plan.baseline.size() > kMaxBaseline) return fail("invalid rebuild size");

    auto tx = TW_TRY(db::Transaction::begin(conn));
    const auto columns = TW_TRY(current_columns(conn));

    const std::set<std::string> keep(plan.keep_ids.begin(), plan.keep_ids.end());
    if (keep.size() < plan.keep_ids.size()) return fail("duplicate retained item");

    std::map<std::string, const json*> by_id;
    std::vector<std::string> ids;  // plan order
    for (const json& row : plan.baseline) {
        const json* id = member(row, "loop_id");
        if (!id || !id->is_string()) return fail("missing loop ID");
        const std::string loop_id = id->get<std::string>();
        if (by_id.contains(loop_id)) return fail("duplicate baseline item");
        const json* status = member(row, "status");
        if (!status || *status != "open" || !null_or_absent(row, "todo_id"))
            return fail("only inferred active work may be replaced");
        const json* kind = member(row, "source_kind");
        if (!kind || !kind->is_string() || !contains(kInferredSources, kind->get_ref<const std::string&>()))
            return fail("not an inferred work source");
        if (row.size() != columns.size()) return fail("work schema changed since preparation");
        auto st = TW_TRY(conn.prepare("SELECT * FROM open_loops WHERE loop_id=?1"));
        TW_TRY(st.bind(1, loop_id));
        if (!TW_TRY(st.step())) return fail("candidate disappeared since preparation");
        const json live = TW_TRY(row_json(st, columns));
        if (!strictly_equal(live, row)) return fail("candidate changed since preparation: " + loop_id);
        by_id[loop_id] = &row;
        ids.push_back(loop_id);
    }
    for (const auto& k : plan.keep_ids)
        if (!by_id.contains(k)) return fail("unknown retained item");

    for (const auto& [dup, kept] : plan.duplicate_of) {
        if (!by_id.contains(dup) || keep.contains(dup) || !keep.contains(kept)) return fail("invalid duplicate mapping");
        if (!duplicate_matches(*by_id[dup], *by_id[kept]))
            return fail("duplicate lacks matching scoped evidence or has conflicting settings");
    }

    std::set<std::string> covered;
    for (const json& receipt : plan.evidence_receipts) {
        const json* checks = member(receipt, "evidence_checks");
        if (!checks || !checks->is_array() || checks->empty()) return fail("missing source checks");
        if (!TW_TRY(work_evidence::recheck_evidence(conn, receipt, now)))
            return fail("new raw evidence requires a fresh review");
        const json* assessments = member(receipt, "evidence_assessments");
        if (!assessments || !assessments->is_array()) return fail("missing assessments");
        for (const json& a : *assessments) {
            const json* id = member(a, "id");
            if (!id || !id->is_string()) return fail("missing assessment ID");
            const std::string aid = id->get<std::string>();
            const json* status = member(a, "status");
            if (!status || !status->is_string() ||
                !contains(kReviewStatuses, status->get_ref<const std::string&>()))
                return fail("unknown review status");
            if (*status == "unverified") {
                const json* reason = member(a, "reason");
                if (!reason || *reason != "review_validation_failed") return fail("missing failed-review reason");
            }
            const bool has_check = std::any_of(checks->begin(), checks->end(), [&](const json& c) {
                const json* claim = member(c, "claim");
                const json* cid = claim && claim->is_object() ? member(*claim, "id") : nullptr;
                return cid && cid->is_string() && cid->get_ref<const std::string&>() == aid;
            });
            if (!has_check) return fail("assessment has no source check");
            if (!by_id.contains(aid) || covered.contains(aid)) return fail("invalid assessment coverage");
            covered.insert(aid);
            const bool confirmed = keep.contains(aid) || plan.duplicate_of.contains(aid);
            if ((*status == "supported") != confirmed) return fail("retained items must match reviewed support");
        }
    }
    if (covered.size() != by_id.size()) return fail("incomplete evidence review coverage; no live reset performed");

    std::string names, marks;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        names += (i ? "," : "") + db::quote_ident(columns[i]);
        marks += i ? ",?" : "?";
    }
    const std::string insert_sql = "INSERT INTO open_loops (" + names + ") VALUES (" + marks + ")";

    for (const auto& id : ids) {
        const json& row = *by_id[id];
        auto del = TW_TRY(conn.prepare("DELETE FROM open_loops WHERE loop_id=?1"));
        TW_TRY(del.bind(1, id));
        TW_TRY(del.run());
        if (keep.contains(id)) {
            auto ins = TW_TRY(conn.prepare(insert_sql));
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const json* v = member(row, columns[i]);
                TW_TRY(bind_row_value(ins, static_cast<int>(i + 1), v ? *v : json(nullptr)));
            }
            TW_TRY(ins.run());
            continue;
        }
        const json* promise = member(row, "promise_json");
        if (!promise || !promise->is_string()) continue;
        json parsed;
        try {
            parsed = json::parse(promise->get_ref<const std::string&>());
        } catch (const json::parse_error& e) {
            return fail(parse_error_text(e));
        }
        const json* attention = member(parsed, "attention_id");
        if (!attention || !attention->is_string()) continue;
        auto st = TW_TRY(conn.prepare("DELETE FROM attention_items WHERE item_id=?1 AND kind='commitment'"));
        TW_TRY(st.bind(1, attention->get_ref<const std::string&>()));
        TW_TRY(st.run());
    }

    RebuildReport report;
    auto cancel = TW_TRY(conn.prepare(
        "UPDATE nudges SET status='dismissed' WHERE status IN ('pending','processing','ready') "
        "AND kind IN ('promise_followup','work_checkin')"));
    report.cancelled_work_nudges = TW_TRY(cancel.run());
    auto briefs = TW_TRY(conn.prepare(
        "UPDATE nudges SET status='pending',title='',body='',meta_json='{}' WHERE status IN ('processing','ready') "
        "AND kind IN ('morning_brief','evening_wrap')"));
    report.briefs_to_regenerate = TW_TRY(briefs.run());

    report.applied_at = now;
    report.reviewed_at = plan.reviewed_at;
    report.previous_active = static_cast<std::int64_t>(plan.baseline.size());
    report.retained = static_cast<std::int64_t>(plan.keep_ids.size());
    report.removed = report.previous_active - report.retained;
    report.duplicates_removed = static_cast<std::int64_t>(plan.duplicate_of.size());
    auto meta = TW_TRY(conn.prepare(
        "INSERT INTO meta(key,value) VALUES('work_rebuild_last',?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
    TW_TRY(meta.bind(1, report.to_json().dump()));
    TW_TRY(meta.run());
    TW_TRY(tx.commit());
    return report;
}

}  // namespace tarnwick::work_rebuild
