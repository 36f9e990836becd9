#include "daemon/style/merge.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/text/char_props.h"
#include "core/text/invisible.h"
#include "core/writing/style_learn.h"
#include "daemon/db/db_log.h"
#include "daemon/db/sqlite.h"
#include "daemon/style/notes.h"
#include "daemon/style/rule_check.h"

namespace tarnwick::style {

namespace {

constexpr std::string_view kMergeTarget = "tarnwick_d::db::style_notes";

constexpr std::array<std::string_view, 16> kNegationWords = {
    "no", "not", "never", "dont", "don", "stop", "without", "avoid",
    "inga", "inte", "ingen", "inget", "aldrig", "sluta", "utan", "undvik"};

void merge_log_info(std::string_view message, std::initializer_list<db::logging::Field> fields) {
    db::logging::emit(db::logging::Level::info, kMergeTarget, message, fields);
}

struct LiveRule {
    std::int64_t note_id = 0;
    std::string bullet;
    std::optional<std::string> spec;
};

Result<void> retire(db::Connection& c, std::int64_t note_id, std::int64_t now) {
    auto st = TW_TRY(c.prepare("UPDATE style_notes SET invalid_at = ?1 WHERE note_id = ?2"));
    TW_TRY(st.bind_all(now, note_id));
    TW_TRY(st.run());
    return {};
}

Result<void> refresh(db::Connection& c, std::int64_t note_id, std::int64_t now) {
    auto st = TW_TRY(c.prepare("UPDATE style_notes SET updated_at = ?1, dormant_at = NULL, dormant_reason = NULL "
                               "WHERE note_id = ?2"));
    TW_TRY(st.bind_all(now, note_id));
    TW_TRY(st.run());
    return {};
}

// Steps that run inside the write scope. True: a row was inserted.
Result<bool> merge_in_scope(db::Connection& c, const std::string& surface, const std::string& bullet,
                            const std::string& norm, const StatedRuleInput& in,
                            const std::optional<std::string>& spec, const std::optional<std::string>& key,
                            std::int64_t now) {
    std::vector<LiveRule> live;
    {
        auto st = TW_TRY(c.cached("SELECT note_id, bullet, spec, updated_at FROM style_notes "
                                  "WHERE source = ?1 AND surface = ?2 COLLATE NOCASE AND invalid_at IS NULL "
                                  "ORDER BY updated_at, note_id"));
        TW_TRY(st.bind_all(kStated, surface));
        while (TW_TRY(st.step())) {
            LiveRule r;
            r.note_id = TW_TRY(st.int64(0));
            r.bullet = TW_TRY(st.text(1));
            r.spec = TW_TRY(st.opt_text(2));
            live.push_back(std::move(r));
        }
    }
    for (const auto& r : live) {
        if (style_learn::normalize_text(r.bullet) == norm) {
            TW_TRY(refresh(c, r.note_id, now));
            return false;
        }
    }
    const auto words = word_set(bullet);
    if (words.size() >= 3) {
        const bool neg = has_negation(words);
        const auto digits = digit_words(words);
        for (const auto& r : live) {
            const auto old = word_set(r.bullet);
            if (old.size() < 3) continue;
            if (has_negation(old) != neg) continue;
            const auto old_digits = digit_words(old);
            if (!digits.empty() && !old_digits.empty() && digits != old_digits) continue;
            const bool subset_new = std::includes(old.begin(), old.end(), words.begin(), words.end());
            const bool subset_old = std::includes(words.begin(), words.end(), old.begin(), old.end());
            if (!(jaccard(words, old) >= 0.6 || subset_new || subset_old)) continue;
            if (words.size() > old.size()) {
                TW_TRY(retire(c, r.note_id, now));
                merge_log_info("style notes: stated rule refines a near-duplicate — old one retired",
                         {{"bullet", bullet}, {"superseded", r.bullet}});
                break;
            }
            TW_TRY(refresh(c, r.note_id, now));
            merge_log_info("style notes: stated rule restates a near-duplicate — refreshed",
                     {{"bullet", bullet}, {"kept", r.bullet}});
            return false;
        }
    }
    if (key) {
        for (const auto& r : live)
            if (r.spec && spec_check_key(*r.spec) == key) TW_TRY(retire(c, r.note_id, now));
    }
    {
        auto st = TW_TRY(c.cached("SELECT COUNT(*) FROM style_notes WHERE source = ?1 AND surface = ?2 COLLATE NOCASE "
                                  "AND invalid_at IS NULL AND dormant_at IS NULL"));
        TW_TRY(st.bind_all(kStated, surface));
        TW_TRY(st.step());
        const auto active = TW_TRY(st.int64(0));
        TW_TRY(st.reset());
        if (active >= kStatedCap && !live.empty()) TW_TRY(retire(c, live.front().note_id, now));
    }
    auto ins = TW_TRY(c.prepare("INSERT INTO style_notes (source, surface, bullet, updated_at, kind, origin, origin_id, "
                                "spec) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)"));
    TW_TRY(ins.bind_all(kStated, surface, bullet, now, in.kind, in.origin, in.origin_id, spec));
    TW_TRY(ins.run());
    return true;
}

}  // namespace

std::set<std::string> word_set(std::string_view text) {
    const std::string lowered = text::to_lower(text);
    std::set<std::string> out;
    std::string cur;
    std::size_t pos = 0;
    while (pos < lowered.size()) {
        const std::size_t start = pos;
        const char32_t c = text::next_code_point(lowered, pos);
        if (text::is_alphanumeric(c)) {
            cur.append(lowered, start, pos - start);
        } else if (!cur.empty()) {
            out.insert(std::move(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) out.insert(std::move(cur));
    return out;
}

bool has_negation(const std::set<std::string>& words) {
    for (auto w : kNegationWords)
        if (words.contains(std::string(w))) return true;
    return false;
}

std::set<std::string> digit_words(const std::set<std::string>& words) {
    std::set<std::string> out;
    for (const auto& w : words)
        if (!w.empty() && w.find_first_not_of("0123456789") == std::string::npos) out.insert(w);
    return out;
}

double jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
    if (a.empty() || b.empty()) return 0.0;
    std::size_t common = 0;
    for (const auto& w : a)
        if (b.contains(w)) ++common;
    return static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
}

bool is_near_duplicate_rule(std::string_view a, std::string_view b) {
    const auto na = style_learn::normalize_text(a);
    if (!na.empty() && na == style_learn::normalize_text(b)) return true;
    const auto wa = word_set(a);
    const auto wb = word_set(b);
    if (jaccard(wa, wb) >= 0.5) return has_negation(wa) == has_negation(wb);
    return false;
}

std::optional<std::string> spec_check_key(std::string_view spec_text) {
    auto v = nlohmann::json::parse(spec_text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    auto it = v.find("check");
    if (it == v.end() || !it->is_string()) return std::nullopt;
    auto check = it->get<std::string>();
    if (check == "ban_phrase") {
        std::string phrase;
        if (auto p = v.find("phrase"); p != v.end() && p->is_string()) phrase = text::to_lower(p->get<std::string>());
        return "ban_phrase:" + phrase;
    }
    return check;
}

Result<std::vector<std::string>> list_deleted_bullets(db::Connection& c, std::string_view surface) {
    const auto s = text::strip_invisible_chars(surface);
    // "surface = ?1 COLLATE NOCASE OR surface = ?2 COLLATE NOCASE" misses rows
    // on this SQLite (the OR is rewritten to an IN over the surface index,
    // which compares in binary); the IN with the collation on the column does not.
    auto st = TW_TRY(c.cached("SELECT bullet FROM style_deleted WHERE surface COLLATE NOCASE IN (?1, ?2) "
                              "ORDER BY deleted_id DESC"));
    TW_TRY(st.bind_all(s, kAllSurfaces));
    std::vector<std::string> out;
    while (TW_TRY(st.step())) out.push_back(TW_TRY(st.text(0)));
    return out;
}

Result<bool> merge_stated_rule(db::Connection& c, const StatedRuleInput& in, std::int64_t now) {
    const std::string surface(text::cut_at_char_boundary(text::strip_invisible_chars(in.surface), kSurfaceLimit));
    const std::string bullet(text::cut_at_char_boundary(text::trim_ws(in.bullet), kRuleTextLimit));
    if (surface.empty() || bullet.empty()) return false;
    const auto norm = style_learn::normalize_text(bullet);

    const auto deleted = TW_TRY(list_deleted_bullets(c, surface));
    for (const auto& d : deleted) {
        if (!is_near_duplicate_rule(d, bullet)) continue;
        if (in.origin != "settings" && in.origin != "chat") {
            merge_log_info("style notes: rule restates one the user deleted — refused", {{"bullet", bullet}, {"origin", in.origin}});
            return false;
        }
        std::vector<std::int64_t> ids;
        {
            auto st = TW_TRY(c.cached("SELECT deleted_id, bullet FROM style_deleted WHERE surface COLLATE NOCASE IN (?1, ?2)"));
            TW_TRY(st.bind_all(surface, kAllSurfaces));
            while (TW_TRY(st.step())) {
                auto id = TW_TRY(st.int64(0));
                if (is_near_duplicate_rule(TW_TRY(st.text(1)), bullet)) ids.push_back(id);
            }
        }
        for (auto id : ids) {
            auto del = TW_TRY(c.prepare("DELETE FROM style_deleted WHERE deleted_id = ?1"));
            TW_TRY(del.bind_all(id));
            TW_TRY(del.run());
        }
        merge_log_info("style notes: user re-stated a deleted rule — negative cleared",
                 {{"bullet", bullet}, {"cleared", std::to_string(ids.size())}});
        break;
    }

    std::optional<std::string> spec = in.spec;
    if (spec && !parse_spec_json(*spec, bullet)) {
        db::logging::emit(db::logging::Level::warn, kMergeTarget,
                          "style notes: spec contradicts its own rule — stored without enforcement",
                          {{"bullet", bullet}, {"spec", *spec}});
        spec.reset();
    }
    std::optional<std::string> key;
    if (spec) key = spec_check_key(*spec);

    const bool nested = c.in_transaction();
    TW_TRY(c.exec(nested ? "SAVEPOINT merge_stated" : "BEGIN IMMEDIATE"));
    auto inserted = merge_in_scope(c, surface, bullet, norm, in, spec, key, now);
    if (!inserted) {
        (void)c.exec(nested ? "ROLLBACK TO merge_stated; RELEASE merge_stated" : "ROLLBACK");
        return inserted;
    }
    if (auto done = c.exec(nested ? "RELEASE merge_stated" : "COMMIT"); !done) {
        // Never hand the connection back with the transaction still open.
        if (!nested) (void)c.exec("ROLLBACK");
        return std::unexpected(std::move(done).error());
    }
    return *inserted;
}

}  // namespace tarnwick::style
