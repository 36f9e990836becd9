// The desktop program as one object: it owns every service of one run (the
// windows' host, the tray, the daemon's supervision, the heartbeat, the
// background loops and their threads) and hands each command, window and
// loop what it needs. `start` brings the run up in a fixed order; `stop`
// takes it down in the reverse order. The steps are the wiring of each
// feature (gui/app/*_wiring.cpp); nothing of the run is reachable from
// anywhere else in the process.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tarnwick::gui {

class SingleInstance;
struct AppState;

class Application {
public:
    // `argv` is the command line the program was started with (kept for the
    // restart after an update); `instance` the single-instance lock, when
    // this run holds one.
    Application(std::vector<std::string> argv, std::unique_ptr<SingleInstance> instance);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The start-up, in order; runs on the main thread before its loop.
    void start();
    // The shut-down: the start-up's steps undone in the reverse order. Runs
    // on the main thread after its loop ended; a second call does nothing.
    void stop();

private:
    std::unique_ptr<AppState> s_;
    bool stopped_ = false;
};

}  // namespace tarnwick::gui
