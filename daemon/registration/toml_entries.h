// The bridge's entry in Codex's TOML configuration: the table
// [mcp_servers.tarnwick] with `command` and `args`.
//
// The file is the user's own, with comments and layout of their choosing, so
// it is edited as text: only the lines of our entry (and a bare
// [mcp_servers] header left with nothing of its own) change; every other
// byte stays as it was. Each edit is checked by parsing the result: unless
// it holds exactly the old settings plus (or minus) our entry, nothing is
// written.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "daemon/registration/json_entries.h"

namespace tarnwick::registration {

// NotInstalled when the file's folder is absent (nothing is created).
// Errors: "reading <path>", "parsing <path>", "writing <path>", and a
// refusal (file untouched) when `mcp_servers` is not a standard table.
Result<RegisterOutcome> register_toml_client(const std::filesystem::path& file,
                                             const std::filesystem::path& bridge_path);
// True when the entry was removed; `mcp_servers` goes too when left empty.
Result<bool> remove_toml_entry(const std::filesystem::path& file);
// Never fails: a file that does not parse answers from its raw text.
bool toml_entry_present(const std::filesystem::path& file);

}  // namespace tarnwick::registration
