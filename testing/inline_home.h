// The home of a user of the inline rewrite in the desktop tests and
// benchmarks: past onboarding, not signed in (no account service is
// configured), whose own model endpoint is a fake model on loopback, with
// the program's end-to-end control port to read finished sessions from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
#include "testing/desktop_session.h"

namespace tarnwick::testing {

// A loopback port for a program the test starts later: free now, and kept
// from the other tests of this machine while this process lives.
std::uint16_t free_loopback_port();

struct InlineHome {
    DaemonHome home;
    std::filesystem::path runtime;
    std::uint16_t port = free_loopback_port();
    std::uint16_t control = free_loopback_port();

    // `model_base`: "http://127.0.0.1:<port>" of the fake model.
    explicit InlineHome(const std::string& model_base);
    // The environment of the program in the session.
    std::map<std::string, std::string> env(const DesktopSession& s) const;
    // The program's finished rewrite sessions, oldest first.
    nlohmann::json sessions() const;
    // What the program's key handling counted: the taps it took for the
    // rewrite key, the releases it did not count as taps, the rewrites it
    // started ("taps_seen", "suppressed_releases", "last_seq"); null when
    // the program does not answer.
    nlohmann::json key_counts() const;
};

}  // namespace tarnwick::testing
