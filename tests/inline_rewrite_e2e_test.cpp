// The inline rewrite end to end in a private desktop session (Xvfb,
// openbox, a session bus with accessibility): the desktop program with its
// daemon, the user's own model endpoint (a fake model on loopback, named in
// byok.toml), and the project's GTK test program. The fallback chord and a
// tap of the rewrite key replace the draft with the model's rewrite; an
// inline instruction steers the model and is removed; a password field is
// refused; with the endpoint down the field stays as it was.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/settings/config.h"
#include "testing/daemon_process.h"
#include "testing/desktop_session.h"
#include "testing/fake_model_server.h"
#include "testing/scoped_env.h"

namespace tarnwick::inline_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::eventually;

const fs::path kBin = TARNWICK_BINARY_DIR;
const fs::path kProgram = kBin / "gui" / "tarnwick";
const std::string kProbe = TARNWICK_BINARY_DIR "/testing/tarnwick_gtk_probe";
const std::string kXdo = TARNWICK_BINARY_DIR "/testing/tarnwick_xdo";

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A user past onboarding, not signed in (no account service is
// configured), whose own model endpoint is `model_base`.
struct InlineHome {
    testing::DaemonHome home;
    fs::path runtime;
    std::uint16_t port = free_port();
    std::uint16_t control = free_port();
    explicit InlineHome(const std::string& model_base) {
        runtime = home.tmp.path() / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        testing::ScopedEnv env;
        env.set("HOME", home.tmp.path().string());
        env.set("XDG_DATA_HOME", std::nullopt);
        auto cfg = config::Config::defaults();
        cfg.mcp_port = port;
        fs::create_directories(home.data());
        EXPECT_TRUE(config::save_at(cfg, home.data() / "config.toml"));
        fs::create_directories(cfg.db_path.parent_path());
        std::ofstream(cfg.db_path);  // an empty file is an empty database
        std::ofstream(home.data() / "byok.toml")
            << "base_url = \"" << model_base << "/v1\"\napi_key = \"k\"\nchat_model = \"m\"\n";
        const auto app_data = home.tmp.path() / ".local/share/com.velto.tarnwick";
        fs::create_directories(app_data);
        std::ofstream(app_data / "onboarding-state.json")
            << R"({"record_version":1,"signin":true,"consent":true,"rep":true,"welcome":true})";
        // The one-time hint of a first miss is not what these tests look at.
        std::ofstream(app_data / "miss-hint.done") << "1";
    }
    std::map<std::string, std::string> env(const DesktopSession& s) const {
        auto e = s.env();
        e.erase("HOME");
        e["XDG_RUNTIME_DIR"] = runtime.string();
        e["TARNWICK_LOG"] = "info";
        e["TARNWICK_E2E_CONTROL_PORT"] = std::to_string(control);
        return e;
    }
    nlohmann::json sessions() const {
        auto body = testing::http_get(control, "/inline");
        auto j = nlohmann::json::parse(body.value_or(""), nullptr, false);
        return j.is_object() ? j["sessions"] : nlohmann::json::array();
    }
};

struct Rig {
    DesktopSession session;
    testing::FakeModelServer model;
    InlineHome h{model.base_url()};
    std::optional<testing::DaemonProcess> app;
    std::size_t probe = 0;

    Rig() {
        if (session.run({kXdo, "wait-wm", "20"}) != 0) throw std::runtime_error("no window manager");
        // The model rewrites the draft, or carries out the instruction.
        model.set_text_chooser([](const testing::RecordedRequest& r) -> std::optional<std::string> {
            if (r.body.find("make it formal") != std::string::npos) return "Dear Ann, the plan is acceptable.";
            return "Hi Ann, the plan works for me.";
        });
        app.emplace(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
        if (!testing::wait_until_serving(h.home, *app)) throw std::runtime_error("no daemon: " + app_log());
        // The program's rewrite key and chord are up.
        if (!eventually([&] { return app_log().find("configurable modifier-key poll") != std::string::npos; }))
            throw std::runtime_error("no rewrite key: " + app_log());
    }
    void start_probe(const std::vector<std::string>& extra) {
        std::vector<std::string> argv{kProbe, "--title", "Draft Pad"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        probe = session.start(argv);
        ASSERT_EQ(session.run({kXdo, "wait-window", "Draft Pad", "60"}, 70s), 0) << session.err(probe);
        ASSERT_EQ(session.run({kXdo, "activate", "Draft Pad"}), 0);
        std::this_thread::sleep_for(500ms);
    }
    void stop_probe() { session.stop(probe); }
    std::string app_log() const { return app->out() + app->err(); }
    // The lines the probe printed for its entry, in order.
    std::vector<std::string> entry_lines() const {
        std::vector<std::string> out;
        const auto text = session.out(probe);
        for (std::size_t at = text.find("entry: "); at != std::string::npos; at = text.find("entry: ", at + 1)) {
            const auto end = text.find('\n', at);
            out.push_back(text.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7));
        }
        return out;
    }
    void keys(const std::string& spec, int hold_ms = 60) {
        ASSERT_EQ(session.run({kXdo, "keys", spec, std::to_string(hold_ms)}), 0);
    }
    // The entry's text once it became `text`.
    bool entry_becomes(const std::string& text) {
        return eventually([&] { return session.out(probe).find("entry: " + text + "\n") != std::string::npos; }, 60s);
    }
    std::size_t finished() const { return h.sessions().size(); }
    bool sessions_reach(std::size_t n) {
        return eventually([&] { return finished() >= n; }, 60s);
    }
};

bool skip(std::string& why) {
    if (auto m = DesktopSession::missing_program()) why = *m + " is not installed (scripts/setup installs it)";
    else if (!fs::exists(kProgram)) why = "the desktop program is not built";
    return !why.empty();
}

TEST(InlineRewriteE2E, ChordAndKeyTapRewriteTheDraftInAGtkProgram) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r;
    r.start_probe({"--entry", "hi ann the plan is fine"});

    // The fallback chord: Super+Shift+G.
    r.keys("Super_L+Shift_L+g");
    ASSERT_TRUE(r.entry_becomes("Hi Ann, the plan works for me.")) << r.session.out(r.probe) << r.app_log();
    auto first = r.h.sessions();
    ASSERT_EQ(first.size(), 1u) << first.dump();
    EXPECT_EQ(first[0]["ok"], true) << first.dump();
    EXPECT_EQ(first[0]["trigger"], "shortcut_chord");
    // The model saw the draft as it stood in the field.
    ASSERT_GE(r.model.request_count(), 1u);
    EXPECT_NE(r.model.requests().back().body.find("hi ann the plan is fine"), std::string::npos);

    // A tap of the rewrite key (right Shift by default), with an inline
    // instruction typed after the draft: the instruction steers the model
    // and is not left in the field.
    r.stop_probe();
    r.start_probe({"--entry", "ok /t make it formal"});
    const auto before = r.model.request_count();
    r.keys("Shift_R", 120);
    ASSERT_TRUE(r.sessions_reach(2)) << r.app_log();
    auto second = r.h.sessions()[1];
    EXPECT_EQ(second["trigger"], "right_shift") << second.dump();
    EXPECT_EQ(second["ok"], true) << second.dump();
    ASSERT_GT(r.model.request_count(), before);
    EXPECT_TRUE(eventually([&] {
        auto lines = r.entry_lines();
        return !lines.empty() && lines.back().find("Dear Ann, the plan is acceptable.") != std::string::npos &&
               lines.back().find("/t") == std::string::npos;
    }, 60s)) << r.session.out(r.probe) << r.app_log();
    // Field text never reaches the program's log.
    EXPECT_EQ(r.app_log().find("hi ann the plan is fine"), std::string::npos);
}

TEST(InlineRewriteE2E, APasswordFieldIsRefusedAndADownEndpointChangesNothing) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r;
    r.start_probe({"--entry", "the entry text", "--password", "hunter2-secret", "--focus", "password"});
    r.keys("Super_L+Shift_L+g");
    ASSERT_TRUE(r.sessions_reach(1)) << r.app_log();
    auto s = r.h.sessions()[0];
    EXPECT_EQ(s["ok"], false);
    EXPECT_NE(s["error"].get<std::string>().find("AXSecureTextField"), std::string::npos) << s.dump();
    EXPECT_TRUE(eventually([&] {
        return r.app_log().find("inline notify: This looks like a password field. Tarnwick will not write here.") !=
               std::string::npos;
    })) << r.app_log();
    // The chat's connection prewarm may send a HEAD; no model call is made.
    for (const auto& req : r.model.requests()) EXPECT_EQ(req.method, "HEAD") << req.target;
    EXPECT_EQ(r.app_log().find("hunter2-secret"), std::string::npos);

    // The endpoint answers 503: the user is told, the entry keeps its text.
    r.stop_probe();
    r.start_probe({"--entry", "the entry text"});
    testing::FakeReply down;
    down.status = 503;
    down.pieces = {R"({"error":{"message":"unavailable"}})"};
    // Down for every call from now on: the chat page's suggestions may ask
    // the endpoint too, so a fixed number of failures is not enough.
    r.model.set_reply_chooser([down](const testing::RecordedRequest& q) -> std::optional<testing::FakeReply> {
        if (q.method == "POST") return down;
        return std::nullopt;
    });
    r.keys("Super_L+Shift_L+g");
    ASSERT_TRUE(r.sessions_reach(2)) << r.app_log();
    auto failed = r.h.sessions()[1];
    EXPECT_EQ(failed["ok"], false) << failed.dump();
    EXPECT_TRUE(eventually([&] {
        const auto err = r.app_log();
        const auto at = err.rfind("inline notify: ");
        return at != std::string::npos && err.find("Couldn't rewrite", at) == std::string::npos;
    })) << r.app_log();
    for (const auto& line : r.entry_lines()) EXPECT_EQ(line, "the entry text") << r.session.out(r.probe);
}

}  // namespace
}  // namespace tarnwick::inline_e2e
