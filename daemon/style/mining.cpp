#include "daemon/style/mining.h"

#include <algorithm>
#include <set>

#include <utf8proc.h>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/body.h"
#include "core/text/char_props.h"
#include "core/text/send_diff.h"
#include "core/text/send_text.h"
#include "core/text/text.h"
#include "daemon/db/db.h"
#include "daemon/db/snapshot_reads.h"

namespace tarnwick::style {

namespace {

const log::Logger& mining_log() {
    static const auto l = log::get("tarnwick_d::style_mining");
    return l;
}

constexpr std::int64_t kLedgerWindow = 2'592'000;
constexpr std::int64_t kCaptureWindow = 1'800;

// Lower-cased runs of letters and digits.
std::vector<std::string> alnum_words(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = text::next_code_point(text, i);
        if (text::is_alphanumeric(cp)) {
            text::append_utf8(cur, cp);
        } else if (!cur.empty()) {
            out.push_back(text::to_lower(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(text::to_lower(cur));
    return out;
}

bool is_lowercase_letter(char32_t cp) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_LL;
}

std::string trim_copy(std::string_view s) { return std::string(text::trim_ws(s)); }

void retire(db::Db& db, std::int64_t output_id, std::int64_t now, Result<void>& status) {
    if (!status) return;
    status = db.write([&](db::Connection& c) -> Result<void> {
        auto st = TW_TRY(c.cached("UPDATE inline_outputs SET mined_at = ?1 WHERE output_id = ?2"));
        TW_TRY(st.bind_all(now, output_id));
        TW_TRY(st.run());
        return {};
    });
}

// The candidate shares no word with the delivery, or is compose chrome.
bool shares_no_words(std::string_view output, std::string_view sent) {
    if (send_text::looks_like_compose_chrome(sent)) return true;
    const auto a = alnum_words(output);
    const std::set<std::string> have(a.begin(), a.end());
    for (const auto& w : alnum_words(sent))
        if (have.contains(w)) return false;
    return true;
}

// A send event at that moment speaks of another text than the paired one.
Result<bool> send_events_disagree(db::Connection& c, const std::string& app, std::int64_t ts, const std::string& sent) {
    auto st = TW_TRY(c.cached(
        "SELECT delta_head, added_chars, send_text FROM events WHERE LOWER(app)=LOWER(?1) AND ts=?2 "
        "AND kind IN ('send_commit','send_probable') LIMIT 16"));
    TW_TRY(st.bind_all(app, ts));
    const std::string want = send_diff::fold_text(sent);
    while (TW_TRY(st.step())) {
        auto text = TW_TRY(st.opt_text(2));
        if (text) {
            if (text->empty() || send_diff::fold_text(*text) != want) return true;
            continue;
        }
        std::string head = TW_TRY(st.opt_text(0)).value_or("");
        const std::int64_t added = TW_TRY(st.opt_int64(1)).value_or(0);
        const std::size_t n = text::char_count(head);
        if (n != 400 && n < 4000) continue;
        if (head.starts_with('[')) {
            auto close = head.find("] ");
            if (close != std::string::npos && head.substr(0, close).find(' ') == std::string::npos)
                head.erase(0, close + 2);
        }
        if (static_cast<std::int64_t>(text::char_count(head)) < added &&
            send_diff::fold_text(head).find(want) != std::string::npos)
            return true;
    }
    return false;
}

// Whether b occurs in a cut in the middle of a word.
bool is_cut_fragment_of(std::string_view a_raw, std::string_view b_raw) {
    const std::string a = send_diff::fold_text(a_raw);
    const std::string b = send_diff::fold_text(b_raw);
    if (b.empty()) return true;
    if (b == a) return false;
    const auto at = a.find(b);
    if (at == std::string::npos) return false;
    if (at > 0) {
        std::size_t p = at;
        while (p > 0 && (static_cast<unsigned char>(a[p - 1]) & 0xC0) == 0x80) --p;
        std::size_t q = p - 1;
        while (q > 0 && (static_cast<unsigned char>(a[q]) & 0xC0) == 0x80) --q;
        std::size_t k = q;
        if (!text::is_white_space(text::next_code_point(a, k))) return true;
    }
    const std::size_t end = at + b.size();
    if (end >= a.size()) return false;
    std::size_t k = end;
    return text::is_alphanumeric(text::next_code_point(a, k));
}

}  // namespace

std::string recover_edited_band(std::string_view text, std::string_view delivered) {
    const auto lines = body::split_lines_owned(text);
    if (lines.size() < 2) return trim_copy(text);
    const auto dw = alnum_words(delivered);
    const std::set<std::string> dset(dw.begin(), dw.end());
    auto in_band = [&](const std::string& line) {
        const auto w = alnum_words(line);
        if (w.size() < 3) return false;
        std::size_t found = 0;
        for (const auto& x : w)
            if (dset.contains(x)) ++found;
        return 2 * found >= w.size();
    };
    std::size_t first = lines.size(), last = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (in_band(lines[i])) {
            first = i;
            break;
        }
    if (first == lines.size()) return trim_copy(text);
    for (std::size_t i = lines.size(); i-- > 0;)
        if (in_band(lines[i])) {
            last = i;
            break;
        }
    std::string out;
    for (std::size_t i = first; i <= last; ++i) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    return trim_copy(out);
}

Result<std::vector<EditPair>> extract_edit_pairs(db::Db& db, std::int64_t now) {
    struct Row {
        std::int64_t id;
        std::string app, domain, output;
        std::int64_t created_at;
        std::string sent;
        std::optional<std::int64_t> sent_at;
        std::string grade;
    };
    std::vector<EditPair> pairs;
    auto candidates = TW_TRY(db.read([&](db::Connection& c) -> Result<std::vector<Row>> {
        auto st = TW_TRY(c.cached(
            "SELECT output_id, app, domain, output, created_at, sent_text, sent_at, COALESCE(send_grade, '')\n"
            "    FROM inline_outputs\n    WHERE mined_at IS NULL\n      AND sent_text IS NOT NULL AND sent_text != ''\n"
            "      AND (sent_similarity >= ?1 OR send_grade = 'replaced')\n      AND TRIM(sent_text) != TRIM(output)\n"
            "    ORDER BY created_at ASC, output_id ASC\n    LIMIT ?2"));
        TW_TRY(st.bind_all(0.3, std::int64_t{20}));
        std::vector<Row> rows;
        while (TW_TRY(st.step()))
            rows.push_back({TW_TRY(st.int64(0)), TW_TRY(st.text(1)), TW_TRY(st.opt_text(2)).value_or(""),
                            TW_TRY(st.text(3)), TW_TRY(st.int64(4)), TW_TRY(st.text(5)), TW_TRY(st.opt_int64(6)),
                            TW_TRY(st.text(7))});
        std::vector<Row> kept;
        for (auto& r : rows) {
            if (send_text::is_not_send_of_output(r.output, r.sent)) continue;
            if (r.grade == "replaced" && shares_no_words(r.output, r.sent)) continue;
            if (r.sent_at && TW_TRY(send_events_disagree(c, r.app, *r.sent_at, r.sent))) continue;
            kept.push_back(std::move(r));
        }
        return kept;
    }));
    Result<void> status;
    for (const auto& r : candidates) {
        const std::string user = r.sent.find("\xEF\xBF\xBC") != std::string::npos ? recover_edited_band(r.sent, r.output)
                                                                                  : trim_copy(r.sent);
        if (user.empty() || user == trim_copy(r.output)) {
            retire(db, r.id, now, status);
            TW_TRY(status);
            continue;
        }
        mining_log().debug("style mining: edit pair taken from send_commit ground truth output_id={} app={}", r.id, r.app);
        pairs.push_back({send_text::surface_key(r.app, r.domain), trim_copy(r.output), user, r.id});
    }

    auto edited = TW_TRY(db.read([&](db::Connection& c) -> Result<std::vector<Row>> {
        auto st = TW_TRY(c.cached(
            "SELECT output_id, app, domain, output, created_at\n    FROM inline_outputs\n"
            "    WHERE verdict = 'edited' AND mined_at IS NULL\n      AND (sent_text IS NULL OR sent_text = '')\n"
            "      AND superseded_at IS NULL\n    ORDER BY created_at ASC, output_id ASC\n    LIMIT ?1"));
        TW_TRY(st.bind_all(std::int64_t{20}));
        std::vector<Row> rows;
        while (TW_TRY(st.step()))
            rows.push_back({TW_TRY(st.int64(0)), TW_TRY(st.text(1)), TW_TRY(st.opt_text(2)).value_or(""),
                            TW_TRY(st.text(3)), TW_TRY(st.int64(4)), "", std::nullopt, ""});
        return rows;
    }));
    for (const auto& r : edited) {
        auto frames = TW_TRY(db.read([&](db::Connection& c) {
            return db::contents_seen_in_app(c, r.app, r.created_at, r.created_at + kCaptureWindow, 120);
        }));
        const std::string delivery = trim_copy(r.output);
        std::string window;
        double best = 0.0;
        if (text::char_count(delivery) >= 80)
            for (const auto& f : frames) {
                auto w = send_text::best_output_window(delivery, f);
                if (w.score > best) {
                    best = w.score;
                    window = std::string(w.text);
                }
            }
        const std::string trimmed = trim_copy(window);
        if (best >= 0.3 && best < 0.8 && !trimmed.empty()) {
            const std::string span = recover_edited_band(trimmed, r.output);
            if (!span.empty() && !send_text::looks_like_compose_chrome(span) && !is_cut_fragment_of(r.output, span)) {
                const double order = text::set_similarity(r.output, span);
                if (order >= 0.3) {
                    mining_log().debug("style mining: edit pair extracted output_id={} app={} score={} order={}", r.id,
                                   r.app, best, order);
                    pairs.push_back({send_text::surface_key(r.app, r.domain), delivery, span, r.id});
                    continue;
                }
            }
            mining_log().debug(
                "style mining: recovered span keeps too little of the delivery's word order — permanent skip "
                "output_id={} app={} score={} span_chars={}",
                r.id, r.app, best, text::char_count(trimmed));
        } else {
            mining_log().debug("style mining: no span in the edited band — permanent skip output_id={} app={} frames={}",
                           r.id, r.app, frames.size());
        }
        retire(db, r.id, now, status);
        TW_TRY(status);
    }
    return pairs;
}

Result<void> acknowledge_pairs(db::Db& db, const std::vector<std::int64_t>& ids, PairOutcome outcome,
                               std::int64_t now) {
    if (outcome == PairOutcome::Deferred) return {};
    return db.write([&](db::Connection& c) -> Result<void> {
        for (const auto id : ids) {
            if (outcome == PairOutcome::Failed) {
                auto up = TW_TRY(c.cached("UPDATE inline_outputs SET mine_attempts = mine_attempts + 1 WHERE output_id = ?1"));
                TW_TRY(up.bind_all(id));
                TW_TRY(up.run());
                auto q = TW_TRY(c.cached("SELECT mine_attempts FROM inline_outputs WHERE output_id = ?1"));
                TW_TRY(q.bind_all(id));
                if (!TW_TRY(q.step())) return fail("inline output " + std::to_string(id) + " is gone");
                const std::int64_t attempts = TW_TRY(q.int64(0));
                if (attempts <= 2) continue;
                mining_log().warn("style mining: reflection kept failing — row retired output_id={} attempts={}", id,
                              attempts);
            }
            auto st = TW_TRY(c.cached("UPDATE inline_outputs SET mined_at = ?1 WHERE output_id = ?2"));
            TW_TRY(st.bind_all(now, id));
            TW_TRY(st.run());
        }
        return {};
    });
}

namespace {

// Characters kept by the word core: letters, digits, "-" and "'".
bool core_char(char32_t cp) { return text::is_alphanumeric(cp) || cp == U'-' || cp == U'\''; }

std::u32string word_core(std::string_view word) {
    std::u32string u = text::to_u32(word);
    std::size_t a = 0, b = u.size();
    while (a < b && !core_char(u[a])) ++a;
    while (b > a && !core_char(u[b - 1])) --b;
    return u.substr(a, b - a);
}

std::vector<std::string> split_ws(std::string_view s) {
    std::vector<std::string> out;
    const std::u32string u = text::to_u32(s);
    std::size_t i = 0;
    while (i < u.size()) {
        while (i < u.size() && text::is_white_space(u[i])) ++i;
        std::size_t j = i;
        while (j < u.size() && !text::is_white_space(u[j])) ++j;
        if (j > i) out.push_back(text::from_u32(u.substr(i, j - i)));
        i = j;
    }
    return out;
}

}  // namespace

bool tokens_are_plain_words(bool at_sentence_start, const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::u32string c = word_core(words[i]);
        if (c.empty()) return false;
        if (!text::is_alphabetic(c[0])) return false;
        if (!is_lowercase_letter(c[0]) && !(i == 0 && at_sentence_start)) return false;
        for (std::size_t k = 1; k < c.size(); ++k)
            if (!is_lowercase_letter(c[k]) && c[k] != U'-' && c[k] != U'\'') return false;
    }
    return true;
}

std::string normalize_hunk_token(std::string_view word) { return text::to_lower(text::from_u32(word_core(word))); }

std::vector<EditHunk> hunks_for_pair(const EditPair& pair) {
    std::vector<EditHunk> out;
    for (const auto& h : send_diff::diff_hunks(pair.delivered, pair.user_final)) {
        const auto removed = split_ws(h.removed);
        const auto added = split_ws(h.added);
        if (removed.empty() || removed.size() > 3 || added.size() > 3) continue;
        const std::string before(text::trim_ws_end(h.before));
        bool start = before.empty();
        if (!start) {
            const char last = before.back();
            start = last == '.' || last == '!' || last == '?' || last == ':';
        }
        if (!tokens_are_plain_words(start, removed) || !tokens_are_plain_words(start, added)) continue;
        auto join = [](const std::vector<std::string>& ws) {
            std::string s;
            for (const auto& w : ws) {
                if (!s.empty()) s += ' ';
                s += normalize_hunk_token(w);
            }
            return s;
        };
        const std::string r = join(removed), a = join(added);
        if (r.empty() || r == a) continue;
        out.push_back({pair.surface, r + " \u2192 " + a, r, a, pair.output_id});
    }
    std::sort(out.begin(), out.end(), [](const EditHunk& x, const EditHunk& y) { return x.hunk_key < y.hunk_key; });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const EditHunk& x, const EditHunk& y) { return x.hunk_key == y.hunk_key; }),
              out.end());
    return out;
}

std::string ledger_rule_text(const EditHunk& h) {
    if (!h.added.empty()) return "Write \u201c" + h.added + "\u201d rather than \u201c" + h.removed + "\u201d.";
    const bool phrase = h.removed.find(' ') != std::string::npos;
    return std::string("Avoid the ") + (phrase ? "phrase" : "word") + " \u201c" + h.removed + "\u201d.";
}

Result<MintedRules> update_recurring_edit_ledger(db::Db& db, const std::vector<EditPair>& pairs, std::int64_t now) {
    std::vector<EditHunk> hunks;
    for (const auto& p : pairs)
        for (auto& h : hunks_for_pair(p)) hunks.push_back(std::move(h));
    MintedRules minted;
    if (hunks.empty()) return minted;
    return db.write([&](db::Connection& c) -> Result<MintedRules> {
        auto prune = TW_TRY(c.prepare("DELETE FROM edit_hunks WHERE seen_at < ?1"));
        TW_TRY(prune.bind_all(now - kLedgerWindow));
        TW_TRY(prune.run());
        for (const auto& h : hunks) {
            auto ins = TW_TRY(c.cached(
                "INSERT OR IGNORE INTO edit_hunks\n    (surface, hunk_key, removed, added, output_id, seen_at)\n"
                "    VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
            TW_TRY(ins.bind_all(h.surface, h.hunk_key, h.removed, h.added, h.output_id, now));
            TW_TRY(ins.run());
        }
        std::set<std::pair<std::string, std::string>> counted;
        for (const auto& h : hunks) {
            if (!counted.insert({h.surface, h.hunk_key}).second) continue;
            auto q = TW_TRY(c.prepare(
                "SELECT COUNT(DISTINCT output_id) FROM edit_hunks\n    WHERE surface = ?1 AND hunk_key = ?2 AND seen_at >= ?3"));
            TW_TRY(q.bind_all(h.surface, h.hunk_key, now - kLedgerWindow));
            TW_TRY(q.step());
            if (TW_TRY(q.int64(0)) >= 3) minted[h.surface].push_back(ledger_rule_text(h));
        }
        return minted;
    });
}

std::vector<std::string> notes_for_surface(const std::vector<StyleNote>& stated, std::string_view surface) {
    const std::string want = normalize_surface(surface);
    const std::string all = normalize_surface(kAllSurfaces);
    std::vector<std::string> out;
    for (const auto& n : stated) {
        const std::string s = normalize_surface(n.surface);
        if (s == all || s == want) out.push_back(n.bullet);
    }
    return out;
}

void report_dropped_contradiction(std::string_view surface, std::string_view via, std::string_view bullet,
                                  const StatedEvents& events) {
    std::string preview(text::truncate_chars(text::trim_ws(bullet), 60));
    if (text::char_count(text::trim_ws(bullet)) > 60) preview += "\u2026";
    mining_log().info("style mining: learned rule dropped — contradicts a standing instruction surface={} via={} rule={}",
                  surface, via, preview);
    if (events)
        events("style_rule_dropped_contradiction",
               {{"surface_kind", normalize_surface(surface) == normalize_surface(kAllSurfaces) ? "global" : "surface"},
                {"tier", "learned"},
                {"via", std::string(via)}});
}

std::vector<std::string> filter_learned_by_stated(std::vector<std::string> candidates, const VetoModel& model,
                                                  std::string_view surface, const std::vector<std::string>& stated,
                                                  std::string_view via, const StatedEvents& events) {
    if (stated.empty() || candidates.empty() || !model.provider) return candidates;
    std::vector<std::string> rules = stated;
    rules.insert(rules.end(), candidates.begin(), candidates.end());
    auto pairs = conflict_check_with_fallback(*model.provider, model.model, model.fallback, surface, rules);
    if (!pairs) {
        mining_log().warn(
            "style mining: stated-conflict check failed — candidates pass through unfiltered: {} surface={} via={} "
            "stated={} candidates={}",
            pairs.error().message(), surface, via, stated.size(), candidates.size());
        return candidates;
    }
    const std::size_t s = stated.size(), c = candidates.size();
    std::vector<bool> drop(c, false);
    for (const auto& p : *pairs) {
        if (p.kind != ConflictKind::Contradiction) continue;
        if (p.a < s && p.b >= s && p.b - s < c) drop[p.b - s] = true;
    }
    std::vector<std::string> kept;
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < c; ++i) {
        if (!drop[i]) {
            kept.push_back(std::move(candidates[i]));
            continue;
        }
        ++dropped;
        report_dropped_contradiction(surface, via, candidates[i], events);
    }
    if (dropped > 0)
        mining_log().info("style mining: stated tier vetoed learned rule(s) surface={} via={} dropped={} kept={} stated={}",
                      surface, via, dropped, c - dropped, s);
    return kept;
}

void merge_recurring_rules(db::Db& db, const std::vector<std::string>& rules, std::string_view surface,
                           const VetoModel& model, const StatedEvents& events, std::int64_t now) {
    std::vector<std::string> stated;
    if (auto all = db.read([](db::Connection& c) { return list_active_style_notes(c, kStated, std::nullopt); }))
        stated = notes_for_surface(*all, surface);
    auto kept = filter_learned_by_stated(rules, model, surface, stated, "ledger", events);
    if (kept.empty()) return;
    auto merged = db.write([&](db::Connection& c) { return merge_learned_rules(c, surface, kept, now); });
    if (!merged) {
        mining_log().warn("style mining: recurring-edit merge failed: {} surface={}", merged.error().message(), surface);
        return;
    }
    mining_log().info(
        "style mining: recurring edits minted into the learned style tier surface={} added={} corroborated={} "
        "evicted={} dropped={}",
        surface, merged->inserted, merged->corroborated, merged->evicted, merged->dropped);
    if (events)
        for (auto& e : merged->events) events(e.name, std::move(e.properties));
}

}  // namespace tarnwick::style
