#include "testing/desktop_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/build_paths.h"
#include "testing/daemon_process.h"

namespace fs = std::filesystem;

namespace tarnwick::testing {

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kOpenbox = "/usr/bin/openbox";
constexpr const char* kDbus = "/usr/bin/dbus-daemon";
constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kXorg = "/usr/lib/xorg/Xorg";
constexpr const char* kDummyDriver = "/usr/lib/xorg/modules/drivers/dummy_drv.so";
constexpr const char* kSway = "/usr/bin/sway";
constexpr const char* kPhoc = "/usr/bin/phoc";
constexpr const char* kXwayland = "/usr/bin/Xwayland";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kWtype = "/usr/bin/wtype";
constexpr const char* kXhost = "/usr/bin/xhost";
constexpr const char* kKwin = "/usr/bin/kwin_wayland";
constexpr const char* kGnomeShell = "/usr/bin/gnome-shell";
constexpr const char* kPipewire = "/usr/bin/pipewire";
constexpr const char* kKdePortal = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
constexpr const char* kPortalFrontend = "/usr/libexec/xdg-desktop-portal";
// The variable that marks a session's processes for its reaper.
constexpr const char* kMark = "TARNWICK_TEST_SESSION";

// The X servers of sessions take display numbers from here up, not the
// lowest free ones (as with -displayfd alone): the XWayland of a wlroots
// compositor (sway's, phoc's) is given a number among :0 to :32 or none,
// and on a machine running several test runs at once the X servers of the
// others filled them all, so that sway started without XWayland, its
// session without a DISPLAY.
constexpr int kFirstDisplay = 1000;
constexpr int kDisplays = 3000;

// Two 1280 x 1024 monitors side by side, the left one primary: the dummy
// driver's first two outputs, both switched on by the configuration.
constexpr const char* kTwoMonitors = R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
  Option "Monitor-DUMMY0" "left"
  Option "Monitor-DUMMY1" "right"
EndSection
Section "Monitor"
  Identifier "left"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1280x1024" 109.62 1280 1336 1472 1664 1024 1025 1028 1053
  Option "PreferredMode" "1280x1024"
  Option "Primary" "true"
EndSection
Section "Monitor"
  Identifier "right"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1280x1024" 109.62 1280 1336 1472 1664 1024 1025 1028 1053
  Option "PreferredMode" "1280x1024"
  Option "Enable" "true"
  Option "RightOf" "DUMMY0"
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "left"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2560 1024
  EndSubSection
EndSection
)";

// Reads one line from fd within the patience; empty on time-out.
std::string read_line(int fd, std::chrono::milliseconds patience) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0) break;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return line;
}

// A file of /proc, read to its end (its size says nothing).
std::string proc_text(const fs::path& p) {
    std::ifstream f(p);
    std::ostringstream all;
    all << f.rdbuf();
    return all.str();
}

}  // namespace

std::vector<ForkAsleep> forks_asleep_on_a_lock(pid_t parent, const fs::path& program) {
    std::vector<ForkAsleep> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const std::string stat = proc_text(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent || state != 'S') continue;
        std::error_code lec;
        const fs::path exe = fs::read_symlink(e.path() / "exe", lec);
        if (lec || exe != program) continue;
        if (proc_text(e.path() / "wchan").find("futex") == std::string::npos) continue;
        std::istringstream status(proc_text(e.path() / "status"));
        std::string line;
        long threads = 0, switches = -1;
        while (std::getline(status, line)) {
            if (line.starts_with("Threads:")) threads = std::atol(line.c_str() + 8);
            if (line.starts_with("voluntary_ctxt_switches:")) switches = std::atol(line.c_str() + 24);
        }
        if (threads == 1 && switches >= 0) out.push_back({static_cast<pid_t>(std::stol(name)), switches});
    }
    return out;
}

std::optional<std::string> DesktopSession::missing_program() { return missing_program(Options{}); }

std::optional<std::string> DesktopSession::missing_program(const Options& options) {
    if (options.wayland) {
        const std::vector<const char*> need =
            options.gnome  ? std::vector<const char*>{kGnomeShell, kXwayland, kDbus, kBusLauncher}
            : options.kwin ? std::vector<const char*>{kKwin, kDbus, kBusLauncher}
            : options.phoc ? std::vector<const char*>{kPhoc, kXwayland, kWtype, kXhost, kDbus, kBusLauncher}
                           : std::vector<const char*>{kSway, kXwayland, kWtype, kXhost, kDbus, kBusLauncher};
        for (const char* p : need)
            if (access(p, X_OK) != 0) return std::string(p);
        if (options.kwin && options.kde_portal)
            for (const char* p : {kKdePortal, kPortalFrontend, kPipewire})
                if (access(p, X_OK) != 0) return std::string(p);
        if (geteuid() == 0) {
            if (access(kSetpriv, X_OK) != 0) return std::string(kSetpriv);
            if (!getpwnam(kWaylandUser)) return std::string("the user ") + kWaylandUser;
        }
        return std::nullopt;
    }
    for (const char* p : {options.monitors > 1 ? kXorg : kXvfb, kOpenbox, kDbus, kBusLauncher})
        if (access(p, X_OK) != 0) return std::string(p);
    if (options.monitors > 1 && access(kDummyDriver, R_OK) != 0) return std::string(kDummyDriver);
    return std::nullopt;
}

pid_t DesktopSession::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
                            const fs::path& out, const fs::path& err, int keep_fd) {
    std::map<std::string, std::string> all = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    for (const auto& [k, v] : env_) all[k] = v;
    for (const auto& [k, v] : extra) all[k] = v;
    all[kMark] = mark_;
    std::vector<std::string> envs;
    for (const auto& [k, v] : all) envs.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)keep_fd;
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, group_);  // 0: a new group led by the child
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, copy[0].c_str(), &fa, &at, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    if (group_ == 0) group_ = pid;
    pids_.push_back(pid);
    return pid;
}

std::string DesktopSession::start_display(const Options& options) {
    // Each session's numbers start elsewhere in the range, so that sessions
    // started together seldom try the same one; a number another server
    // took first (it cannot listen there) passes to the next.
    static std::atomic<int> sessions{0};
    const int first = static_cast<int>((getpid() * 7 + 131 * sessions++) % kDisplays);
    const fs::path err = tmp_.path() / "x.err";
    std::string taken;
    for (int i = 0, tries = 0; i < kDisplays && tries < 30; ++i) {
        const int number = kFirstDisplay + (first + i) % kDisplays;
        std::error_code ec;
        if (fs::exists("/tmp/.X11-unix/X" + std::to_string(number), ec) ||
            fs::exists("/tmp/.X" + std::to_string(number) + "-lock", ec))
            continue;
        ++tries;
        // The server writes its number to the pipe once it takes
        // connections.
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const std::string display = ":" + std::to_string(number);
        // "-r": the server repeats no key. A test's tap is a press and a
        // release; on a starved machine the release can come after the
        // repeat delay, and the server then typed the letter again by itself.
        pid_t server = 0;
        if (options.monitors > 1) {
            const fs::path conf = tmp_.path() / "xorg.conf";
            std::ofstream(conf) << kTwoMonitors;
            server = spawn({kXorg, display, "-displayfd", std::to_string(fds[1]), "-config", conf.string(), "-logfile",
                            (tmp_.path() / "xorg.log").string(), "-nolisten", "tcp", "-noreset", "-novtswitch",
                            "-sharevts", "-r"},
                           {}, tmp_.path() / "x.out", err, fds[1]);
        } else {
            server = spawn({kXvfb, display, "-displayfd", std::to_string(fds[1]), "-screen", "0", options.screen + "x24",
                            "-nolisten", "tcp", "-noreset", "-r"},
                           {}, tmp_.path() / "x.out", err, fds[1]);
        }
        close(fds[1]);
        const std::string got = read_line(fds[0], std::chrono::seconds(20));
        close(fds[0]);
        if (!got.empty()) return got;
        // No number: a server still running is stuck in its start (the
        // session's end ends it); one that ended found its number taken,
        // or could not start at all.
        int status = 0;
        const bool ended = eventually([&] { return waitpid(server, &status, WNOHANG) == server; },
                                      std::chrono::seconds(10));
        const std::string why = slurp(err);
        if (!ended) throw std::runtime_error("the X server did not start: " + why);
        // Collected, so its number is no longer the session's: neither its
        // process nor, when it was the first, its group.
        forget(server);
        if (why.find("server already running") == std::string::npos &&
            why.find("already active") == std::string::npos)
            throw std::runtime_error("the X server did not start: " + why);
        taken += " " + display;
    }
    throw std::runtime_error("no free X display for the session (taken:" + taken + ")");
}

void DesktopSession::start_wayland(const Options& options) {
    const int outputs = options.outputs, focused_output = options.focused_output;
    // The compositor's own folder: its configuration, its runtime folder
    // (the socket) and what its first command writes, the variables of its
    // session.
    const fs::path dir = tmp_.path() / "sway";
    const fs::path runtime = dir / "runtime";
    fs::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    const fs::path conf = dir / "config", vars = dir / "env.txt";
    // A headless backend starts with one output; sway makes the others
    // when asked, before the session's variables are written. They are
    // written once the X programs of the test (run as the test's own user)
    // may reach XWayland.
    std::string more, made;
    for (int i = 2; i <= outputs; ++i) {
        more += "output HEADLESS-" + std::to_string(i) + " resolution 1280x800 position " +
                std::to_string(1280 * (i - 1)) + " 0\n";
        made += "swaymsg create_output >/dev/null; ";
    }
    if (outputs > 1) made += "swaymsg focus output HEADLESS-" + std::to_string(focused_output) + " >/dev/null; ";
    // phoc ends when its first command does: that one stays.
    const std::string first = "sh -c '" + made + kXhost + " +si:localuser:$(id -un 0) >/dev/null 2>&1; env > " +
                              vars.string() + ".part && mv " + vars.string() + ".part " + vars.string() +
                              (options.phoc ? "; exec sleep 2147483647'" : "'");
    std::vector<std::string> argv;
    if (options.phoc) {
        std::ofstream(conf) << "[core]\nxwayland=true\n[output:HEADLESS-1]\nmode=1280x800\nscale=1\n";
        argv = {kPhoc, "-C", conf.string(), "-E", first};
    } else {
        std::ofstream(conf) << "xwayland force\n"
                               "output HEADLESS-1 resolution 1280x800 position 0 0\n"
                            << more << "exec " << first << "\n";
        argv = {kSway, "-c", conf.string()};
    }
    if (geteuid() == 0) {
        const passwd* pw = getpwnam(kWaylandUser);
        if (!pw) throw std::runtime_error(std::string("no user ") + kWaylandUser + " (scripts/setup creates it)");
        // The user passes through the test's folder to sway's own.
        chmod(tmp_.path().c_str(), 0711);
        for (const auto& p : {dir, runtime, conf}) (void)!chown(p.c_str(), pw->pw_uid, pw->pw_gid);
        argv.insert(argv.begin(), {kSetpriv, std::string("--reuid=") + kWaylandUser,
                                   std::string("--regid=") + kWaylandUser, "--init-groups", "--"});
    }
    spawn(argv,
          {{"XDG_RUNTIME_DIR", runtime.string()},
           {"HOME", dir.string()},
           {"WLR_BACKENDS", "headless"},
           {"WLR_LIBINPUT_NO_DEVICES", "1"},
           {"WLR_RENDERER", "pixman"}},
          dir / "sway.out", tmp_.path() / "sway.err");
    std::string text;
    eventually(
        [&] {
            text = slurp(vars);
            return !text.empty();
        },
        std::chrono::seconds(30));
    if (text.empty())
        throw std::runtime_error(std::string(options.phoc ? "phoc" : "sway") +
                                 " did not start: " + slurp(tmp_.path() / "sway.err"));
    std::map<std::string, std::string> got;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (const auto eq = line.find('='); eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
        at = end + 1;
    }
    if (got["WAYLAND_DISPLAY"].empty() || got["DISPLAY"].empty())
        throw std::runtime_error(std::string(options.phoc ? "phoc" : "sway") + " gave no WAYLAND_DISPLAY or DISPLAY: " +
                                 text + "\n" + slurp(tmp_.path() / "sway.err"));
    env_["WAYLAND_DISPLAY"] = (runtime / got["WAYLAND_DISPLAY"]).string();
    env_["DISPLAY"] = got["DISPLAY"];
    if (!options.phoc) env_["SWAYSOCK"] = got["SWAYSOCK"];
    env_["XDG_SESSION_TYPE"] = "wayland";
    // A headless compositor has no keyboard: without one no window gets the
    // keyboard focus, and no toolkit marks its window active. wtype's
    // virtual keyboard stands in for the session's keyboard while it waits.
    spawn({kWtype, "-s", "999999999", " "}, {}, dir / "keyboard.out", tmp_.path() / "keyboard.err");
}

DesktopSession::DesktopSession(const Options& options) {
    // A session that could not be started ends what it did start: no
    // destructor runs for it, and its programs (a shell stuck in its start)
    // would run on with their folder gone.
    try {
        begin(options);
    } catch (...) {
        end();
        throw;
    }
}

void DesktopSession::begin(const Options& options) {
    start_reaper();
    const fs::path runtime = tmp_.path() / "runtime";
    fs::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    env_["XDG_RUNTIME_DIR"] = runtime.string();
    env_["HOME"] = tmp_.path().string();
    // No JACK for the sounds of programs in the session: the JACK client
    // keeps its metadata in one machine-wide database under /dev/shm, and a
    // test program killed while it opens that database leaves its lock
    // taken, so that every later open on the machine hangs (and with it a
    // program's exit). GStreamer's automatic sink skips a sink ranked NONE.
    env_["GST_PLUGIN_FEATURE_RANK"] = "jackaudiosink:NONE,jackaudiosrc:NONE";
    if (options.wayland && options.kwin) {
        start_bus(true);
        start_kwin(options.kwin_xwayland, options.kde_portal, options.outputs);
        if (options.kde_portal) start_kde_portal();
        return;
    }
    if (options.wayland && options.gnome) {
        // The bus starts GNOME's settings service, which writes where the
        // shell reads: the folders go into the bus's own variables.
        env_["XDG_DATA_HOME"] = gnome_data_home().string();
        env_["XDG_CONFIG_HOME"] = gnome_config_home().string();
        start_bus(true);
        start_gnome();
        return;
    }
    if (options.wayland) start_wayland(options);
    else env_["DISPLAY"] = ":" + start_display(options);
    start_bus(false);

    if (options.window_manager && !options.wayland)
        spawn({kOpenbox, "--sm-disable"}, {}, tmp_.path() / "openbox.out", tmp_.path() / "openbox.err");
}

void DesktopSession::start_bus(bool any_user) {
    const fs::path bus_file = tmp_.path() / "bus.out";
    std::vector<std::string> argv = {kDbus, "--session", "--nofork", "--nopidfile", "--print-address=1"};
    if (any_user) {
        // The session bus's own rules, but open to every user of the
        // machine (a session bus takes only its owner's connections).
        const fs::path conf = tmp_.path() / "bus.conf";
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                               "<auth>EXTERNAL</auth><standard_session_servicedirs/>"
                               "<policy context=\"default\"><allow user=\"*\"/>"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "<allow own=\"*\"/></policy></busconfig>\n";
        argv = {kDbus, "--config-file=" + conf.string(), "--nofork", "--nopidfile", "--print-address=1"};
    }
    spawn(argv, {}, bus_file, tmp_.path() / "bus.err");
    std::string address;
    eventually(
        [&] {
            address = slurp(bus_file);
            return address.find('\n') != std::string::npos;
        },
        std::chrono::seconds(20));
    if (address.empty()) throw std::runtime_error("dbus-daemon did not start: " + slurp(tmp_.path() / "bus.err"));
    address.resize(address.find('\n'));
    env_["DBUS_SESSION_BUS_ADDRESS"] = address;
}

void DesktopSession::start_kwin(bool xwayland, bool portal, int outputs) {
    const fs::path dir = tmp_.path() / "kwin";
    const fs::path runtime = dir / "runtime";
    fs::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    const auto as_compositor_user = [](std::vector<std::string> argv) {
        if (geteuid() == 0)
            argv.insert(argv.begin(), {kSetpriv, std::string("--reuid=") + kWaylandUser,
                                       std::string("--regid=") + kWaylandUser, "--init-groups", "--"});
        return argv;
    };
    // Debian's KWin carries a file capability (to raise its own limits),
    // which a sandbox may refuse to execute; a copy of it carries none and
    // runs the same.
    const fs::path binary = dir / "kwin_wayland";
    fs::copy_file(kKwin, binary, fs::copy_options::overwrite_existing);
    chmod(binary.c_str(), 0755);
    std::vector<std::string> argv = {binary.string(), "--virtual", "--socket", "tarnwick-kw", "--width", "1280",
                                     "--height", "800"};
    if (outputs > 1) argv.insert(argv.end(), {"--output-count", std::to_string(outputs)});
    // KWin starts the program it is given once XWayland runs, with the
    // session's variables: it lets the test's user in and writes them.
    const fs::path vars = dir / "env.txt";
    if (xwayland)
        argv.insert(argv.end(), {"--xwayland", std::string("sh -c '") + kXhost + " +si:localuser:$(id -un 0) >/dev/null 2>&1; env > " +
                                                   vars.string() + ".part && mv " + vars.string() + ".part " +
                                                   vars.string() + "'"});
    if (geteuid() == 0) {
        const passwd* pw = getpwnam(kWaylandUser);
        if (!pw) throw std::runtime_error(std::string("no user ") + kWaylandUser + " (scripts/setup creates it)");
        chmod(tmp_.path().c_str(), 0711);
        for (const auto& p : {dir, runtime}) (void)!chown(p.c_str(), pw->pw_uid, pw->pw_gid);
        argv = as_compositor_user(argv);
    }
    // KWin offers screen casts (and the portal's remote desktop with them)
    // only with the session's media server, which it reaches in its own
    // runtime folder.
    if (portal) {
        spawn(as_compositor_user({kPipewire}), {{"XDG_RUNTIME_DIR", runtime.string()}, {"HOME", dir.string()}},
              dir / "pipewire.out", tmp_.path() / "pipewire.err");
        if (!eventually([&] { return fs::exists(runtime / "pipewire-0"); }, std::chrono::seconds(30)))
            throw std::runtime_error("PipeWire did not start: " + slurp(tmp_.path() / "pipewire.err"));
    }
    spawn(argv, {{"XDG_RUNTIME_DIR", runtime.string()}, {"HOME", dir.string()}}, dir / "kwin.out",
          tmp_.path() / "kwin.err");
    const fs::path socket = runtime / "tarnwick-kw";
    if (!eventually([&] { return fs::exists(socket); }, std::chrono::seconds(30)))
        throw std::runtime_error("KWin did not start: " + slurp(tmp_.path() / "kwin.err"));
    env_["WAYLAND_DISPLAY"] = socket.string();
    env_["XDG_SESSION_TYPE"] = "wayland";
    if (!xwayland) return;
    std::string text;
    eventually(
        [&] {
            text = slurp(vars);
            return !text.empty();
        },
        std::chrono::seconds(30));
    text.insert(0, "\n");
    const auto at = text.find("\nDISPLAY=");
    if (at == std::string::npos) throw std::runtime_error("KWin gave no XWayland DISPLAY: " + text + slurp(tmp_.path() / "kwin.err"));
    env_["DISPLAY"] = text.substr(at + 9, text.find('\n', at + 1) - at - 9);
}

void DesktopSession::start_kde_portal() {
    const fs::path dir = tmp_.path() / "kwin";
    const fs::path runtime = dir / "runtime";
    std::vector<std::string> argv = {kKdePortal};
    if (geteuid() == 0)
        argv.insert(argv.begin(), {kSetpriv, std::string("--reuid=") + kWaylandUser,
                                   std::string("--regid=") + kWaylandUser, "--init-groups", "--"});
    const fs::path err = tmp_.path() / "kde-portal.err";
    spawn(argv,
          {{"XDG_RUNTIME_DIR", runtime.string()},
           {"HOME", dir.string()},
           {"QT_QPA_PLATFORM", "wayland"},
           {"XDG_CURRENT_DESKTOP", "KDE"}},
          dir / "kde-portal.out", err);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        env_.at("DBUS_SESSION_BUS_ADDRESS").c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) throw std::runtime_error("the session bus does not answer");
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // Up once it has its name on the bus (else the bus would start another,
    // as root).
    const bool up = eventually(
        [&] {
            GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", "org.freedesktop.impl.portal.desktop.kde"),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                      nullptr);
            gboolean has = FALSE;
            if (r) {
                g_variant_get(r, "(b)", &has);
                g_variant_unref(r);
            }
            return has == TRUE;
        },
        std::chrono::seconds(30));
    std::string why;
    if (up) {
        // The portal the bus starts picks its backends by the desktop's name.
        env_["XDG_CURRENT_DESKTOP"] = "KDE";
        GVariantBuilder vars;
        g_variant_builder_init(&vars, G_VARIANT_TYPE("a{ss}"));
        for (const char* k : {"WAYLAND_DISPLAY", "DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"})
            if (env_.contains(k)) g_variant_builder_add(&vars, "{ss}", k, env_.at(k).c_str());
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "UpdateActivationEnvironment",
                                                  g_variant_new("(a{ss})", &vars), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, &e);
        if (r) g_variant_unref(r);
        if (e) {
            why = std::string("the session bus took no variables: ") + e->message;
            g_error_free(e);
        }
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!up) throw std::runtime_error("KDE's portal did not start: " + slurp(err));
    if (!why.empty()) throw std::runtime_error(why);
}

void DesktopSession::start_gnome() {
    const fs::path dir = tmp_.path() / "gnome";
    const fs::path runtime = dir / "runtime";
    fs::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    // Its user folders: written by the test's own user (the extension, the
    // settings), read by the shell's.
    for (const auto& p : {gnome_data_home(), gnome_config_home(), gnome_config_home() / "dconf"}) {
        fs::create_directories(p);
        chmod(p.c_str(), 0777);
    }
    const passwd* pw = geteuid() == 0 ? getpwnam(kWaylandUser) : nullptr;
    if (geteuid() == 0) {
        if (!pw) throw std::runtime_error(std::string("no user ") + kWaylandUser + " (scripts/setup creates it)");
        chmod(tmp_.path().c_str(), 0711);
        chmod(dir.c_str(), 0755);
        (void)!chown(runtime.c_str(), pw->pw_uid, pw->pw_gid);
    }
    env_["XDG_SESSION_TYPE"] = "wayland";
    env_["XDG_CURRENT_DESKTOP"] = "GNOME";
    // Mutter offers its screen casts, and with them the desktop portal's
    // remote desktop, only with the session's media server, which it
    // reaches in its own runtime folder.
    if (access(kPipewire, X_OK) == 0) {
        std::vector<std::string> argv = {kPipewire};
        if (geteuid() == 0)
            argv.insert(argv.begin(), {kSetpriv, std::string("--reuid=") + kWaylandUser,
                                       std::string("--regid=") + kWaylandUser, "--init-groups", "--"});
        spawn(argv, {{"XDG_RUNTIME_DIR", runtime.string()}, {"HOME", dir.string()}}, dir / "pipewire.out",
              tmp_.path() / "pipewire.err");
        if (!eventually([&] { return fs::exists(runtime / "pipewire-0"); }, std::chrono::seconds(30)))
            throw std::runtime_error("PipeWire did not start: " + slurp(tmp_.path() / "pipewire.err"));
    }
    restart_gnome_shell();
}

void DesktopSession::restart_gnome_shell() {
    const fs::path dir = tmp_.path() / "gnome";
    const fs::path runtime = dir / "runtime";
    if (gnome_shell_ > 0) {
        release_gnome_keyboard();
        kill(gnome_shell_, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        pid_t got = 0;
        while ((got = waitpid(gnome_shell_, nullptr, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (got == 0) {  // not collected yet, so the number is still the shell's
            kill(gnome_shell_, SIGKILL);
            waitpid(gnome_shell_, nullptr, 0);
        }
        forget(gnome_shell_);
        std::error_code ec;
        fs::remove(runtime / "wayland-0", ec);
        fs::remove(runtime / "wayland-0.lock", ec);
        // A shell that ends leaves the file that would have it start the
        // next one without extensions, as after a crash.
        fs::remove(runtime / "gnome-shell-disable-extensions", ec);
    }
    std::vector<std::string> argv = {kGnomeShell, "--headless", "--wayland", "--virtual-monitor", "1280x800"};
    if (geteuid() == 0)
        argv.insert(argv.begin(), {kSetpriv, std::string("--reuid=") + kWaylandUser,
                                   std::string("--regid=") + kWaylandUser, "--init-groups", "--"});
    const fs::path err = tmp_.path() / "gnome-shell.err";
    gnome_shell_ = spawn(argv,
                         {{"XDG_RUNTIME_DIR", runtime.string()},
                          {"HOME", dir.string()},
                          {"DBUS_SYSTEM_BUS_ADDRESS", env_.at("DBUS_SESSION_BUS_ADDRESS")},
                          {"DISPLAY", ""},
                          {"WAYLAND_DISPLAY", ""},
                          {"XAUTHORITY", ""}},
                         dir / "gnome-shell.out", err);
    // Ready once its Wayland socket is there, it named its X display (and
    // the X server's key file for it) and said it started.
    // GNOME Shell starts the input-method daemon itself during its start,
    // from a child setup written in JavaScript that runs in the forked
    // child: a lock another of the shell's threads held at the fork stays
    // held in the child, which then never runs its program, and the shell
    // waits on that child for good (on a loaded machine its start never
    // ended). A child seen asleep on a lock a second apart, without once
    // waking between, is such a child: it is ended, which ends the shell's
    // wait on it (the shell takes the daemon for started, and sees it end),
    // and the shell goes on with its start.
    std::map<pid_t, std::pair<long, std::chrono::steady_clock::time_point>> asleep;
    const auto end_stuck_forks = [&] {
        const auto now = std::chrono::steady_clock::now();
        std::map<pid_t, std::pair<long, std::chrono::steady_clock::time_point>> still;
        for (const auto& f : forks_asleep_on_a_lock(gnome_shell_, kGnomeShell)) {
            const auto it = asleep.find(f.pid);
            if (it == asleep.end() || it->second.first != f.switches) {
                still[f.pid] = {f.switches, now};
            } else if (now - it->second.second < std::chrono::seconds(1)) {
                still[f.pid] = it->second;
            } else {
                kill(f.pid, SIGKILL);
                std::ofstream(tmp_.path() / "gnome-shell.notes", std::ios::app)
                    << "ended the shell's child " << f.pid << ", stuck on a lock between its fork and its program\n";
            }
        }
        asleep = std::move(still);
    };
    std::string display;
    const bool up = eventually(
        [&] {
            end_stuck_forks();
            const std::string text = slurp(err);
            const std::string mark = "Using public X11 display :";
            const auto at = text.find(mark);
            // Its start ends with the start-up animation into the overview.
            if (at == std::string::npos || !fs::exists(runtime / "wayland-0") ||
                text.find("GNOME Shell started at") == std::string::npos)
                return false;
            std::size_t end = at + mark.size();
            while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
            display = text.substr(at + mark.size() - 1, end - (at + mark.size() - 1));
            return display.size() > 1;
        },
        // Its start (XWayland, the extensions, the overview's animation)
        // took over a minute on a machine running three test runs at once.
        std::chrono::seconds(180));
    if (!up)
        throw std::runtime_error("GNOME Shell did not start: " + slurp(err) + slurp(tmp_.path() / "gnome-shell.notes"));
    // And once it answers on the bus (its name comes after its displays).
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        env_.at("DBUS_SESSION_BUS_ADDRESS").c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) throw std::runtime_error("the session bus does not answer");
    // (A child stuck at its fork would keep the shell from answering too.)
    const bool answers = eventually(
        [&] {
            end_stuck_forks();
            GVariant* r = g_dbus_connection_call_sync(
                bus, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.gnome.Shell", "ShellVersion"), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
            if (r) g_variant_unref(r);
            return r != nullptr;
        },
        std::chrono::seconds(60));
    // GNOME starts in its overview, where no window has the keyboard: the
    // user leaves it first.
    const auto overview = [&]() -> std::optional<bool> {
        GVariant* r = g_dbus_connection_call_sync(bus, "org.gnome.Shell", "/org/gnome/Shell",
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", "org.gnome.Shell", "OverviewActive"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (!r) return std::nullopt;
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        const bool on = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
        if (v) g_variant_unref(v);
        g_variant_unref(r);
        return on;
    };
    const bool left = answers && eventually(
                                     [&] {
                                         end_stuck_forks();
                                         if (overview() == false) return true;
                                         GVariant* r = g_dbus_connection_call_sync(
                                             bus, "org.gnome.Shell", "/org/gnome/Shell",
                                             "org.freedesktop.DBus.Properties", "Set",
                                             g_variant_new("(ssv)", "org.gnome.Shell", "OverviewActive",
                                                           g_variant_new_boolean(FALSE)),
                                             nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
                                         if (r) g_variant_unref(r);
                                         return overview() == false;
                                     },
                                     std::chrono::seconds(30));
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!answers) throw std::runtime_error("GNOME Shell does not answer on the bus: " + slurp(err));
    if (!left) throw std::runtime_error("GNOME Shell stays in its overview: " + slurp(err));
    std::string auth;
    for (const auto& e : fs::directory_iterator(runtime))
        if (e.path().filename().string().starts_with(".mutter-Xwaylandauth.") &&
            (auth.empty() || fs::last_write_time(e.path()) > fs::last_write_time(auth)))
            auth = e.path().string();
    env_["WAYLAND_DISPLAY"] = (runtime / "wayland-0").string();
    env_["DISPLAY"] = display;
    if (!auth.empty()) env_["XAUTHORITY"] = auth;
    // The services the bus starts from now on (the desktop portal and
    // GNOME's backend of it, whose dialogs are windows of this desktop)
    // reach the shell's displays and take the bus for the system's, as the
    // shell does; their own runtime folder is the session's.
    GVariantBuilder vars;
    g_variant_builder_init(&vars, G_VARIANT_TYPE("a{ss}"));
    for (const char* k : {"WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"})
        if (env_.contains(k)) g_variant_builder_add(&vars, "{ss}", k, env_.at(k).c_str());
    g_variant_builder_add(&vars, "{ss}", "DBUS_SYSTEM_BUS_ADDRESS", env_.at("DBUS_SESSION_BUS_ADDRESS").c_str());
    hold_gnome_keyboard(g_variant_builder_end(&vars));
}

void DesktopSession::hold_gnome_keyboard(GVariant* activation_env) {
    keyboard_bus_ = g_dbus_connection_new_for_address_sync(
        env_.at("DBUS_SESSION_BUS_ADDRESS").c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!keyboard_bus_) throw std::runtime_error("the session bus does not answer");
    g_dbus_connection_set_exit_on_close(keyboard_bus_, FALSE);
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(keyboard_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "UpdateActivationEnvironment",
                                              g_variant_new("(@a{ss})", activation_env), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (r) g_variant_unref(r);
    if (e) {
        const std::string why = e->message;
        g_error_free(e);
        throw std::runtime_error("the session bus took no variables: " + why);
    }
    // A headless shell has no keyboard: without one no window gets the
    // keyboard focus (no toolkit marks its window active, a dialog takes
    // no click of its own), and the first key of any virtual keyboard is
    // lost while the seat gains one. The user's keyboard stands for it: a
    // remote-desktop session of Mutter's own, held open by this connection,
    // in which one Shift is tapped.
    const auto call = [&](const char* path, const char* iface, const char* method, GVariant* args,
                          const GVariantType* reply) -> GVariant* {
        GError* err = nullptr;
        GVariant* v = g_dbus_connection_call_sync(keyboard_bus_, "org.gnome.Mutter.RemoteDesktop", path, iface, method,
                                                  args, reply, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
        if (!v) {
            const std::string why = err ? err->message : "no answer";
            g_clear_error(&err);
            throw std::runtime_error(std::string("Mutter's remote desktop: ") + method + ": " + why);
        }
        return v;
    };
    GVariant* made = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                          nullptr, G_VARIANT_TYPE("(o)"));
    const gchar* path = nullptr;
    g_variant_get(made, "(&o)", &path);
    keyboard_session_ = path;
    g_variant_unref(made);
    const char* session_iface = "org.gnome.Mutter.RemoteDesktop.Session";
    g_variant_unref(call(keyboard_session_.c_str(), session_iface, "Start", nullptr, nullptr));
    constexpr guint32 kShiftL = 0xffe1;
    for (const gboolean down : {gboolean{TRUE}, gboolean{FALSE}})
        g_variant_unref(call(keyboard_session_.c_str(), session_iface, "NotifyKeyboardKeysym",
                             g_variant_new("(ub)", kShiftL, down), nullptr));
}

bool DesktopSession::gnome_keys(const std::vector<std::pair<std::uint32_t, bool>>& keys) {
    if (!keyboard_bus_ || keyboard_session_.empty()) return false;
    for (const auto& [sym, down] : keys) {
        GError* err = nullptr;
        GVariant* v = g_dbus_connection_call_sync(
            keyboard_bus_, "org.gnome.Mutter.RemoteDesktop", keyboard_session_.c_str(),
            "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym", g_variant_new("(ub)", sym, down ? TRUE : FALSE),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
        if (!v) {
            g_clear_error(&err);
            return false;
        }
        g_variant_unref(v);
    }
    return true;
}

bool DesktopSession::gnome_type(const std::string& text) {
    std::vector<std::pair<std::uint32_t, bool>> keys;
    for (unsigned char c : text) {
        // Latin-1 characters are their own keysyms (a space is 0x20).
        keys.push_back({c, true});
        keys.push_back({c, false});
    }
    return gnome_keys(keys);
}

void DesktopSession::release_gnome_keyboard() {
    if (!keyboard_bus_) return;
    g_dbus_connection_close_sync(keyboard_bus_, nullptr, nullptr);
    g_object_unref(keyboard_bus_);
    keyboard_bus_ = nullptr;
    keyboard_session_.clear();
}

DesktopSession::~DesktopSession() { end(); }

void DesktopSession::start_reaper() {
    mark_ = tmp_.path().filename().string();
    const std::string program = built("testing/tarnwick_session_reaper");
    // Only this process holds the pipe's other end (it is closed in every
    // program started): it closes when the session ends or this process
    // dies, however it dies.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // A session of its own: the signal that ends this process's group
    // (a test runner's, at a time-out) leaves it to do its work.
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
    std::vector<std::string> copy = {program, mark_, tmp_.path().string()};
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, &at, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        throw std::runtime_error("cannot start the session's reaper " + program + ": " + std::strerror(rc));
    }
    reaper_ = pid;
    reaper_pipe_ = fds[1];
}

void DesktopSession::stop_reaper() {
    if (reaper_ <= 0) return;
    // The session ends itself: its folder stays for its own removal.
    const char ended = 'e';
    (void)!write(reaper_pipe_, &ended, 1);
    close(reaper_pipe_);
    reaper_pipe_ = -1;
    // Its work is bounded (a few seconds for what will not end); past that
    // it is stuck itself.
    if (!eventually([&] { return waitpid(reaper_, nullptr, WNOHANG) == reaper_; }, std::chrono::seconds(60))) {
        kill(reaper_, SIGKILL);
        waitpid(reaper_, nullptr, 0);
    }
    reaper_ = 0;
}

void DesktopSession::end() {
    release_gnome_keyboard();
    // A test that talked to the session's bus in its own process holds GIO's
    // shared connection to it, which raises SIGTERM in this process when the
    // bus goes away (its exit-on-close): the test would die after it passed,
    // whenever GIO's thread saw the close before the process ended.
    const auto bus = env_.find("DBUS_SESSION_BUS_ADDRESS");
    const char* here = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus != env_.end() && here && bus->second == here) {
        if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(c, FALSE);
            g_object_unref(c);
        }
    }
    if (group_ > 0) {
        // The programs are waited for without being collected until the
        // group's last signal has gone: an ended program not yet collected
        // keeps its number and its group's, while a collected one frees
        // them for the next program started on a busy machine, and a signal
        // to the group then reached another test's desktop.
        // A program that left the group (a session of its own) is told
        // by its number, while that is still its own.
        const auto running = [](pid_t p) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
            return info.si_pid == 0;
        };
        kill(-group_, SIGTERM);
        for (pid_t p : pids_)
            if (running(p)) kill(p, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (pid_t p : pids_) {
            while (running(p) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(-group_, SIGKILL);
        for (pid_t p : pids_)
            if (running(p)) kill(p, SIGKILL);
    }
    // What the programs started that is not in their group, nor a child of
    // this process (a daemon that went into a session of its own, a
    // compositor's XWayland), is ended by the session's mark.
    stop_reaper();
    for (pid_t p : pids_) waitpid(p, nullptr, WNOHANG);
}

void DesktopSession::enter() const {
    for (const auto& [k, v] : env_)
        if (k != "HOME") setenv(k.c_str(), v.c_str(), 1);
    if (!env_.contains("WAYLAND_DISPLAY")) {
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XDG_SESSION_TYPE");
    }
}

std::size_t DesktopSession::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra) {
    const std::size_t n = programs_.size();
    const fs::path out = tmp_.path() / ("prog-" + std::to_string(n) + ".out");
    const fs::path err = tmp_.path() / ("prog-" + std::to_string(n) + ".err");
    const pid_t pid = spawn(argv, extra, out, err);
    programs_.push_back({pid, out, err});
    return n;
}

std::string DesktopSession::out(std::size_t program) const { return slurp(programs_.at(program).out); }
std::string DesktopSession::err(std::size_t program) const { return slurp(programs_.at(program).err); }

void DesktopSession::stop(std::size_t program) {
    const pid_t pid = programs_.at(program).pid;
    kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    pid_t got = 0;
    while ((got = waitpid(pid, nullptr, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Once collected its number is free for any new program: no signal
    // after that.
    if (got == pid) return forget(pid);
    if (got != 0) return;
    kill(pid, SIGKILL);
    if (waitpid(pid, nullptr, WNOHANG) == pid) forget(pid);
}

void DesktopSession::forget(pid_t pid) {
    pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
    // The first program's number is its group's: once collected, a group
    // signal could reach a new process that leads a group of that number.
    if (group_ == pid) group_ = 0;
}

int DesktopSession::wait(std::size_t program) {
    const pid_t pid = programs_.at(program).pid;
    int st = 0;
    pid_t got = 0;
    while ((got = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    if (got != pid) return -1;
    forget(pid);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int DesktopSession::run(const std::vector<std::string>& argv, std::chrono::milliseconds patience) {
    const std::size_t n = start(argv);
    const pid_t pid = programs_[n].pid;
    int st = 0;
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            forget(pid);
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    forget(pid);
    return -1;
}

std::optional<std::string> DesktopSession::output_of(const std::vector<std::string>& argv,
                                                    std::chrono::milliseconds patience) {
    const std::size_t n = start(argv);
    const pid_t pid = programs_[n].pid;
    int st = 0;
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            forget(pid);
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
            return out(n);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    forget(pid);
    return std::nullopt;
}

std::string StampedTaps::str() const {
    std::string out;
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (i > 0 && i - 1 < gaps.size()) out += " gap " + std::to_string(gaps[i - 1]);
        out += (out.empty() ? "held " : " held ") + std::to_string(held[i]);
    }
    return out + " ms";
}

std::optional<StampedTaps> stamped_taps(DesktopSession& session, const std::string& key, int count, int hold_ms,
                                        int gap_ms) {
    // The limits are past any stamp, so that every set of taps whose stamps
    // came back is told: the caller judges them by the rules of the
    // listener they are for.
    const std::string never = "2000000000";
    const std::size_t n = session.start({built("testing/tarnwick_xdo"), "taps", key, std::to_string(count),
                                         std::to_string(hold_ms), std::to_string(gap_ms), "--held-under", never,
                                         "--gaps-under", never});
    if (session.wait(n) != 0) return std::nullopt;
    StampedTaps t;
    std::istringstream in(session.out(n));
    std::string word;
    long ms = 0;
    while (in >> word >> ms) {
        if (word == "held") t.held.push_back(ms);
        else if (word == "gap") t.gaps.push_back(ms);
        else return std::nullopt;
    }
    if (t.held.size() != static_cast<std::size_t>(count) || t.gaps.size() + 1 != t.held.size()) return std::nullopt;
    return t;
}

std::optional<std::pair<int, int>> last_button_at(const std::string& probe_out) {
    const auto at = probe_out.rfind("button-at: ");
    if (at == std::string::npos) return std::nullopt;
    int x = 0, y = 0;
    if (std::sscanf(probe_out.c_str() + at, "button-at: %d %d", &x, &y) != 2) return std::nullopt;
    return std::pair{x, y};
}

}  // namespace tarnwick::testing
