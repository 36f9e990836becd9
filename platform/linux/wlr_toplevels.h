// The window in front on a wlroots compositor other than sway, as its
// foreign-toplevel protocol (zwlr_foreign_toplevel_manager_v1) tells a
// program of the session: every window, Wayland or XWayland, with or
// without an accessibility tree, comes with its title, its app id and its
// states, the one the compositor activated among them. A connection of its
// own follows them on a thread of its own.
//
// The protocol names no process. A window's process is the newest of the
// user's processes whose program is named by the app id (the toolkits make
// the app id from the program's name where the program sets none) and that
// no other of them started (a browser's content processes run its program
// too); none where no program is so named.
//
// As a Desktop it knows the active window alone: its title, app id and
// that process.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/desktop.h"

namespace tarnwick::platform::linux_backend {

// "unavailable" when there is no Wayland display or its compositor offers
// no foreign-toplevel manager.
Result<std::shared_ptr<Desktop>> open_wlr_toplevels();

// The process of `uid` that a window of `app_id` belongs to, from the
// processes under `proc_root`: the newest one whose program file's name (or
// its command name) is the app id or the app id's last dot-separated part,
// letter case aside, leaving out those whose parent is such a process too;
// 0 when none is.
ProcessId process_of_app(std::string_view app_id, uid_t uid, const std::filesystem::path& proc_root = "/proc");

}  // namespace tarnwick::platform::linux_backend
