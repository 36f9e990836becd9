// The two memory artefacts built from the chronicles: the memory digest
// ("digest.txt" beside the identity file, rebuilt once per local day from the
// last week's day chronicles, the most mentioned wiki pages and the open
// follow-ups, with a dated copy kept in "digest-history") and the identity
// profile (the identity file itself, refined every seven days from the last
// 14 days of day chronicles, writing samples and the user's own messages).
// The artefact step decides which one is due, runs it, records when its file
// was written and backs off after failures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "daemon/chronicle/passes.h"
#include "daemon/chronicle/voice.h"
#include "daemon/db/meta.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::chronicle {

// ---- memory digest inputs

struct DigestWikiPage {
    std::string title, page_type, summary, body;
};
// At most 25 pages with a body, most mentioned first.
Result<std::vector<DigestWikiPage>> load_digest_wiki_pages(db::Connection& c);
// "### title (type)\nsummary\nbody" per page, joined by a blank line.
std::string render_digest_wiki_pages(const std::vector<DigestWikiPage>& pages);

// The open follow-ups: commitment-like flags seen in the activity and the
// tracked promises. Both lists belong to other features; the wiring supplies
// them.
struct FollowupFlag {
    std::string kind, text;
};
struct FollowupPromise {
    std::int64_t checked_at = 0;
    std::optional<std::int64_t> due_at;
    std::optional<std::string> person;
    std::string progress;
    std::string promise;  // the loop's summary
    std::string status;
    std::int64_t user_status_at = 0;
};
struct FollowupInputs {
    std::vector<FollowupFlag> flags;        // newest first, at most 15
    std::vector<FollowupPromise> promises;  // most recently seen first
};
using FollowupSource = std::function<Result<FollowupInputs>(db::Connection& c)>;
// Empty without flags and promises; else the flag lines under one heading
// and the promises as one compact JSON array under another.
std::string followup_signals_text(const FollowupInputs& in);

std::string build_digest_prompt(std::string_view today, std::string_view day_summaries, std::string_view wiki_pages,
                                std::string_view followups);

// Saves "digest-<stamp>.txt" in "digest-history" beside the digest file and
// keeps the 30 newest copies (by name); other files there are never touched.
Result<void> prune_digest_history(const std::filesystem::path& digest_file, std::string_view text,
                                  std::string_view stamp);

// The "Name:" and "Email:" values among the first ten lines; empty when absent.
struct NameEmail {
    std::string name, email;
};
NameEmail parse_identity_name_email(std::string_view text);

// What the artefact jobs read besides the chronicle context.
struct MemoryOptions {
    std::filesystem::path identity_path;
    FollowupSource followups;  // empty: no follow-ups section
};

// Rebuilds digest.txt (and its dated copy). Fails, writing nothing, when
// there are neither day chronicles nor wiki bodies, or the reply is empty.
boost::asio::awaitable<Result<void>> refresh_memory_digest(const Context& ctx, const MemoryOptions& mo);

// ---- identity profile inputs

struct WritingSample {
    std::string app, window_title, content;
};
// At most 15 long texts (300 characters or more) from editors and note
// applications captured since `since`, newest first.
Result<std::vector<WritingSample>> load_writing_samples(db::Connection& c, std::int64_t since);
// The newest 20 messages the user typed to the companion chat since `since`.
Result<std::vector<std::string>> load_recent_chat_messages(db::Connection& c, std::int64_t since);

std::string render_writing_samples(const std::vector<WritingSample>& samples);
// The user's messages grouped by source, the compose drafts, then the
// companion chat messages under their heading.
std::string render_messaging_samples(const VoiceSamples& voice, const std::vector<std::string>& chat);
// The identity file less the communication-style sections, trimmed; nothing
// when nothing is left or the text is not UTF-8.
std::optional<std::string> existing_profile(const std::optional<std::string>& identity_text);
std::string build_identity_prompt(const std::optional<std::string>& existing, std::string_view summaries,
                                  std::string_view samples, std::string_view messaging);

// Writes a new or refined identity profile; success without writing when the
// last 14 days have no day chronicle or the reply is empty.
boost::asio::awaitable<Result<void>> refresh_identity_profile(const Context& ctx, const MemoryOptions& mo);

// ---- the artefact step

struct ArtefactRetry {
    std::uint32_t attempts = 0;
    std::int64_t next_at = 0;
};
using ArtefactBackoff = std::map<db::MemoryArtefact, ArtefactRetry>;
// 900 s doubled per earlier attempt, at most a day.
void schedule_artefact_retry(ArtefactBackoff& b, db::MemoryArtefact a, std::int64_t now);

// The jobs, replaceable in tests.
struct ArtefactJobs {
    std::function<boost::asio::awaitable<Result<void>>()> digest;
    std::function<boost::asio::awaitable<Result<void>>()> identity;
};

// Runs at most one due artefact: the digest when its last write was on an
// earlier local day, else the identity profile when seven days have passed.
boost::asio::awaitable<ArtefactOutcome> refresh_memory_artefacts(const Context& ctx, const MemoryOptions& mo,
                                                                 ArtefactBackoff& backoff, std::int64_t now,
                                                                 const ArtefactJobs& jobs);

// The artefact step of the upkeep pass, owning its back-off.
ArtefactStep memory_artefact_step(const Context& ctx, MemoryOptions mo);

}  // namespace tarnwick::chronicle
