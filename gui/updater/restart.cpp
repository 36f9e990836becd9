#include "gui/updater/restart.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/log.h"

namespace tarnwick::gui::updater {

namespace {

const auto& restart_log() {
    static const auto l = log::get("tarnwick_lib::updater");
    return l;
}

// Past the exit path nothing of this run can come back; the memory at least
// keeps working: the daemon is started on its own.
void start_daemon_alone(const std::filesystem::path& daemon_program) {
    const std::string daemon = daemon_program.string();
    gchar* argv[] = {const_cast<gchar*>(daemon.c_str()), nullptr};
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
        restart_log().warn("updater: could not start the daemon: {}", err ? err->message : "unknown");
        if (err) g_error_free(err);
    }
}

}  // namespace

std::optional<std::string> cannot_start(const std::optional<std::filesystem::path>& program) {
    if (!program) return std::string("the program's own path is unknown");
    if (::access(program->c_str(), X_OK) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

bool restart_into_installed(RestartDeps d) {
    if (auto why = cannot_start(d.program)) {
        restart_log().warn("updater: the installed program cannot be started ({}); keeping this one running", *why);
        d.keep_running(*why);
        return false;
    }
    restart_log().info("updater: update installed, restarting");
    d.record_restart();
    auto deps = std::make_shared<RestartDeps>(std::move(d));
    deps->on_main([deps] {
        deps->exit_path();
        std::vector<char*> args;
        for (auto& a : deps->argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(deps->program->c_str(), args.data());
        restart_log().warn("updater: restart failed: {}; starting the daemon alone", std::strerror(errno));
        start_daemon_alone(deps->daemon_program);
        deps->quit_loop();
    });
    return true;
}

}  // namespace tarnwick::gui::updater
