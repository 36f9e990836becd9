#include "gui/app/run.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/privacy/redact.h"
#include "core/desktop/flags.h"
#include "core/settings/diag.h"
#include "platform/app_id.h"
#include "gui/app/application.h"
#include "gui/host/gl_off.h"
#include "gui/host/webview_host.h"
#include "gui/shell/app_info.h"
#include "gui/shell/key_commands.h"
#include "gui/shell/single_instance.h"
#include "gui/sidecar/supervisor.h"

namespace tarnwick::gui {

namespace {

constexpr const char* kDefaultFilter = "tarnwick=info,tarnwick_lib=info,tarnwick_core=info";

std::string log_filter() {
    const char* env = std::getenv("TARNWICK_LOG");
    std::string f = env != nullptr ? env : "";
    auto b = f.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return kDefaultFilter;
    return f.substr(b, f.find_last_not_of(" \t\r\n") - b + 1);
}

constexpr const char* kUsage = R"(Usage: tarnwick [--show-companion] [tarnwick://LINK]
       tarnwick --rewrite | --edit | --dictate[=press|release|toggle]

Tarnwick's desktop program. It starts its daemon (tarnwick_d, found beside
it or in the build tree) and keeps it running, shows an item in the status
area, and opens its windows (onboarding, companion, dashboard). One runs per
user: a later start hands its link to the running one and ends.

Options:
  --show-companion   brings the companion forward once the program has started
                     (the MCP bridge starts the program with it)
  tarnwick://LINK    a link of the program's own scheme (sign-in and invite
                     links, as the desktop hands them over)

Key actions, for a shortcut of the desktop's own (where the desktop gives
programs no key state, as Wayland sessions do). Each asks the running
program for what its key does and ends; it fails when none runs:
  --rewrite          a tap of the rewrite key: rewrites the text in the field
                     in front (while the edit pad is open: sends its instruction)
  --edit             a double tap: opens the edit pad at the field
  --dictate=press    the dictation key goes down (dictation listens)
  --dictate=release  the dictation key comes up (the words go to the field)
  --dictate, --dictate=toggle
                     press when no press of this command is down, else release:
                     for desktops whose shortcuts fire only on the key's press
  -h, --help         print this help and exit
  -V, --version      print the version and exit

Environment:
  TARNWICK_LOG       log filter, e.g. "tarnwick=debug" (default: info)
  NO_COLOR           no colours in the console log
  DISPLAY            the X11 display the windows open on
  WAYLAND_DISPLAY    the Wayland display, where the session is a Wayland one

Files: ~/.tarnwick/ (the daemon's data, config.toml, byok.toml),
${XDG_DATA_HOME:-~/.local/share}/com.velto.tarnwick/ (the program's own).
)";

// The console log: TARNWICK_LOG's filter, colours unless NO_COLOR asks for
// none.
void init_logging() {
    log::Options lo;
    lo.filter = log_filter();
    const char* no_color = std::getenv("NO_COLOR");
    lo.colour = !(no_color != nullptr && *no_color != '\0');
    // Log lines carry titles, addresses and text from other programs:
    // secrets in them are masked as in the store.
    lo.mask = [](std::string_view m) {
        return redact::redact_text(*redact::Redactor::shared(true), m);
    };
    log::init(lo);
}

// The single-instance lock for this start, in `instance`; the exit status
// when this start ends here (handed over, or refused by the running one).
std::optional<int> take_instance(const std::vector<std::string>& args, std::unique_ptr<SingleInstance>& instance) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec).string();
    if (auto inst = SingleInstance::acquire(instance_folder(), args, cwd); !inst) {
        if (inst.error().is(kAnotherInstance)) {
            std::fprintf(stderr, "tarnwick: already running, and it did not take this start's request: %s\n",
                         inst.error().message().c_str());
            return 1;
        }
        log::get("tarnwick_lib").warn("single instance: {}; running without it", inst.error().to_string());
    } else if (!*inst) {
        return 0;  // handed over to the running instance
    } else {
        instance = std::move(*inst);
    }
    return std::nullopt;
}

// A key action goes to the running program, which runs it; this start ends.
std::optional<int> hand_key_command(const std::vector<std::string>& args) {
    auto command = key_command_from_args(args);
    if (!command) {
        std::fprintf(stderr, "tarnwick: %s\n", command.error().message().c_str());
        return 2;
    }
    if (!*command) return std::nullopt;
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec).string();
    // Only the action travels: the running program ignores the rest.
    if (auto sent = SingleInstance::send_to_running(instance_folder(), {args[0], key_command_option(**command)}, cwd);
        !sent) {
        std::fprintf(stderr, "tarnwick: %s\n", sent.error().message().c_str());
        return 1;
    }
    return 0;
}

// The daemon is the program that reads the store: a store a newer build
// already updated is said by its --version after its own line, and passed
// on here, the first place a user looks when the program seems to lack
// something. Nothing is said when the daemon cannot be found or run.
void print_store_notice() {
    const auto daemon = sidecar::locate_daemon_program();
    if (!daemon) return;
    const std::string program = daemon->string();
    gchar* argv[] = {const_cast<gchar*>(program.c_str()), const_cast<gchar*>("--version"), nullptr};
    gchar* out = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out, nullptr, &status,
                      nullptr))
        return;
    const std::string text = out ? out : "";
    g_free(out);
    const auto first = text.find('\n');
    if (status == 0 && first != std::string::npos && first + 1 < text.size())
        std::fputs(text.c_str() + first + 1, stdout);
}

}  // namespace

int run(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version" || a == "-V") {
            std::printf("tarnwick %s\n", kVersion);
            print_store_notice();
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    if (auto status = hand_key_command(std::vector<std::string>(argv, argv + argc))) return *status;
    init_logging();
    // Model-call traces made by this process say where they came from.
    diag::set_process_label("app");

    // One instance per user: a later start hands over and ends.
    std::vector<std::string> args(argv, argv + argc);
    std::unique_ptr<SingleInstance> instance;
    if (auto status = take_instance(args, instance)) return *status;

    // WebKit's memory-pressure monitor wakes every second to read the
    // system's memory figures, the largest share of the program's idle CPU;
    // the pages are small, and each web process keeps its own memory limits.
    // A value the user set is kept.
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
    // No GL driver in this process (the host puts the environment back
    // before its page processes start), unless this launch draws the drop's
    // glass lens, which renders with GL here.
    flags::FlagStore launch_flags(flags::FlagStore::default_path());
    if (!(launch_flags.is_enabled("aquarium_redesign") && launch_flags.is_enabled("aquarium_windows_glass")))
        keep_gl_out_of_program();
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "tarnwick: cannot open the display\n");
        return 1;
    }
    g_set_prgname(platform::kWindowClass);
    g_set_application_name(kProductName);
    // The page process takes a third of a second to start: it starts before
    // the program's own start-up, which it then runs beside.
    WebviewHost::start_page_process();

    {
        Application app(std::move(args), std::move(instance));
        app.start();
        gtk_main();
        app.stop();
    }
    log::get("tarnwick_lib").info("tarnwick exited");
    log::shutdown();
    return 0;
}

}  // namespace tarnwick::gui
