// The desktop entries this program wrote before it had its application id
// were named "tarnwick.desktop"; the desktop matches a program to its entry
// by the id, so each one moves once to the id's name, keeping the user's
// choices in it (a startup entry switched off stays off).
#pragma once

#include <filesystem>

#include "base/result.h"

namespace tarnwick::gui {

inline constexpr const char* kOldEntryName = "tarnwick.desktop";

// Whether the entry at `file` is one this program wrote: its [Desktop Entry]
// names this program and carries its description. Another program's entry
// of the same name is never moved nor removed.
bool entry_is_ours(const std::filesystem::path& file);

// Moves `old_file` to `new_file` when `old_file` is ours: its text is
// written to `new_file` first (unless `new_file` exists already, which then
// is the one kept), and only then is `old_file` removed, so a move stopped
// halfway loses nothing and the next one ends it. True when `old_file` was
// ours and is gone now.
Result<bool> move_old_entry(const std::filesystem::path& old_file, const std::filesystem::path& new_file);

// In the mimeapps.list at `list`, the handlers of `mime_type` that name the
// entry `from` name `to` instead (the default and the added associations);
// nothing else in the file changes. A missing list is left missing.
Result<void> rename_handler_entry(const std::filesystem::path& list, const std::string& mime_type,
                                  const std::string& from, const std::string& to);

}  // namespace tarnwick::gui
