// The learned boilerplate of each capture surface: fitting the dictionaries
// from stored snapshots, the cache of loaded dictionaries, deriving a
// snapshot's message body with them, and the sweep that keeps stored bodies
// current with the latest fit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "core/text/body.h"
#include "core/text/row_templates.h"

namespace tarnwick::db {
class Connection;
class Db;
}  // namespace tarnwick::db

namespace tarnwick::body {

inline constexpr std::int64_t kBodyVUnfitted = -3;
inline constexpr std::int64_t kBodyVLoadFailed = 0;
inline constexpr int kDetectorVersion = 3;
inline constexpr std::chrono::seconds kDictionaryTtl{300};

struct DictionaryEntry {
    std::shared_ptr<const BodyDictionary> dictionary;  // null: no fit, or the load failed
    // The surface's chat-row templates, most specific first; null when none
    // was learned.
    std::shared_ptr<const std::vector<row_templates::RowTemplate>> templates;
    std::int64_t body_v = kBodyVUnfitted;
    std::chrono::steady_clock::time_point loaded_at;
};

// Shared state of body learning, created at boot.
class BodyState {
public:
    std::optional<std::string> user_name() const;
    // A blank name clears it.
    void set_user_name(std::string_view name);

    // The surface's entry while it is fresh.
    std::shared_ptr<const DictionaryEntry> cached(const std::string& surface) const;
    // The surface's entry whatever its age; null when none was loaded.
    std::shared_ptr<const DictionaryEntry> loaded(const std::string& surface) const;
    void publish(const std::string& surface, std::shared_ptr<const DictionaryEntry> entry);
    void forget(const std::string& surface);

    bool chat_parsing = true;

private:
    // Each mutex is held alone.
    mutable SharedMutex name_mu_;
    std::optional<std::string> user_name_ GUARDED_BY(name_mu_);
    friend bool warm_dictionary(BodyState&, db::Db&, std::string_view, const std::optional<std::string>&);
    Mutex in_flight_mu_;
    std::set<std::string> in_flight_ GUARDED_BY(in_flight_mu_);
    mutable SharedMutex cache_mu_;
    std::map<std::string, std::shared_ptr<const DictionaryEntry>, std::less<>> cache_ GUARDED_BY(cache_mu_);
};

// The domain when it is not blank, else the app.
std::string body_surface(std::string_view app, const std::optional<std::string>& domain);

struct DictionaryMeta {
    std::int64_t fit_seq = 0;
    int detector_v = 0;
    std::int64_t n_contexts = 0;
    std::int64_t n_frames = 0;
    std::int64_t fitted_at = 0;
};
Result<std::optional<DictionaryMeta>> read_dictionary_meta(db::Connection& c, std::string_view surface);
// Query of the given snapshot columns (c0, c1, ...) of the surface bound as
// ?1, newest first (ties: the later row first), with an optional limit
// placeholder; each row also ends with its captured_at and rowid. With
// `before`, only rows older than captured_at ?3 and rowid ?4 in that order,
// so that a long list is read in batches.
std::string surface_frames_query(const std::vector<std::string>& columns, std::optional<std::string> limit,
                                 bool before = false);

// Loads the surface's stored dictionary into the cache, with the row
// templates learned from its latest snapshots; never fails.
std::shared_ptr<const DictionaryEntry> load_dictionary(BodyState& state, db::Db& db, const std::string& surface);

// Row templates learned from the contents of a surface's snapshots: like
// rows grouped by their first word (then their first two), at least four
// rows a group; an implausible list (no self rows, no phrase slot and one
// literal sender for all) gives none.
std::vector<row_templates::RowTemplate> learn_surface_templates(const std::vector<std::string>& contents);

// Loads the dictionary of the app's or domain's surface unless a fresh one
// is cached or another warm-up is loading it; true when it loaded.
bool warm_dictionary(BodyState& state, db::Db& db, std::string_view app, const std::optional<std::string>& domain);

struct FitReport {
    std::size_t surfaces = 0;
    std::size_t fitted = 0;
};
// Fits every surface with at least 30 snapshots that is due. The titles the
// sample is picked from are read `title_batch` at a time, most recent first,
// each batch on its own hold of a reader, until the sample is full.
Result<FitReport> fit_dictionaries(db::Db& db, BodyState& state, std::int64_t now, std::int64_t title_batch = 2000);

struct DerivedBody {
    std::optional<std::string> body;
    std::int64_t body_v = 0;
};
// The message body of a captured text: learned boilerplate lines dropped,
// chat rows rendered; none when nothing changed.
DerivedBody body_for_text(BodyState& state, db::Db& db, std::string_view app, const std::optional<std::string>& domain,
                          std::string_view title, std::string_view text);

struct SweepStats {
    std::size_t surfaces = 0;
    std::size_t fitted = 0;
    std::size_t rows = 0;
    std::size_t with_body = 0;
    // Pages of rows written.
    std::size_t pages = 0;
    // Truncating checkpoints the sweep ran as the log grew.
    std::size_t checkpoints = 0;
    // Whether the backfill ran without the surface index and built it anew.
    bool rebuilt_index = false;
    // Whether the bodies were written into a new file swapped in for the
    // store (the rows written meanwhile carried over, then the few rows
    // still out of date written in place).
    bool new_file = false;
};
// How a sweep keeps out of the way of everything else that uses the store.
struct SweepLimits {
    // A page of out-of-date rows also ends once its rows' texts reach this
    // many bytes, so that no page's read, derivation or write runs long.
    std::size_t page_bytes = std::size_t{4} << 20;
    // Past this size of the write-ahead log the sweep checkpoints it (and
    // starts it over) before its next page: a sweep rewrites most of the
    // store, and readers that come and go all along would otherwise keep the
    // log from ever starting over.
    std::uintmax_t wal_bytes = std::uintmax_t{64} << 20;
    std::int64_t title_batch = 2000;
    // Between pages, so that captures and searches get the writer and the
    // disk in between.
    std::chrono::milliseconds page_pause{50};
    // A backfill of more than half the rows of a store of at least this many
    // (the first start on rows another program wrote) runs without the
    // surface index and builds it once at its end: with it, every page of
    // rows moves entries all over the index, and its pages went to the log
    // again with each page, an eighth of all the backfill wrote.
    std::int64_t rebuild_index_rows = 20000;
    // Such a backfill of a store file of at least this many bytes writes
    // the store as a new file beside it, with the new bodies, and swaps it
    // in (see daemon/db/new_file.h): in place, every page of rows went once
    // to the log and once to the file, over 1.4 times the store's size
    // handed to the disk for a store of a million snapshots; a new file is
    // written once. Below it the in-place sweep writes a few hundred MB at
    // most and needs no room for a second copy. The new file needs the
    // store's size and a margin free on its disk; short of that the sweep
    // runs in place, and says so.
    std::uintmax_t new_file_bytes = std::uintmax_t{256} << 20;
    // The free-space reading the new-file way is decided on.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes;
    // Hears each step of a new-file sweep by its number (see
    // db::rewrite_as_new_file).
    std::function<void(int)> new_file_step;
};
// The room a new-file sweep of a store of `store_bytes` asks free beside it:
// the store again, an eighth more for what its pages leave free, and 64 MiB
// for the logs.
std::uint64_t new_file_room(std::uint64_t store_bytes);
// Refreshes the user's name, refits the dictionaries and rewrites every
// stored body whose version no longer matches its surface's fit.
Result<SweepStats> sweep(db::Db& db, BodyState& state, const std::filesystem::path& identity_path, std::int64_t now,
                         const SweepLimits& limits = {});

}  // namespace tarnwick::body
