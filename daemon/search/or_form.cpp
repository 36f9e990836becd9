#include "daemon/search/or_form.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <memory>

#include "base/log.h"
#include "daemon/search/best_rows.h"
#include "daemon/search/hit.h"

namespace tarnwick::search {

namespace {

const log::Logger& or_form_log() {
    static const auto l = log::get("tarnwick_d::search");
    return l;
}

std::string joined_or(const std::vector<std::string_view>& pieces) {
    std::string out;
    for (const auto& p : pieces) {
        if (!out.empty()) out += " OR ";
        out += p;
    }
    return out;
}

// The snapshot ids of ranked rows, in order; nothing when a row has no
// snapshot (the joined query would have skipped it and taken the next).
Result<std::optional<RankedPage>> snapshot_ids_of(db::Connection& c, const std::vector<RankedRow>& rows) {
    auto st = TW_TRY(c.cached("SELECT snapshot_id FROM snapshots WHERE rowid = ?1"));
    RankedPage out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        TW_TRY(st.bind(1, r.rowid));
        if (!TW_TRY(st.step())) return std::optional<RankedPage>();
        out.emplace_back(TW_TRY(st.text(0)), r.score);
        TW_TRY(st.reset());
    }
    return std::optional(std::move(out));
}

// The best `limit` rows matching `match`, each scored over its first
// `phrases` phrases (the later ones only narrow the rows) as a match of
// those phrases alone scores it, best first: the page of the joined
// `ORDER BY rank LIMIT` query, which skips a row without a snapshot and
// takes the next.
Result<RankedPage> ranked_page(db::Connection& c, const std::string& match, std::size_t phrases,
                               std::int64_t limit) {
    auto st = TW_TRY(c.cached("SELECT snapshot_id FROM snapshots WHERE rowid = ?1"));
    for (std::int64_t ask = limit;;) {
        const auto rows = TW_TRY(best_rows(c, match, ask, {.scored = phrases}));
        RankedPage out;
        for (const auto& r : rows) {
            TW_TRY(st.bind(1, r.rowid));
            if (TW_TRY(st.step())) out.emplace_back(TW_TRY(st.text(0)), r.score);
            TW_TRY(st.reset());
        }
        const auto got = static_cast<std::int64_t>(out.size());
        if (got >= limit || static_cast<std::int64_t>(rows.size()) < ask) {
            if (got > limit) out.resize(static_cast<std::size_t>(limit));
            return out;
        }
        ask += limit - got;
    }
}

Result<std::vector<std::string>> plain(db::Connection& c, const std::string& or_text, std::size_t phrases,
                                       std::int64_t limit) {
    std::vector<std::string> out;
    for (auto& [id, score] : TW_TRY(ranked_page(c, or_text, phrases, limit))) out.push_back(std::move(id));
    return out;
}

double margin(double v) { return 1e-9 * std::max(1.0, std::abs(v)); }

// The best `limit` rows holding at least one of `within`, each scored over
// every phrase of the OR (as the plain OR scores it): ids best first and the
// score of the last.
Result<std::pair<std::vector<std::string>, double>> ranked_within(db::Connection& c, const std::string& or_text,
                                                                  std::size_t phrases, const std::string& within,
                                                                  std::int64_t limit) {
    std::pair<std::vector<std::string>, double> out{{}, 0.0};
    for (auto& [id, score] : TW_TRY(ranked_page(c, "(" + or_text + ") AND (" + within + ")", phrases, limit))) {
        out.first.push_back(std::move(id));
        out.second = score;
    }
    return out;
}

// Which rows can still reach the page, by the phrases they hold. A row's
// score is below the sum of the ceilings of the phrases it holds, so a row
// can only reach a score T when the set of its phrases weighs T or more:
// it holds one of the lightest such sets whole ("admissible" sets no
// smaller set of which is admissible). With only single phrases among them
// this is the plain narrowing to the rarer words; a set of two or more asks
// for rows holding all of them, which is what makes a query of common words
// cheap: rows holding one of them alone cannot reach a page of rows holding
// several.
class PhraseSets {
public:
    // At most this many phrases are weighed set by set (2^n sets).
    static constexpr std::size_t kMaxPhrases = 8;

    PhraseSets(std::vector<double> ceilings, std::vector<double> shares)
        : ceilings_(std::move(ceilings)), shares_(std::move(shares)) {}

    unsigned all() const { return (1u << ceilings_.size()) - 1; }

    double weight(unsigned set) const {
        double w = 0;
        for (std::size_t i = 0; i < ceilings_.size(); ++i)
            if (set & (1u << i)) w += ceilings_[i];
        return w * (1.0 + 1e-9);
    }

    // Rows expected to hold every phrase of `set`, were the phrases
    // independent; only to choose a level, never to decide a result.
    double expected_rows(unsigned set, double rows) const {
        double e = rows;
        for (std::size_t i = 0; i < shares_.size(); ++i)
            if (set & (1u << i)) e *= shares_[i];
        return e;
    }

    // The lightest sets weighing at least `level`.
    std::vector<unsigned> lightest_reaching(double level) const {
        std::vector<unsigned> out;
        for (unsigned set = 1; set <= all(); ++set) {
            if (weight(set) < level) continue;
            bool minimal = true;
            for (std::size_t i = 0; i < ceilings_.size() && minimal; ++i)
                if ((set & (1u << i)) && set != (1u << i) && weight(set & ~(1u << i)) >= level) minimal = false;
            if (minimal) out.push_back(set);
        }
        return out;
    }

    // The heaviest set that does not reach `level`: every row outside the
    // sets reaching it scores below this.
    double heaviest_below(double level) const {
        double out = 0;
        for (unsigned set = 1; set <= all(); ++set)
            if (const double w = weight(set); w < level) out = std::max(out, w);
        return out;
    }

    // Distinct set weights, heaviest first.
    std::vector<double> levels() const {
        std::vector<double> out;
        for (unsigned set = 1; set <= all(); ++set) out.push_back(weight(set));
        std::sort(out.begin(), out.end(), std::greater<>());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

private:
    std::vector<double> ceilings_;
    std::vector<double> shares_;
};

bool only_single_phrases(const std::vector<unsigned>& sets) {
    return std::all_of(sets.begin(), sets.end(), [](unsigned s) { return (s & (s - 1)) == 0; });
}

// "(p AND q) OR r" for the sets.
std::string sets_text(const std::vector<std::string_view>& pieces, const std::vector<unsigned>& sets) {
    std::string out;
    for (unsigned set : sets) {
        if (!out.empty()) out += " OR ";
        std::string one;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (!(set & (1u << i))) continue;
            if (!one.empty()) one += " AND ";
            one += pieces[i];
        }
        out += (set & (set - 1)) ? "(" + one + ")" : one;
    }
    return out;
}

// The page from the rows of the heavier phrases ranked by those phrases
// alone, when the others (phrases found in half the rows or more) weigh
// `light` at most together: a row's score over every phrase is its score
// over the heavier ones plus less than `light`, so wherever two rows'
// partial scores are further apart than that, their order is settled
// without reading the lists of the light phrases, whose every row would
// otherwise be visited for each row ranked. Rows whose order stays open
// (equal or nearly equal partial scores) are scored whole, one by one.
// Nothing when the heavier phrases' rows cannot fill the page or too many
// rows stay open.
Result<std::optional<std::vector<std::string>>> page_by_heavier(db::Connection& c, const std::string& or_text,
                                                                const std::string& heavier_text, double light,
                                                                std::int64_t limit) {
    using None = std::optional<std::vector<std::string>>;
    constexpr std::size_t kSpare = 8;
    constexpr std::size_t kMaxWhole = 12;
    const auto page = static_cast<std::size_t>(limit);
    const auto rows = TW_TRY(best_rows(c, heavier_text, limit + static_cast<std::int64_t>(kSpare)));
    if (rows.size() < page) return None();
    const bool more = rows.size() == page + kSpare;  // rows not listed may exist
    // The sums of the two forms round differently, by far less than this.
    const auto slack = [](double v) { return 1e-12 * std::max(1.0, std::abs(v)); };
    const auto settled = [&](std::size_t i) {  // rows up to i come before every row after it
        return rows[i].score - rows[i + 1].score > light + 2 * slack(rows[i].score);
    };
    // Runs of rows whose order among themselves is open, up to the run
    // holding the page's last row.
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first, last]
    std::size_t whole = 0;
    for (std::size_t first = 0; first < page;) {
        std::size_t last = first;
        while (last + 1 < rows.size() && !settled(last)) ++last;
        // A run reaching the end of a cut list may go on among the rows
        // not listed.
        if (last + 1 == rows.size() && more) return None();
        if (last > first) whole += last - first + 1;
        runs.emplace_back(first, last);
        first = last + 1;
    }
    if (whole > kMaxWhole) return None();
    std::vector<RankedRow> out;
    for (const auto& [first, last] : runs) {
        if (first == last) {
            out.push_back(rows[first]);
            continue;
        }
        std::vector<RankedRow> run;
        for (std::size_t i = first; i <= last; ++i) {
            const auto one = TW_TRY(best_rows(c, or_text, 1, {.only_rowid = rows[i].rowid}));
            if (one.size() != 1) return None();
            run.push_back(one.front());
        }
        std::sort(run.begin(), run.end(), [](const RankedRow& a, const RankedRow& b) {
            return a.score != b.score ? a.score > b.score : a.rowid < b.rowid;
        });
        out.insert(out.end(), run.begin(), run.end());
    }
    out.resize(page);
    // Rows holding light phrases only score below `light`: with every row of
    // the heavier phrases listed, the page's last row must beat that (a cut
    // list has its settled rows above it already).
    if (!more && !(out.back().score - slack(out.back().score) > light)) return None();
    const auto ids = TW_TRY(snapshot_ids_of(c, out));
    if (!ids) return None();
    std::vector<std::string> result;
    for (const auto& [id, score] : *ids) result.push_back(id);
    return std::optional(std::move(result));
}

// The narrowed ranking, or nothing when its result cannot be proven equal
// to the plain OR's.
Result<std::optional<OrFormIds>> narrowed(db::Connection& c, const std::vector<std::string_view>& pieces,
                                          const std::string& or_text, std::optional<double> floor,
                                          std::int64_t limit, const RankedPage* and_page) {
    using None = std::optional<OrFormIds>;
    // Rows, then the rows holding each phrase.
    std::vector<sqlite3_int64> counts;
    {
        const auto found = TW_TRY(phrase_counts(c, or_text));
        if (!found) return None();
        counts = {found->rows};
        counts.insert(counts.end(), found->hits.begin(), found->hits.end());
    }
    if (counts.size() != pieces.size() + 1 || counts[0] <= 0) return None();
    const sqlite3_int64 rows = counts[0];
    // A phrase's share of a row's score is below idf x (k1 + 1); the ceiling
    // is raised a little so that rounding can never put a share above it.
    std::vector<double> idf;
    std::vector<std::pair<double, std::size_t>> ceilings;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        idf.push_back(engine_idf(rows, counts[i + 1]));
        ceilings.emplace_back(idf.back() * (kBm25K1 + 1.0) * (1.0 + 1e-9), i);
    }
    std::vector<double> by_phrase(pieces.size()), shares(pieces.size());
    for (const auto& [ceiling, i] : ceilings) {
        by_phrase[i] = ceiling;
        shares[i] = static_cast<double>(counts[i + 1]) / static_cast<double>(rows);
    }
    const auto by_phrase_ceiling = [ceil = by_phrase](std::size_t i) { return ceil[i]; };
    std::sort(ceilings.begin(), ceilings.end());
    const bool weigh_sets = pieces.size() <= PhraseSets::kMaxPhrases;
    const PhraseSets sets(std::move(by_phrase), std::move(shares));
    const auto full_page = [&](const auto& ids) { return static_cast<std::int64_t>(ids.size()) == limit; };
    // The phrases whose ceilings together stay below `target`, lightest
    // first, are left out (the phrase with the highest ceiling always
    // stays): the others, the rows holding one of them and the largest
    // such row count.
    struct Cut {
        std::vector<std::string_view> rarer;
        double left_out = 0.0;
        sqlite3_int64 held = 0;
        sqlite3_int64 widest = 0;
    };
    const auto leave_out = [&](double target) {
        Cut out;
        std::vector<bool> kept(pieces.size(), true);
        for (std::size_t k = 0; k + 1 < ceilings.size(); ++k) {
            const auto& [ceiling, i] = ceilings[k];
            if (out.left_out + ceiling >= target) break;
            out.left_out += ceiling;
            kept[i] = false;
        }
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (!kept[i]) continue;
            out.rarer.push_back(pieces[i]);
            out.held += counts[i + 1];
            out.widest = std::max(out.widest, counts[i + 1]);
        }
        return out;
    };
    // When the phrases left out weigh a few millionths at most (phrases found
    // in half the rows or more), the rows of the others ranked by those
    // alone mostly settle the page without visiting the light phrases'
    // lists at all.
    const auto light_left_out = [&](const Cut& cut) -> Result<std::optional<std::vector<std::string>>> {
        if (cut.rarer.size() == pieces.size() || cut.left_out > 1e-4 || cut.held < limit)
            return std::optional<std::vector<std::string>>();
        return page_by_heavier(c, or_text, joined_or(cut.rarer), cut.left_out, limit);
    };
    // Phrases found in half the rows or more weigh a few millionths each and
    // can be left out without a floor; when the rows of the others are few,
    // ranking those rows is the cheapest proof there is, so it comes first.
    if (!floor) {
        const auto cut = leave_out(1e-3);
        if (cut.rarer.size() < pieces.size() && cut.held >= limit && cut.held <= rows / 16) {
            if (auto page = TW_TRY(light_left_out(cut)))
                return OrFormIds{std::move(*page), OrRanking::heavier_rows};
            auto [ids, last] = TW_TRY(ranked_within(c, or_text, pieces.size(), joined_or(cut.rarer), limit));
            if (full_page(ids)) {
                if (last > cut.left_out) return OrFormIds{std::move(ids), OrRanking::rarer_rows};
                floor = last;
            }
        }
    }
    // Without a known floor, the heaviest level whose sets are expected to
    // hold a few pages of rows: when the page they give beats every row
    // outside them it is the result, else its last score is a floor.
    if (!floor && weigh_sets) {
        for (const double level : sets.levels()) {
            const auto family = sets.lightest_reaching(level);
            double expected = 0;
            for (unsigned set : family) expected += sets.expected_rows(set, static_cast<double>(rows));
            if (expected < 2.0 * static_cast<double>(limit)) continue;
            // Single phrases only, or too many rows to rank for a floor: the
            // rarest phrases' rows below give it, or nothing does.
            if (only_single_phrases(family) || expected > 16.0 * static_cast<double>(limit)) break;
            auto [ids, last] = TW_TRY(ranked_within(c, or_text, pieces.size(), sets_text(pieces, family), limit));
            if (full_page(ids)) {
                const double outside = sets.heaviest_below(level);
                if (last > outside + margin(outside)) return OrFormIds{std::move(ids), OrRanking::phrase_sets};
                floor = last;
            }
            break;
        }
    }
    // Without a known floor, the rows of the rarest phrases give one when
    // they are few: `limit` rows scoring at least F over the whole OR mean
    // the page reaches F. Failing that, only the phrases found in half the
    // rows or more (whose ceiling is a few millionths) can be left out.
    if (!floor) {
        std::vector<std::size_t> by_rows(pieces.size());
        for (std::size_t i = 0; i < pieces.size(); ++i) by_rows[i] = i;
        std::sort(by_rows.begin(), by_rows.end(), [&](std::size_t a, std::size_t b) { return counts[a + 1] < counts[b + 1]; });
        std::vector<std::string_view> rarest;
        sqlite3_int64 held = 0;
        std::size_t k = 0;
        for (; k + 1 < by_rows.size() && held < limit; ++k) {
            rarest.push_back(pieces[by_rows[k]]);
            held += counts[by_rows[k] + 1];
        }
        // A row holding none of the rarest phrases scores below the
        // ceilings of the others together: when the page beats that, no
        // such row can enter it and the page is the result.
        double others = 0;
        for (; k < by_rows.size(); ++k) others += by_phrase_ceiling(by_rows[k]);
        if (held >= limit && held <= rows / 8) {
            auto [ids, last] = TW_TRY(ranked_within(c, or_text, pieces.size(), joined_or(rarest), limit));
            if (full_page(ids)) {
                if (last > others + margin(others)) return OrFormIds{std::move(ids), OrRanking::rarer_rows};
                floor = last;
            }
        }
    }
    // With the AND form's full page in hand, the rows holding every phrase
    // are ranked already (they score the same in both forms): of the rows
    // that can reach the page only those missing a phrase are ranked, and
    // the two pages merged. Equal scores across the two pages leave the
    // order to the engine's sort, so the merge is not tried then.
    if (floor && weigh_sets && and_page && full_page(*and_page)) {
        const auto family = sets.lightest_reaching(*floor);
        const double outside = sets.heaviest_below(*floor);
        if (!family.empty()) {
            const RankedPage missing =
                family == std::vector<unsigned>{sets.all()}
                    ? RankedPage{}
                    : TW_TRY(ranked_page(c, "((" + or_text + ") AND (" + sets_text(pieces, family) + ")) NOT (" +
                                                sets_text(pieces, {sets.all()}) + ")",
                                         pieces.size(), limit));
            bool tied = false;
            for (const auto& [id, score] : missing)
                for (const auto& [aid, ascore] : *and_page) tied = tied || score == ascore;
            if (!tied) {
                RankedPage merged;
                std::merge(and_page->begin(), and_page->end(), missing.begin(), missing.end(),
                           std::back_inserter(merged),
                           [](const auto& a, const auto& b) { return a.second > b.second; });
                merged.resize(static_cast<std::size_t>(limit));
                if (merged.back().second > outside + margin(outside)) {
                    OrFormIds out{{}, OrRanking::phrase_sets};
                    for (auto& [id, score] : merged) out.ids.push_back(std::move(id));
                    return out;
                }
            }
        }
    }
    // With a floor no single phrase reaches, only rows holding several
    // phrases are ranked.
    if (floor && weigh_sets) {
        const auto family = sets.lightest_reaching(*floor);
        if (!family.empty() && !only_single_phrases(family)) {
            const double outside = sets.heaviest_below(*floor);
            auto [ids, last] = TW_TRY(ranked_within(c, or_text, pieces.size(), sets_text(pieces, family), limit));
            if (full_page(ids) && last > outside + margin(outside))
                return OrFormIds{std::move(ids), OrRanking::phrase_sets};
            return None();
        }
    }
    const auto cut = leave_out(floor.value_or(1e-3));
    if (cut.rarer.size() == pieces.size()) return None();
    // Rows of the rarer words in half the store or more: narrowing would
    // rank about as many rows as the plain OR, so it is not tried.
    if (cut.widest > rows / 2) return None();
    const auto& [rarer, left_out, held, widest] = cut;
    if (auto page = TW_TRY(light_left_out(cut))) return OrFormIds{std::move(*page), OrRanking::heavier_rows};
    auto [out, last] = TW_TRY(ranked_within(c, or_text, pieces.size(), joined_or(rarer), limit));
    // Every row left out scores below `left_out`; the result stands only
    // when the limit-th row it found scores above that.
    if (static_cast<std::int64_t>(out.size()) < limit || !(last > left_out)) return None();
    return OrFormIds{std::move(out), OrRanking::rarer_rows};
}

}  // namespace

Result<OrFormIds> or_form_ids(db::Connection& c, std::string_view match_text, std::optional<double> floor,
                              std::int64_t limit, const RankedPage* and_page) {
    OrFormIds r;
    if (limit <= 0 || match_text.empty()) return r;
    const auto pieces = fts_pieces(match_text);
    const std::string or_text = joined_or(pieces);
    if (pieces.size() > 1) {
        auto n = narrowed(c, pieces, or_text, floor, limit, and_page);
        if (!n) {
            or_form_log().debug("narrowed OR form failed, ranking every row: {}", n.error().to_string());
        } else if (*n) {
            return std::move(**n);
        }
    }
    r.ids = TW_TRY(plain(c, or_text, pieces.size(), limit));
    return r;
}

}  // namespace tarnwick::search
