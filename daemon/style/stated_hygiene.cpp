#include "daemon/style/stated_hygiene.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <set>

#include "base/exception_text.h"
#include "base/log.h"
#include "daemon/db/db.h"
#include "daemon/style/stated_conflict.h"
#include "daemon/style/stated_store.h"
#include "daemon/style/stated_words.h"

namespace tarnwick::style {
namespace {

const log::Logger& stated_hygiene_log() {
    static const auto l = log::get("tarnwick_d::stated_rules");
    return l;
}

// "All surfaces" rules stored from edit instructions within one minute, at
// least this many, came from a burst of old rewrites rather than from the
// user restating a preference.
constexpr std::int64_t kBurstSize = 3;
constexpr std::int64_t kBurstAge = 14 * 86400;

bool is_global(const StyleNote& n) { return n.surface == kAllSurfaces; }

}  // namespace

std::string_view sweep_reason_name(SweepReason r) {
    switch (r) {
        case SweepReason::contradiction: return "contradiction";
        case SweepReason::duplicate: return "duplicate";
        case SweepReason::not_style: return "not_style";
        case SweepReason::one_shot: return "one_shot";
        case SweepReason::retro_burst: return "retro_burst";
    }
    return "contradiction";
}

Result<bool> read_hygiene_marker(db::Connection& c) {
    auto st = TW_TRY(c.cached("SELECT COUNT(*) FROM meta WHERE key = ?1"));
    TW_TRY(st.bind_all(kStatedHygieneKey));
    TW_TRY(st.step());
    return TW_TRY(st.int64(0)) > 0;
}

Result<SweepCandidates> load_sweep_candidates(db::Connection& c, std::int64_t now) {
    SweepCandidates out;
    out.rules = TW_TRY(list_active_style_notes(c, kStated, std::nullopt));
    auto st = TW_TRY(c.cached(
        "SELECT note_id FROM style_notes\n"
        " WHERE source = 'stated' AND surface = ?1 AND origin = 'edit_instruction' AND invalid_at IS NULL\n"
        "   AND bullet != '[no rule]' AND updated_at < ?3\n"
        "   AND strftime('%Y-%m-%d %H:%M', updated_at, 'unixepoch') IN (\n"
        "       SELECT strftime('%Y-%m-%d %H:%M', updated_at, 'unixepoch') AS minute FROM style_notes\n"
        "        WHERE source = 'stated' AND surface = ?1 AND origin = 'edit_instruction' AND bullet != '[no rule]'\n"
        "        GROUP BY minute HAVING COUNT(*) >= ?2)\n"
        " ORDER BY note_id ASC"));
    TW_TRY(st.bind_all(kAllSurfaces, kBurstSize, now - kBurstAge));
    while (TW_TRY(st.step())) out.burst_ids.push_back(TW_TRY(st.int64(0)));
    return out;
}

std::vector<CheckGroup> sweep_check_groups(const std::vector<StyleNote>& rules) {
    std::vector<std::size_t> global;
    std::map<std::string, std::vector<std::size_t>> by_surface;  // byte order of the surface
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (is_global(rules[i]))
            global.push_back(i);
        else
            by_surface[rules[i].surface].push_back(i);
    }
    std::vector<CheckGroup> groups;
    if (global.size() >= 2) groups.push_back({std::string(kAllSurfaces), global});
    for (auto& [surface, positions] : by_surface) {
        positions.insert(positions.end(), global.begin(), global.end());
        if (positions.size() >= 2) groups.push_back({surface, std::move(positions)});
    }
    return groups;
}

void mark_conflicts(const std::vector<StyleNote>& rules, const CheckGroup& group,
                    const std::vector<Conflict>& conflicts, SweepMarks& marks) {
    for (const auto& k : conflicts) {
        if (k.a >= group.positions.size() || k.b >= group.positions.size()) continue;
        const StyleNote& a = rules[group.positions[k.a]];
        const StyleNote& b = rules[group.positions[k.b]];
        if (is_global(a) != is_global(b)) {
            // A surface's own rule as new as the global one is its exception.
            const StyleNote& local = is_global(a) ? b : a;
            const StyleNote& global = is_global(a) ? a : b;
            if (!(local.updated_at < global.updated_at)) continue;
        }
        if (marks.contains(a.note_id) || marks.contains(b.note_id)) continue;
        const bool a_older = a.updated_at != b.updated_at ? a.updated_at < b.updated_at : a.note_id < b.note_id;
        const SweepReason why = k.kind == ConflictKind::Contradiction ? SweepReason::contradiction : SweepReason::duplicate;
        marks.emplace(a_older ? a.note_id : b.note_id, why);
    }
}

Result<SweepCounts> retire_swept_rules(db::Connection& c, const SweepMarks& marks, std::int64_t now,
                                       const StatedEvents& events) {
    SweepCounts counts{};
    if (marks.empty()) return counts;
    TW_TRY(c.exec("BEGIN IMMEDIATE"));
    std::vector<SweepReason> retired;
    for (const auto& [id, why] : marks) {
        auto changed = retire_stated_rule(c, {id}, now);
        if (!changed) {
            (void)c.exec("ROLLBACK");
            return std::unexpected(changed.error());
        }
        if (*changed > 0) retired.push_back(why);
    }
    if (auto commit = c.exec("COMMIT"); !commit) {
        // The connection goes back to the pool without an open transaction.
        (void)c.exec("ROLLBACK");
        return std::unexpected(commit.error());
    }
    for (const SweepReason why : retired) {
        ++counts[static_cast<std::size_t>(why)];
        if (events) events("style_rule_swept", {{"reason", std::string(sweep_reason_name(why))}});
    }
    return counts;
}

Result<void> hygiene_sweep(StatedRuntime& rt, const ClassifierSettings& cs) {
    const std::int64_t now = std::time(nullptr);
    auto cand = TW_TRY(rt.db->read([&](db::Connection& c) { return load_sweep_candidates(c, now); }));
    SweepMarks marks;
    std::uint64_t calls = 0, failed = 0;
    for (const auto& group : sweep_check_groups(cand.rules)) {
        ++calls;
        std::vector<std::string> bullets;
        for (const std::size_t p : group.positions) bullets.push_back(cand.rules[p].bullet);
        auto found = conflict_check_with_fallback(cs.provider, cs.model, cs.fallback_model, group.surface, bullets);
        if (!found) {
            ++failed;
            stated_hygiene_log().warn("stated rules: sweep conflict check failed: {} surface={}", found.error().to_string(),
                          group.surface);
            continue;
        }
        mark_conflicts(cand.rules, group, *found, marks);
    }
    for (const auto& r : cand.rules)
        if (mentions_current_message(r.bullet)) marks.emplace(r.note_id, SweepReason::one_shot);
    for (const auto& r : cand.rules)
        if (!is_style_rule(r.bullet)) marks.emplace(r.note_id, SweepReason::not_style);
    for (const std::int64_t id : cand.burst_ids) marks.emplace(id, SweepReason::retro_burst);

    const SweepCounts counts =
        TW_TRY(rt.db->write([&](db::Connection& c) { return retire_swept_rules(c, marks, now, rt.events); }));
    std::uint64_t total = 0;
    for (const auto n : counts) total += n;
    stated_hygiene_log().info(
        "stated rules: hygiene sweep retired {} rule(s) active={} calls={} contradiction={} duplicate={} not_style={} "
        "one_shot={} retro_burst={}",
        total, cand.rules.size(), calls, counts[0], counts[1], counts[2], counts[3], counts[4]);
    if (failed > 0)
        return fail(std::to_string(failed) + " of " + std::to_string(calls) + " conflict check(s) failed (" +
                    std::to_string(total) + " rule(s) retired)");
    return {};
}

void run_boot_hygiene_sweep(StatedRuntime& rt, const ClassifierSettings& cs) {
    try {
        auto present = rt.db->read([](db::Connection& c) { return read_hygiene_marker(c); });
        if (!present) {
            stated_hygiene_log().warn("stated rules: sweep marker read failed \xE2\x80\x94 sweep skipped this boot: {}",
                          present.error().message());
            return;
        }
        if (*present) return;
    } catch (...) {
        stated_hygiene_log().warn("stated rules: sweep marker read threw an exception \xE2\x80\x94 sweep skipped this boot: {}",
                      exception_text(std::current_exception()));
        return;
    }
    Result<void> swept;
    try {
        swept = hygiene_sweep(rt, cs);
    } catch (...) {
        swept = fail("the sweep threw an exception: " + exception_text(std::current_exception()));
    }
    if (!swept) {
        stated_hygiene_log().warn("stated rules: hygiene sweep failed \xE2\x80\x94 will retry next boot: {}",
                      swept.error().to_string());
        return;
    }
    try {
        const std::int64_t done_at = std::time(nullptr);
        auto written = rt.db->write([&](db::Connection& c) -> Result<void> {
            auto st = TW_TRY(c.cached(
                "INSERT INTO meta (key, value) VALUES (?1, ?2)\n ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
            TW_TRY(st.bind_all(kStatedHygieneKey, std::to_string(done_at)));
            TW_TRY(st.run());
            return {};
        });
        if (!written)
            stated_hygiene_log().warn("stated rules: sweep marker write failed: {}", written.error().message());
    } catch (...) {
        stated_hygiene_log().warn("stated rules: sweep marker write threw an exception: {}", exception_text(std::current_exception()));
    }
}

}  // namespace tarnwick::style
