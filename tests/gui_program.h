// The desktop program under an end-to-end test: a home of its own that is
// past onboarding and signed in, and the driver that plays the user on its
// tray and pages (tests/gui_e2e_driver.py).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/account/auth.h"
#include "core/settings/config.h"
#include "testing/db_peek.h"
#include "testing/daemon_process.h"
#include "testing/desktop_session.h"
#include "testing/loopback.h"
#include "testing/scoped_env.h"
#include "testing/build_paths.h"

namespace tarnwick::gui_program {

namespace fs = std::filesystem;
using testing::DesktopSession;

inline const fs::path kBin = tarnwick::testing::build_dir();
inline const fs::path kProgram = kBin / "gui" / "tarnwick";
inline const std::string kDriverScript = tarnwick::testing::source_dir().string() + "/tests/gui_e2e_driver.py";

inline bool have(const char* path) { return ::access(path, X_OK) == 0; }

// Starts a compositing manager in the session and returns once it owns its
// selection: a program started before that finds no compositor and draws
// its see-through windows opaque. Throws when none comes up.
inline std::size_t start_compositor(DesktopSession& s) {
    const auto at = s.start({"/usr/bin/xcompmgr"});
    if (s.run({tarnwick::testing::built("testing/tarnwick_xdo"), "wait-cm", "30"}, std::chrono::seconds(40)) != 0)
        throw std::runtime_error("no compositing manager came up: " + s.err(at));
    return at;
}

// Runs a shell command; its standard output (nothing when it failed).
inline std::optional<std::string> sh(const std::string& cmd) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen((cmd + " 2>/dev/null").c_str(), "r"), ::pclose);
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
    int st = ::pclose(p.release());
    if (st != 0) return std::nullopt;
    return out;
}

// A port for the daemon or the test-control listener, held for this test
// until that server binds it.
inline std::uint16_t free_port() { return testing::reserved_loopback_port(); }


// The shell prefix that runs a helper inside the session with `home` as HOME.
inline std::string env_prefix(const DesktopSession& s, const fs::path& home) {
    std::string out = "env";
    for (const auto& [k, v] : s.env())
        if (k != "HOME") out += " " + k + "=" + v;
    return out + " HOME=" + home.string() + " ";
}

struct ProgramHome {
    testing::DaemonHome home;
    fs::path runtime;
    std::uint16_t port = free_port();
    // The test-control listener's port.
    std::uint16_t control = free_port();
    // `onboarded`: a user past onboarding and signed in; otherwise a first
    // start with nothing but the settings file.
    explicit ProgramHome(bool onboarded = true) {
        runtime = home.tmp.path() / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        // A full settings file with a port of this test's own.
        testing::ScopedEnv env;
        env.set("HOME", home.tmp.path().string());
        env.set("XDG_DATA_HOME", std::nullopt);
        auto cfg = config::Config::defaults();
        cfg.mcp_port = port;
        fs::create_directories(home.data());
        EXPECT_TRUE(config::save_at(cfg, home.data() / "config.toml"));
        if (!onboarded) return;
        // A user past onboarding and signed in, whose database exists: the
        // tray offers the full menu.
        EXPECT_TRUE(auth::save_session({"access", "refresh", 4102444800, "user-1", std::nullopt}, auth::session_path()));
        fs::create_directories(cfg.db_path.parent_path());
        EXPECT_TRUE(testing::create_empty_database(cfg.db_path));
        const auto app_data = home.tmp.path() / ".local/share/com.velto.tarnwick";
        fs::create_directories(app_data);
        std::ofstream(app_data / "onboarding-state.json")
            << R"({"record_version":1,"signin":true,"consent":true,"rep":true,"welcome":true})";
    }
    std::map<std::string, std::string> env(const DesktopSession& s) const {
        auto e = s.env();
        e.erase("HOME");
        e["XDG_RUNTIME_DIR"] = runtime.string();
        e["TARNWICK_LOG"] = "info";
        e["TARNWICK_E2E_CONTROL_PORT"] = std::to_string(control);
        testing::use_control_token(control, home.data() / "e2e-control-token");
        return e;
    }
};

// The program's onboarding record (nothing while it cannot be read).
inline std::optional<nlohmann::json> onboarding_record(const ProgramHome& h) {
    auto j = nlohmann::json::parse(
        testing::slurp(h.home.tmp.path() / ".local/share/com.velto.tarnwick/onboarding-state.json"), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j;
}

// The program's window `label` as its test-control listener sees it
// ({"label", "exists", "visible", "painted"}); null while it cannot be asked.
inline nlohmann::json window_state(const ProgramHome& h, const std::string& label) {
    auto j = nlohmann::json::parse(testing::http_get(h.control, "/window?label=" + label).value_or(""), nullptr, false);
    return j.is_object() ? j : nlohmann::json(nullptr);
}
// Whether that window has painted its page.
inline bool window_painted(const ProgramHome& h, const std::string& label) {
    const auto w = window_state(h, label);
    return w.is_object() && w["painted"] == true;
}

// The thread documents the program keeps, as one text.
inline std::string saved_threads(const ProgramHome& h) {
    testing::ScopedEnv env;
    env.set("HOME", h.home.tmp.path().string());
    env.set("XDG_DATA_HOME", std::nullopt);
    const fs::path folder = config::Config::defaults().db_path.parent_path() / "chats";
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".json") all += testing::slurp(e.path()) + "\n";
    return all;
}

// What the onboarding page last reported of itself to the test-control
// listener ({beat, demoStage, wildReps, ...}); an empty object before that.
inline nlohmann::json onboarding_seen(const ProgramHome& h) {
    auto j = nlohmann::json::parse(testing::http_get(h.control, "/lifecycle").value_or(""), nullptr, false);
    if (!j.is_object() || !j["onboarding_ui"].is_object() || !j["onboarding_ui"]["state"].is_object())
        return nlohmann::json::object();
    return j["onboarding_ui"]["state"];
}

// The driver of the tray and the pages, started once and asked one command
// per line (Python and its bindings take long to start; the test polls).
class Driver {
public:
    Driver(const DesktopSession& s, const ProgramHome& h) : Driver(s, h.home.tmp.path()) {}
    // The program run with `home` as its HOME.
    Driver(const DesktopSession& s, const fs::path& home) {
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
        std::vector<std::string> env_text;
        for (const auto& [k, v] : s.env())
            if (k != "HOME") env_text.push_back(k + "=" + v);
        env_text.push_back("HOME=" + home.string());
        env_text.push_back("PATH=/usr/bin:/bin");
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::execle("/usr/bin/python3", "python3", kDriverScript.c_str(), "serve", static_cast<char*>(nullptr),
                     envp.data());
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_ = to_child[1];
        from_ = ::fdopen(from_child[0], "r");
    }
    ~Driver() {
        if (to_ >= 0) ::close(to_);
        if (from_ != nullptr) std::fclose(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // The command's output when it succeeded.
    std::optional<std::string> run(const std::vector<std::string>& args) {
        last_failure_.clear();
        const std::string asked = nlohmann::json(args).dump();
        if (to_ < 0 || from_ == nullptr) {
            last_failure_ = asked + ": the driver did not start";
            return std::nullopt;
        }
        const std::string line = asked + "\n";
        if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            last_failure_ = asked + ": the driver does not listen";
            return std::nullopt;
        }
        std::string answer;
        for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) answer += static_cast<char>(c);
        auto j = nlohmann::json::parse(answer, nullptr, false);
        if (!j.is_object() || !j["rc"].is_number_integer() || !j["out"].is_string()) {
            last_failure_ = asked + ": the driver answered " + answer;
            return std::nullopt;
        }
        if (j["rc"] != 0) {
            last_failure_ = asked + ": status " + j["rc"].dump() + ", " +
                            (j.contains("err") && j["err"].is_string() ? j["err"].get<std::string>() : std::string());
            return std::nullopt;
        }
        return j["out"].get<std::string>();
    }
    bool ok(const std::vector<std::string>& args) { return run(args).has_value(); }
    // Why the last command failed, as the driver said it (empty after one
    // that succeeded): what a failed wait for it shows.
    const std::string& last_failure() const { return last_failure_; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
    std::string last_failure_;
};

// Why the desktop program cannot be driven here (a program or binding the
// session needs is missing), or nothing when it can.
inline std::optional<std::string> gui_e2e_missing() {
    if (auto missing = DesktopSession::missing_program()) return *missing + " is not installed (scripts/setup installs it)";
    if (!have("/usr/bin/import")) return std::string("import (imagemagick) is not installed (scripts/setup installs it)");
    if (!sh("/usr/bin/python3 -c 'import gi; gi.require_version(\"Atspi\", \"2.0\")'"))
        return std::string("python3-gi with Atspi is not installed (scripts/setup installs it)");
    return std::nullopt;
}

}  // namespace tarnwick::gui_program
