#include "daemon/style/learned.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "base/unicode.h"
#include "core/text/invisible.h"
#include "core/writing/style_learn.h"
#include "daemon/db/db_log.h"
#include "daemon/db/sqlite.h"
#include "daemon/style/merge.h"

namespace tarnwick::style {

namespace {

constexpr std::string_view kLearnedTarget = "tarnwick_d::db::style_notes";
constexpr std::string_view kLearned = "learned";
constexpr std::size_t kPreview = 60;

void log_info(std::string_view message, std::initializer_list<db::logging::Field> fields) {
    db::logging::emit(db::logging::Level::info, kLearnedTarget, message, fields);
}

std::string preview(std::string_view s) { return std::string(text::truncate_chars(s, kPreview)); }

struct LearnedRow {
    std::string norm;
    std::string bullet;
    std::int64_t note_id = 0;
    std::int64_t updated_at = 0;
    std::int64_t corroborations = 0;
    bool lint = false;
};

struct Eviction {
    std::string retired;
    std::string reason;
    std::int64_t corroborations = 0;
};

Result<LearnedRow> insert_learned_note(db::Connection& c, const std::string& surface, const std::string& bullet,
                                       std::string norm, std::int64_t now) {
    auto st = TW_TRY(c.prepare("INSERT INTO style_notes (source, surface, bullet, updated_at, corroborations)\n"
                               "         VALUES (?1, ?2, ?3, ?4, 1)"));
    TW_TRY(st.bind_all(kLearned, surface, bullet, now));
    TW_TRY(st.run());
    LearnedRow r;
    r.norm = std::move(norm);
    r.bullet = bullet;
    r.note_id = c.last_insert_rowid();
    r.updated_at = now;
    r.corroborations = 1;
    r.lint = style_learn::rule_is_specific(bullet);
    return r;
}

struct Candidate {
    std::string text;
    std::string norm;
};

struct MergeWork {
    std::vector<AgedOutRule> aged;
    std::vector<Eviction> evictions;
    std::vector<std::int64_t> corroborated_counts;
};

Result<void> merge_in_transaction(db::Connection& c, const std::string& surface, const std::vector<Candidate>& candidates,
                                  std::int64_t now, LearnedMergeCounts& counts, MergeWork& work) {
    work.aged = TW_TRY(age_out_learned_notes(c, now));
    std::vector<LearnedRow> rows;
    {
        auto st = TW_TRY(c.cached("SELECT note_id, bullet, updated_at, corroborations FROM style_notes "
                                  "WHERE source = ?1 AND surface = ?2 COLLATE NOCASE AND invalid_at IS NULL "
                                  "ORDER BY note_id"));
        TW_TRY(st.bind_all(kLearned, surface));
        while (TW_TRY(st.step())) {
            LearnedRow r;
            r.note_id = TW_TRY(st.int64(0));
            r.bullet = TW_TRY(st.text(1));
            r.updated_at = TW_TRY(st.int64(2));
            r.corroborations = TW_TRY(st.int64(3));
            r.norm = style_learn::normalize_text(r.bullet);
            r.lint = style_learn::rule_is_specific(r.bullet);
            rows.push_back(std::move(r));
        }
    }
    for (const auto& cand : candidates) {
        LearnedRow* match = nullptr;
        for (auto& r : rows)
            if (r.norm == cand.norm) {
                match = &r;
                break;
            }
        if (!match) {
            const auto cand_words = word_set(cand.text);
            double best = -1.0;
            for (auto& r : rows) {
                if (!is_near_duplicate_rule(r.bullet, cand.text)) continue;
                const double sim = jaccard(word_set(r.bullet), cand_words);
                if (sim < kLearnedSimilarity) continue;
                if (sim >= best) {  // of equal similarities the later row wins
                    best = sim;
                    match = &r;
                }
            }
        }
        if (match) {
            auto st = TW_TRY(c.prepare("UPDATE style_notes SET corroborations = corroborations + 1, updated_at = ?1 "
                                       "WHERE note_id = ?2"));
            TW_TRY(st.bind_all(now, match->note_id));
            TW_TRY(st.run());
            match->corroborations += 1;
            match->updated_at = now;
            work.corroborated_counts.push_back(match->corroborations);
            ++counts.corroborated;
            continue;
        }
        if (static_cast<std::int64_t>(rows.size()) < kLearnedCap) {
            rows.push_back(TW_TRY(insert_learned_note(c, surface, cand.text, cand.norm, now)));
            ++counts.inserted;
            continue;
        }
        auto victim = rows.end();
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            if (it->corroborations >= 2) continue;
            if (!it->lint && it->updated_at > now - kSettlingSeconds) continue;
            auto key = [](const LearnedRow& r) {
                return std::make_tuple(!r.lint, r.corroborations, r.updated_at, r.note_id);
            };
            if (victim == rows.end() || key(*it) < key(*victim)) victim = it;
        }
        if (victim == rows.end()) {
            ++counts.dropped;
            log_info("style notes: learned tier at cap and every stored rule is better corroborated or still settling — "
                     "new bullet dropped",
                     {{"surface", surface}, {"candidate", preview(cand.text)}});
            continue;
        }
        Eviction ev{preview(victim->bullet), victim->lint ? "lint" : "low_corroboration", victim->corroborations};
        auto del = TW_TRY(c.prepare("DELETE FROM style_notes WHERE note_id = ?1"));
        TW_TRY(del.bind_all(victim->note_id));
        TW_TRY(del.run());
        rows.erase(victim);
        work.evictions.push_back(std::move(ev));
        rows.push_back(TW_TRY(insert_learned_note(c, surface, cand.text, cand.norm, now)));
        ++counts.evicted;
        ++counts.inserted;
    }
    return {};
}

std::string age_condition() { return "source = ?4 AND ?1 - updated_at > MIN(?2 * MAX(corroborations, 1), ?3)"; }

bool restates_deleted(const std::vector<std::string>& deleted, std::string_view text) {
    for (const auto& d : deleted)
        if (is_near_duplicate_rule(d, text)) return true;
    return false;
}

}  // namespace

std::string corroboration_bucket(std::int64_t c) {
    if (c < 2) return "1";
    if (c == 2) return "2";
    if (c <= 4) return "3-4";
    if (c <= 9) return "5-9";
    return "10+";
}

Result<std::vector<AgedOutRule>> age_out_learned_notes(db::Connection& c, std::int64_t now) {
    std::vector<AgedOutRule> out;
    {
        auto st = TW_TRY(c.prepare("SELECT surface, bullet, corroborations, (?1 - updated_at) / 86400 FROM style_notes "
                                   "WHERE " + age_condition()));
        TW_TRY(st.bind_all(now, kAgeingAllowancePerVote, kAgeingAllowanceMax, kLearned));
        while (TW_TRY(st.step())) {
            AgedOutRule r;
            r.surface = TW_TRY(st.text(0));
            r.bullet = preview(TW_TRY(st.text(1)));
            r.corroborations = TW_TRY(st.int64(2));
            r.age_days = TW_TRY(st.int64(3));
            out.push_back(std::move(r));
        }
    }
    if (!out.empty()) {
        auto del = TW_TRY(c.prepare("DELETE FROM style_notes WHERE " + age_condition()));
        TW_TRY(del.bind_all(now, kAgeingAllowancePerVote, kAgeingAllowanceMax, kLearned));
        TW_TRY(del.run());
    }
    return out;
}

std::vector<StyleEvent> report_aged_out_notes(const std::vector<AgedOutRule>& rules) {
    std::vector<StyleEvent> events;
    for (const auto& r : rules) {
        const auto allowance = std::min<std::int64_t>(30 * std::max<std::int64_t>(r.corroborations, 1), 120);
        log_info("style notes: learned rule aged out",
                 {{"surface", r.surface},
                  {"retired", r.bullet},
                  {"corroborations", std::to_string(r.corroborations)},
                  {"age_days", std::to_string(r.age_days)},
                  {"allowance_days", std::to_string(allowance)}});
        events.push_back({"style_rule_evicted",
                          {{"tier", "learned"}, {"reason", "age"}, {"corroborations", corroboration_bucket(r.corroborations)}}});
    }
    return events;
}

Result<LearnedMergeCounts> merge_learned_rules(db::Connection& c, std::string_view surface_in,
                                               const std::vector<std::string>& bullets, std::int64_t now) {
    LearnedMergeCounts counts;
    const std::string surface(text::cut_at_char_boundary(text::strip_invisible_chars(surface_in), kSurfaceLimit));
    if (surface.empty()) return counts;
    const auto deleted = TW_TRY(list_deleted_bullets(c, surface));
    std::vector<Candidate> candidates;
    std::set<std::string> seen;
    for (const auto& b : bullets) {
        auto shortened = style_learn::strip_long_example(text::trim_ws(b));
        std::string t(text::cut_at_char_boundary(shortened, kRuleTextLimit));
        if (t.empty()) continue;
        if (restates_deleted(deleted, t)) {
            log_info("style notes: learned rule restates one the user deleted — refused", {{"surface", surface}, {"bullet", t}});
            continue;
        }
        auto norm = style_learn::normalize_text(t);
        if (!seen.insert(norm).second) continue;
        candidates.push_back({std::move(t), std::move(norm)});
    }
    if (candidates.empty()) return counts;

    TW_TRY(c.exec("BEGIN IMMEDIATE"));
    MergeWork work;
    if (auto r = merge_in_transaction(c, surface, candidates, now, counts, work); !r) {
        (void)c.exec("ROLLBACK");
        return std::unexpected(std::move(r).error());
    }
    if (auto done = c.exec("COMMIT"); !done) {
        (void)c.exec("ROLLBACK");
        return std::unexpected(std::move(done).error());
    }
    counts.events = report_aged_out_notes(work.aged);
    for (const auto& ev : work.evictions) {
        log_info("style notes: learned rule evicted to make room for new evidence",
                 {{"surface", surface},
                  {"retired", ev.retired},
                  {"corroborations", std::to_string(ev.corroborations)},
                  {"reason", ev.reason}});
        counts.events.push_back({"style_rule_evicted",
                                 {{"tier", "learned"}, {"reason", ev.reason}, {"corroborations", corroboration_bucket(ev.corroborations)}}});
    }
    for (auto n : work.corroborated_counts)
        counts.events.push_back({"style_rule_corroborated", {{"tier", "learned"}, {"corroborations", corroboration_bucket(n)}}});
    return counts;
}

namespace {

Result<std::vector<AgedOutRule>> replace_in_transaction(db::Connection& c, std::string_view tier,
                                                        std::optional<std::string> surface,
                                                        const std::vector<NoteIn>& notes, std::int64_t now) {
    std::map<std::string, std::int64_t> carried;
    {
        auto st = TW_TRY(c.cached("SELECT bullet, corroborations FROM style_notes WHERE source = ?1 "
                                  "AND (?2 IS NULL OR surface = ?2 COLLATE NOCASE)"));
        TW_TRY(st.bind_all(tier, surface));
        while (TW_TRY(st.step())) {
            auto norm = style_learn::normalize_text(TW_TRY(st.text(0)));
            auto n = TW_TRY(st.int64(1));
            auto [it, fresh] = carried.emplace(std::move(norm), n);
            if (!fresh) it->second = std::max(it->second, n);
        }
    }
    if (surface) {
        auto del = TW_TRY(c.prepare("DELETE FROM style_notes WHERE source = ?1 AND surface = ?2 COLLATE NOCASE"));
        TW_TRY(del.bind_all(tier, *surface));
        TW_TRY(del.run());
    } else {
        auto del = TW_TRY(c.prepare("DELETE FROM style_notes WHERE source = ?1"));
        TW_TRY(del.bind_all(tier));
        TW_TRY(del.run());
    }
    std::vector<AgedOutRule> aged;
    if (tier == kLearned) aged = TW_TRY(age_out_learned_notes(c, now));
    std::map<std::string, std::vector<std::string>> deleted_by_surface;
    for (const auto& n : notes) {
        const std::string s(text::cut_at_char_boundary(text::strip_invisible_chars(n.surface), kSurfaceLimit));
        auto it = deleted_by_surface.find(s);
        if (it == deleted_by_surface.end()) it = deleted_by_surface.emplace(s, TW_TRY(list_deleted_bullets(c, s))).first;
        const auto trimmed = std::string(text::trim_ws(n.bullet));
        if (restates_deleted(it->second, trimmed)) {
            log_info("style notes: " + std::string(tier) + " rule restates one the user deleted — refused",
                     {{"surface", s}, {"bullet", n.bullet}});
            continue;
        }
        std::string t = tier == kLearned ? style_learn::strip_long_example(trimmed) : trimmed;
        t = std::string(text::cut_at_char_boundary(t, kRuleTextLimit));
        if (t.empty() || s.empty()) continue;
        std::int64_t votes = 1;
        if (auto k = carried.find(style_learn::normalize_text(t)); k != carried.end()) votes = k->second;
        auto ins = TW_TRY(c.cached("INSERT INTO style_notes (source, surface, bullet, updated_at, corroborations)\n"
                                   "             VALUES (?1, ?2, ?3, ?4, ?5)"));
        TW_TRY(ins.bind_all(tier, s, t, n.updated_at.value_or(now), votes));
        TW_TRY(ins.run());
    }
    return aged;
}

}  // namespace

Result<std::vector<StyleEvent>> replace_learned_notes(db::Connection& c, std::string_view tier,
                                                      std::optional<std::string_view> surface,
                                                      const std::vector<NoteIn>& notes, std::int64_t now) {
    if (tier != "learned" && tier != "observed") return fail("unknown style-note source: " + std::string(tier));
    TW_TRY(c.exec("BEGIN IMMEDIATE"));
    std::optional<std::string> s;
    if (surface) s = text::strip_invisible_chars(*surface);
    auto aged = replace_in_transaction(c, tier, s, notes, now);
    if (!aged) {
        (void)c.exec("ROLLBACK");
        return std::unexpected(std::move(aged).error());
    }
    if (auto done = c.exec("COMMIT"); !done) {
        (void)c.exec("ROLLBACK");
        return std::unexpected(std::move(done).error());
    }
    return report_aged_out_notes(*aged);
}

}  // namespace tarnwick::style
