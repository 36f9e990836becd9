// The whole life of the desktop program: logging, one instance per user,
// the windows, the tray, the daemon's supervision, the heartbeat record,
// the exit path.
#pragma once

namespace tarnwick::gui {

// Runs the program; returns its exit status (0 for its own exits and for a
// start handed over to the running instance, 1 when start-up fails).
int run(int argc, char** argv);

}  // namespace tarnwick::gui
