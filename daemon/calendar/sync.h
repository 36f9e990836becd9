// Calendar sync: every captured calendar screen keeps the user's meetings in
// `attention_items` current without a language model. The events shown are
// written (merged across the calendars they appear in and matched to rows
// stored earlier), and a stored event is retired only when a day the screen
// shows in full no longer lists it: a capture that merely failed to show an
// event never removes it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "core/settings/identity.h"
#include "daemon/calendar/view.h"
#include "daemon/db/sqlite.h"

namespace date {
class time_zone;
}

namespace tarnwick::db {
class Db;
}

namespace tarnwick::calendar {

struct ResolvedTime {
    std::int64_t unix_s = 0;
    std::int32_t offset_s = 0;  // east of UTC
    bool operator==(const ResolvedTime&) const = default;
};
// A shown local time as an instant: with a zone (seconds east of UTC, within
// a day) by that offset; without one in `machine` (the machine's own zone
// when null), the earlier instant of a repeated hour, nothing in a gap.
std::optional<ResolvedTime> resolve_wall_clock(std::optional<std::int32_t> zone, DateTime shown,
                                               const date::time_zone* machine = nullptr);

struct SyncCounts {
    std::size_t written = 0;
    std::size_t removed = 0;
    bool operator==(const SyncCounts&) const = default;
};

// Writes one calendar screen into the attention items in one transaction,
// then retires the events that its complete days no longer show.
Result<SyncCounts> sync_view(db::Connection& c, std::string_view snapshot_id, const CalendarView& view,
                             std::optional<std::int32_t> zone, std::int64_t captured_at,
                             const identity::UserIdentity& me, const date::time_zone* machine = nullptr);

// The view's fingerprint: every field of the view.
std::uint64_t view_fingerprint(const CalendarView& view);

// The process's calendar sync after each capture: skips a screen synced
// unchanged less than 600 s ago, remembers each account's last shown zone,
// and never lets a failure reach the capture.
class CalendarSync {
public:
    struct Options {
        // The user's names and e-mail addresses, read afresh for each sync.
        std::function<identity::UserIdentity()> identity;
        const date::time_zone* machine_zone = nullptr;  // null: the machine's own
    };
    explicit CalendarSync(Options o) : opts_(std::move(o)) {}

    // Outcome for tests; the capture ignores it.
    enum class Outcome { not_calendar, skipped, synced, failed };
    Outcome sync_after_capture(db::Db& db, std::string_view snapshot_id, std::string_view app,
                               std::optional<std::string_view> url, std::string_view window_title,
                               std::string_view content, std::int64_t captured_at);

private:
    struct Synced {
        std::uint64_t fingerprint = 0;
        std::int64_t synced_at = 0;
    };
    Options opts_;
    Mutex mu_;
    std::map<std::string, Synced> last_synced_ GUARDED_BY(mu_);
    std::map<std::string, std::int32_t> zones_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::calendar
