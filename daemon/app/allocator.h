// The daemon under its allocator settings (base/allocator_settings.h), also
// when it was not started with them: the C library reads them only at a
// program's start, so the daemon then starts itself again, under the same
// process id, with them, and gives the programs it starts the environment it
// was started with.
#pragma once

#include "base/allocator_settings.h"

namespace tarnwick::allocator {

// First thing in main, before any thread exists. When the settings are not
// in force yet, replaces this process with the same program and arguments
// under them (returns only when that fails, running on as it is). Once they
// are (after the start again, or when the desktop program started the daemon
// with them), sets the environment back to what it was before they were
// added, so that the programs the daemon starts get the user's own settings.
void run_with_daemon_settings(char** argv);

// The environment given back (kSavedVariable read and removed). Exposed for
// its test; run_with_daemon_settings calls it.
void restore_environment();

}  // namespace tarnwick::allocator
