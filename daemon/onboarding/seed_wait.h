// How the onboarding seeding waits before it starts: until the user is
// signed in and has given consent, woken by changes in the folders of the
// two files (checking every 2 seconds where they cannot be watched), and
// giving up after half an hour of waiting.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace tarnwick::onboarding {

struct SeedWait {
    std::filesystem::path session_path;  // session.json in the data folder
    std::filesystem::path consent_path;  // .seed-consent in the data folder
    std::chrono::seconds poll_every{2};
    std::chrono::seconds give_up_after{1800};
    // With no account service, an endpoint of the user's own that reads
    // well stands in for the session; unset: only a session opens the gate.
    std::function<bool()> own_endpoint;
};

// The wait the boot hands to the seeding task. Touches no file.
SeedWait seed_wait_settings();

}  // namespace tarnwick::onboarding
