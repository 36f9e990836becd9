// The best rows kept from one pass over the matches are the rows, in the
// order and with the scores bit for bit, of the engine's own
// `ORDER BY rank LIMIT` query, on generated prose with exact ties.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "daemon/search/best_rows.h"
#include "daemon/search/hit.h"
#include "daemon/search/lexical.h"
#include "daemon/search/or_form.h"
#include "daemon/search/pagerank.h"
#include "daemon/search/wiki_fixture.h"
#include "testing/corpus.h"

namespace tarnwick::search {
namespace {

constexpr std::uint64_t kBestRowsSeed = 29;
constexpr std::size_t kBestRowsCount = 1200;

// Generated snapshots; every 30th repeats the one before it word for word
// (another id), so equal scores occur and their order shows.
void fill_best_rows_store(testing::WikiStore& s) {
    s.generated(kBestRowsSeed, kBestRowsCount, [](std::size_t i, tarnwick::testing::GeneratedSnapshot& g) {
        if (i % 30 != 29) return;
        auto before = tarnwick::testing::generated_snapshot(kBestRowsSeed, i - 1);
        before.snapshot_id = g.snapshot_id;
        g = std::move(before);
    });
}

using Page = std::vector<std::pair<std::int64_t, double>>;

Page page_of(const std::vector<RankedRow>& rows) {
    Page out;
    for (const auto& r : rows) out.emplace_back(r.rowid, r.score);
    return out;
}

Result<Page> engine_page(db::Connection& c, const std::string& match, std::int64_t limit,
                         std::optional<std::int64_t> min_rowid = {}) {
    auto st = TW_TRY(c.prepare(std::string("SELECT rowid, -rank FROM snapshots_fts WHERE snapshots_fts MATCH ?1 ") +
                               (min_rowid ? "AND rowid >= ?3 " : "") + "ORDER BY rank LIMIT ?2"));
    TW_TRY(st.bind_all(match, limit));
    if (min_rowid) TW_TRY(st.bind(3, *min_rowid));
    Page out;
    while (TW_TRY(st.step())) out.emplace_back(TW_TRY(st.int64(0)), TW_TRY(st.real(1)));
    return out;
}

std::vector<std::string> best_rows_matches() {
    const auto q = tarnwick::testing::corpus_queries(kBestRowsSeed, kBestRowsCount, 12);
    std::vector<std::string> out;
    for (const auto* kind : {&q.rare, &q.common, &q.phrases})
        for (const auto& text : *kind) {
            const std::string match = fts_match_text(text);
            out.push_back(match);
            if (const std::string any = or_text(match); any != match) out.push_back(any);
        }
    // Repeated phrases, a phrase of two tokens, a phrase found nowhere.
    out.insert(out.end(), {R"("the" "the" "of")", R"("the" OR "the" OR "of")", R"("of the" OR "and")",
                           R"("zzqqxx")", R"("zzqqxx" OR "and")"});
    return out;
}

TEST(BestRows, SameRowsOrderAndScoresAsTheEnginesSort) {
    testing::WikiStore s;
    fill_best_rows_store(s);
    const auto matches = best_rows_matches();
    bool tied = false;
    auto r = s.db->read([&](db::Connection& c) -> Result<void> {
        for (const auto& match : matches) {
            for (const std::int64_t limit : {std::int64_t{1}, std::int64_t{7}, std::int64_t{40}, std::int64_t{-1}}) {
                const Page want = TW_TRY(engine_page(c, match, limit));
                const Page got = page_of(TW_TRY(best_rows(c, match, limit)));
                EXPECT_EQ(got, want) << match << " limit " << limit;
                for (std::size_t i = 1; i < want.size() && limit > 0; ++i) tied = tied || want[i].second == want[i - 1].second;
            }
            const std::int64_t from = static_cast<std::int64_t>(kBestRowsCount) * 2 / 3;
            EXPECT_EQ(page_of(TW_TRY(best_rows(c, match, 20, {.min_rowid = from}))),
                      TW_TRY(engine_page(c, match, 20, from)))
                << match << " from row " << from;
        }
        EXPECT_TRUE(TW_TRY(best_rows(c, R"("budget")", 0)).empty());
        return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(tied) << "no page held equal scores: the order of ties went untested";
}

// Ranking the newest matches in one walk from the top gives the page of the
// engine's sort over the matches from the newest-th one up, and names that
// row; with fewer matches than asked, every match is ranked and none is
// named.
TEST(BestRows, TheNewestMatchesAreThoseFromTheNewestThMatchUp) {
    testing::WikiStore s;
    fill_best_rows_store(s);
    const auto matches = best_rows_matches();
    auto r = s.db->read([&](db::Connection& c) -> Result<void> {
        for (const auto& match : matches) {
            std::vector<std::int64_t> newest_first;
            auto st = TW_TRY(c.prepare("SELECT rowid FROM snapshots_fts WHERE snapshots_fts MATCH ?1 ORDER BY rowid DESC"));
            TW_TRY(st.bind(1, match));
            while (TW_TRY(st.step())) newest_first.push_back(TW_TRY(st.int64(0)));
            const auto total = static_cast<std::int64_t>(newest_first.size());
            for (const std::int64_t newest : {std::int64_t{1}, std::int64_t{9}, std::int64_t{300}, total, total + 1}) {
                if (newest < 1) continue;
                for (const std::int64_t limit : {std::int64_t{1}, std::int64_t{20}, std::int64_t{-1}}) {
                    const auto got = TW_TRY(best_newest_rows(c, match, limit, newest));
                    std::optional<std::int64_t> floor;
                    if (newest <= total) floor = newest_first[static_cast<std::size_t>(newest - 1)];
                    EXPECT_EQ(got.floor, floor) << match << " newest " << newest;
                    EXPECT_EQ(page_of(got.rows), TW_TRY(engine_page(c, match, limit, floor.value_or(0))))
                        << match << " newest " << newest << " limit " << limit;
                }
            }
        }
        EXPECT_FALSE(best_newest_rows(c, R"("budget")", 5, 0).has_value());
        return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

// A single word held by more rows than allowed is not ranked (nothing, and
// the same state for the next query on the connection); a rarer word, or
// any match of several words or a phrase however many rows hold it, gives
// the rows of the one walk. Each match is asked with the bound just below,
// at and above its count of rows, twice, so that the count kept with the
// connection answers the second time.
TEST(BestRows, OnlyASingleWordInMoreRowsThanAllowedIsLeftUnranked) {
    testing::WikiStore s;
    fill_best_rows_store(s);
    auto matches = best_rows_matches();
    matches.push_back(R"("of the")");
    bool refused = false;
    auto r = s.db->read([&](db::Connection& c) -> Result<void> {
        for (const auto& match : matches) {
            auto st = TW_TRY(c.prepare("SELECT count(*) FROM snapshots_fts WHERE snapshots_fts MATCH ?1"));
            TW_TRY(st.bind(1, match));
            TW_TRY(st.step());
            const std::int64_t rows = TW_TRY(st.int64(0));
            const auto phrases = fts_phrases(match);
            const bool one_word = match.find(" OR ") == std::string::npos && phrases.size() == 1 &&
                                  phrases.front().find(' ') == std::string::npos;
            const auto want = TW_TRY(best_newest_rows(c, match, 20, 300));
            for (const std::int64_t most : {rows - 1, rows, rows + 1})
                for (int pass = 0; pass < 2; ++pass) {
                    if (most < 0) continue;
                    const auto got = TW_TRY(best_newest_rows_unless_common(c, match, 20, 300, most));
                    if (one_word && rows > most) {
                        EXPECT_FALSE(got.has_value()) << match << " in " << rows << " rows, at most " << most;
                        refused = true;
                        continue;
                    }
                    EXPECT_TRUE(got.has_value()) << match << " in " << rows << " rows, at most " << most;
                    if (!got) continue;
                    EXPECT_EQ(page_of(got->rows), page_of(want.rows)) << match << " at most " << most;
                    EXPECT_EQ(got->floor, want.floor) << match << " at most " << most;
                }
        }
        return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(refused) << "no word was left unranked: the bound went untested";
}

// The search's two full-text forms bounded to the newest matches, however
// the search splits their ranking over reads, hold the hits of each form
// ranked and loaded in one read: the same rows, order and scores.
TEST(BestRows, TheBoundedSearchGivesTheHitsOfEachFormRankedInOneRead) {
    testing::WikiStore s;
    fill_best_rows_store(s);
    PprGraphCache ppr;
    const auto q = tarnwick::testing::corpus_queries(kBestRowsSeed, kBestRowsCount, 12);
    constexpr std::int64_t kNewest = 300;
    for (const auto* kind : {&q.rare, &q.common, &q.phrases})
        for (const auto& text : *kind) {
            const std::string match = fts_match_text(text);
            const auto got = gather_lexical_sources(*s.db, ppr, match, text, 20, {.newest_matches = kNewest});
            ASSERT_TRUE(got.has_value()) << text << ": " << got.error().to_string();
            const auto want = s.db->read([&](db::Connection& c) { return bm25::search_newest(c, match, 20, kNewest); });
            ASSERT_TRUE(want.has_value()) << want.error().to_string();
            std::vector<std::pair<std::string, double>> got_page, want_page;
            for (const auto& h : got->bm25) got_page.emplace_back(h.snapshot_id, h.score);
            for (const auto& h : *want) want_page.emplace_back(h.snapshot_id, h.score);
            EXPECT_EQ(got_page, want_page) << text;
            std::vector<std::string> want_any;
            if (const std::string any = or_text(match); any != match) {
                const auto a = s.db->read([&](db::Connection& c) { return bm25::search_newest(c, any, 20, kNewest); });
                ASSERT_TRUE(a.has_value()) << a.error().to_string();
                for (const auto& h : *a) want_any.push_back(h.snapshot_id);
            }
            EXPECT_EQ(got->or_bm25, want_any) << text;
        }
}

// Ranked a stretch of rowids per read (stretches of 100 rows, or one that
// holds every row), the newest matches give the rows, scores and oldest
// row of the ranking in one walk.
TEST(BestRows, RankingInStretchesGivesTheRowsOfOneWalk) {
    testing::WikiStore s;
    fill_best_rows_store(s);
    for (const auto& match : best_rows_matches()) {
        for (const std::int64_t newest : {std::int64_t{1}, std::int64_t{40}, std::int64_t{700}, std::int64_t{5000}}) {
            auto want = s.db->read([&](db::Connection& c) { return best_newest_rows(c, match, 20, newest); });
            ASSERT_TRUE(want.has_value()) << want.error().to_string();
            for (const auto aim : {std::chrono::steady_clock::duration::zero(),
                                   std::chrono::steady_clock::duration(std::chrono::hours(1))}) {
                const auto got = best_newest_rows_in_stretches(*s.db, match, 20, newest, aim, 100);
                ASSERT_TRUE(got.has_value()) << got.error().to_string();
                EXPECT_EQ(page_of(got->rows), page_of(want->rows)) << match << " newest " << newest;
                EXPECT_EQ(got->floor, want->floor) << match << " newest " << newest;
            }
        }
    }
    EXPECT_FALSE(best_newest_rows_in_stretches(*s.db, R"("budget")", 5, 0, std::chrono::milliseconds(20)).has_value());
}

// The words of a text as the full-text engine cuts them, for the ASCII text
// of the generated store: runs of letters and digits, in lower case.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (const char ch : text) {
        if (std::isalnum(static_cast<unsigned char>(ch))) {
            cur += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        } else if (!cur.empty()) {
            out.push_back(std::move(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// The rows of the store one of whose indexed columns holds the words in a
// row, read from the rows' own text.
Result<std::set<std::int64_t>> rows_holding(db::Connection& c, const std::vector<std::string>& words) {
    std::set<std::int64_t> out;
    auto st = TW_TRY(c.prepare("SELECT rowid, content, app, window_title, coalesce(domain, '') FROM snapshots"));
    while (TW_TRY(st.step()))
        for (int col = 1; col <= 4; ++col) {
            const auto text = words_of(TW_TRY(st.text(col)));
            if (std::search(text.begin(), text.end(), words.begin(), words.end()) != text.end())
                out.insert(TW_TRY(st.int64(0)));
        }
    return out;
}

std::vector<std::int64_t> rowids_of(const std::vector<RankedRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.rowid);
    return out;
}

// One phrase ranked without its count, over stretches of 40 and of more
// rowids than the store holds: the rows and order of the ranking in one
// walk, and every row it gives holds the phrase, which with no bound are all
// the rows that hold it.
TEST(BestRows, OnePhraseRankedWithoutItsCountGivesTheRowsHoldingItInOrder) {
    testing::WikiStore s;
    fill_best_rows_store(s);
    // The same store through pools of three and of six readers: two threads
    // or five walk the stretches.
    std::vector<std::shared_ptr<db::Db>> pools;
    for (const int readers : {3, 6}) {
        db::OpenOptions opts;
        opts.readers = readers;
        auto p = db::open_database(s.dir / "data", opts);
        ASSERT_TRUE(p.has_value()) << p.error().to_string();
        ASSERT_EQ((*p)->reader_count(), readers);
        pools.push_back(std::move(*p));
    }
    const auto q = tarnwick::testing::corpus_queries(kBestRowsSeed, kBestRowsCount, 5);
    std::vector<std::string> texts{"of the", "in the", "to", "the"};
    for (const auto* kind : {&q.rare, &q.common, &q.phrases}) texts.insert(texts.end(), kind->begin(), kind->end());
    std::size_t tested = 0;
    for (const auto& text : texts) {
        const std::string match = fts_match_text("\"" + text + "\"");
        auto all = s.db->read([&](db::Connection& c) { return rows_holding(c, words_of(text)); });
        ASSERT_TRUE(all.has_value()) << all.error().to_string();
        const auto total = static_cast<std::int64_t>(all->size());
        // A text taken from a generated row the store replaced with its
        // neighbour is found nowhere.
        if (total == 0) continue;
        ++tested;
        for (const std::int64_t newest : {std::int64_t{1}, std::int64_t{300}, total, total + 1}) {
            for (const std::int64_t limit : {std::int64_t{3}, std::int64_t{-1}}) {
                auto want = s.db->read([&](db::Connection& c) { return best_newest_rows(c, match, limit, newest); });
                ASSERT_TRUE(want.has_value()) << want.error().to_string();
                for (const auto& [pool, least] :
                     {std::pair{s.db, std::int64_t{1} << 16}, std::pair{pools[0], std::int64_t{40}},
                      std::pair{pools[1], std::int64_t{40}}}) {
                    const auto got = newest_rows_of_one_phrase(*pool, match, limit, newest, least);
                    ASSERT_TRUE(got.has_value()) << got.error().to_string();
                    ASSERT_TRUE(got->has_value()) << text << ": no near ties in this store";
                    const auto where = text + " newest " + std::to_string(newest) + " limit " +
                                       std::to_string(limit) + " stretch " + std::to_string(least) + " readers " +
                                       std::to_string(pool->reader_count());
                    EXPECT_EQ(rowids_of((*got)->rows), rowids_of(want->rows)) << where;
                    EXPECT_EQ((*got)->floor, want->floor) << where;
                    for (const auto& r : (*got)->rows) EXPECT_TRUE(all->count(r.rowid)) << where << " row " << r.rowid;
                    if (limit < 0 && newest > total) {
                        const auto rows = rowids_of((*got)->rows);
                        EXPECT_EQ(std::set<std::int64_t>(rows.begin(), rows.end()), *all) << where;
                    }
                }
            }
        }
    }
    EXPECT_GT(tested, texts.size() / 2);
    // Not one phrase: nothing.
    for (const std::string match : {R"("of" "the")", R"("of" OR "the")"}) {
        const auto got = newest_rows_of_one_phrase(*s.db, match, 20, 300);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_FALSE(got->has_value()) << match;
    }
    EXPECT_FALSE(newest_rows_of_one_phrase(*s.db, R"("budget")", 5, 0).has_value());
}

// A phrase counts as one of common words when each of its words is held by
// more rows than the bound; a phrase with one rarer word, a single word or
// several phrases never do.
TEST(BestRows, APhraseOfCommonWordsIsOneWhoseEveryWordPassesTheBound) {
    testing::WikiStore s;
    fill_best_rows_store(s);
    auto r = s.db->read([&](db::Connection& c) -> Result<void> {
        auto rows = [&](const std::string& word) -> Result<std::int64_t> {
            auto st = TW_TRY(c.prepare("SELECT count(*) FROM snapshots_fts WHERE snapshots_fts MATCH ?1"));
            TW_TRY(st.bind(1, fts_match_text(word)));
            TW_TRY(st.step());
            return st.int64(0);
        };
        const std::int64_t fewer = std::min(TW_TRY(rows("of")), TW_TRY(rows("the")));
        EXPECT_GT(fewer, 2);
        const struct {
            std::string match;
            std::int64_t most;
            bool common;
        } cases[] = {
            {R"("of the")", fewer - 1, true},
            {R"("of the")", fewer, false},
            {R"("the of the")", fewer - 1, true},
            {R"("the")", 0, false},
            {R"("of" "the")", 0, false},
            {R"("of the" OR "and")", 0, false},
            {R"("the zzqqxx")", 0, false},
        };
        for (const auto& k : cases)
            EXPECT_EQ(TW_TRY(phrase_of_common_words(c, k.match, k.most)), k.common) << k.match << " at most " << k.most;
        return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

// Scoring only the leading phrases of a match narrowed by more phrases
// gives each row the score those phrases alone give it: the page is the
// best rows of the plain match among those the narrowing keeps.
TEST(BestRows, ScoresOnlyTheLeadingPhrases) {
    testing::WikiStore s;
    fill_best_rows_store(s);
    auto r = s.db->read([&](db::Connection& c) -> Result<void> {
        const std::string word =
            fts_match_text(tarnwick::testing::corpus_queries(kBestRowsSeed, kBestRowsCount, 1).common.at(0));
        const std::string any = R"("the" OR "of" OR )" + word;
        std::set<std::int64_t> kept;
        auto st = TW_TRY(c.prepare("SELECT rowid FROM snapshots_fts WHERE snapshots_fts MATCH ?1"));
        TW_TRY(st.bind(1, word));
        while (TW_TRY(st.step())) kept.insert(TW_TRY(st.int64(0)));
        EXPECT_GT(kept.size(), 15u);
        EXPECT_LT(kept.size(), kBestRowsCount / 2);
        Page want;
        for (const auto& [rowid, score] : TW_TRY(engine_page(c, any, -1)))
            if (kept.count(rowid) && want.size() < 15) want.emplace_back(rowid, score);
        const auto got = TW_TRY(best_rows(c, "(" + any + ") AND " + word, 15, {.scored = 3}));
        EXPECT_EQ(page_of(got), want);
        return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

// Counts kept from one ranking are not used once the rows changed, even
// when the table holds as many rows as before and as many words; a write to
// another table leaves them as they are.
TEST(BestRows, CountsFollowChangedRows) {
    testing::WikiStore s;
    fill_best_rows_store(s);
    const auto common = tarnwick::testing::corpus_queries(kBestRowsSeed, kBestRowsCount, 2).common;
    const std::string match = fts_match_text(common.at(0)) + " OR " + fts_match_text(common.at(1));
    auto same = [&] {
        auto r = s.db->read([&](db::Connection& c) -> Result<void> {
            // Inside a transaction that has read, the counts kept by the
            // ranking answer on their own: before the ranking of this
            // state of the rows and after it, they must be the rows' own.
            std::vector<std::int64_t> want;
            for (const auto& word : common) {
                auto st = TW_TRY(c.prepare("SELECT count(*) FROM snapshots_fts WHERE snapshots_fts MATCH ?1"));
                TW_TRY(st.bind(1, fts_match_text(word)));
                TW_TRY(st.step());
                want.push_back(TW_TRY(st.int64(0)));
            }
            TW_TRY(c.exec("BEGIN; SELECT count(*) FROM snapshots;"));
            for (int pass = 0; pass < 2; ++pass) {
                const auto counts = TW_TRY(phrase_counts(c, match));
                EXPECT_TRUE(counts.has_value());
                if (counts) {
                    EXPECT_EQ(counts->hits, want) << "pass " << pass;
                }
                EXPECT_EQ(page_of(TW_TRY(best_rows(c, match, 20))), TW_TRY(engine_page(c, match, 20)));
            }
            TW_TRY(c.exec("COMMIT"));
            return {};
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    };
    same();
    s.exec("CREATE TABLE IF NOT EXISTS unrelated(x); INSERT INTO unrelated VALUES (1)");
    same();
    // A fifth of the rows now hold the first word many times.
    s.exec("UPDATE snapshots SET content = content || ' " + common.at(0) + " " + common.at(0) + " " + common.at(0) +
           "' WHERE rowid % 5 = 0");
    same();
    // One word swapped for another in some rows: as many rows and as many
    // words in them as before, other counts.
    s.exec("UPDATE snapshots SET content = replace(content, ' " + common.at(1) + " ', ' " + common.at(0) +
           " ') WHERE rowid % 3 = 0");
    same();
}

// A full-text row whose snapshot is gone (the index out of step with its
// table) is skipped by the joined query; the search does the same.
TEST(BestRows, SearchSkipsRowsWithoutASnapshotAsTheJoinDoes) {
    testing::WikiStore s;
    fill_best_rows_store(s);
    s.exec("DROP TRIGGER snapshots_ad; DELETE FROM snapshots WHERE rowid IN (SELECT rowid FROM snapshots_fts "
           "WHERE snapshots_fts MATCH 'the' ORDER BY rank LIMIT 3) OR rowid IN (SELECT rowid FROM snapshots_fts "
           "WHERE snapshots_fts MATCH 'the OR of' ORDER BY rank LIMIT 3)");
    auto r = s.db->read([&](db::Connection& c) -> Result<void> {
        for (const std::string match : {R"("the")", R"("the" OR "of")"}) {
            std::vector<std::string> got, want;
            for (const auto& h : TW_TRY(bm25::search(c, match, 10))) got.push_back(h.snapshot_id);
            for (const auto& h : TW_TRY(bm25::search_engine_sorted(c, match, 10))) want.push_back(h.snapshot_id);
            EXPECT_EQ(got, want) << match;
            EXPECT_EQ(got.size(), 10u);
        }
        const std::string match = R"("the" "of")";
        std::vector<std::string> want;
        for (const auto& h : TW_TRY(bm25::search_engine_sorted(c, or_text(match), 10))) want.push_back(h.snapshot_id);
        EXPECT_EQ(TW_TRY(or_form_ids(c, match, std::nullopt, 10)).ids, want);
        return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

}  // namespace
}  // namespace tarnwick::search
