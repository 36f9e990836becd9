// The nudge pipeline: what one scheduler tick does (plan, schedule, write and
// settle due nudges). Everything here blocks; the scheduler task runs a tick
// on the blocking pool and awaits it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "core/settings/config.h"
#include "daemon/nudges/agent.h"
#include "daemon/nudges/services.h"
#include "daemon/nudges/store.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::nudges {

struct Pipeline {
    std::shared_ptr<db::Db> db;
    Services services;
    std::shared_ptr<const Clock> clock;
    // The settings as loaded at boot.
    std::shared_ptr<const config::Config> settings;
    // Reads the settings file afresh (the daily beats follow changes without
    // a restart). Empty: the boot settings.
    std::function<Result<config::Config>()> load_settings;
    // The daemon's version text (release notices are handled once per version).
    std::string version;

    std::int64_t now() const;
};

// The facts one claimed nudge is about, by kind (a text or JSON text).
Result<std::string> nudge_context(const Pipeline& p, const NudgeRow& row, std::int64_t now);
// Recent activity rendered for a prompt (at most 4000 characters).
Result<std::string> recent_activity_text(const Pipeline& p, std::int64_t since, std::int64_t limit);

// Writes the settled outcome: ready with its text, or skipped with its reason.
Result<void> settle_outcome(const Pipeline& p, const NudgeRow& row, const generator::NudgeOutcome& outcome);

// Claims, prepares, writes and settles each due row in order. Ends at the
// first error that stops the batch (later rows are left for the next tick).
Result<void> generate_pending(const Pipeline& p, const generator::Agent& agent, std::int64_t now,
                              std::vector<NudgeRow> rows);

// Reads the due rows at `now` and generates them.
Result<void> process_due(const Pipeline& p, const generator::Agent& agent);

// The schedule pass: daily beats, feature tour step, contextual nudge,
// release notices, feature and surface discovery, referral invitation and
// the stale sweep. Each step logs its own failure; the pass never fails.
void schedule_pass(const Pipeline& p);

// Stores a planned row (new id, "pending", created now); returns the id
// whether or not a budget or an existing key kept it out.
struct NudgeDraft {
    std::string kind;
    std::string dedupe_key;
    std::int64_t scheduled_for = 0;
    std::string title;
    std::string body;
    std::optional<std::string> deep_link;
    std::string meta_json = "{}";
};
Result<std::string> queue_nudge(const Pipeline& p, const NudgeDraft& d);

// Schedule pass steps (exposed for tests).
Result<void> schedule_daily_beats(const Pipeline& p);
Result<void> schedule_feature_tour_step(const Pipeline& p);
Result<void> schedule_contextual_nudge(const Pipeline& p);
Result<void> schedule_feature_release_nudges(const Pipeline& p);
Result<void> schedule_feature_discovery_nudge(const Pipeline& p);
Result<void> schedule_surface_discovery_nudge(const Pipeline& p);
Result<void> schedule_referral_invite_nudge(const Pipeline& p);

std::optional<ActivityEvent> pick_focus_event(const std::vector<ActivityEvent>& events, std::int64_t now);
std::string subject_slug(const ActivityEvent& e);

}  // namespace tarnwick::nudges
