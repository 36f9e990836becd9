// Polls with a deadline: the way a test waits for something another thread
// or process does, instead of sleeping a fixed time and hoping.
#pragma once

#include <chrono>
#include <thread>

namespace tarnwick::testing {

// How long an end-to-end step may take before a test gives up; generous on
// purpose, the tests never measure speed.
inline constexpr std::chrono::seconds kDaemonPatience{60};

// Polls `p` until it holds or the patience runs out; the last answer of `p`.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds patience = kDaemonPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return p();
}

}  // namespace tarnwick::testing
