// A private desktop session for tests of the Linux desktop backend: an
// X server (Xvfb) on a free display, a session bus (through which the
// accessibility bus starts on demand), a window manager (openbox), and
// programs started inside it. Every process it starts shares one process
// group, which the destructor ends whole, and carries the session's mark in
// its environment (TARNWICK_TEST_SESSION), which the processes they start
// inherit: a reaper of the session's own ends every marked process when the
// session ends, fails at its start, or when the test program is killed,
// also those that left the group.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace tarnwick::testing {

class DesktopSession {
public:
    // The first program the session needs that this machine lacks, or
    // nothing when all are there (tests skip with its name).
    static std::optional<std::string> missing_program();

    // What a session's display offers. Two monitors side by side come from
    // Xorg's dummy driver (Xvfb's one output cannot be split into monitors
    // the toolkits see).
    struct Options {
        int monitors = 1;
        // Without one, nothing names the active window or frames windows:
        // the desktop is told only by the input focus and the tree.
        bool window_manager = true;
        // A Wayland desktop instead of X: sway (wlroots) on its headless
        // backend, with XWayland for the X programs in it. sway refuses to
        // run as root, so under root it runs as the unprivileged user that
        // scripts/setup makes (kWaylandUser); the programs of the test run
        // as the test does and reach it through the absolute path of its
        // socket. The session's variables then hold WAYLAND_DISPLAY,
        // XDG_SESSION_TYPE=wayland, SWAYSOCK and the XWayland DISPLAY.
        bool wayland = false;
        // With `wayland` (sway or KWin), the outputs of its headless or
        // virtual backend, each 1280x800, side by side from the left, the
        // first focused.
        int outputs = 1;
        // Which of them has the focus when the session's programs start.
        int focused_output = 1;
        // With `wayland`, Phosh's compositor phoc (wlroots, headless, one
        // output, with XWayland) instead of sway, run the same way: a
        // wlroots compositor that names its windows through the
        // foreign-toplevel protocol alone. The session's variables hold
        // WAYLAND_DISPLAY, XDG_SESSION_TYPE and the XWayland DISPLAY.
        bool phoc = false;
        // With `wayland`, KDE's compositor (KWin on its virtual backend)
        // instead of sway, without XWayland. It runs as the same user on the
        // session's bus, which then takes connections of both users; the
        // session's variables hold WAYLAND_DISPLAY and XDG_SESSION_TYPE.
        bool kwin = false;
        // With `kwin`, KWin's XWayland too: the session's variables then
        // hold its DISPLAY, open to the test's own user.
        bool kwin_xwayland = false;
        // With `kwin`, KDE's desktop portal: the portal's KDE backend runs as
        // KWin's user (KWin gives its keyboard and screen casts only to a
        // client whose program it can read, and a root process's it cannot),
        // with PipeWire beside KWin; the portal itself is started by the
        // bus when first called, told this is KDE. XDG_CURRENT_DESKTOP is
        // then KDE.
        bool kde_portal = false;
        // With `wayland`, GNOME Shell (headless, one virtual monitor, XWayland
        // started when an X program comes) instead of sway, as the same user
        // on the session's bus, which also stands in for the system bus it
        // asks for the login manager. Its own user folders are
        // gnome_data_home() and gnome_config_home(); the session's variables
        // hold WAYLAND_DISPLAY, XDG_SESSION_TYPE, DISPLAY and XAUTHORITY.
        // PipeWire runs beside it where installed (the shell's screen casts,
        // and with them the desktop portal's remote desktop, need it), the
        // services the bus starts get the shell's variables, and the user's
        // keyboard is a remote-desktop session of Mutter's own, held open.
        bool gnome = false;
        // The size of Xvfb's one screen (a high-resolution display for a
        // desktop drawn at a scale of two).
        std::string screen = "1280x1024";
    };
    static constexpr const char* kWaylandUser = "tarnwick-wl";
    // The first program or driver a session with these options needs that
    // this machine lacks, or nothing.
    static std::optional<std::string> missing_program(const Options& options);

    // Starts the session; throws std::runtime_error when a part fails.
    DesktopSession() : DesktopSession(Options{}) {}
    explicit DesktopSession(const Options& options);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR and HOME of the session.
    const std::map<std::string, std::string>& env() const { return env_; }
    // Sets the session's variables in this process (for code of the test
    // that talks to the session itself).
    void enter() const;
    const std::filesystem::path& home() const { return tmp_.path(); }

    // Starts a program inside the session; its standard output and error
    // go to files. Returns its index for out() and running().
    std::size_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra = {});
    std::string out(std::size_t program) const;
    pid_t pid(std::size_t program) const { return programs_.at(program).pid; }
    std::string err(std::size_t program) const;
    // Runs a program to its end (at most the patience); its exit status.
    int run(const std::vector<std::string>& argv, std::chrono::milliseconds patience = std::chrono::seconds(30));
    // What a program run to its end printed; none when it failed or took
    // longer than the patience.
    std::optional<std::string> output_of(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds patience = std::chrono::seconds(30));
    void stop(std::size_t program);
    // Waits for the program to end and collects it: its exit status (128 +
    // the signal for one that was killed), or -1 when it could not be waited for.
    int wait(std::size_t program);
    // GNOME Shell's folder of user data (its extensions under
    // gnome-shell/extensions) and of settings, both written as the test's
    // own user and read by the shell.
    std::filesystem::path gnome_data_home() const { return tmp_.path() / "gnome" / "data"; }
    std::filesystem::path gnome_config_home() const { return tmp_.path() / "gnome" / "config"; }
    // Ends GNOME Shell and starts it again on the same bus, as at the
    // user's next sign-in (it reads its extensions when it starts); the
    // programs of the session end with the old one.
    void restart_gnome_shell();
    // Keys of the user's keyboard in a GNOME session (the remote-desktop
    // keyboard of Mutter's own the session holds): each (keysym, down) in
    // turn. False where the session has no such keyboard or Mutter refused.
    bool gnome_keys(const std::vector<std::pair<std::uint32_t, bool>>& keys);
    // Each character of `text` (Latin-1 or a keysym of its own) pressed and
    // released.
    bool gnome_type(const std::string& text);

private:
    // Starts the X server and reads the display it took.
    std::string start_display(const Options& options);
    // Starts sway (or phoc) and fills the session's Wayland variables.
    void start_wayland(const Options& options);
    // Starts KWin on the session's bus and fills them.
    void start_kwin(bool xwayland, bool portal, int outputs);
    // Starts the portal's KDE backend once KWin runs.
    void start_kde_portal();
    // Starts GNOME Shell on the session's bus and fills them.
    void start_gnome();
    // Starts the session as `options` say (the constructor's work).
    void begin(const Options& options);
    // Ends every program of the session (the destructor's work).
    void end();
    // Tells the session's bus the shell's variables for the services it
    // starts and holds the session's keyboard in Mutter.
    void hold_gnome_keyboard(GVariant* activation_env);
    void release_gnome_keyboard();
    // Starts the session's bus; with `any_user` it takes the compositor's
    // user too.
    void start_bus(bool any_user);
    pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
                const std::filesystem::path& out, const std::filesystem::path& err, int keep_fd = -1);
    // Starts the session's reaper (before any program of the session) and,
    // at the end, lets it end what is left and waits for it.
    void start_reaper();
    void stop_reaper();
    // A program collected here: its number may go to any new process, so
    // the session's end no longer signals or waits for it.
    void forget(pid_t pid);

    TempDir tmp_;
    // The session's mark (its folder's name, unique while the folder is
    // there: the reaper removes it last) and its reaper.
    std::string mark_;
    pid_t reaper_ = 0;
    int reaper_pipe_ = -1;
    pid_t group_ = 0;
    std::vector<pid_t> pids_;
    struct Program {
        pid_t pid;
        std::filesystem::path out, err;
    };
    std::vector<Program> programs_;
    std::map<std::string, std::string> env_;
    pid_t gnome_shell_ = 0;
    GDBusConnection* keyboard_bus_ = nullptr;
    std::string keyboard_session_;
};

// The children of `parent` stuck between their fork and their program:
// still running the parent's program `program`, on one thread, asleep on a
// lock. Nothing in such a child can let that lock go (the thread that held
// it at the fork is not in the child), so it never gets to its program;
// its count of switches stays as it was while it sleeps on.
struct ForkAsleep {
    pid_t pid;
    long switches;
};
std::vector<ForkAsleep> forks_asleep_on_a_lock(pid_t parent, const std::filesystem::path& program);

// Taps of a key as the X server stamped them: each tap's press to release
// and each release to the next press, in ms, in order (held, gap, held...).
struct StampedTaps {
    std::vector<long> held, gaps;
    std::string str() const;
};
// `count` taps of KEY (an X keysym name) on the session's display, each
// held `hold_ms`, `gap_ms` between a release and the next press, timed by
// the server; the times it stamped them with. None when the taps could not
// be made or their stamps did not come back.
std::optional<StampedTaps> stamped_taps(DesktopSession& session, const std::string& key, int count, int hold_ms,
                                        int gap_ms);

// The last place the GTK probe reported for its button's middle ("button-at:
// X Y" lines, one each time its window moves), or nothing before the first.
std::optional<std::pair<int, int>> last_button_at(const std::string& probe_out);

}  // namespace tarnwick::testing
