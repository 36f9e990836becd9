// How far the user has come through the first run: four beats kept in
// `onboarding-state.json` in the program's application-data folder, read
// once per run and cached; the first run is complete when all four are
// done. Also the two process-wide switches of the onboarding surfaces that
// the tray and the onboarding-active value read.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"

namespace tarnwick::gui::onboarding {

struct OnboardingState {
    std::uint32_t record_version = 1;
    bool signin = false;
    bool consent = false;
    bool rep = false;
    bool welcome = false;
    bool seed_consent = false;
    std::optional<std::string> attempt_id;
    bool migrated_from_legacy = false;

    bool complete() const { return signin && consent && rep && welcome; }
    bool operator==(const OnboardingState&) const = default;
};

// The file form: keys in any order, every key optional (a missing
// record_version reads 0), others ignored; a duplicate key, a wrong type or
// trailing text makes it unreadable.
Result<OnboardingState> parse_state(std::string_view text);
// Pretty-printed with two spaces, keys in their fixed order.
std::string serialize_state(const OnboardingState& s);

class OnboardingStore {
public:
    // `folder`: the application-data folder (empty when it cannot be found:
    // reads act as if no file existed and writes are skipped).
    // `daemon_db_exists`: whether the daemon's database file is there.
    OnboardingStore(std::filesystem::path folder, std::function<bool()> daemon_db_exists);

    // A copy of the record, loaded on first use.
    OnboardingState get();
    // All four beats done. The first time that holds in a run, a missing
    // daemon database re-opens the consent beat and the answer is false.
    bool is_complete();
    // Clears the consent beat and removes the legacy done-flag.
    void reopen_consent();
    // Sets all four beats, forgets the attempt id and mirrors the legacy
    // done-flag.
    void mark_all_complete();
    // Sets the beat `name` ("signin", "consent", "rep", "welcome"; exact);
    // any other name is logged and changes nothing. False for an unknown name.
    bool mark_phase(std::string_view name);
    // A fresh record (the restart of onboarding); the legacy flag goes.
    void reset();
    // Stores the seed-consent answer; writes only when it changed.
    void set_seed_consent(bool consent);
    // The current attempt's id, made (a random UUID) and stored when absent;
    // an error, with the record unchanged, when no random bytes can be had.
    Result<std::string> attempt_id();

    // True while a tutorial (or its replay) runs.
    std::atomic<bool> tutorial_active{false};
    // True while the welcome cinematic is on stage.
    std::atomic<bool> cinematic_on_stage{false};

private:
    void mirror_legacy_flag();
    void load_locked() REQUIRES(mu_);
    void write_locked() REQUIRES(mu_);

    std::filesystem::path folder_;
    std::function<bool()> daemon_db_exists_;
    Mutex mu_;
    std::optional<OnboardingState> cached_ GUARDED_BY(mu_);
    std::atomic<bool> db_checked_{false};
};

}  // namespace tarnwick::gui::onboarding
