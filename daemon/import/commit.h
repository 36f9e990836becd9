// Storing what a reader produced: conversations become chat turns that chat
// memory's fold turns into transcript snapshots, notes become snapshots.
// A source is read whole first, so that it is stored completely or not at
// all; the rows are then written in batches of 500, one transaction per
// batch, so other writers interleave between batches. Every write is keyed
// so that importing the same export again adds nothing twice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/settings/blacklist.h"
#include "daemon/db/snapshot.h"
#include "daemon/import/records.h"

namespace tarnwick::db {
class Db;
}
namespace tarnwick::redact {
class Redactor;
}

namespace tarnwick::import {

struct ImportReport {
    std::string source;
    bool dry_run = false;
    std::uint64_t conversations = 0, turns = 0, documents = 0, snapshots_new = 0, snapshots_existing = 0,
                  transcripts = 0, skipped = 0;
};

// One transcript snapshot written by a pass of chat memory's fold.
struct FoldedTranscript {
    std::string snapshot_id;
    std::string text;
    bool is_new = false;
};
struct FoldOutcome {
    std::vector<FoldedTranscript> transcripts;
    std::uint64_t turns_folded = 0;
};

// What the commit needs of the rest of the daemon; the wiring fills it.
struct CommitDeps {
    std::shared_ptr<db::Db> db;
    // Secret and personal-data redaction applied to every stored text; null
    // masks nothing.
    std::shared_ptr<const redact::Redactor> redactor;
    // The user's capture blacklist: imported material it matches is not stored.
    std::vector<blacklist::BlacklistRule> blacklist;
    db::AttentionGate attention_gate;
    // Adds (is_new) or refreshes a snapshot's vector; empty: no vector index.
    std::function<void(std::string_view snapshot_id, std::string_view text, bool is_new)> index;
    // One pass of chat memory's fold under its lock, at the given time;
    // empty while chat memory is not part of the daemon, and imported turns
    // then wait for its periodic fold.
    std::function<Result<FoldOutcome>(std::int64_t now)> fold;
    // Holds chat memory's fold lock (released with the returned handle)
    // from the first turn written until `fold` has taken them all, so its
    // periodic pass cannot fold them in between and leave the report short.
    std::function<std::shared_ptr<void>()> hold_fold;
    std::function<void(std::string)> progress;
};

inline constexpr std::size_t kBatchRows = 500;
inline constexpr std::size_t kMaxTurnChars = 20000;
inline constexpr std::size_t kMaxDocumentChars = 120000;
inline constexpr std::string_view kTruncatedSuffix = "\n… [truncated by import]";

// "import-{source}-{key}" of a conversation.
std::string thread_id(ImportSourceKind kind, const ImportedConversation& c);
// The first `max` characters plus the truncation suffix, or the text whole.
std::string cap_chars(std::string_view text, std::size_t max);

// Stores what a reader produced: the turns in batches of 500, then chat
// memory's fold until it has nothing left, then the documents in batches of
// 500; each batch one transaction. A dry run only counts.
Result<ImportReport> commit(const CommitDeps& deps, ImportSourceKind kind, ParsedImport parsed, bool dry_run,
                            std::int64_t started_at);

// Reads and commits one source; the job's whole work.
Result<ImportReport> import_source(const std::filesystem::path& path, ImportSourceKind kind, bool dry_run,
                                   std::int64_t started_at, CommitDeps deps);

}  // namespace tarnwick::import
