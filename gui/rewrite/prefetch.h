// The seven context fetches of a rewrite (identity, recent activity, the
// latest chronicle, the three tiers of style notes, the length prior), each
// on a thread of its own so that they overlap the field read, and the
// orchestrator's wait for them under one deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/mutex_variants.h"
#include "base/workers.h"
#include "gui/client/mcp_client.h"
#include "gui/rewrite/style.h"

namespace tarnwick::gui::rewrite {

// What each fetch gives; `elapsed_ms` is the whole milliseconds from its
// start to its end.
struct IdentityPrefetch {
    std::string identity;
    std::uint64_t elapsed_ms = 0;
};
struct RecentActivityPrefetch {
    std::optional<nlohmann::json> activity;
    std::size_t json_chars = 0;
    std::uint64_t elapsed_ms = 0;
};
struct ChroniclePrefetch {
    std::optional<std::string> section;
    std::size_t json_chars = 0;
    std::size_t section_chars = 0;
    std::uint64_t elapsed_ms = 0;
};
struct StyleNotesPrefetch {
    std::vector<StyleNote> notes;
    std::uint64_t elapsed_ms = 0;
};
struct LengthHintPrefetch {
    std::optional<std::string> hint;
    std::uint64_t sample_count = 0;
    std::uint64_t elapsed_ms = 0;
};

// Where the fetches report back: one lock and one wake-up for all seven.
// The lock guards the fields of every FetchSlot that reports to it.
struct PrefetchHub {
    Mutex m;
    StopCondVar cv;
};

// One fetch's outcome as its task leaves it. `ms` is the fetch's own time.
template <class T>
struct FetchSlot {
    std::optional<T> value;
    std::uint64_t ms = 0;
    bool done = false;
    bool failed = false;            // ended without a value (threw, or was never run)
    std::stop_source cancel;        // asked to stop at the deadline
};

template <class T>
using FetchHandle = std::shared_ptr<FetchSlot<T>>;

struct ContextPrefetch {
    std::shared_ptr<PrefetchHub> hub = std::make_shared<PrefetchHub>();
    FetchHandle<IdentityPrefetch> identity;
    FetchHandle<RecentActivityPrefetch> recent_activity;
    FetchHandle<ChroniclePrefetch> chronicle;
    FetchHandle<StyleNotesPrefetch> learned_style, observed_style, stated_style;
    FetchHandle<LengthHintPrefetch> length_hint;
};

// The six fetches that need no field, started at once.
ContextPrefetch start_context_prefetch(Workers& workers, const client::McpClient& client);
// The length prior, started once the field read named the application.
// Its whole call is bounded by `timeout` (50 ms: it must never delay the rewrite).
void start_length_hint(ContextPrefetch& prefetch, Workers& workers, const client::McpClient& client,
                       std::string app, std::chrono::milliseconds timeout = std::chrono::milliseconds(50));

// Gives up every fetch still running: its daemon call ends at once and its
// value is dropped; a fetch already done is left as it is.
void abort_prefetch(ContextPrefetch& prefetch);

// The single fetch operations (each never fails; a failure is the empty value).
IdentityPrefetch prefetch_identity(const client::McpClient& c);
RecentActivityPrefetch prefetch_recent_activity(const client::McpClient& c);
ChroniclePrefetch prefetch_chronicle(const client::McpClient& c);
ChroniclePrefetch chronicle_from_reply(const nlohmann::json& reply);
StyleNotesPrefetch prefetch_style_notes(const client::McpClient& c, const std::string& tier);
LengthHintPrefetch prefetch_length_hint(const client::McpClient& c, const std::string& app,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(50));
std::optional<std::string> length_hint_from_reply(const nlohmann::json& reply, std::uint64_t* sample_count);

// What the wait leaves for the later phases.
struct PrefetchResults {
    std::string identity;
    std::optional<RecentActivityPrefetch> recent_activity;
    std::optional<ChroniclePrefetch> chronicle;
    std::vector<StyleNote> learned, observed, stated;
    std::optional<LengthHintPrefetch> length_hint;
    struct Entry {
        const char* name;
        std::uint64_t ms = 0;
        bool timed_out = false;
    };
    std::vector<Entry> table;  // the seven fetches in their fixed order
    std::uint64_t wait_ms = 0;
};

enum class WaitEnd { all_resolved, cancelled };
// Waits for every fetch until `budget` passes; a fetch still running then is
// asked to stop and counts as timed out.
WaitEnd await_prefetch(ContextPrefetch& prefetch, std::chrono::milliseconds budget, std::stop_token cancel,
                       PrefetchResults& out);

}  // namespace tarnwick::gui::rewrite
