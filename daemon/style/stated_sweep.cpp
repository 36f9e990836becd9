#include "daemon/style/stated_sweep.h"

#include <ctime>
#include <map>

#include "base/log.h"
#include "base/unicode.h"
#include "daemon/db/db.h"
#include "daemon/style/learned.h"
#include "daemon/style/notes.h"

namespace tarnwick::style {

namespace {

const log::Logger& stated_sweep_log() {
    static const auto l = log::get("tarnwick_d::style_mining");
    return l;
}

}  // namespace

Result<SweepGate> read_sweep_gate(db::Db& db) {
    return db.read([](db::Connection& c) -> Result<SweepGate> {
        SweepGate g;
        {
            auto st = TW_TRY(c.cached("SELECT value FROM meta WHERE key = ?1"));
            TW_TRY(st.bind_all(std::string(kStatedSweepKey)));
            g.marker_present = TW_TRY(st.step());
        }
        auto st = TW_TRY(c.cached(
            "SELECT EXISTS(SELECT 1 FROM style_notes WHERE source = ?1 AND invalid_at IS NULL)\n"
            "            AND EXISTS(SELECT 1 FROM style_notes WHERE source = ?2 AND invalid_at IS NULL)"));
        TW_TRY(st.bind_all(std::string("stated"), std::string("learned")));
        if (TW_TRY(st.step())) g.both_tiers_live = TW_TRY(st.int64(0)) != 0;
        return g;
    });
}

Result<std::vector<std::string>> retire_contradicting_learned(db::Db& db,
                                                              const std::vector<StyleNote>& group, std::size_t standing,
                                                              const std::vector<Conflict>& pairs, std::int64_t now) {
    std::vector<bool> flagged(group.size(), false);
    bool any = false;
    for (const auto& p : pairs) {
        if (p.kind != ConflictKind::Contradiction) continue;
        const std::size_t lo = std::min(p.a, p.b), hi = std::max(p.a, p.b);
        if (lo < standing && hi >= standing && hi - standing < group.size()) flagged[hi - standing] = any = true;
    }
    if (!any) return std::vector<std::string>{};
    // Only the flagged notes are retired: the surface's other learned notes,
    // and those of surfaces that differ only by a "www." prefix, stay as
    // they are with their votes.
    std::vector<std::string> retired;
    TW_TRY(db.write([&](db::Connection& c) -> Result<void> {
        auto tx = TW_TRY(db::Transaction::begin(c, "BEGIN IMMEDIATE"));
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (!flagged[i]) continue;
            auto st = TW_TRY(c.cached("UPDATE style_notes SET invalid_at = ?1 WHERE note_id = ?2 AND invalid_at IS NULL"));
            TW_TRY(st.bind_all(now, group[i].note_id));
            TW_TRY(st.run());
            retired.push_back(group[i].bullet);
        }
        return tx.commit();
    }));
    return retired;
}

Result<std::size_t> sweep_learned_against_stated(db::Db& db, const VetoModel& model, const StatedEvents& events) {
    const auto stated = TW_TRY(db.read([](db::Connection& c) { return list_active_style_notes(c, kStated, std::nullopt); }));
    if (stated.empty()) return std::size_t{0};
    const auto learned =
        TW_TRY(db.read([](db::Connection& c) { return list_active_style_notes(c, std::string_view("learned"), std::nullopt); }));
    std::map<std::string, std::vector<StyleNote>> groups;
    for (const auto& n : learned) groups[text::to_lower(n.surface)].push_back(n);
    std::size_t scanned = 0, failed = 0, retired = 0;
    for (const auto& [key, group] : groups) {
        const std::string& surface = group.front().surface;
        const auto standing = notes_for_surface(stated, surface);
        if (standing.empty()) continue;
        ++scanned;
        std::vector<std::string> rules = standing;
        for (const auto& n : group) rules.push_back(n.bullet);
        if (!model.provider) {
            ++failed;
            continue;
        }
        auto pairs = conflict_check_with_fallback(*model.provider, model.model, model.fallback, surface, rules);
        if (!pairs) {
            stated_sweep_log().warn("style mining: sweep conflict scan failed — surface skipped: {} surface={}",
                          pairs.error().message(), surface);
            ++failed;
            continue;
        }
        if (pairs->empty()) continue;
        const auto gone = TW_TRY(retire_contradicting_learned(db, group, standing.size(), *pairs,
                                                              static_cast<std::int64_t>(std::time(nullptr))));
        for (const auto& b : gone) report_dropped_contradiction(surface, "sweep", b, events);
        retired += gone.size();
    }
    stated_sweep_log().info("style mining: learned-vs-stated sweep finished scanned={} retired={} failed={}", scanned, retired,
                  failed);
    if (failed > 0)
        return fail(std::to_string(failed) + " of " + std::to_string(scanned) + " surface(s) could not be scanned (" +
                    std::to_string(retired) + " rule(s) retired)");
    return retired;
}

Result<void> write_sweep_marker(db::Db& db, std::string_view key, std::int64_t now) {
    return db.write([&](db::Connection& c) -> Result<void> {
        auto st = TW_TRY(c.cached(
            "INSERT INTO meta (key, value) VALUES (?1, ?2)\n         ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
        TW_TRY(st.bind_all(std::string(key), std::to_string(now)));
        TW_TRY(st.run());
        return {};
    });
}

}  // namespace tarnwick::style
