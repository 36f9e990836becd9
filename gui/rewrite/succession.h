// The series of rewrites of one field (a succession) as the program keeps
// it: the open series, the recently finished ones, the corrections the user
// gave in the last hour, the spool file that mirrors them, and what a new
// rewrite is told of the earlier attempts on its field.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/workers.h"
#include "gui/client/inline_calls.h"
#include "gui/client/latency.h"
#include "gui/rewrite/succession_records.h"

namespace tarnwick::gui::rewrite {

// The page's domain, else the application name, else "unknown surface".
std::string surface_label(const client::FocusedField& field);
// The field key, when the field has a style scope (a domain or an app name).
std::optional<std::string> correction_key(const client::FocusedField& field);
std::string field_key_of(const client::FocusedField& field);

// (total, context, model) in milliseconds from the key press.
struct AttemptLatencies {
    std::optional<std::int64_t> total, context, model;
};
AttemptLatencies attempt_latencies(const client::PhaseTimer& timer);
// False for "final_empty", "noop" and "none".
bool method_landed(std::string_view method);

struct SuccessionClock {
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
    std::function<std::int64_t()> unix_seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
};

class Successions {
public:
    // `data_dir`: the folder of the spool file (the database's folder);
    // empty writes no spool. Inactivity timers run on `workers`.
    Successions(std::filesystem::path data_dir, Workers& workers, SuccessionClock clock = {},
                std::chrono::milliseconds flush_after = std::chrono::seconds(185));

    // The earlier attempts on this field, oldest first, at most 4, when
    // `current_text` (what this rewrite rewrites) is the last output of
    // their series or grew out of it. Ends the open series when it is of
    // another field, three minutes old, or of another text (a new document
    // that shares the program and the window title).
    std::vector<PersistedAttempt> prior_attempts_for_field(const client::FocusedField& field,
                                                           std::string_view current_text);

    // Files a finished attempt; the succession key ("<id>:<started_at>"), or
    // none when the attempt was dropped. Nothing of a window the capture
    // excludes is kept.
    std::optional<std::string> record_attempt(const client::FocusedField& field, PersistedAttempt attempt,
                                              const std::optional<std::string>& partner_slug);

    // The corrections section of the prompt: the user's instructions of the
    // last hour on this field, or about how to write on this site.
    std::string corrections_block(const client::FocusedField& field, const std::optional<std::string>& current,
                                  std::int64_t now_unix) const;

    // Puts the corrections of an earlier run back (those of the last hour,
    // each once, the newest 64); the number now held.
    std::size_t restore_corrections(std::vector<SessionCorrectionEntry> recovered);

    // Called with every series that ended, under no lock of this object's
    // callers but possibly under its own: it must only hand the series on.
    void set_on_finished(std::function<void(PersistedSuccession)> f);

    // Delete all data: the open series, the finished ones and the
    // corrections leave memory, and the spool is removed once every write
    // queued before has landed, so none brings it back.
    void reset();

    std::filesystem::path spool_path() const;
    // The spool is written on a worker thread, the latest state winning, so
    // that neither a rewrite nor a lock of this object waits for the disk.
    // Returns once every state handed over so far is on disk.
    void wait_spool_written() const;
    // Copies for inspection.
    std::vector<SessionCorrectionEntry> corrections() const;
    std::optional<PersistedSuccession> open_series() const;

    // The attempts of one series and when it finished (or, for the open one,
    // when it was last active), for the chat's look at the latest rewrite.
    struct SeriesView {
        std::vector<PersistedAttempt> attempts;
        std::chrono::steady_clock::time_point at;
    };
    // The recently finished series in the order they finished, and the open one.
    std::vector<SeriesView> finished_series() const;
    std::optional<SeriesView> active_series() const;

private:
    struct Open {
        PersistedSuccession s;  // field_key in the clear
        std::chrono::steady_clock::time_point last_activity;
    };
    struct Recent {
        std::string field_key;
        std::chrono::steady_clock::time_point finished;
        std::vector<PersistedAttempt> attempts;
    };
    struct State : std::enable_shared_from_this<State> {
        std::filesystem::path data_dir;
        Workers* workers = nullptr;
        SuccessionClock clock;
        mutable Mutex series_m ACQUIRED_BEFORE(recent_m, corrections_m, spool_m);  // taken first
        std::optional<Open> open GUARDED_BY(series_m);
        mutable Mutex recent_m;
        std::deque<Recent> recent GUARDED_BY(recent_m);
        mutable Mutex corrections_m;
        std::vector<SessionCorrectionEntry> corrections GUARDED_BY(corrections_m);
        // The spool's next state (an inner none: no spool) and whether a
        // worker is writing; one writer at a time, the latest state wins.
        mutable Mutex spool_m;
        mutable CondVar spool_cv;
        std::optional<std::optional<PersistedSuccession>> spool_next GUARDED_BY(spool_m);
        bool spool_writing GUARDED_BY(spool_m) = false;
        std::atomic<std::uint64_t> counter{1};
        std::function<void(PersistedSuccession)> on_finished GUARDED_BY(series_m);

        // Ends `open` (into the recent store; the spool becomes a
        // corrections carrier or goes).
        void finalize_locked() REQUIRES(series_m);
        bool continues_locked(const std::string& key) const REQUIRES(series_m);
        void write_spool(const PersistedSuccession& s);
        void remove_spool();
        void queue_spool(std::optional<PersistedSuccession> s);
        void drain_spool();
        void flush_if_idle(std::uint64_t id);
    };
    std::shared_ptr<State> st_;
    Workers& workers_;
    std::chrono::milliseconds flush_after_;
};

}  // namespace tarnwick::gui::rewrite
