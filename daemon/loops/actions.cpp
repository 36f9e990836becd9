#include "daemon/loops/actions.h"

#include <charconv>
#include <cstdlib>

#include <date/date.h>
#include <chrono>

#include <nlohmann/json.hpp>

#include "daemon/db/sqlite.h"
#include "daemon/loops/settings.h"
#include "daemon/loops/store.h"
#include "daemon/loops/writer.h"
#include "daemon/server/reply.h"

namespace tarnwick::loops {

namespace {

using nlohmann::json;

// Runs `body` inside a named savepoint; rolls back to it on failure.
template <class F>
auto in_savepoint(db::Connection& c, std::string_view name, F&& body) -> decltype(body()) {
    TW_TRY(c.exec("SAVEPOINT " + std::string(name)));
    auto r = body();
    if (!r) {
        if (auto undo = c.exec("ROLLBACK TO " + std::string(name) + "; RELEASE " + std::string(name)); !undo)
            return std::unexpected(std::move(undo).error());
        return r;
    }
    TW_TRY(c.exec("RELEASE " + std::string(name)));
    return r;
}

Error conflict_error(const WorkConflict& w) {
    json d{{"id", w.id}, {"revision", w.revision}, {"merged", w.merged}};
    Error e(w.merged ? "task merged; read current work before applying a correction"
                     : "task changed; read current work before applying this correction",
            std::string(kWorkConflictCode) + ":" + d.dump());
    return e;
}

}  // namespace

Result<std::int64_t> parse_todo_number(std::string_view s) {
    if (s.empty()) return fail("cannot parse integer from empty string", std::string(server::kBadRequestCode));
    const bool negative = s.front() == '-';
    std::string_view digits = s;
    if (s.front() == '+' || s.front() == '-') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return fail("invalid digit found in string", std::string(server::kBadRequestCode));
    std::int64_t v = 0;
    const std::string text = (negative ? "-" : "") + std::string(digits);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range)
        return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type",
                    std::string(server::kBadRequestCode));
    if (ec != std::errc() || p != text.data() + text.size()) return fail("invalid digit found in string", std::string(server::kBadRequestCode));
    return v;
}

namespace {

Result<void> set_meta(db::Connection& c, const std::string& key, const std::string& value) {
    auto st = TW_TRY(c.prepare("INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
    TW_TRY(st.bind_all(key, value));
    TW_TRY(st.run());
    return {};
}

bool representable_date(std::int64_t seconds) {
    const auto days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    // The calendar of the date facility spans years -32767..32767.
    const date::year_month_day ymd{date::sys_days{date::days{days}}};
    return ymd.ok() && std::llabs(days) < 11'000'000;
}

Result<WorkSettings> read_settings_object(const json& v) {
    WorkSettings s;
    auto opt_int = [](const json& m, const char* name) -> Result<std::optional<std::int64_t>> {
        if (m.is_null()) return std::optional<std::int64_t>{};
        if (m.is_number_integer() && !(m.is_number_unsigned() && m.get<std::uint64_t>() > INT64_MAX))
            return std::optional<std::int64_t>(m.get<std::int64_t>());
        return fail(std::string("invalid type: expected a whole number for field `") + name + "`");
    };
    if (auto it = v.find("deferred_until"); it != v.end()) s.deferred_until = TW_TRY(opt_int(*it, "deferred_until"));
    if (auto it = v.find("owner"); it != v.end() && !it->is_null()) {
        if (!it->is_string()) return fail("invalid type: expected a string for field `owner`");
        s.owner = it->get<std::string>();
    }
    if (auto it = v.find("note"); it != v.end()) {
        if (!it->is_string()) return fail("invalid type: expected a string for field `note`");
        s.note = it->get<std::string>();
    }
    if (auto it = v.find("priority"); it != v.end()) {
        if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 255)
            return fail("invalid value: expected a whole number from 0 to 255 for field `priority`");
        s.priority = static_cast<std::uint8_t>(it->get<std::int64_t>());
    }
    if (auto it = v.find("due_at"); it != v.end()) s.due_at = TW_TRY(opt_int(*it, "due_at"));
    if (auto it = v.find("due_cleared"); it != v.end()) {
        if (!it->is_boolean()) return fail("invalid type: expected a boolean for field `due_cleared`");
        s.due_cleared = it->get<bool>();
    }
    return s;
}

}  // namespace

std::optional<WorkConflict> as_work_conflict(const Error& e) {
    const std::string prefix = std::string(kWorkConflictCode) + ":";
    if (!e.code().starts_with(prefix)) return std::nullopt;
    auto d = json::parse(e.code().substr(prefix.size()), nullptr, false);
    if (d.is_discarded()) return std::nullopt;
    return WorkConflict{d.value("id", ""), d.value("revision", std::int64_t{0}), d.value("merged", false)};
}

Result<bool> set_loop_status(db::Connection& c, std::string_view loop_id, std::string_view status, std::int64_t now,
                             bool carry_to_todos) {
    const auto id = TW_TRY(resolve_canonical_loop_id(c, loop_id));
    if (status != "open" && status != "done" && status != "dismissed")
        return fail("invalid loop status: " + std::string(status));
    return in_savepoint(c, "work_status", [&]() -> Result<bool> {
        auto st = TW_TRY(c.prepare(
            "UPDATE open_loops SET status = ?2, last_seen_at = ?3, state_updated_at=?3,confirmed_at=?3, "
            "state_revision=state_revision+1, promise_json = CASE WHEN promise_json IS NULL THEN NULL ELSE "
            "json_set(promise_json, '$.revision', COALESCE(json_extract(promise_json,'$.revision'),0)+1, "
            "'$.user_status_at', ?3, '$.closed_by_todo', 0, '$.next_review_at', ?3) END WHERE loop_id = ?1"));
        TW_TRY(st.bind_all(id, status, now));
        const bool changed = TW_TRY(st.run()) > 0;
        if (carry_to_todos && changed && (status == "done" || status == "open")) {
            auto t = TW_TRY(c.prepare("UPDATE todos SET done=?2,completed_at=CASE WHEN ?2 THEN ?3 ELSE NULL END WHERE "
                                      "todo_id IN (SELECT todo_id FROM open_loops WHERE loop_id=?1 OR canonical_id=?1)"));
            TW_TRY(t.bind_all(id, std::int64_t{status == "done"}, now));
            TW_TRY(t.run());
        }
        return changed;
    });
}

Result<bool> set_todo_done(db::Connection& c, std::int64_t todo_id, bool done, std::int64_t now) {
    return in_savepoint(c, "todo_status", [&]() -> Result<bool> {
        auto up = TW_TRY(c.prepare("UPDATE todos SET done = ?2, completed_at = CASE WHEN ?2 THEN ?3 ELSE NULL END\n"
                                   "WHERE todo_id = ?1"));
        TW_TRY(up.bind_all(todo_id, std::int64_t{done}, now));
        const bool changed = TW_TRY(up.run()) > 0;
        std::vector<std::string> linked;
        {
            auto st = TW_TRY(c.prepare("SELECT DISTINCT COALESCE(canonical_id,loop_id) FROM open_loops WHERE todo_id=?1"));
            TW_TRY(st.bind_all(todo_id));
            while (TW_TRY(st.step())) linked.push_back(TW_TRY(st.text(0)));
        }
        for (const auto& id : linked) {
            bool follow = false;
            {
                auto st = TW_TRY(c.prepare(
                    "SELECT (?2 AND status='open') OR (NOT ?2 AND status='done' AND (promise_json IS NULL OR "
                    "json_extract(promise_json,'$.closed_by_todo')=1)) FROM open_loops WHERE loop_id=?1"));
                TW_TRY(st.bind_all(id, std::int64_t{done}));
                if (TW_TRY(st.step())) follow = TW_TRY(st.int64(0)) != 0;
            }
            if (!follow) continue;
            TW_TRY(set_loop_status(c, id, done ? "done" : "open", now, false));
            auto mark = TW_TRY(c.prepare("UPDATE open_loops SET promise_json=json_set(promise_json,'$.closed_by_todo',?2) "
                                         "WHERE loop_id=?1 AND promise_json IS NOT NULL"));
            TW_TRY(mark.bind_all(id, std::int64_t{done}));
            TW_TRY(mark.run());
        }
        return changed;
    });
}

Result<std::int64_t> todo_revision_stamp(db::Connection& c, std::int64_t todo_id) {
    std::int64_t stamp = 0;
    {
        auto st = TW_TRY(c.prepare("SELECT COALESCE(completed_at,created_at) FROM todos WHERE todo_id=?1"));
        TW_TRY(st.bind_all(todo_id));
        if (!TW_TRY(st.step())) return fail("query returned no rows", "no_rows");
        stamp = TW_TRY(st.int64(0));
    }
    auto st = TW_TRY(c.prepare("SELECT value FROM meta WHERE key=?1"));
    TW_TRY(st.bind_all("work_revision:todo:" + std::to_string(todo_id)));
    if (TW_TRY(st.step())) {
        auto text = st.text(0);
        if (text)
            if (auto v = parse_todo_number(*text)) return std::max(stamp, *v);
    }
    return stamp;
}

Result<bool> apply_work_action(db::Connection& c, std::string_view given_id, std::string_view action,
                               std::optional<std::int64_t> expected, const json* patch, std::int64_t now) {
    const auto id = TW_TRY(resolve_canonical_loop_id(c, given_id));
    const bool merged = id != given_id;
    if (action != "done" && action != "open" && action != "defer" && action != "annotate" && action != "dismissed")
        return fail("unsupported work action");
    auto tx = TW_TRY(db::Transaction::begin(c));
    const bool is_todo = id.starts_with("todo:");
    std::int64_t todo_id = 0;
    std::int64_t revision = 0;
    if (is_todo) {
        todo_id = TW_TRY(parse_todo_number(std::string_view(id).substr(5)));
        revision = TW_TRY(todo_revision_stamp(c, todo_id));
    } else {
        auto st = TW_TRY(c.prepare("SELECT state_revision FROM open_loops WHERE loop_id=?1"));
        TW_TRY(st.bind_all(id));
        if (!TW_TRY(st.step())) return false;
        revision = TW_TRY(st.int64(0));
    }
    if (expected) {
        if (merged) return std::unexpected(conflict_error({id, revision, true}));
        if (*expected != revision) return std::unexpected(conflict_error({id, revision, false}));
    }
    json obj = work_settings_json(TW_TRY(load_work_settings(c, id)));
    if (patch) {
        if (!patch->is_object()) return fail("settings must be an object");
        for (const auto& [key, value] : patch->items()) {  // nlohmann keeps object keys sorted
            if (key != "note" && key != "owner" && key != "due_at" && key != "priority" && key != "deferred_until")
                return fail("unknown work setting");
            obj[key] = value;
            if (key == "due_at") obj["due_cleared"] = value.is_null();
        }
    }
    WorkSettings s = TW_TRY(read_settings_object(obj));
    if (s.priority > 3 || s.note.size() > 2000 || (s.owner && s.owner->size() > 200)) return fail("invalid work annotation");
    if (action == "open") s.deferred_until.reset();
    if (action == "defer" && !(s.deferred_until && *s.deferred_until > now)) return fail("deferral must be in the future");
    if (s.due_at && !representable_date(*s.due_at)) return fail("invalid deadline");
    const json stored = work_settings_json(s);
    TW_TRY(set_meta(c, "work_settings:" + id, work_settings_text(s)));
    if (is_todo) {
        if (action == "dismissed") return fail("manual todos support done/open/defer/annotate");
        if (action == "done" || action == "open") TW_TRY(set_todo_done(c, todo_id, action == "done", now));
        TW_TRY(set_meta(c, "work_revision:" + id, std::to_string(revision + 1)));
    } else {
        if (action == "done" || action == "open" || action == "dismissed") {
            TW_TRY(set_loop_status(c, id, action, now, true));
        } else {
            auto st = TW_TRY(c.prepare("UPDATE open_loops SET state_revision=state_revision+1,state_updated_at=?2 WHERE loop_id=?1"));
            TW_TRY(st.bind_all(id, now));
            TW_TRY(st.run());
        }
        if (s.due_cleared || s.due_at) {
            auto st = TW_TRY(c.prepare("UPDATE open_loops SET due_at=?2 WHERE loop_id=?1"));
            TW_TRY(st.bind_all(id, s.due_cleared ? std::optional<std::int64_t>{} : s.due_at));
            TW_TRY(st.run());
        }
    }
    const json record{{"action", std::string(action)}, {"at", now}, {"id", id}, {"previous_revision", revision}, {"settings", stored}};
    auto ins = TW_TRY(c.prepare("INSERT INTO meta(key,value) VALUES(?1,?2)"));
    TW_TRY(ins.bind_all("work_correction:" + TW_TRY(new_loop_id()), record.dump()));
    TW_TRY(ins.run());
    TW_TRY(tx.commit());
    return true;
}

}  // namespace tarnwick::loops
