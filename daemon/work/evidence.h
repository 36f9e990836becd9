// Evidence bundles: what the captured screen text said about one claim at
// one instant, and the later check that it still says the same. A decision
// taken on evidence (a reviewed rebuild of the work items) stays valid only
// while the set of matching snapshots and the text of every shown snapshot
// are unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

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

// A snapshot that matched a claim's terms, with its whole text.
struct CandidateSource {
    Source source;  // passages stay empty
    std::string content;
};

// SHA-256 of the text as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// False for the product's own windows, AI assistants, terminals, code
// editors, local pages and files: their text is never taken as evidence.
bool source_allowed(std::string_view app, std::string_view url);

// One result row of snapshot_id, captured_at, availability instant, app,
// url (coalesced), window_title, content.
Result<CandidateSource> read_candidate_row(const db::Statement& row);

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

}  // namespace tarnwick::work_evidence
