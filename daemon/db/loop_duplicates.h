// Folding promise loops that describe the same piece of work: one loop
// survives and every duplicate becomes an alias of it (status 'aged',
// `canonical_id` set), the survivor taking over the duplicate's evidence,
// attention items, missing dates and fields, work settings and work
// attention. Shared by the open-loop tidying and the promise planner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/settings/identity.h"
#include "daemon/db/commitments.h"
#include "daemon/db/promise_state.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

// One loop as the matching sees it.
struct LoopView {
    std::optional<std::int64_t> due_at;
    std::vector<std::string> titles;          // its summary, then its aliases'
    std::vector<std::string> evidence_texts;  // its evidence, then its promise's quotes
    std::string person;
    std::string url;  // of its earliest captured evidence snapshot
    std::int64_t first_seen_at = 0;
    std::int64_t last_seen_at = 0;
};

// Whether `b` is the same piece of work as `a` (the earlier, preferred one):
// loosely equal evidence within 14 days with the same people, or the same
// title within 7 days with agreeing counterparties; due dates at most a day
// apart.
bool loops_match(const LoopView& a, const LoopView& b, const SelfNames& self);

// The promise document of a loop: none without a row or a document; an
// error when the document does not decode.
Result<std::optional<PromiseState>> load_promise_state(Connection& c, std::string_view loop_id);

// One pass over the promise loops in one transaction: all merges or none.
// Returns how many duplicates were folded.
Result<std::int64_t> consolidate_duplicates(Connection& c, std::int64_t now, const identity::UserIdentity& me);
// The same with the user's identity from the settings' identity file.
Result<std::int64_t> consolidate_duplicates(Connection& c, std::int64_t now);

}  // namespace tarnwick::db
