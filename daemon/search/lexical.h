// The database half of the hybrid search: eight ranked sources gathered on
// one connection (full text over snapshots in two forms, the topic index,
// the wiki, the chronicles, a PageRank walk over the wiki link graph, the
// product's own conversations and the facts taken from chat).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/wiki.h"
#include "daemon/search/hit.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::search {

class PprGraphCache;
class UnsavedText;

struct ChatFactHit {
    std::string snapshot_id;
    std::string fact;
    std::optional<double> importance;
};

struct LexicalSources {
    std::vector<SearchHit> bm25;
    std::vector<std::string> or_bm25;
    std::vector<std::string> index;
    std::vector<std::string> wiki;
    std::vector<std::string> chronicle;
    std::vector<std::string> ppr;
    std::vector<SearchHit> conversations;
    std::vector<ChatFactHit> chat_facts;
};

// Wiki pages whose full-text row matches an FTS5 match text built by this
// module (never raw user text), best rank first.
Result<std::vector<db::WikiPage>> wiki_pages_matching(db::Connection& c, std::string_view match_text,
                                                      std::int64_t limit);

// The match text's quoted pieces joined by " OR ".
std::string or_text(std::string_view match_text);

// source_snapshot_id (text), fact (text), importance (number or NULL).
Result<ChatFactHit> chat_fact_from_row(const db::Statement& row);

// The page whose title or one of whose aliases the lower-cased text names
// as a whole word; names must be specific (more than 4 bytes, or two words).
// Longest name first, then the most recently seen page.
Result<std::optional<db::WikiPage>> wiki_page_named_in_text(db::Connection& c, std::string_view lowered);

// How much of the store a search may rank.
struct SearchBounds {
    // When set, the two BM25 forms rank only this many (at least 1) of the
    // most recently stored snapshots that match (`bm25::search_newest`).
    std::optional<std::int64_t> newest_matches;
    // When set, text the capture holds and has not written yet is searched
    // too (the BM25 form).
    UnsavedText* unsaved = nullptr;
    // Whether the hits carry marked excerpts; without, none is made and
    // every hit's is empty, for a reader who shows none.
    bool marks = true;
};

// Ranking reads every capture that holds the words: a common word in a
// store of a million captures matches most of them, and ranking them all
// held a reader for most of a second. /search ranks the newest captures
// that match, as many as months of use hold; a word found in fewer is
// ranked over all of them.
inline constexpr std::int64_t kSearchNewestRanked = 20'000;

// How long each source took, in milliseconds, in the order they ran
// ("bm25", "or_bm25", "index", "wiki", "chronicle", "ppr", "conversations",
// "chat_facts"); for benchmarks that show where a search spends its time.
using SourceTimes = std::vector<std::pair<const char*, double>>;

// Runs the eight sources on one read connection. The two BM25 forms and the
// topic index are required; the others log a warning and stay empty when
// they fail. With `times`, each source's time is appended to it.
Result<LexicalSources> gather_lexical_sources(db::Db& db, PprGraphCache& ppr, std::string_view match_text,
                                              std::string_view raw_query, std::size_t fetch,
                                              const SearchBounds& bounds = {}, SourceTimes* times = nullptr);

}  // namespace tarnwick::search
