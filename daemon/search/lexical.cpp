#include "daemon/search/lexical.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <unordered_set>

#include "base/log.h"
#include "base/unicode.h"
#include "daemon/db/chronicle_entry.h"
#include "daemon/search/best_rows.h"
#include "daemon/db/pool.h"
#include "daemon/search/index_entry.h"
#include "daemon/search/or_form.h"
#include "daemon/search/pagerank.h"
#include "daemon/search/unsaved.h"
#include "daemon/search/wiki_names.h"

namespace tarnwick::search {

namespace {

const log::Logger& lexical_log() {
    static const auto l = log::get("tarnwick_d::search");
    return l;
}

// About how long one read of the ranking's walk takes: well under the
// tenth of a second a search may hold a connection.
constexpr std::chrono::milliseconds kRankingStretch{20};

// Rows holding a word up to which ranking them in one read stays within a
// few tens of milliseconds.
constexpr std::int64_t kQuickMatches = 8192;

// Rows holding the rarest word of a phrase up to which its walk is short
// enough for one read: the engine's walk follows that word's rows.
constexpr std::int64_t kQuickPhraseWords = 16384;

void warn(std::string_view what, const Error& e) { lexical_log().warn("{}{}", what, e.to_string()); }

// Up to `quota` ids from `ids` (in the given order); an id taken before is
// skipped but still uses up the quota.
template <class It>
void take_ids(It first, It last, std::size_t quota, std::unordered_set<std::string>& taken,
              std::vector<std::string>& out) {
    std::size_t n = 0;
    for (auto it = first; it != last && n < quota; ++it, ++n)
        if (taken.insert(*it).second) out.push_back(*it);
}

Result<std::vector<std::string>> chronicle_leg(db::Connection& c, std::string_view or_match) {
    auto st = TW_TRY(c.cached(
        "SELECT ch.level, ch.period_key FROM chronicle_fts AS f JOIN chronicle AS ch ON ch.rowid = f.rowid "
        "WHERE chronicle_fts MATCH ?1 ORDER BY f.rank LIMIT 10"));
    TW_TRY(st.bind(1, or_match));
    std::vector<std::string> out;
    while (TW_TRY(st.step())) {
        const std::string level = TW_TRY(st.text(0));
        const std::string period = TW_TRY(st.text(1));
        if (!chronicle::period_level_from_name(level)) continue;
        out.push_back("chronicle:" + level + ":" + period);
    }
    return out;
}

constexpr const char* kConversationColumns =
    "SELECT s.snapshot_id, s.app, s.window_title, s.url, s.domain, s.captured_at, "
    "COALESCE(s.body, s.content) AS text, ";
constexpr const char* kConversationRows =
    " AS score, s.focused_name, s.focused_role, s.focused_path "
    "FROM snapshots_fts AS fts JOIN snapshots AS s ON s.rowid = fts.rowid WHERE snapshots_fts MATCH ?1 "
    "AND s.app = 'tarnwick' AND (s.url LIKE 'tarnwick://chat/%' OR s.url LIKE 'tarnwick://inline/%' "
    "OR s.url LIKE 'tarnwick://import/%' OR s.url LIKE 'tarnwick://nudge/%') ";

// Whether a phrase of the query matches the word "tarnwick" itself, the only
// word in the app column of a conversation row. Asked of a one-row full-text
// table in memory, so the answer follows the store's own tokenizer (case,
// diacritics, separators).
Result<bool> query_matches_app_word(std::string_view or_match) {
    thread_local std::optional<db::Connection> probe;
    if (!probe) {
        auto c = TW_TRY(db::Connection::open(std::string(":memory:")));
        TW_TRY(c.exec("CREATE VIRTUAL TABLE app_word USING fts5(app); INSERT INTO app_word VALUES ('tarnwick');"));
        probe = std::move(c);
    }
    auto st = TW_TRY(probe->cached("SELECT 1 FROM app_word WHERE app_word MATCH ?1"));
    TW_TRY(st.bind(1, or_match));
    return TW_TRY(st.step());
}

// Conversation rows are a small share of the store. The match is narrowed
// to rows whose app column holds "tarnwick", a condition the full-text index
// answers from its own lists, so a query never ranks and joins every capture
// that shares a word with it. The narrowing phrase is weighted out of the
// score (the app column weighs nothing), which leaves each row's score and
// so the order exactly as the plain match gives them, unless the query's own
// words match that column: then the plain match runs.
Result<std::vector<SearchHit>> conversations_leg(db::Connection& c, std::string_view or_match) {
    std::vector<SearchHit> out;
    // A store without a single row of the product's own (a user who never
    // chatted) has nothing for this source: one probe of the app index
    // instead of a full-text query per search.
    {
        auto any = TW_TRY(c.cached("SELECT 1 FROM snapshots WHERE app = 'tarnwick' LIMIT 1"));
        if (!TW_TRY(any.step())) return out;
    }
    const auto terms = fts_phrases(or_match);
    if (TW_TRY(query_matches_app_word(or_match))) {
        auto st = TW_TRY(c.cached(std::string(kConversationColumns) + "-fts.rank" + kConversationRows +
                                  "ORDER BY fts.rank LIMIT ?2"));
        TW_TRY(st.bind_all(or_match, std::int64_t{10}));
        while (TW_TRY(st.step())) out.push_back(TW_TRY(snapshot_hit_from_row(st, terms)));
        return out;
    }
    auto st = TW_TRY(c.cached(std::string(kConversationColumns) + "-bm25(snapshots_fts, 1.0, 0.0, 1.0, 1.0)" +
                              kConversationRows + "ORDER BY bm25(snapshots_fts, 1.0, 0.0, 1.0, 1.0) LIMIT ?2"));
    TW_TRY(st.bind_all("(" + std::string(or_match) + ") AND app:\"tarnwick\"", std::int64_t{10}));
    while (TW_TRY(st.step())) out.push_back(TW_TRY(snapshot_hit_from_row(st, terms)));
    return out;
}

// Which tables behind the smaller sources hold any row. Each of those
// sources joins its full-text matches to its table, so over an empty table
// it finds nothing, and its ranked query (for which the full-text engine
// prepares a sorting statement of its own every time) is skipped: a store
// without a wiki, a chronicle or topic entries yet pays one probe instead
// of five queries. What cannot be told counts as filled.
struct FilledTables {
    bool index = true, wiki = true, chronicle = true, facts = true;
};

FilledTables filled_tables(db::Connection& c) {
    FilledTables f;
    auto st = c.cached(
        "SELECT EXISTS (SELECT 1 FROM index_entries), EXISTS (SELECT 1 FROM wiki_pages), "
        "EXISTS (SELECT 1 FROM chronicle), EXISTS (SELECT 1 FROM wiki_facts)");
    if (!st) return f;
    if (auto row = st->step(); !row || !*row) return f;
    bool* fields[] = {&f.index, &f.wiki, &f.chronicle, &f.facts};
    for (int i = 0; i < 4; ++i)
        if (auto v = st->int64(i)) *fields[i] = *v != 0;
    return f;
}

Result<std::vector<ChatFactHit>> chat_facts_leg(db::Connection& c, std::string_view or_match) {
    auto st = TW_TRY(c.cached(
        "SELECT w.source_snapshot_id, w.fact, w.importance FROM wiki_facts_fts AS f "
        "JOIN wiki_facts AS w ON w.fact_id = f.rowid JOIN snapshots AS s ON s.snapshot_id = w.source_snapshot_id "
        "WHERE wiki_facts_fts MATCH ?1 AND w.invalid_at IS NULL AND w.slug LIKE 'chat/%' ORDER BY f.rank LIMIT ?2"));
    TW_TRY(st.bind_all(or_match, std::int64_t{8}));
    std::vector<ChatFactHit> rows;
    while (TW_TRY(st.step())) rows.push_back(TW_TRY(chat_fact_from_row(st)));
    std::unordered_set<std::string> seen;
    std::vector<ChatFactHit> out;
    for (auto& r : rows)
        if (seen.insert(r.snapshot_id).second) out.push_back(std::move(r));
    return out;
}

}  // namespace

Result<std::vector<db::WikiPage>> wiki_pages_matching(db::Connection& c, std::string_view match_text,
                                                      std::int64_t limit) {
    auto st = TW_TRY(c.cached(
        "SELECT w.slug, w.page_type, w.title, w.aliases, w.summary, w.body, w.links, w.snapshot_ids, "
        "w.mention_count, w.first_seen, w.last_seen, w.is_dirty, w.updated_at, w.model_used "
        "FROM wiki_fts AS f JOIN wiki_pages AS w ON w.rowid = f.rowid WHERE wiki_fts MATCH ?1 "
        "ORDER BY f.rank LIMIT ?2"));
    TW_TRY(st.bind_all(match_text, limit));
    std::vector<db::WikiPage> out;
    while (TW_TRY(st.step())) out.push_back(TW_TRY(db::wiki_page_from_row(st)));
    return out;
}

std::string or_text(std::string_view match_text) {
    std::string out;
    for (const auto piece : fts_pieces(match_text)) {
        if (!out.empty()) out += " OR ";
        out += piece;
    }
    return out;
}

Result<ChatFactHit> chat_fact_from_row(const db::Statement& row) {
    ChatFactHit h;
    h.snapshot_id = TW_TRY(row.text(0));
    h.fact = TW_TRY(row.text(1));
    h.importance = TW_TRY(row.opt_real(2));
    return h;
}

namespace {

// False only when the lower case of `name` cannot occur in `lowered`: an
// ASCII name is looked for in place, ignoring case, without building its
// lower case; any other name may occur. Most names of a large wiki are
// ruled out here, so the exact test below runs for few of them.
bool may_occur(std::string_view lowered, std::string_view name) {
    // Lowering may shorten a name outside ASCII (the Kelvin sign becomes
    // "k"), so its length says nothing.
    for (unsigned char ch : name)
        if (ch >= 0x80) return true;
    if (name.empty() || name.size() > lowered.size()) return name.empty();
    auto low = [](unsigned char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); };
    const char first = low(static_cast<unsigned char>(name[0]));
    for (std::size_t at = lowered.find(first); at != std::string_view::npos && at + name.size() <= lowered.size();
         at = lowered.find(first, at + 1)) {
        std::size_t k = 1;
        while (k < name.size() && lowered[at + k] == low(static_cast<unsigned char>(name[k]))) ++k;
        if (k == name.size()) return true;
    }
    return false;
}

}  // namespace

Result<std::optional<db::WikiPage>> wiki_page_named_in_text(db::Connection& c, std::string_view lowered) {
    std::vector<db::NameMatch> candidates;
    {
        auto st = TW_TRY(c.cached("SELECT slug, title, aliases, last_seen FROM wiki_pages"));
        while (TW_TRY(st.step())) {
            // Read in place: every page of the wiki passes here on each search
            // the wiki's full-text search does not answer.
            const std::string_view title = TW_TRY(st.text_view(1));
            const std::string_view aliases = TW_TRY(st.text_view(2));
            const std::int64_t last_seen = TW_TRY(st.int64(3));
            std::size_t matched = 0;
            auto consider = [&](std::string_view name) {
                if (may_occur(lowered, name) && wiki::name_is_specific(name) && wiki::contains_word(lowered, name))
                    matched = std::max(matched, name.size());
            };
            for_each_page_name(title, aliases, consider);
            if (matched > 0) candidates.push_back(db::NameMatch{matched, last_seen, TW_TRY(st.text(0))});
        }
    }
    if (candidates.empty()) return std::optional<db::WikiPage>();
    db::sort_name_matches(candidates);
    // Only the best candidate is read; a page gone meanwhile gives nothing.
    return db::wiki_page_by_slug(c, candidates.front().slug);
}

Result<LexicalSources> gather_lexical_sources(db::Db& db, PprGraphCache& ppr, std::string_view match_text,
                                              std::string_view raw_query, std::size_t fetch,
                                              const SearchBounds& bounds, SourceTimes* times) {
    const auto limit = static_cast<std::int64_t>(
        std::min<std::size_t>(fetch, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
    const std::string any = or_text(match_text);
    // Ranking the newest matches of a common word walks thousands of rows.
    // A search that would walk long ranks them before the sources' read
    // instead, a stretch of rows per read, so that it holds no connection
    // for all of the walk; a rare word is ranked in that read.
    std::optional<NewestRows> every_word, any_word;
    // Nothing when the match is a word too common to rank in this read.
    auto full_text = [&](db::Connection& c, std::string_view match) -> Result<std::optional<std::vector<SearchHit>>> {
        // The excerpts wait until the search knows which rows it shows.
        if (!bounds.newest_matches)
            return std::optional(TW_TRY(search::bm25::search(c, match, limit, Excerpts::later)));
        if (!every_word) {
            // A phrase of common words passes most of their rows before it
            // has found its newest matches, however few rows hold it.
            if (TW_TRY(phrase_of_common_words(c, match, kQuickPhraseWords))) return std::optional<std::vector<SearchHit>>();
            const auto found = TW_TRY(
                best_newest_rows_unless_common(c, match, limit, *bounds.newest_matches, kQuickMatches));
            if (!found) return std::optional<std::vector<SearchHit>>();
            return std::optional(TW_TRY(search::bm25::hits_of_newest(c, match, limit, *found, Excerpts::later)));
        }
        return std::optional(TW_TRY(search::bm25::hits_of_newest(
            c, match, limit, match == match_text ? *every_word : *any_word, Excerpts::later)));
    };
    auto sources = [&]() -> Result<std::optional<LexicalSources>> {
        return db.read([&](db::Connection& c) -> Result<std::optional<LexicalSources>> {
        // One read transaction for every source: each statement would
        // otherwise take and release the read lock of the log on its own
        // (a tenth of a rare-word search), and all sources see one state of
        // the store. A failure leaves the transaction to the pool, which
        // rolls it back when the connection comes back.
        TW_TRY(TW_TRY(c.cached("BEGIN")).run());
        auto too_common = [&]() -> Result<std::optional<LexicalSources>> {
            TW_TRY(TW_TRY(c.cached("COMMIT")).run());
            return std::optional<LexicalSources>();
        };
        LexicalSources out;
        auto started = std::chrono::steady_clock::now();
        auto lap = [&](const char* source) {
            if (!times) return;
            const auto now = std::chrono::steady_clock::now();
            times->emplace_back(source, std::chrono::duration<double, std::milli>(now - started).count());
            started = now;
        };
        auto every = TW_TRY(full_text(c, match_text));
        if (!every) return too_common();
        out.bm25 = std::move(*every);
        lap("bm25");
        if (any != match_text && bounds.newest_matches) {
            auto some = TW_TRY(full_text(c, any));
            if (!some) return too_common();
            for (auto& h : *some) out.or_bm25.push_back(std::move(h.snapshot_id));
        } else if (any != match_text) {
            // Rows holding every phrase score the same in both forms, so a
            // full page of them tells the OR form the score its page reaches.
            std::optional<double> floor;
            RankedPage and_page;
            if (limit > 0 && out.bm25.size() == static_cast<std::size_t>(limit)) {
                floor = out.bm25.back().score;
                for (const auto& h : out.bm25) and_page.emplace_back(h.snapshot_id, h.score);
            }
            out.or_bm25 = TW_TRY(or_form_ids(c, match_text, floor, limit, floor ? &and_page : nullptr)).ids;
        }
        lap("or_bm25");
        if (bounds.unsaved)
            if (auto u = bounds.unsaved->add_matching(c, match_text, limit, out.bm25); !u)
                warn("unsaved-text leg failed: ", u.error());

        const FilledTables filled = filled_tables(c);
        if (filled.index) {
            std::unordered_set<std::string> taken;
            for (const auto& e : TW_TRY(search_index_entries(c, match_text, limit)))
                take_ids(e.snapshot_ids.begin(), e.snapshot_ids.end(), 5, taken, out.index);
        }
        lap("index");

        std::vector<db::WikiPage> pages;
        std::size_t quota = 10;
        if (filled.wiki) {
            if (auto w = wiki_pages_matching(c, match_text, 5))
                pages = std::move(*w);
            else
                warn("wiki leg failed: ", w.error());
            if (pages.empty()) {
                quota = 5;
                if (auto p = ppr.names().page_named_in_text(c, text::to_lower(raw_query)); !p)
                    warn("wiki title-link leg failed: ", p.error());
                else if (*p)
                    pages.push_back(std::move(**p));
            }
        }
        {
            std::unordered_set<std::string> taken;
            for (const auto& p : pages)
                take_ids(p.snapshot_ids.rbegin(), p.snapshot_ids.rend(), quota, taken, out.wiki);
        }
        lap("wiki");

        if (filled.chronicle) {
            if (auto ch = chronicle_leg(c, any))
                out.chronicle = std::move(*ch);
            else
                warn("chronicle leg failed: ", ch.error());
        }
        lap("chronicle");

        std::vector<PprSeed> seeds;
        if (filled.wiki) {
            if (auto s = wiki_pages_matching(c, any, 8); !s) {
                warn("PPR seed leg failed: ", s.error());
            } else {
                for (std::size_t i = 0; i < s->size(); ++i)
                    seeds.push_back(PprSeed{(*s)[i].slug, 1.0f / (1.0f + static_cast<float>(i))});
            }
        }
        if (!seeds.empty()) {
            if (auto g = ppr.get_or_build(c); !g)
                warn("PPR graph build failed: ", g.error());
            else
                out.ppr = personalized_pagerank(**g, seeds, fetch);
        }
        lap("ppr");

        if (!any.empty()) {
            if (auto cv = conversations_leg(c, any))
                out.conversations = std::move(*cv);
            else
                warn("conversations leg failed: ", cv.error());
        }
        lap("conversations");
        if (!any.empty() && filled.facts) {
            if (auto cf = chat_facts_leg(c, any))
                out.chat_facts = std::move(*cf);
            else
                warn("chat-facts leg failed: ", cf.error());
        }
        lap("chat_facts");
        TW_TRY(TW_TRY(c.cached("COMMIT")).run());
        return std::optional(std::move(out));
        });
    };
    auto ranking_time = [&](std::chrono::steady_clock::time_point t0) {
        if (times)
            times->emplace_back(
                "ranking", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    };
    if (bounds.newest_matches && any != match_text) {
        // Several words are ranked in two forms, every word and any word,
        // and for common words each walks thousands of rows: each form is
        // ranked in a read of its own, so that no search holds a connection
        // for both walks. The sources' read then loads the ranked rows.
        const auto t0 = std::chrono::steady_clock::now();
        every_word = TW_TRY(db.read(
            [&](db::Connection& c) { return best_newest_rows(c, match_text, limit, *bounds.newest_matches); }));
        any_word = TW_TRY(
            db.read([&](db::Connection& c) { return best_newest_rows(c, any, limit, *bounds.newest_matches); }));
        ranking_time(t0);
    }
    if (auto quick = TW_TRY(sources())) return std::move(*quick);
    const auto t0 = std::chrono::steady_clock::now();
    // One phrase of several words is ranked without the walk over all its
    // rows that counting them takes (matching its words' places in every
    // row that holds them all); its order needs no count. A single word is
    // counted from its list of rows alone, which costs less than reading
    // the length of each of its newest rows, as ranking without the count
    // has to.
    const auto phrases = fts_phrases(match_text);
    if (any == match_text && phrases.size() == 1 && phrases.front().find(' ') != std::string::npos)
        if (auto one = TW_TRY(
                newest_rows_of_one_phrase(db, match_text, limit, *bounds.newest_matches)))
            every_word = std::move(*one);
    if (!every_word) {
        every_word =
            TW_TRY(best_newest_rows_in_stretches(db, match_text, limit, *bounds.newest_matches, kRankingStretch));
        if (any != match_text)
            any_word = TW_TRY(best_newest_rows_in_stretches(db, any, limit, *bounds.newest_matches, kRankingStretch));
    }
    ranking_time(t0);
    if (auto ranked = TW_TRY(sources())) return std::move(*ranked);
    return fail("the search's sources were not read");
}

}  // namespace tarnwick::search
