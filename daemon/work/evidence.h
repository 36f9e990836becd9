// Evidence bundles: what the captured screen text said about one claim at
// one instant, and the later check that it still says the same. A decision
// taken on evidence (a reviewed rebuild of the work items) stays valid only
// while the set of matching snapshots and the text of every shown snapshot
// are unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/sha256.h"
#include "daemon/db/snapshot_reads.h"

namespace tarnwick::db {
class Connection;
class Statement;
}  // namespace tarnwick::db

namespace tarnwick::work_evidence {

struct Claim {
    std::string id;
    std::string kind;
    std::string title;
    std::string statement;
    nlohmann::json state;
    std::vector<std::string> terms;
    std::vector<std::string> source_snapshot_ids;
};

struct Source {
    std::string snapshot_id;
    std::string content_hash;
    std::int64_t captured_at = 0;
    std::int64_t available_at = 0;
    std::string app;
    std::string url;
    std::string window_title;
    std::vector<std::string> passages;
};

struct Bundle {
    Claim claim;
    std::int64_t as_of = 0;
    std::vector<Source> sources;
    std::uint64_t matching_sources = 0;
    std::string fingerprint;
};

// Reads a stored bundle (object or array form); the first malformed member
// fails the whole read.
Result<Bundle> bundle_from_json(const nlohmann::json& v);
// The JSON object of a bundle (members in ascending key order, integers as
// integers); the form plans and nudge metadata carry.
nlohmann::json bundle_to_json(const Bundle& b);

// A snapshot that matched a claim's terms, with its whole text.
struct CandidateSource {
    Source source;  // passages stay empty
    std::string content;
};

// False for the product's own windows, AI assistants, terminals, code
// editors, local pages and files: their text is never taken as evidence.
bool source_allowed(std::string_view app, std::string_view url);

// A snapshot read as evidence, its text's hash taken.
CandidateSource candidate_from(db::SnapshotEvidence e);

// Every allowed snapshot that the full-text index matches for any of the
// terms and that stood in its current form at `as_of`, newest first.
Result<std::vector<CandidateSource>> query_candidates(db::Connection& conn, const std::vector<std::string>& terms,
                                                      std::int64_t as_of);

// Hash over the ids, availability instants and content hashes, in order.
std::string candidate_fingerprint(const std::vector<CandidateSource>& candidates);

// Appends every snapshot id the value references: strings under
// `snapshot_id` and `source_snapshot_id`, string elements of
// `source_snapshot_ids` arrays, at any depth. Neither sorts nor de-duplicates.
void referenced_snapshot_ids(const nlohmann::json& v, std::vector<std::string>& out);

// Whether every bundle under the document's "evidence_checks" still holds at
// `cut_off`: same candidate set, every shown snapshot unchanged.
Result<bool> recheck_evidence(db::Connection& conn, const nlohmann::json& document, std::int64_t cut_off);

// --- Claims of a planned nudge ---

// At most 6 distinct lower-cased words of the text (letters and digits,
// three characters or more, not all digits, no filler word), in order.
std::vector<std::string> extract_terms(std::string_view text);

// The claim about one plan item: none when the item has no string title or
// no string id (`id`, else `item_id`).
std::optional<Claim> claim_from_item(const nlohmann::json& item, std::string_view kind, std::string_view statement);

// Every event and work item a plan leans on (its dated events, work items,
// target meeting, then those of the nested plans), one claim per id.
std::vector<Claim> claims_from_plan(const nlohmann::json& plan);

// --- Sources of one claim ---

// The excerpts of a snapshot's text shown for a claim: windows around the
// places the terms occur (at most three, each cut to two halves when long),
// or the beginning when none occurs. Never empty.
std::vector<std::string> source_passages(std::string_view content, const std::vector<std::string>& terms);

// The evidence bundle of one claim as the captured text stood at `as_of`:
// sharpened terms, a varied choice of at most 12 matching snapshots (changes
// first, at most 3 per conversation) plus the snapshots the item cites.
Result<Bundle> gather_sources(db::Connection& conn, Claim claim, std::int64_t as_of);

// The bundles of every claim of a plan, in claim order, as a JSON array.
Result<nlohmann::json> gather_plan_bundles(db::Connection& conn, const nlohmann::json& plan, std::int64_t as_of);

}  // namespace tarnwick::work_evidence
