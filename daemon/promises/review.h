// The promise review: what the user owes on open loops is re-examined with
// the language model against recent captures that mention it. The model only
// proposes; a reply is written only when every quote it cites is found
// verbatim in a source it was shown, the quotes bring something new, and a
// completion rests on fresh evidence.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/blocking.h"
#include "base/result.h"
#include "core/llm/provider.h"
#include "daemon/db/promise_state.h"
#include "daemon/db/snapshot.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {
class Db;
}
namespace tarnwick::state {
class AppState;
}

namespace tarnwick::promises {

// One open promise as the open-loop listing gives it: `due_at` is the due
// time the loop's work settings make effective, `due_local` its local text.
struct PromiseRow {
    std::string loop_id;
    std::string summary;
    std::optional<std::string> person;
    std::string status;
    std::optional<std::int64_t> due_at;
    std::optional<std::string> due_local;
    std::int64_t first_seen_at = 0;
    std::optional<std::int64_t> todo_id;
    db::PromiseState promise;
};

// The open promises of the open-loop listing (at most 30, in its order).
using PromiseLister = std::function<Result<std::vector<db::PromiseRecord>>(db::Connection&)>;

inline constexpr std::int64_t kReviewsPerDay = 12;

// Store operations.
Result<std::vector<PromiseRow>> list_open_promises(db::Connection& c, const PromiseLister& list);
Result<std::vector<PromiseRow>> load_due_promises(db::Connection& c, std::int64_t now, const PromiseLister& list);
Result<std::int64_t> claim_for_review(db::Connection& c, std::string_view loop_id, std::int64_t revision,
                                      std::int64_t now);
Result<bool> take_review_budget(db::Connection& c, std::int64_t now);
Result<std::int64_t> release_review_claim(db::Connection& c, const PromiseRow& row);

struct Review {
    std::string status;
    double confidence = 0.0;
    std::string progress;
    std::string next_step;
    std::string draft;
    bool blocked = false;
    std::optional<std::string> meeting_id;
    std::vector<db::Evidence> evidence;
};
Result<Review> parse_review(std::string_view reply);
Result<std::string> build_review_prompt(const PromiseRow& row, const nlohmann::json& meetings,
                                        const std::vector<db::Snapshot>& sources);

// Checks the reply against the sources and the promise, then writes the new
// state guarded by the listed revision. True when the row changed.
Result<bool> apply_review(db::Connection& c, const PromiseRow& row, const Review& review,
                          const std::vector<db::Snapshot>& sources, const std::vector<std::string>& meeting_ids,
                          std::int64_t now);

// The meetings a review offers the model: the first ten active events of the
// attention report's items, each cut to its id, participants, start, status
// and title; and the ids among them a reply may link (only text ids).
nlohmann::json candidate_meetings(const nlohmann::json& report);
std::vector<std::string> candidate_meeting_ids(const nlohmann::json& meetings);

// Whether a capture may be shown to the model for a promise first seen at
// `first_seen_at`: seen since then, not the product's own window, not
// blacklisted now.
bool is_review_source(std::int64_t first_seen_at, const state::AppState* state, const db::Snapshot& s);

struct ReviewContext {
    std::shared_ptr<db::Db> db;
    // Lists the open promises (required).
    PromiseLister list_promises;
    // Runs the model call, so that the pass can stop waiting for it after
    // `model_limit` (required).
    BlockingPool* blocking = nullptr;
    std::chrono::milliseconds model_limit{std::chrono::seconds(60)};
    std::shared_ptr<state::AppState> state;
    std::string model;
    // The memory search: ids of matching snapshots, best first.
    std::function<Result<std::vector<std::string>>(std::string_view query, std::size_t limit)> search;
    // The attention items report for the empty query (upcoming and recent
    // items), read on the review's scan connection. Empty: no meetings are
    // offered.
    std::function<Result<nlohmann::json>(db::Connection&, std::int64_t now)> attention_report;
    std::function<bool()> onboarding_active;
    std::function<bool()> paused;  // background model work is paused
    std::function<std::int64_t()> now;
    // The part of a capture's text around the terms, at most `budget`
    // characters (required).
    std::function<std::string(std::string_view text, const std::vector<std::string>& terms, std::size_t budget)> excerpt;
    // Sends one product event. Empty: none is sent.
    std::function<void(std::string_view name, std::vector<std::pair<std::string, std::string>> properties)> event;
};

// One review pass over at most two due promises (blocking, model call
// included).
Result<void> review_due_promises(const ReviewContext& ctx, const llm::LlmProvider& provider);

}  // namespace tarnwick::promises
