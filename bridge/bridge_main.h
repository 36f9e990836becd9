// The bridge program: start-up, then the request loop until input ends.
#pragma once

namespace tarnwick::bridge {

// Returns the exit status: 0 on every orderly end, 1 when the HTTP client
// for the daemon cannot be created.
int bridge_main();

}  // namespace tarnwick::bridge
