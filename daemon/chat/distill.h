// Chat memory, second half: each chat transcript snapshot is read once, the
// model names the few facts worth remembering, and they are stored as wiki
// facts under the thread's own slug ("chat/" + thread key). A correction
// retires the facts it corrects only when what the user typed in that
// conversation holds the words for it. New facts are then offered to the
// classifier that turns writing preferences into stated rules, which are the
// user's only when the user's own words state them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <utility>  // boost/asio/awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace tarnwick {
class BlockingPool;
}
namespace tarnwick::config {
struct Config;
}
namespace tarnwick::db {
class Connection;
class Db;
struct WikiFact;
}  // namespace tarnwick::db
namespace tarnwick::llm {
class LlmProvider;
}

namespace tarnwick::chat_distill {

struct ModelChoice {
    std::string model;
    std::string fallback;
};

struct DistillStats {
    std::uint64_t processed = 0, distilled = 0, skipped = 0, inserted = 0, confirmed = 0, superseded = 0,
                  permanent_failures = 0, transient_failures = 0;
};

struct ParsedFact {
    std::string fact;
    std::optional<double> importance;
    std::vector<std::int64_t> supersedes;
    std::optional<std::string> source_quote;
};

struct NewFact {
    std::optional<double> importance;
    std::string fact;
    std::optional<std::string> as_of;
    std::string source_snapshot_id;
};

struct WriteCounts {
    std::uint64_t inserted = 0, confirmed = 0, superseded = 0;
    bool operator==(const WriteCounts&) const = default;
};

// Offers the transcript's new fact texts to the writing-preference
// classifier, with what the user said in it (`user_turns`): a rule the
// classifier finds is the user's own only when those words hold it, since
// the facts also come from the assistant's turns, which may quote a page.
// Filled by the wiring. May be empty.
using ClassifyChatFacts = std::function<void(const std::vector<std::string>& facts, const std::string& snapshot_id,
                                             const std::vector<std::string>& user_turns,
                                             const llm::LlmProvider& provider, const ModelChoice& choice)>;

// The choice of models from the settings.
ModelChoice model_choice(const config::Config& cfg);
// The model's reply: {"facts": [...]}, strict, fences removed first.
Result<std::vector<ParsedFact>> parse_distill_reply(std::string_view reply);
// Trimmed, empty dropped, importance held in [1, 10], at most 8.
std::vector<ParsedFact> normalise_facts(std::vector<ParsedFact> facts);
// Facts reordered by how many of their words (4 bytes or more) the
// transcript has, best first and stable; at most 32. Fewer than two facts
// are returned as they are.
std::vector<db::WikiFact> rank_facts(std::vector<db::WikiFact> facts, std::string_view content);
std::string build_prompt(std::string_view date, const std::vector<db::WikiFact>& facts, std::string_view content);
// What the user typed in the conversation a transcript was folded from:
// the user turns recorded for that thread (its key as the transcript's
// address names it) between the transcript's first and last turn, each cut
// where a marked data section opens. Read from the recorded turns, not from
// the transcript's text, where an assistant reply quoting a page can write
// a line that looks like a user turn. Empty once the turns are pruned.
Result<std::vector<std::string>> user_words(db::Connection& c, std::string_view thread_key, std::int64_t from,
                                            std::int64_t to);
// Whether `quote` (case-sensitive) is part of one of the user's turns.
bool quote_in_user_turns(const std::vector<std::string>& user_turns, std::string_view quote);

// Adds, confirms or refuses one fact, inside the caller's transaction.
Result<WriteCounts> store_fact(db::Connection& c, std::string_view slug, const NewFact& f, std::int64_t now);
// Every fact of one transcript and its log row, in one transaction.
Result<WriteCounts> write_transcript_facts(db::Connection& c, std::string_view slug, std::string_view snapshot_id,
                                           std::int64_t captured_at, const std::vector<std::string>& user_turns,
                                           const std::optional<std::string>& as_of,
                                           const std::vector<ParsedFact>& facts, std::int64_t now);

// One pass over at most `limit` pending chat transcripts, blocking (model
// calls included); no connection is held across a model call.
Result<DistillStats> run_pass(db::Db& db, const llm::LlmProvider& provider, const ModelChoice& choice,
                              const std::string& distill_model, std::int64_t now, std::uint64_t limit,
                              const ClassifyChatFacts& classify);

// The hourly task: off without a model key; first pass `first_delay` after
// start (720 s; end-to-end tests shorten it).
boost::asio::awaitable<void> run_scheduler(std::shared_ptr<db::Db> db, std::shared_ptr<const config::Config> cfg,
                                           BlockingPool& pool, ClassifyChatFacts classify,
                                           std::chrono::milliseconds first_delay = std::chrono::seconds(720));

}  // namespace tarnwick::chat_distill
