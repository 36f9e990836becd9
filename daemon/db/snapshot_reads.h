// What the features that do not capture read of the `snapshots` table: one
// snapshot's place and text by its id, the counts the overviews show, and
// the ranges and samples the features mine. The capture writes the table
// (snapshot.h); the search keeps its own ranked reads. A reader that returns
// `Snapshot` rows fills only the columns it names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "daemon/db/snapshot.h"

namespace tarnwick::db {

class Connection;

// Where a snapshot was seen: its program and its address (none when the
// capture had none).
struct SnapshotPlace {
    std::string app;
    std::optional<std::string> url;

    bool operator==(const SnapshotPlace&) const = default;
};
// Nothing when no snapshot has the id.
Result<std::optional<SnapshotPlace>> snapshot_place(Connection& c, std::string_view snapshot_id);
// The program a snapshot was seen in; "" when it cannot be read, for the
// callers that only name it in an event.
std::string snapshot_app_or_empty(Connection& c, std::string_view snapshot_id);

// The screen's text of one snapshot; nothing when no snapshot has the id.
Result<std::optional<std::string>> snapshot_content(Connection& c, std::string_view snapshot_id);
// The message body read with the snapshot, else its screen's text.
Result<std::optional<std::string>> snapshot_text(Connection& c, std::string_view snapshot_id);

// How many snapshots were captured before `before`.
Result<std::int64_t> count_snapshots_before(Connection& c, std::int64_t before);
// How many snapshots hold at least `min_chars` characters of screen text,
// counted up to `at_most` (a negative bound counts them all).
Result<std::int64_t> count_snapshots_with_content_of(Connection& c, std::int64_t min_chars, std::int64_t at_most = -1);
// The earliest capture's time; nothing while the table is empty.
Result<std::optional<std::int64_t>> earliest_snapshot_at(Connection& c);

// The overview's counts: every snapshot, the named programs and the sites
// among them.
struct SnapshotCounts {
    std::int64_t snapshots = 0;
    std::int64_t apps = 0;
    std::int64_t domains = 0;
};
Result<SnapshotCounts> snapshot_counts(Connection& c);
// The counts one by one, for the callers that report each on its own.
Result<std::int64_t> count_snapshots(Connection& c);
Result<std::int64_t> count_snapshot_apps(Connection& c);
// The latest time any snapshot was seen; nothing while the table is empty.
Result<std::optional<std::int64_t>> latest_snapshot_seen_at(Connection& c);

// A read that walks rows one by one hands each to a visitor; a visitor that
// answers false ends the walk.
using ContentVisit = std::function<bool(const std::string&)>;

// The message bodies read with the snapshots of one program (any case),
// newest capture first, at most `limit`.
Result<void> each_body_in_app(Connection& c, std::string_view app, std::int64_t limit, const ContentVisit& visit);

// Where the user's sent messages show on screen.
enum class MessagingSurface {
    gmail,             // Gmail's pages: 100 characters or more
    slack,             // Slack's program or pages: 50 characters or more
    whatsapp_desktop,  // WhatsApp's desktop programs, no address: 50 or more
};
// The screen texts of one surface captured since `since`, newest first, at
// most `limit`; a row whose text cannot be read is passed over.
Result<void> each_messaging_content(Connection& c, MessagingSurface surface, std::int64_t since, std::int64_t limit,
                                    const ContentVisit& visit);

// At most `limit` long texts (300 characters or more) captured since `since`
// in editors, office and note programs, newest first: app, window_title and
// content.
Result<std::vector<Snapshot>> recent_writing_snapshots(Connection& c, std::int64_t since, std::int64_t limit);

// The screen texts of one program (any case) last seen in (after, until],
// in the order they were seen, at most `limit`.
Result<std::vector<std::string>> contents_seen_in_app(Connection& c, std::string_view app, std::int64_t after,
                                                      std::int64_t until, std::int64_t limit);
// The same snapshots' snapshot_id and url, every one.
Result<std::vector<Snapshot>> sightings_in_app(Connection& c, std::string_view app, std::int64_t after,
                                               std::int64_t until);

// The snapshots of the programs whose name holds `app_part` (any case) seen
// since `since`, latest seen first, at most `limit`: app, window_title (""
// when none), content, captured_at, last_seen_at, url and body.
Result<std::vector<Snapshot>> recently_seen_in_app(Connection& c, std::string_view app_part, std::int64_t since,
                                                   std::int64_t limit);

// Every snapshot's app, window_title, content and duration_s; a duration
// that is not a number fails the walk.
Result<void> each_snapshot_duration(Connection& c, const std::function<void(const Snapshot&)>& visit);

// The snapshots seen in [start, end): captured_at, last_seen_at,
// duration_s, app and domain.
Result<std::vector<Snapshot>> snapshots_overlapping(Connection& c, std::int64_t start, std::int64_t end);

// What the store says of the user's habits, each name with its count, most
// first. A step that fails ends its list with what was read; a row that
// cannot be read is passed over.
using NameCount = std::pair<std::string, std::int64_t>;
// The sites, at most `limit`.
Result<std::vector<NameCount>> top_snapshot_domains(Connection& c, std::int64_t limit);
// The programs other than browsers and this one, at most `limit`.
Result<std::vector<NameCount>> top_snapshot_apps_but_browsers(Connection& c, std::int64_t limit);
// The distinct window titles longer than 15 bytes that are not their
// program's name nor this program's, newest capture first, at most `limit`.
Result<std::vector<std::string>> recent_window_titles(Connection& c, std::int64_t limit);

// The newest 1,000 snapshots captured in the last two days by the store's
// clock, newest first: snapshot_id, app, url and window_title.
Result<std::vector<Snapshot>> recent_captures(Connection& c);

// Every snapshot but this program's own (its program or its own addresses),
// one by one: snapshot_id, app, window_title, url and domain.
Result<void> each_snapshot_not_ours(Connection& c, const std::function<void(const Snapshot&)>& visit);

// The companion chat's transcripts not yet in `chat_distill_log`, oldest
// first, at most `limit`: snapshot_id, url, content, captured_at and
// last_seen_at (0 when none).
Result<std::vector<Snapshot>> undistilled_chat_transcripts(Connection& c, std::int64_t limit);

// A snapshot as evidence of what was on screen by a time: `available_at` is
// the later of its capture and its last sighting; url is "" when none.
struct SnapshotEvidence {
    std::string snapshot_id;
    std::int64_t captured_at = 0;
    std::int64_t available_at = 0;
    std::string app;
    std::string url;
    std::string window_title;
    std::string content;
};
// The snapshots available by `as_of` whose text matches the full-text query
// `match`, latest first, leaving out the programs whose name holds a word of
// `apps_left_out` and the addresses holding one of `urls_left_out` (ASCII
// case folded). The words must be plain: no quote, '%' or '_'.
Result<std::vector<SnapshotEvidence>> snapshots_matching_by(Connection& c, std::string_view match, std::int64_t as_of,
                                                            const std::vector<std::string_view>& apps_left_out,
                                                            const std::vector<std::string_view>& urls_left_out);
// How many snapshots available by `as_of` match `match`.
Result<std::int64_t> count_snapshots_matching_by(Connection& c, std::string_view match, std::int64_t as_of);
// Where a snapshot was seen for the style of writing: a browser's page
// counts under its site, any other window under its program.
// How many snapshots of at least `min_chars` characters captured since
// `since` each surface has, most first. A step that fails ends the list with
// what was read; a row that cannot be read is passed over.
Result<std::vector<NameCount>> snapshot_surface_counts(Connection& c, std::int64_t since, std::int64_t min_chars);
// The message bodies (else the screen texts) of one surface's snapshots of
// at least `min_chars` characters captured since `since`, newest first, at
// most `limit`, with their ids, one by one; a failing step ends the walk, a
// row that cannot be read is passed over, and a visitor answering false
// stops it.
Result<void> each_surface_text(Connection& c, std::string_view surface, std::int64_t since, std::int64_t min_chars,
                               std::int64_t limit,
                               const std::function<bool(const std::string& snapshot_id, const std::string& text)>& visit);

// The 200 latest captures whose text matches the full-text query `match`
// and whose address begins with `url_prefix` (a LIKE pattern: its '%' and
// '_' match as wildcards): app, window_title, captured_at, url and content.
Result<std::vector<Snapshot>> snapshots_matching_at(Connection& c, std::string_view match, std::string_view url_prefix);
// One snapshot when it was available by `as_of`.
Result<std::optional<SnapshotEvidence>> snapshot_evidence_by(Connection& c, std::string_view snapshot_id,
                                                             std::int64_t as_of);
// The text of one snapshot when it was last available exactly at
// `available_at`; nothing when it changed since or is gone.
Result<std::optional<std::string>> snapshot_content_available_at(Connection& c, std::string_view snapshot_id,
                                                                  std::int64_t available_at);

}  // namespace tarnwick::db
