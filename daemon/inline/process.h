// Process identity and application identity: which application a process
// is, whether two processes are one application (a web view's process and
// the program it draws for, two processes of one installed program), the program's own
// processes, terminals, the spreadsheet cell grid and keyboard-only composers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace tarnwick::inline_windows {

struct ProcessInfo {
    std::string name;  // the executable's file name, e.g. chrome
    std::string path;
    std::int32_t pid = 0;
};
using ProcessChain = std::vector<ProcessInfo>;

// A web engine's own process, which draws pages for the program that
// started it: WebKitGTK's web process, Qt WebEngine's.
bool is_webview_child_name(std::string_view name);
// A link between a web view's process and its program: the web process
// itself, or the sandbox launcher (bwrap) WebKitGTK starts it through.
bool is_webview_link_name(std::string_view name);
// A program that runs many unrelated programs under one executable name
// (interpreters, runtimes, sandbox launchers).
bool is_generic_host_name(std::string_view name);
bool is_own_program_name(std::string_view name);

ProcessInfo process_info(platform::Desktop& d, std::int32_t pid);
ProcessChain process_chain(platform::Desktop& d, std::int32_t pid);
bool chains_same_application(const ProcessChain& a, const ProcessChain& b);
bool same_application(platform::Desktop& d, std::int32_t a, std::int32_t b);
// "chromium (pid 4312)", or "pid 4312" without a name.
std::string describe(const ProcessChain& chain, std::int32_t pid);

// The file stem of the process image ("unknown" when it cannot be read).
std::string app_name_for_pid(platform::Desktop& d, std::int32_t pid);
bool is_terminal_app(std::string_view app);
// A terminal emulator of this desktop (xterm, a VTE terminal such as
// sakura, ...): the rewrite does not write into one.
bool is_terminal_emulator_app(std::string_view app);
// A cell of an office suite's spreadsheet holds the focus (see process.cpp).
bool is_excel_grid(platform::Element& e, std::string_view app);
bool is_office_app(std::string_view app);
// LibreOffice (its processes name themselves soffice).
bool is_libreoffice_app(std::string_view app);

struct KeyboardComposer {
    std::string label;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Whether the element is drawn by Chromium or a program built on it: its
// toolkit says so ("Chromium", or "Chrome" in some builds). Chromium draws
// its pages into its top-level X window and gives no child window per
// renderer, so the toolkit is the only sign of its content.
bool drawn_by_chromium(platform::Element& e);

bool element_in_foreground(const platform::Services& s, platform::Element& e, std::int32_t pid);
std::optional<KeyboardComposer> keyboard_only_composer(const platform::Services& s, platform::Automation& client,
                                                       platform::Element& focused, std::int32_t pid);

// Small element reads that answer 0 or empty on failure.
std::int32_t element_pid(platform::Element& e);
std::int32_t foreground_pid(platform::Desktop& d);

}  // namespace tarnwick::inline_windows
