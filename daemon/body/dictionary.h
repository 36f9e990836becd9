// The learned boilerplate of each capture surface: fitting the dictionaries
// from stored snapshots, the cache of loaded dictionaries, deriving a
// snapshot's message body with them, and the sweep that keeps stored bodies
// current with the latest fit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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
// ?1, newest first, with an optional limit placeholder.
std::string surface_frames_query(const std::vector<std::string>& columns, std::optional<std::string> limit);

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
// Fits every surface with at least 30 snapshots that is due.
Result<FitReport> fit_dictionaries(db::Db& db, BodyState& state, std::int64_t now);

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
};
// Refreshes the user's name, refits the dictionaries and rewrites every
// stored body whose version no longer matches its surface's fit.
Result<SweepStats> sweep(db::Db& db, BodyState& state, const std::filesystem::path& identity_path, std::int64_t now,
                         std::chrono::milliseconds page_pause = std::chrono::milliseconds(50));

}  // namespace tarnwick::body
