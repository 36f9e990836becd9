// The bridge program: start-up, then the request loop until input ends.
#pragma once

#include <cstdio>
#include <optional>

namespace tarnwick::bridge {

// Returns the exit status: 0 on every orderly end, 1 when the HTTP client
// for the daemon cannot be created.
int bridge_main();

// `--help` (`-h`) and `--version` (`-V`): what the program answers
// without starting the bridge, written to `out`; nothing when the command
// line asks for neither (other arguments are ignored, as an assistant's
// configuration may pass some).
std::optional<int> answer_flags(int argc, const char* const* argv, std::FILE* out);

}  // namespace tarnwick::bridge
