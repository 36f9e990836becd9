// Windows and processes of the user's desktop.
//
// The calls mirror what the window manager answers: the foreground window,
// a window's title, class, owner chain, process and rectangle, the list of
// top-level windows in z-order (topmost first), and a process's image path,
// parent and start time. Texts are UTF-8; titles and class names read into a
// buffer of a given number of UTF-16 units are cut to one unit less than the
// buffer (room for the terminating zero), and a cut that splits a surrogate
// pair decodes the lone half as U+FFFD, as the real call does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/types.h"

namespace tarnwick::platform {

enum class AncestorKind {
    parent,      // the parent window
    root,        // the top-level window of the chain of parents
    root_owner,  // the root, then up its chain of owners (WM_TRANSIENT_FOR)
};

// The longest path this system gives a program's file (PATH_MAX).
inline constexpr std::size_t kPathUnits = 4096;

class Desktop {
public:
    virtual ~Desktop() = default;

    // The window that receives the user's keyboard input; error
    // "no_foreground" when there is none (desktop switch, lock screen).
    virtual Result<WindowHandle> foreground_window() = 0;

    // Title, cut to buffer_units - 1 UTF-16 units (512-unit buffers are usual).
    virtual Result<std::string> window_title(WindowHandle w, std::size_t buffer_units) = 0;
    // Length of the title in UTF-16 units; 0 for no title or a dead window.
    virtual std::size_t window_title_length(WindowHandle w) = 0;
    // Window class name, cut like the title.
    virtual Result<std::string> window_class(WindowHandle w, std::size_t buffer_units) = 0;

    // The ancestor of the given kind; no_window when there is none.
    virtual WindowHandle ancestor(WindowHandle w, AncestorKind kind) = 0;
    // The window's owner (not its parent); no_window when unowned.
    virtual WindowHandle owner(WindowHandle w) = 0;
    // Whether the window is a program's floating tool window (a palette or
    // a torn-off toolbar: X11's utility and toolbar window types), which
    // belongs to the window it is kept above rather than standing alone.
    virtual bool is_tool_window(WindowHandle w) = 0;

    // Process and thread that created the window; 0 when the window is gone.
    virtual ProcessId window_process_id(WindowHandle w) = 0;
    virtual ThreadId window_thread_id(WindowHandle w) = 0;

    virtual bool is_window(WindowHandle w) = 0;
    virtual bool is_window_visible(WindowHandle w) = 0;
    virtual Result<Rect> window_rect(WindowHandle w) = 0;
    // Dots per inch of the monitor the window is on; 0 when unknown.
    virtual std::uint32_t window_dpi(WindowHandle w) = 0;

    // Number of children of the window's accessible frame. Asking is what
    // makes some programs (browser engines) build their accessibility tree
    // at all.
    virtual Result<std::int32_t> accessible_child_count(WindowHandle w) = 0;

    // Top-level windows in z-order, topmost first, visible or not.
    virtual std::vector<WindowHandle> top_level_windows() = 0;
    // All descendants of a window (children, their children, ...), depth first.
    virtual std::vector<WindowHandle> child_windows(WindowHandle w) = 0;

    // Full image path of a process, cut at buffer_units UTF-16 units: a path
    // that does not fit fails (error "invalid_argument"), as does process id 0
    // or a process the caller may not query ("access_denied", "element_gone").
    // By default the buffer holds this system's longest path.
    virtual Result<std::string> process_image_path(ProcessId pid, std::size_t buffer_units = kPathUnits) = 0;
    // Parent process id from a process snapshot.
    virtual Result<ProcessId> parent_process_id(ProcessId pid) = 0;
    // Creation time of the process as one 64-bit number (100 ns units).
    virtual Result<std::uint64_t> process_start_time(ProcessId pid) = 0;
    // The process's command line, the program first; fails like
    // process_image_path.
    virtual Result<std::vector<std::string>> process_arguments(ProcessId pid) = 0;
};

}  // namespace tarnwick::platform
