#include "daemon/style/stated_store.h"

#include <algorithm>

#include "base/unicode.h"
#include "core/text/send_text.h"
#include "daemon/db/sqlite.h"
#include "daemon/style/merge.h"
#include "daemon/style/routes.h"
#include "daemon/style/rule_check.h"

namespace tarnwick::style {

namespace {

std::string_view active_bucket(std::int64_t n) {
    if (n < 4) return "1-3";
    if (n <= 6) return "4-6";
    if (n <= 9) return "7-9";
    return "10-12";
}

Result<void> insert_tombstone(db::Connection& c, std::string_view origin, std::string_view origin_id,
                              std::int64_t now) {
    auto st = TW_TRY(c.cached(
        "INSERT INTO style_notes(source, surface, bullet, updated_at, kind, origin, origin_id, invalid_at) "
        "VALUES ('stated', '', '[no rule]', ?1, '', ?2, ?3, ?1)"));
    TW_TRY(st.bind_all(now, std::string(origin), std::string(origin_id)));
    TW_TRY(st.run());
    return {};
}

Result<std::int64_t> count_active(db::Connection& c, const std::string& surface) {
    auto st = TW_TRY(c.cached(
        "SELECT COUNT(*) FROM style_notes WHERE source = 'stated' AND surface = ?1 COLLATE NOCASE "
        "AND invalid_at IS NULL AND bullet <> '[no rule]'"));
    TW_TRY(st.bind_all(surface));
    TW_TRY(st.step());
    return st.int64(0);
}

}  // namespace

Result<std::uint64_t> store_classified_rules(db::Connection& c, const std::vector<ClassifiedRule>& rules,
                                             std::string_view surface, std::string_view origin,
                                             std::string_view origin_id, std::int64_t now, const StatedEvents& events) {
    std::uint64_t stored = 0;
    for (const auto& r : rules) {
        const std::string target = r.scope == "all" ? std::string(kAllSurfaces) : std::string(surface);
        std::optional<std::string> spec;
        if (r.check)
            if (auto s = spec_from_check(*r.check, r.arg)) spec = spec_to_json(*s);
        const std::string kind = (r.kind == "tone" || r.kind == "lexical" || r.kind == "format") ? r.kind : "tone";
        StatedRuleInput in{target, kind, r.bullet, std::string(origin), std::string(origin_id), spec};
        if (!TW_TRY(merge_stated_rule(c, in, now))) continue;
        const std::int64_t active = count_active(c, target).value_or(0);
        ++stored;
        if (events)
            events("style_rule_stored", {{"scope", target == kAllSurfaces ? "all" : "this_surface"},
                                         {"kind", kind},
                                         {"origin", std::string(origin)},
                                         {"has_spec", spec ? "true" : "false"},
                                         {"active_on_surface", std::string(active_bucket(active))}});
    }
    if (stored == 0) TW_TRY(insert_tombstone(c, origin, origin_id, now));
    return stored;
}

Result<std::pair<std::uint64_t, std::uint64_t>> store_stated_outcome(
    db::Connection& c, const std::vector<ClassifiedRule>& rules, std::string_view surface, std::string_view origin,
    std::string_view origin_id, std::int64_t now, const std::vector<SupersededNote>& superseded,
    const StatedEvents& events) {
    using Pair = std::pair<std::uint64_t, std::uint64_t>;
    if (rules.empty()) {
        (void)insert_tombstone(c, origin, origin_id, now);
        return Pair{0, 0};
    }
    if (superseded.empty()) return Pair{TW_TRY(store_classified_rules(c, rules, surface, origin, origin_id, now, events)), 0};

    TW_TRY(c.exec("BEGIN IMMEDIATE"));
    std::vector<std::int64_t> ids;
    for (const auto& s : superseded) ids.push_back(s.note_id);
    auto work = [&]() -> Result<Pair> {
        const std::uint64_t retired = TW_TRY(retire_stated_rule(c, ids, now));
        const std::uint64_t stored = TW_TRY(store_classified_rules(c, rules, surface, origin, origin_id, now, events));
        return Pair{stored, retired};
    };
    auto done = work();
    if (!done) {
        (void)c.exec("ROLLBACK");
        return done;
    }
    if (auto commit = c.exec("COMMIT"); !commit) {
        // The connection goes back to the pool without an open transaction.
        (void)c.exec("ROLLBACK");
        return std::unexpected(commit.error());
    }
    if (events)
        for (const auto& s : superseded)
            events("style_rule_superseded", {{"kind", std::string(conflict_kind_name(s.relation))},
                                             {"scope", s.surface == kAllSurfaces ? "all" : "this_surface"}});
    return done;
}

Result<std::uint64_t> retire_stated_rule(db::Connection& c, const std::vector<std::int64_t>& note_ids, std::int64_t now) {
    auto note = TW_TRY(c.cached(
        "UPDATE style_notes SET invalid_at = ?1 WHERE note_id = ?2 AND source = ?3 AND invalid_at IS NULL"));
    std::uint64_t changed = 0;
    for (const std::int64_t id : note_ids) {
        if (id >= 0) {
            TW_TRY(note.reset());
            TW_TRY(note.bind_all(now, id, std::string("stated")));
            changed += static_cast<std::uint64_t>(TW_TRY(note.run()));
        } else {
            auto edit = TW_TRY(c.cached(
                "UPDATE personalization_style SET enabled = 0, revision = revision + 1 WHERE edit_id = ?1 "
                "AND enabled = 1 AND json_extract(note_json, '$.source') = 'stated'"));
            TW_TRY(edit.bind_all(-id));
            changed += static_cast<std::uint64_t>(TW_TRY(edit.run()));
        }
    }
    return changed;
}

Result<void> touch_stated_rules(db::Connection& c, const std::vector<std::int64_t>& note_ids, std::int64_t now) {
    for (const std::int64_t id : note_ids) {
        auto st = TW_TRY(c.cached(
            "UPDATE style_notes SET updated_at = MAX(updated_at, ?1), dormant_at = NULL, dormant_reason = NULL "
            "WHERE note_id = ?2 AND invalid_at IS NULL"));
        TW_TRY(st.bind_all(now, id));
        TW_TRY(st.run());
    }
    return {};
}

std::vector<SupersededNote> select_superseded_rules(const std::vector<StyleNote>& stored,
                                                    const std::vector<ClassifiedRule>& rules,
                                                    const std::vector<Conflict>& pairs) {
    std::vector<std::string> fresh;
    for (const auto& r : rules) fresh.push_back(send_text::normalize_words(r.bullet));
    std::vector<SupersededNote> out;
    const std::size_t s = stored.size(), n = rules.size();
    for (const auto& p : pairs) {
        if (!(p.a < s && s <= p.b && p.b < s + n)) continue;
        const StyleNote& old = stored[p.a];
        const ClassifiedRule& rule = rules[p.b - s];
        if (old.surface == kAllSurfaces && rule.scope != "all") continue;
        if (std::any_of(out.begin(), out.end(), [&](const SupersededNote& x) { return x.note_id == old.note_id; }))
            continue;
        const std::string words = send_text::normalize_words(old.bullet);
        if (std::find(fresh.begin(), fresh.end(), words) != fresh.end()) continue;
        out.push_back({old.surface, old.note_id, p.kind});
    }
    return out;
}

}  // namespace tarnwick::style
