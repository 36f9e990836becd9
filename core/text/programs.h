// The programs people run on this desktop, by kind: one table of the names
// each program is known under here (its process name, its WM_CLASS values,
// its desktop ids with the Flatpak ids among them, its snap name), asked by
// every rule that treats a kind of program apart (terminals, editors,
// browsers, mail, calendars, chat, password managers, file managers, office
// suites, ...). An application name as the daemon reports it is the stem of
// the process's executable; a rule may also hold a WM_CLASS or a desktop id,
// and every one of them finds the same program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::text {

enum class ProgramKind : std::uint32_t {
    terminal = 1u << 0,          // terminal emulators and drop-down consoles
    text_editor = 1u << 1,       // plain-text editors
    code_editor = 1u << 2,       // code editors and IDEs
    browser = 1u << 3,           // web browsers
    mail = 1u << 4,              // mail clients
    calendar = 1u << 5,          // calendars
    tasks = 1u << 6,             // to-do and task tools
    chat = 1u << 7,              // messaging and team chat
    meeting = 1u << 8,           // video calls and meeting notes
    password_manager = 1u << 9,  // password managers, keyrings, authenticators
    file_manager = 1u << 10,     // file managers
    office = 1u << 11,           // word processors, spreadsheets, presentations
    notes = 1u << 12,            // note-taking and long-form writing
    system = 1u << 13,           // settings, monitors, software centres
    media = 1u << 14,            // music and video players
    document_viewer = 1u << 15,  // PDF and document viewers
    assistant_editor = 1u << 16, // code editors with a coding assistant built in, much of whose text is a model's
    desktop_shell = 1u << 17,    // the desktop's own shell, panels and search
    lock_screen = 1u << 18,      // screen lockers and login greeters
    // the rest of the desktop's own surfaces: docks, launchers, notification
    // daemons, window managers and X servers, character pickers, portals
    desktop_chrome = 1u << 19,
};

constexpr std::uint32_t operator|(ProgramKind a, ProgramKind b) {
    return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b);
}
constexpr std::uint32_t operator|(std::uint32_t a, ProgramKind b) { return a | static_cast<std::uint32_t>(b); }

// The engine family of a browser.
enum class BrowserFamily : std::uint8_t { none, chromium, firefox, webkit, other };

struct Program {
    std::string_view name;         // the name people call it by
    std::uint32_t kinds;           // ProgramKind bits
    BrowserFamily family;          // browsers only
    std::uint8_t browser_kind;     // the numbered browser kind (app_recognition.h), 255 for none
    // The names it is known under, '|'-separated, lower case.
    std::string_view processes;    // executable names (/proc/PID/exe's last part)
    std::string_view wm_classes;   // WM_CLASS instance and class names
    std::string_view desktop_ids;  // desktop ids without ".desktop", Flatpak app ids included
    std::string_view snaps;        // snap names
};

// Every program of the table.
const std::vector<Program>& programs();

// The program an application name, WM_CLASS value, desktop id (with or
// without ".desktop"), Flatpak id or snap name belongs to; compared without
// case, direction marks and surrounding white space. Nothing for others.
const Program* find_program(std::string_view name);

// True when the program the name finds is of the kind.
bool is_program_kind(std::string_view name, ProgramKind kind);

// The terminal test takes the name as the window reports it: direction
// marks and case aside, a name with white space around it is no terminal's.
bool is_terminal(std::string_view name);
bool is_text_editor(std::string_view name);
bool is_code_editor(std::string_view name);
// Text and code editors, office suites, writing tools and document
// viewers: where the user works in a document of their own rather than in a
// message to someone.
bool is_writing_program(std::string_view name);
bool is_browser(std::string_view name);
BrowserFamily browser_family(std::string_view name);
bool is_mail_program(std::string_view name);
bool is_calendar_program(std::string_view name);
bool is_task_program(std::string_view name);
bool is_chat_program(std::string_view name);
bool is_meeting_program(std::string_view name);
bool is_password_manager(std::string_view name);
bool is_file_manager(std::string_view name);
bool is_office_program(std::string_view name);
bool is_notes_program(std::string_view name);
bool is_document_viewer(std::string_view name);
bool is_system_program(std::string_view name);
bool is_media_program(std::string_view name);
bool is_lock_screen(std::string_view name);
// The desktop's own programs, which hold nothing the user works on: its
// shell, lock screens and the rest of its surfaces.
bool is_system_chrome(std::string_view name);

// Every name of the programs of a kind, lower case, each once, in table
// order: the program's own name, then its processes, WM_CLASS values,
// desktop ids and snap names.
std::vector<std::string> program_names_of_kind(ProgramKind kind);

}  // namespace tarnwick::text
