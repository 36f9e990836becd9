#include "daemon/db/timetrack.h"

#include <sqlite3.h>

#include <map>
#include <tuple>

#include "base/unicode.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::timetrack {

std::string ledger_title(std::string_view title) {
    return std::string(text::truncate_chars(text::trim_ws(title), 160));
}

bool is_ignored_app(std::string_view app) {
    return text::iequals_ascii(app, "tarnwick");
}

Result<void> flush_ledger(db::Connection& c, const std::vector<LedgerRow>& rows) {
    if (rows.empty()) return {};
    auto tx = TW_TRY(db::Transaction::begin(c));
    for (const auto& r : rows) {
        if (!(r.seconds > 0)) continue;
        auto st = TW_TRY(
            c.cached("INSERT INTO time_ledger (hour_ts, app, domain, title, seconds)\n"
                     "VALUES (?1, ?2, ?3, ?4, ?5)\n"
                     "ON CONFLICT(hour_ts, app, domain, title)\n"
                     "DO UPDATE SET seconds = seconds + excluded.seconds"));
        TW_TRY(st.bind_all(r.hour_ts, r.app, r.domain, ledger_title(r.title), r.seconds));
        TW_TRY(st.run());
    }
    return tx.commit();
}

Result<void> stage_ledger(db::Connection& c, const std::vector<LedgerRow>& rows, std::int64_t now) {
    for (const auto& r : rows) {
        if (!(r.seconds > 0)) continue;
        auto st = TW_TRY(
            c.cached("INSERT INTO capture_progress (slot, hour_ts, app, domain, title, seconds, seen_at)\n"
                     "VALUES ('ledger', ?1, ?2, ?3, ?4, ?5, ?6)\n"
                     "ON CONFLICT(slot, hour_ts, app, domain, title)\n"
                     "DO UPDATE SET seconds = seconds + excluded.seconds"));
        TW_TRY(st.bind_all(r.hour_ts, r.app, r.domain, ledger_title(r.title), r.seconds, now));
        TW_TRY(st.run());
    }
    return {};
}

Result<void> fold_staged_ledger(db::Connection& c) {
    auto add = TW_TRY(
        c.cached("INSERT INTO time_ledger (hour_ts, app, domain, title, seconds)\n"
                 "SELECT hour_ts, app, domain, title, seconds FROM capture_progress\n"
                 "WHERE slot = 'ledger' AND seconds > 0\n"
                 "ON CONFLICT(hour_ts, app, domain, title)\n"
                 "DO UPDATE SET seconds = seconds + excluded.seconds"));
    TW_TRY(add.run());
    auto clear = TW_TRY(c.cached("DELETE FROM capture_progress WHERE slot = 'ledger'"));
    TW_TRY(clear.run());
    return {};
}

Result<void> for_each_ledger_row(db::Connection& c, std::int64_t from_ts, std::int64_t to_ts,
                                 const std::function<void(const LedgerRowView&)>& fn) {
    // The staged seconds of the last minutes: a few rows at most.
    std::map<std::tuple<std::int64_t, std::string, std::string, std::string>, double> staged;
    {
        auto st = TW_TRY(
            c.cached("SELECT hour_ts, app, domain, title, seconds FROM capture_progress\n"
                     "WHERE slot = 'ledger' AND hour_ts >= ?1 AND hour_ts < ?2"));
        TW_TRY(st.bind_all(from_ts, to_ts));
        while (TW_TRY(st.step()))
            staged[{TW_TRY(st.int64(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2)), TW_TRY(st.text(3))}] +=
                TW_TRY(st.real(4));
    }
    auto st = TW_TRY(
        c.cached("SELECT hour_ts, app, domain, title, seconds\n"
                 "FROM time_ledger\n"
                 "WHERE hour_ts >= ?1 AND hour_ts < ?2"));
    TW_TRY(st.bind_all(from_ts, to_ts));
    sqlite3_stmt* raw = st.raw();
    auto text_at = [&](int col) -> Result<std::string_view> {
        if (sqlite3_column_type(raw, col) != SQLITE_TEXT) return std::string_view(TW_TRY(st.text(col)));
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, col));
        return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(raw, col)));
    };
    while (TW_TRY(st.step())) {
        LedgerRowView r;
        r.hour_ts = TW_TRY(st.int64(0));
        r.app = TW_TRY(text_at(1));
        r.domain = TW_TRY(text_at(2));
        r.title = TW_TRY(text_at(3));
        r.seconds = TW_TRY(st.real(4));
        if (!staged.empty()) {
            auto it = staged.find({r.hour_ts, std::string(r.app), std::string(r.domain), std::string(r.title)});
            if (it != staged.end()) {
                r.seconds += it->second;
                staged.erase(it);
            }
        }
        fn(r);
    }
    for (const auto& [k, seconds] : staged)
        fn(LedgerRowView{std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k), seconds});
    return {};
}

Result<std::vector<LedgerRow>> load_ledger_range(db::Connection& c, std::int64_t from_ts, std::int64_t to_ts) {
    std::vector<LedgerRow> out;
    TW_TRY(for_each_ledger_row(c, from_ts, to_ts, [&](const LedgerRowView& r) {
        out.push_back({r.hour_ts, std::string(r.app), std::string(r.domain), std::string(r.title), r.seconds});
    }));
    return out;
}

Result<std::vector<TimeRule>> list_time_rules(db::Connection& c) {
    std::vector<TimeRule> out;
    auto st = TW_TRY(
        c.cached("SELECT rule_id, project, app, domain, title_contains, source, created_at\n"
                 "FROM time_rules\n"
                 "ORDER BY project COLLATE NOCASE ASC, rule_id ASC"));
    while (TW_TRY(st.step())) {
        TimeRule r;
        r.rule_id = TW_TRY(st.int64(0));
        r.project = TW_TRY(st.text(1));
        r.app = TW_TRY(st.opt_text(2));
        r.domain = TW_TRY(st.opt_text(3));
        r.title_contains = TW_TRY(st.opt_text(4));
        r.source = TW_TRY(st.text(5));
        r.created_at = TW_TRY(st.int64(6));
        out.push_back(std::move(r));
    }
    return out;
}

namespace {

std::optional<std::string> matcher(std::optional<std::string_view> v, bool lower) {
    if (!v) return std::nullopt;
    auto t = text::trim_ws(*v);
    if (t.empty()) return std::nullopt;
    return lower ? text::to_lower(t) : std::string(t);
}

}  // namespace

Result<TimeRule> insert_time_rule(db::Connection& c, std::string_view project, std::optional<std::string_view> app,
                                  std::optional<std::string_view> domain,
                                  std::optional<std::string_view> title_contains, std::string_view source,
                                  std::int64_t created_at) {
    TimeRule r;
    r.project = std::string(text::trim_ws(project));
    if (text::iequals_ascii(r.project, "unclassified")) return fail("'Unclassified' is a reserved bucket name");
    if (r.project.empty()) return fail("project name must not be empty");
    r.app = matcher(app, true);
    r.domain = matcher(domain, true);
    r.title_contains = matcher(title_contains, false);
    if (!r.app && !r.domain && !r.title_contains)
        return fail("a rule needs at least one matcher (app, domain, or title_contains)");
    r.source = std::string(source);
    r.created_at = created_at;
    auto st = TW_TRY(
        c.cached("INSERT INTO time_rules (project, app, domain, title_contains, source, created_at)\n"
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    TW_TRY(st.bind_all(r.project, r.app, r.domain, r.title_contains, r.source, r.created_at));
    TW_TRY(st.run());
    r.rule_id = c.last_insert_rowid();
    return r;
}

const TimeRule* match_time_rule(const std::vector<TimeRule>& rules, std::string_view app, std::string_view domain,
                                std::string_view title) {
    const TimeRule* best = nullptr;
    int best_score = 0;
    std::string a, d, t;
    bool lowered = false;
    for (const auto& r : rules) {
        if (!r.app && !r.domain && !r.title_contains) continue;
        if (!lowered) {
            // Lower-cased once, on the first rule that needs them.
            a = text::to_lower(app);
            d = text::to_lower(domain);
            t = text::to_lower(title);
            lowered = true;
        }
        int score = 0;
        if (r.app) {
            if (a != *r.app) continue;
            score += 1;
        }
        if (r.domain) {
            const std::string& m = *r.domain;
            bool ok = d == m || (d.size() > m.size() && d.ends_with(m) && d[d.size() - m.size() - 1] == '.');
            if (!ok) continue;
            score += 2;
        }
        if (r.title_contains) {
            if (t.find(text::to_lower(*r.title_contains)) == std::string::npos) continue;
            score += 4;
        }
        if (!best || score > best_score) {
            best = &r;
            best_score = score;
            continue;
        }
        if (score < best_score) continue;
        bool ru = r.source == "user", bu = best->source == "user";
        if (ru != bu) {
            if (ru) best = &r;
            continue;
        }
        if (r.rule_id > best->rule_id) best = &r;
    }
    return best;
}

}  // namespace tarnwick::timetrack
