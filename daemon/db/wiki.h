// The wiki page and fact store: records and row mapping, the slug rule,
// reads and full-text searches, identity lookups by name, listings, name
// matching, the backfill marker, and chronicle search documents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

struct WikiPage {
    std::string slug;
    std::string page_type;
    std::string title;
    std::vector<std::string> aliases;
    std::string summary;
    std::string body;
    std::vector<std::string> links;
    std::vector<std::string> snapshot_ids;
    std::int64_t mention_count = 0;
    std::int64_t first_seen = 0;
    std::int64_t last_seen = 0;
    bool is_dirty = false;
    std::int64_t updated_at = 0;
    std::optional<std::string> model_used;
};

struct WikiFact {
    std::int64_t fact_id = 0;
    std::string slug;
    std::string fact;
    std::optional<std::string> as_of;
    std::optional<std::string> source_snapshot_id;
    std::int64_t created_at = 0;
    std::int64_t last_confirmed_at = 0;
    std::optional<std::int64_t> invalid_at;
    std::optional<double> importance;
};

// One live fact of a page as a merge of new facts into it reads it.
struct WikiFactRow {
    std::int64_t fact_id = 0;
    std::string fact;
    std::optional<std::string> source_snapshot_id;  // absent when NULL
};

inline constexpr const char* WIKI_PAGE_COLUMNS =
    "slug, page_type, title, aliases, summary, body, links, snapshot_ids, mention_count, first_seen, last_seen, "
    "is_dirty, updated_at, model_used";
inline constexpr const char* WIKI_FACT_COLUMNS =
    "fact_id, slug, fact, as_of, source_snapshot_id, created_at, last_confirmed_at, invalid_at, importance";

Result<WikiPage> wiki_page_from_row(const Statement& row);
Result<WikiFact> wiki_fact_from_row(const Statement& row);

Result<std::optional<WikiPage>> wiki_page_by_slug(Connection& c, std::string_view slug);
// `text` is what the user typed; it is quoted so that no character acts as
// full-text query syntax.
Result<std::vector<WikiPage>> search_wiki_pages(Connection& c, std::string_view text, std::int64_t limit);
// The same for a full-text match text the caller has already quoted; a text
// the full-text engine cannot parse is an error.
Result<std::vector<WikiPage>> wiki_pages_for_listing(Connection& c, std::string_view match_text, std::int64_t limit);
Result<std::vector<WikiFact>> search_wiki_facts(Connection& c, std::string_view text, std::int64_t limit);
// At most 8 current facts for an already quoted match text, best first.
Result<std::vector<WikiFact>> search_wiki_facts_matching(Connection& c, std::string_view match_text);
Result<std::vector<WikiFact>> wiki_facts_for_slug(Connection& c, std::string_view slug, std::int64_t limit);
// Columns fact_id, fact and source_snapshot_id, in that order; a column
// that does not convert (a NULL fact) is an error, not a skipped row.
Result<WikiFactRow> map_wiki_fact_row(const Statement& row);
// Every live fact of a page, unordered; the first failing row fails the
// whole read.
Result<std::vector<WikiFactRow>> live_wiki_fact_rows(Connection& c, std::string_view slug);
// Writes a page's new text as a finished regeneration (links as a compact
// JSON array), clean and unblocked; a page the user pinned is left alone.
Result<void> save_regenerated_wiki_page(Connection& c, std::string_view slug, std::string_view summary,
                                        std::string_view body, const std::vector<std::string>& links,
                                        std::string_view model, std::int64_t now);
// One entry per title: "title — summary" (summary cut to 200 characters) or
// the bare title. Never fails.
std::vector<std::string> wiki_pages_for_titles(Connection& c, const std::vector<std::string>& titles);

// Listing by mention count, all pages or one type.
Result<std::vector<WikiPage>> list_wiki_pages(Connection& c, std::optional<std::string_view> page_type,
                                              std::int64_t limit);

struct NameMatch {
    std::uint64_t name_len = 0;
    std::int64_t last_seen = 0;
    std::string slug;
};
// Longest matched name first, then most recently seen; stable.
void sort_name_matches(std::vector<NameMatch>& matches);
Result<std::vector<WikiPage>> wiki_pages_by_slugs(Connection& c, const std::vector<NameMatch>& matches);

enum class WikiMatchKind { slug, title, alias };
const char* wiki_match_kind_name(WikiMatchKind k);
struct WikiMatch {
    std::string slug;
    WikiMatchKind kind;
};
// The person or org page for a name: by slug, then title, then alias; no
// match when ambiguous.
Result<std::optional<WikiMatch>> wiki_slug_by_title(Connection& c, std::string_view name);
Result<std::optional<std::string>> wiki_slug_by_alias(Connection& c, std::string_view name);

struct ChronicleDoc {
    std::string key;
    std::string text;
};
Result<std::vector<ChronicleDoc>> recent_chronicle_docs(Connection& c, std::int64_t since);

}  // namespace tarnwick::db

namespace tarnwick::wiki {

std::string slugify(std::string_view title);
std::string alias_form(std::string_view name);
bool name_is_specific(std::string_view name);
bool contains_word(std::string_view lowered_text, std::string_view name);

struct WikiBackfillMarker {
    std::uint32_t v = 0;
    bool done = false;
    std::int64_t oldest_done_ts = 0;
};
std::optional<std::filesystem::path> backfill_marker_path(const std::filesystem::path& db_path);
Result<void> write_backfill_marker(const std::filesystem::path& path, const WikiBackfillMarker& m);

}  // namespace tarnwick::wiki
