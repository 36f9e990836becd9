// Wiki page regeneration: dirty pages mentioned at least twice are rewritten
// by the model as a list of atomic claims, each tagged with whose claim it
// is, how it is known and what it is worth, and cited to numbered excerpts
// of the snapshots that mention the page. Claims that cannot be cited, or
// that are site chrome, are dropped; the rest become the page body. A page
// that keeps failing is parked for a while. Also the daily prune of stale
// single-mention pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "daemon/chronicle/passes.h"
#include "daemon/chronicle/reply_records.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/wiki.h"

namespace tarnwick::chronicle {

// ---- store

// At most 8 dirty, unpinned pages with two or more mentions whose block has
// ended by `now`, most recently seen first.
Result<std::vector<db::WikiPage>> list_wiki_pages_due_for_regen(db::Connection& c, std::int64_t now);
Result<void> mark_wiki_page_clean(db::Connection& c, std::string_view slug);
Result<std::optional<std::string>> load_wiki_page_claims(db::Connection& c, std::string_view slug);
// The new content (skipped for a pinned page), a six-hour cool-down, then
// the claims (skipped for a pinned page); the first failure ends it.
Result<void> finish_wiki_page_regen(db::Connection& c, std::string_view slug, std::string_view summary,
                                    std::string_view body, const std::vector<std::string>& links,
                                    std::string_view model, std::string_view claims, std::int64_t now);

// Numbered excerpts of the snapshots around the latest mention of the title
// or an alias, oldest first, and the snapshot id of each block. Never fails:
// snapshots that cannot be loaded give nothing.
struct RegenEvidence {
    std::string text;
    std::vector<std::string> ids;
};
RegenEvidence regen_evidence(db::Connection& c, const std::vector<std::string>& snapshot_ids, std::string_view title,
                             const std::vector<std::string>& aliases, Zone zone);
// The excerpt of one text around the latest mention of a term.
std::string mention_excerpt(std::string_view text, const std::vector<std::string>& terms);

// Counts a failed regeneration; parks the page for 30 days when the failure
// does not count toward the limit (a refused prompt), else for a day from
// the third failure. The block end when parked.
Result<std::optional<std::int64_t>> park_regen_failure(db::Connection& c, std::string_view slug,
                                                       std::string_view reason, bool counts_toward_limit,
                                                       std::int64_t now);

// Deletes pages seen once, without a body, last seen 14 days or more before
// `now` and not named by the user's personalization; the number deleted.
Result<std::int64_t> prune_stale_wiki_pages(db::Connection& c, std::int64_t now);

// ---- the model's draft and the page built from it

std::string build_regen_prompt(std::string_view title, std::string_view page_type,
                               const std::vector<std::string>& aliases, std::string_view existing_body,
                               std::string_view evidence);

struct RegeneratedPage {
    std::string body;
    std::string claims_json;  // the stored claims, compact
};
// Core claims first, then details; noise, short, uncited and site-chrome
// claims dropped; a claim citing 0 keeps the sources of the existing claim
// with the same text.
RegeneratedPage build_regenerated_page(const WikiClaimsDraft& draft, const std::vector<std::string>& evidence_ids,
                                       const std::optional<std::string>& existing_claims);
// The slugs of the [[links]] of a body, once each, in order.
std::vector<std::string> wiki_link_slugs(std::string_view body);

// One pass over the pages due; fails only when the selection or a claims
// read fails, or the model refuses for sign-in or quota reasons.
boost::asio::awaitable<Result<void>> regenerate_dirty_wiki_pages(const Context& ctx);

}  // namespace tarnwick::chronicle
