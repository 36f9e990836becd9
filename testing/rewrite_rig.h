// The inline rewrite tried as a user tries it, in programs nobody here
// wrote: a private desktop session (Xvfb, openbox, a session bus with
// accessibility), the desktop program with its daemon, the honest test
// model as the user's own endpoint, and the programs' text fields, each
// given its text, caret and selection per case and read back whole after
// the rewrite. Native programs are set and read through the accessibility
// tree; a browser's field through the page itself, which takes each case
// from a loopback page server and reports what its field holds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
#include "testing/desktop_session.h"
#include "testing/fake_model_server.h"
#include "testing/honest_model.h"
#include "testing/inline_home.h"

namespace tarnwick::testing {

// A field's text with the caret or a selection, in character offsets.
struct FieldState {
    std::string text;
    std::size_t caret = 0;
    std::size_t sel_start = 0, sel_end = 0;  // a selection when start < end
};

// The accessibility driver (testing/field_driver.py), started once and
// asked one command per line.
class FieldDriver {
public:
    explicit FieldDriver(const DesktopSession& s);
    ~FieldDriver();
    FieldDriver(const FieldDriver&) = delete;
    FieldDriver& operator=(const FieldDriver&) = delete;
    // The command's output when it succeeded; else why in last_error().
    std::optional<std::string> run(const std::vector<std::string>& args);
    const std::string& last_error() const { return error_; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
    std::string error_;
};

class RewriteRig;

// A program with one text field the rewrite is tried in.
class Surface {
public:
    virtual ~Surface() = default;
    const std::string& name() const { return name_; }
    // The title of its window once started (for the window checks).
    const std::string& title() const { return title_; }
    // Started, its window in front and its field focused; else why.
    virtual std::optional<std::string> start() = 0;
    // The field holds `state` (and has the focus); else why.
    virtual std::optional<std::string> set(const FieldState& state) = 0;
    // The field's whole text now.
    virtual std::optional<std::string> text() = 0;
    // When the program itself saw the field's last edit, where it says
    // (a web page does); none where only a read tells.
    virtual std::optional<std::chrono::system_clock::time_point> changed_at() { return std::nullopt; }
    // Its window in front again.
    bool activate();
    void set_title(std::string title) { title_ = std::move(title); }

protected:
    Surface(RewriteRig& rig, std::string name) : rig_(rig), name_(std::move(name)) {}
    RewriteRig& rig_;
    std::string name_, title_;
};

// A native program whose focused field is set and read through the
// accessibility tree: `argv` starts it, its window's title is `title` and
// its name on the accessibility bus holds `bus_name` (lower case).
std::unique_ptr<Surface> native_surface(RewriteRig& rig, std::string name, std::vector<std::string> argv,
                                        std::string title, std::string bus_name,
                                        std::map<std::string, std::string> env = {});
// A browser ("chromium" or "firefox") showing the rig's page, with a
// <textarea> (`contenteditable` false) or a contenteditable div focused.
std::unique_ptr<Surface> web_surface(RewriteRig& rig, std::string browser, bool contenteditable);

// Starts a browser ("chromium" or "firefox") on `url` as a user starts it,
// with a private profile (`profile_suffix` names it), and waits for its
// window titled after `page_title`, in front; else why. `program` is the
// session's handle of it.
std::optional<std::string> start_browser_at(Surface& surface, RewriteRig& rig, const std::string& browser,
                                            const std::string& url, const std::string& page_title,
                                            const std::string& profile_suffix, std::optional<std::size_t>& program);

// A web mail composer page in a browser ("chromium" or "firefox"): a
// message body of nested <div> lines (a quoted reply and lists among them)
// and a one-line chat box, both contenteditable. Each case gives the
// field's HTML with the caret marked by U+E000 (and the end of a
// selection by U+E001) in its text; the field is read back as its text
// (innerText) and its HTML (innerHTML).
inline constexpr std::string_view kCaretMark = "\uE000";
inline constexpr std::string_view kSelectionEndMark = "\uE001";
class ComposerSurface : public Surface {
public:
    // `field` is "mail" or "chat".
    virtual std::optional<std::string> set_html(const std::string& field, const std::string& html) = 0;
    virtual std::optional<std::string> html() = 0;

protected:
    using Surface::Surface;
};
std::unique_ptr<ComposerSurface> composer_surface(RewriteRig& rig, std::string browser);
// LibreOffice Writer with a document of its own, set by a paste (each line
// of the text a paragraph) and read back through its paragraphs on the
// accessibility bus (those it shows: a document that fits its window).
std::unique_ptr<Surface> writer_surface(RewriteRig& rig);

// A tap of the rewrite key (right Shift, held a quarter second) on the
// session's display, as a user taps it; `program_log` gives the log the
// program has written so far. False when the tap could not be made.
bool tap_rewrite_key(DesktopSession& session, const std::function<std::string()>& program_log);
// A double tap of the rewrite key (right Shift, each tap held 150 ms, 120 ms
// between them) on the session's display, as a user makes it. False, with
// the reason in `why`, when the taps could not be made or the server
// stamped them as something other than the program's double tap (a hold,
// or two taps too far apart), which the program then rightly acts on
// instead.
bool double_tap_rewrite_key(DesktopSession& session, std::string* why = nullptr);

class RewriteRig {
    // What the servers' threads use while they answer: declared before the
    // servers, so that it is destroyed only after they stopped. A browser
    // still asks the page server for its case while the rig is destroyed.
    std::mutex hold_mu_;
    std::condition_variable hold_cv_;
    bool held_ = false;
    mutable std::mutex case_mu_;
    nlohmann::json case_ = nlohmann::json{{"id", -1}};

public:
    // `program_env`: more of the desktop program's environment (its scale);
    // `desktop`: the session's display.
    explicit RewriteRig(const std::map<std::string, std::string>& program_env = {},
                        const DesktopSession::Options& desktop = {});
    ~RewriteRig();

    DesktopSession session;
    // Before the model server, whose answers it writes.
    HonestModel honest;
    FakeModelServer model;
    InlineHome h{model.base_url()};
    std::optional<DaemonProcess> app;
    FieldDriver driver{session};
    // The pages of the browsers and their cases.
    FakeModelServer pages;

    // While set, the model's answer waits until release_model().
    void hold_model();
    void release_model();
    // Whether the model has been asked for a rewrite at least n times.
    bool model_asked(std::size_t n, std::chrono::milliseconds patience = std::chrono::seconds(60));

    // The user's gestures: a tap of the rewrite key (right Shift) and the
    // fallback chord (Super+Shift+G).
    bool tap_rewrite_key();
    bool press_chord();
    bool keys(const std::string& spec, int hold_ms = 60);
    bool activate(const std::string& title);
    // The title of the active window; none when no window is active.
    std::optional<std::string> active_title();
    // The clipboard holds `text`, owned by a helper until the next call.
    bool own_clipboard(const std::string& text);
    std::optional<std::string> clipboard();

    // The program's finished rewrite sessions.
    nlohmann::json sessions() const { return h.sessions(); }
    bool sessions_reach(std::size_t n, std::chrono::milliseconds patience = std::chrono::seconds(90));
    // The daemon's quick read of the focus (the read a rewrite starts
    // with) gives a field whose text ends with `tail`: a program shows a
    // change of its field in its tree a moment after the change.
    bool focus_reads_field(const std::string& tail, std::chrono::milliseconds patience = std::chrono::seconds(60));
    // The same read gives a field whose text holds `part`.
    bool focus_reads_text(const std::string& part, std::chrono::milliseconds patience = std::chrono::seconds(60));
    // What the last of those reads answered (its status and body), for a
    // failure's message.
    std::string last_focus_read;
    std::string app_log() const;
    std::string xdo(const std::vector<std::string>& args);

    // The case a web surface's page shows next (served at /case).
    void serve_case(const nlohmann::json& c);
    // The last report of the page for case `id`: {"id", "text", ...}.
    std::optional<nlohmann::json> page_report(const std::string& path, int id) const;

private:
    std::optional<std::size_t> clipboard_owner_;
};

// Why the acceptance rig cannot run here, or nothing when it can.
std::optional<std::string> rewrite_rig_missing();

}  // namespace tarnwick::testing
