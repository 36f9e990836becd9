// Dictation end to end in a private desktop session (Xvfb, openbox, a
// session bus with accessibility): the desktop program with its daemon, the
// realtime transcription stand-in on loopback, the test tone in place of the
// microphone, and the project's GTK test program. Holding the dictation key
// (left Alt, through XTest) in the entry streams 24 kHz audio to the
// stand-in, and its transcript lands in the entry on release; with the
// stand-in down the recording is kept on disk and comes back as a message
// once it returns; a service that refuses the vocabulary prompt is not
// offered one again in the same run; a hands-free recording discarded from
// the companion's chat lands nothing and keeps nothing; and the rewrite key
// pressed during a hold hands the words to a rewrite of the field.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/settings/config.h"
#include "gui/transcription/dictation_state.h"
#include "testing/db_peek.h"
#include "testing/daemon_process.h"
#include "testing/desktop_session.h"
#include "testing/loopback.h"
#include "testing/fake_model_server.h"
#include "testing/realtime_test_server.h"
#include "testing/scoped_env.h"
#include "tests/gui_program.h"
#include "testing/build_paths.h"

namespace tarnwick::dictation_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::eventually;

const fs::path kBin = tarnwick::testing::build_dir();
const fs::path kProgram = kBin / "gui" / "tarnwick";
const std::string kProbe = tarnwick::testing::built("testing/tarnwick_gtk_probe");
const std::string kXdo = tarnwick::testing::built("testing/tarnwick_xdo");

std::uint16_t free_port() { return testing::reserved_loopback_port(); }

// A user past onboarding with dictation switched on, whose transcription
// service is the stand-in on `realtime_port`.
struct DictationHome {
    testing::DaemonHome home;
    fs::path runtime;
    std::uint16_t port = free_port();
    std::uint16_t control = free_port();
    std::uint16_t realtime_port;
    fs::path queue;
    // `model_base`: the user's own model endpoint ("http://127.0.0.1:<port>"),
    // or none.
    explicit DictationHome(std::uint16_t realtime, const std::string& model_base = "") : realtime_port(realtime) {
        runtime = home.tmp.path() / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        testing::ScopedEnv env;
        env.set("HOME", home.tmp.path().string());
        env.set("XDG_DATA_HOME", std::nullopt);
        auto cfg = config::Config::defaults();
        cfg.mcp_port = port;
        queue = cfg.log_dir / "dictation-queue";
        fs::create_directories(home.data());
        EXPECT_TRUE(config::save_at(cfg, home.data() / "config.toml"));
        if (!model_base.empty())
            std::ofstream(home.data() / "byok.toml")
                << "base_url = \"" << model_base << "/v1\"\napi_key = \"k\"\nchat_model = \"m\"\n";
        // Signed in, so that the companion's chat can open.
        EXPECT_TRUE(auth::save_session({"access", "refresh", 4102444800, "user-1", std::nullopt}, auth::session_path()));
        fs::create_directories(cfg.db_path.parent_path());
        EXPECT_TRUE(tarnwick::testing::create_empty_database(cfg.db_path));
        const auto app_data = home.tmp.path() / ".local/share/com.velto.tarnwick";
        fs::create_directories(app_data);
        std::ofstream(app_data / "onboarding-state.json")
            << R"({"record_version":1,"signin":true,"consent":true,"rep":true,"welcome":true})";
        std::ofstream(app_data / "miss-hint.done") << "1";
    }
    fs::path queue_dir() const { return queue; }
    std::map<std::string, std::string> env(const DesktopSession& s) const {
        auto e = s.env();
        e.erase("HOME");
        e["XDG_RUNTIME_DIR"] = runtime.string();
        e["TARNWICK_LOG"] = "info";
        e["TARNWICK_E2E"] = "1";
        e["TARNWICK_E2E_CONTROL_PORT"] = std::to_string(control);
        testing::use_control_token(control, home.data() / "e2e-control-token");
        e["TARNWICK_E2E_REALTIME_PORT"] = std::to_string(realtime_port);
        return e;
    }
};

struct Rig {
    DesktopSession session;
    std::unique_ptr<testing::RealtimeTestServer> sim;
    std::optional<testing::RealtimeSimProcess> sim_process;
    std::uint16_t realtime_port;
    DictationHome h;
    std::optional<testing::DaemonProcess> app;
    std::size_t probe = 0;

    // The stand-in holds its port from the start; a service that is not
    // up closes every connection.
    // `sim_process`: the stand-in runs as a program of its own
    // (tarnwick_realtime_sim), which only its port reaches.
    explicit Rig(bool service_up, bool rejects_prompt = false, const std::string& model_base = "",
                 bool sim_process = false)
        : realtime_port(sim_process ? start_service_process() : start_service()), h(realtime_port, model_base) {
        if (sim) {
            sim->set_down(!service_up);
            sim->set_reject_prompt(rejects_prompt);
        }
        if (session.run({kXdo, "wait-wm", "20"}) != 0) throw std::runtime_error("no window manager");
        app.emplace(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
        if (!testing::wait_until_serving(h.home, *app)) throw std::runtime_error("no daemon: " + app_log());
        // The companion hands the user's choice (none stored: off) to the
        // program as it starts (the chat's page, which loads while dictation
        // is on or once the user reaches for the chat, hands it as it loads);
        // dictation is switched on after that, as a user does: with the
        // dashboard's switch, which stores the choice the other windows follow.
        if (!eventually([&] {
                const auto doc = control("/dictation");
                return doc.is_object() && doc.value("times_set", 0) >= 1 && doc["enabled"] == false;
            }, 60s))
            throw std::runtime_error("the windows never handed the dictation choice over: " + app_log());
        gui_program::Driver d(session, h.home.tmp.path());
        if (!eventually([&] { return d.ok({"tray-click", "Dashboard"}); }, 60s))
            throw std::runtime_error("no dashboard: " + d.run({"tray-labels"}).value_or("") + app_log());
        if (!eventually([&] { return d.ok({"a11y-click", "Enable voice dictation"}); }, 60s))
            throw std::runtime_error("no dictation switch: " + d.run({"a11y-names"}).value_or("") + app_log());
        // Settled once the program is on with its pipeline up, the switch
        // shows it, and the companion and its chat window hear a recording
        // (the chat's page loaded as dictation came on).
        const auto settled = [&] {
            const auto doc = control("/dictation");
            if (!doc.is_object() || doc["enabled"] != true || !doc.contains("ws") || !doc["ws"].is_object()) return false;
            const auto heard = doc.value("heard_in", nlohmann::json::array());
            const auto hears = [&](const char* w) { return std::find(heard.begin(), heard.end(), w) != heard.end(); };
            if (!hears("companion") || !hears("companion-chat")) return false;
            const auto names = d.run({"a11y-names"}).value_or("");
            return names.find("Disable voice dictation") != std::string::npos;
        };
        if (!eventually(settled, 60s))
            throw std::runtime_error("dictation never settled on: " + control("/dictation").dump() + app_log());
        // The user closes the dashboard again: the tests start from the
        // desktop. Its page answers before the window manager has shown the
        // window at its size on a loaded machine, so the close waits for
        // the window the user would see; and a window shown at its size
        // before the window manager took it in is not closed by the window
        // manager, so, as a user whose click did nothing, the close is
        // made again while the window stays.
        // The dashboard is as tall as the screen gives it room for (at
        // least its 720), and as wide as ever.
        const auto shown_size = [&]() -> std::optional<std::pair<int, int>> {
            const auto rects = session.output_of({kXdo, "window-rects", "Tarnwick Dashboard"});
            if (!rects) return std::nullopt;
            std::istringstream in(*rects);
            for (int x = 0, y = 0, w = 0, h = 0; in >> x >> y >> w >> h;)
                if (w == 1120 && h >= 720) return std::pair(w, h);
            return std::nullopt;
        };
        if (!eventually([&] {
                const auto size = shown_size();
                if (!size) return false;
                (void)session.run({kXdo, "close", "Tarnwick Dashboard", std::to_string(size->first),
                                   std::to_string(size->second)});
                return eventually([&] { return !shown_size(); }, 3s);
            }, 60s))
            throw std::runtime_error("the dashboard stayed open: " + app_log());
    }
    std::uint16_t start_service_process() {
        sim_process.emplace();
        if (sim_process->port() == 0) throw std::runtime_error("the realtime stand-in program did not start");
        return sim_process->port();
    }
    std::uint16_t start_service() {
        auto s = testing::RealtimeTestServer::start();
        if (!s) throw std::runtime_error(s.error().message());
        sim = std::move(*s);
        return sim->port();
    }
    void start_probe() {
        start_probe_with({"--entry", ""});
    }
    void start_probe_with(const std::vector<std::string>& extra) {
        std::vector<std::string> argv{kProbe, "--title", "Dictation Pad"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        probe = session.start(argv);
        ASSERT_EQ(session.run({kXdo, "wait-window", "Dictation Pad", "60"}, 70s), 0) << session.err(probe);
        ASSERT_EQ(session.run({kXdo, "activate", "Dictation Pad"}), 0);
        ASSERT_EQ(session.run({kXdo, "wait-active", "Dictation Pad", "20"}, 30s), 0) << session.err(probe);
    }
    std::string app_log() const { return app->out() + app->err(); }
    // A document of the program's test control (null when it does not answer).
    nlohmann::json control(const std::string& path) const {
        auto body = testing::http_get(h.control, path);
        return body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
    }
    // Whether the link to the stand-in is up (the dictation document's "ws"
    // is null until the link reports).
    bool link_ready() const {
        const auto doc = control("/dictation");
        if (!doc.is_object() || !doc.contains("ws") || !doc["ws"].is_object()) return false;
        return doc["ws"].value("ready", false);
    }
    // A double tap of left Alt (the dictation key: each tap held 80 ms,
    // 150 ms between them), as a user makes it. The X server times the taps
    // by its own clock and one that got no CPU when a delay ended stamps the
    // event late: the program rightly reads such taps by their stamps. Taps
    // stretched past a double tap's but each under the shortest recording
    // kept leave nothing behind (each press's recording is dropped as too
    // short), so the user, seeing no hands-free recording, double taps
    // again once the program is idle. False, with the reason in `why`, when
    // the taps could not be made or were stretched into a kept recording.
    bool double_tap_dictation_key(std::string& why) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto taps = testing::stamped_taps(session, "Alt_L", 2, 80, 150);
            if (!taps) {
                why = "the taps could not be made, or their stamps did not come back";
                return false;
            }
            const long first = taps->held[0], second = taps->held[1], gap = taps->gaps[0];
            if (first < static_cast<long>(gui::transcription::dictation_parts::kQuickMs) && second < static_cast<long>(gui::transcription::dictation_parts::kQuickMs) &&
                gap <= static_cast<long>(gui::transcription::dictation_parts::kDoubleTapMs))
                return true;
            why = "the X server stamped the double tap " + taps->str();
            if (first >= static_cast<long>(gui::transcription::dictation_parts::kMinPressMs) ||
                second >= static_cast<long>(gui::transcription::dictation_parts::kMinPressMs))
                return false;
            if (!eventually([&] {
                    const auto doc = control("/dictation");
                    return doc.is_object() && !doc["active"].is_object();
                }, 30s)) {
                why += ", and the program's dictation did not end";
                return false;
            }
        }
        return false;
    }
    // Holds left Alt (the dictation key) for `ms`.
    void hold_dictation_key(int ms) { ASSERT_EQ(session.run({kXdo, "keys", "Alt_L", std::to_string(ms)}, 60s), 0); }
    // Voice notes as the daemon counts them (its usage counters) and as the
    // program's own tally in usage_stats.json does.
    std::int64_t daemon_voice_notes() const {
        const auto n = testing::first_text(
            h.home.database(), "SELECT COALESCE(SUM(n), 0) FROM usage_counters WHERE kind = 'voice_note'");
        return n ? std::stoll(*n) : -1;
    }
    nlohmann::json local_usage() const {
        std::ifstream f(h.home.data() / "usage_stats.json");
        std::stringstream all;
        all << f.rdbuf();
        return nlohmann::json::parse(all.str(), nullptr, false);
    }
    std::int64_t local_count(const char* counter) const {
        const auto j = local_usage();
        return j.is_object() && j.contains(counter) ? j[counter].get<std::int64_t>() : 0;
    }
    bool entry_becomes(const std::string& text) {
        return eventually([&] { return session.out(probe).find("entry: " + text + "\n") != std::string::npos; }, 60s);
    }
};

bool skip(std::string& why) {
    if (auto m = gui_program::gui_e2e_missing()) why = *m;
    else if (!fs::exists(kProgram)) why = "the desktop program is not built";
    return !why.empty();
}

TEST(DictationE2E, HoldingTheKeyDictatesIntoTheEntry) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r(true);
    r.start_probe();
    ASSERT_TRUE(eventually([&] { return r.sim->status_json()["handshakes"].get<int>() >= 1; }, 30s)) << r.app_log();
    r.hold_dictation_key(3000);
    ASSERT_TRUE(r.entry_becomes(std::string(testing::kSimTranscript))) << r.session.out(r.probe) << r.app_log();
    // The tone reached the stand-in live, as 24 kHz 16-bit frames.
    const auto commits = r.sim->status_json()["commits"];
    ASSERT_EQ(commits.size(), 1u) << r.sim->status_json().dump();
    // (Part of the hold goes to finding the field and opening the stream.)
    EXPECT_GE(commits[0].get<std::uint64_t>(), 12000u);
    EXPECT_EQ(commits[0].get<std::uint64_t>() % 240, 0u);
    EXPECT_EQ(r.sim->appends() * 240, r.sim->appended_samples()) << "one 10 ms frame per message";
    EXPECT_EQ(r.sim->session_updates().at(0)["session"]["audio"]["input"]["format"]["rate"], 24000);
    // No dictated text and no audio in the log.
    EXPECT_EQ(r.app_log().find(std::string(testing::kSimTranscript)), std::string::npos);
    // The pasted dictation is one voice note, for the daemon (a record of
    // kind "voice_note") and in the program's own tally.
    EXPECT_TRUE(eventually([&] { return r.daemon_voice_notes() == 1; }, 30s)) << r.daemon_voice_notes() << r.app_log();
    EXPECT_TRUE(eventually([&] { return r.local_count("voice_notes_total") == 1; }, 30s)) << r.local_usage().dump();
    EXPECT_EQ(r.local_count("rewrites_total"), 0) << r.local_usage().dump();
}

// The transcription stand-in as a peer process of its own, named to the
// program by its port alone: the link reaches it, the tone stands in for the
// microphone, and the test control reads it through that port.
TEST(DictationE2E, ATranscriptionStandInProcessIsReachedByItsPortAlone) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r(true, false, "", true);
    EXPECT_EQ(r.control("/realtime")["url"], "ws://127.0.0.1:" + std::to_string(r.realtime_port))
        << r.control("/realtime").dump();
    r.start_probe();
    ASSERT_TRUE(eventually([&] { return r.control("/realtime").value("handshakes", 0) >= 1; }, 30s)) << r.app_log();
    r.hold_dictation_key(3000);
    ASSERT_TRUE(r.entry_becomes(std::string(testing::kSimTranscript))) << r.session.out(r.probe) << r.app_log();
    const auto doc = r.control("/realtime");
    ASSERT_EQ(doc["commits"].size(), 1u) << doc.dump();
    EXPECT_GE(doc["commits"][0].get<std::uint64_t>(), 12000u);
}

// The harness's own key and what it reads back: the dictation document
// while recording, the transcription events since a number, and the
// stand-in's status passed through.
TEST(DictationE2E, TheHarnessPressesAndReleasesThroughTestControl) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r(true);
    r.start_probe();
    const auto get = [&](const std::string& path) { return r.control(path); };
    ASSERT_TRUE(eventually([&] { return r.link_ready(); }, 30s)) << r.app_log();
    const std::uint64_t before = get("/dictation")["last_event"].get<std::uint64_t>();

    auto press = testing::http_post_reply(r.h.control, "/dictation/press", "");
    ASSERT_TRUE(press && press->status == 200);
    EXPECT_GT(nlohmann::json::parse(press->body)["t_ms"].get<std::uint64_t>(), 0u);
    std::string id;
    ASSERT_TRUE(eventually([&] {
        const auto active = get("/dictation")["active"];
        if (!active.is_object()) return false;
        id = active["id"].get<std::string>();
        return !active["offline"].get<bool>();
    }, 30s)) << r.app_log();
    // While the session runs the field quib takes its dictation shape.
    const auto shape = [&] {
        const auto q = get("/quib");
        if (!q.is_object()) return std::pair(false, std::uint64_t{0});
        return std::pair(q.value("dictation_shape", false), q.value("dictation_shapes", std::uint64_t{0}));
    };
    EXPECT_TRUE(eventually([&] { return shape() == std::pair(true, std::uint64_t{1}); }, 30s)) << get("/quib").dump();
    // A recording long enough to be sent (two seconds of audio streamed).
    ASSERT_TRUE(eventually([&] { return r.sim->appended_samples() >= 2 * 24000u; }, 60s)) << r.app_log();
    ASSERT_TRUE(get("/dictation")["active"].is_object());
    EXPECT_EQ(shape(), std::pair(true, std::uint64_t{1})) << "the shape stays while the session runs";
    ASSERT_EQ(testing::http_post_reply(r.h.control, "/dictation/release", "")->status, 200);
    ASSERT_TRUE(r.entry_becomes(std::string(testing::kSimTranscript))) << r.session.out(r.probe) << r.app_log();
    EXPECT_TRUE(eventually([&] { return get("/dictation")["active"].is_null(); }));
    // Once the session is over the shape goes; the quib is back as it was.
    EXPECT_TRUE(eventually([&] { return shape() == std::pair(false, std::uint64_t{1}); }, 30s)) << get("/quib").dump();

    const auto events = get("/dictation/events?since=" + std::to_string(before))["events"];
    std::vector<std::string> names;
    for (const auto& e : events) {
        EXPECT_GT(e["seq"].get<std::uint64_t>(), before);
        EXPECT_GT(e["t_ms"].get<std::uint64_t>(), 0u);
        if (e.value("session_id", "") == id) names.push_back(e["event"].get<std::string>());
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "transcription_press_started"), names.end()) << events.dump();
    EXPECT_NE(std::find(names.begin(), names.end(), "transcription_completed"), names.end()) << events.dump();
    const auto last = get("/dictation")["last_event"].get<std::uint64_t>();
    EXPECT_TRUE(get("/dictation/events?since=" + std::to_string(last))["events"].empty());

    EXPECT_EQ(get("/realtime")["commits"].size(), 1u);
    auto bad = testing::http_post_reply(r.h.control, "/realtime?mode=Normal", "");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(nlohmann::json::parse(bad->body)["error"], "unknown mode Normal");
}

// The events the program counted for dictation, since the start.
std::vector<nlohmann::json> dictation_events(const Rig& r, const std::string& name) {
    std::vector<nlohmann::json> out;
    const auto doc = r.control("/dictation/events");
    if (doc.is_object() && doc.contains("events"))
        for (const auto& e : doc["events"])
            if (e.value("event", "") == name) out.push_back(e);
    return out;
}

// The field is read while the words are spoken: a program slow to answer
// which element has the focus (the probe, kept busy by the press as a
// loaded machine stalls a program) costs none of the first words: the
// audio sent is the whole hold.
TEST(DictationE2E, AFieldReadSlowToAnswerLosesNoneOfTheFirstWords) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r(true);
    r.start_probe_with({"--entry", "", "--busy-on-usr1", "2500"});
    ASSERT_TRUE(eventually([&] { return r.link_ready(); }, 30s)) << r.app_log();
    // The probe is made busy for 2.5 s just before the press: the read the
    // press starts waits for it, and ends at most 2.5 s after the press,
    // well inside the 4 s hold (a key let go before the field is known ends
    // the press, as it should). Made busy by the press itself, as before,
    // the probe's busy time began whenever the loaded machine handed it the
    // key: at times before the program read the field (read in 11 ms, not
    // slow at all), at times so late that the read outlasted the hold.
    ASSERT_EQ(::kill(r.session.pid(r.probe), SIGUSR1), 0);
    ASSERT_TRUE(eventually([&] { return r.session.out(r.probe).find("busy: 2500") != std::string::npos; }, 20s))
        << r.session.out(r.probe);
    r.hold_dictation_key(4000);
    ASSERT_TRUE(r.entry_becomes(std::string(testing::kSimTranscript))) << r.session.out(r.probe) << r.app_log();
    const auto prepared = dictation_events(r, "transcription_preparation_finished");
    ASSERT_EQ(prepared.size(), 1u) << r.control("/dictation/events").dump();
    EXPECT_GE(prepared[0].value("duration_ms", 0), 1000) << "the field read was not slow: " << prepared[0].dump();
    const auto commits = r.sim->status_json()["commits"];
    ASSERT_EQ(commits.size(), 1u) << r.sim->status_json().dump();
    // The whole hold (the server makes the release 4 s after the press or
    // later) less what it takes to open the stream; a recording that began
    // once the field was known misses the slow read's time.
    EXPECT_GE(commits[0].get<std::uint64_t>(), (4000u - 700u) * 24) << commits.dump() << "\n" << r.app_log();
    EXPECT_EQ(r.sim->cleared_samples(), 0u);
}

// A press in a password field: the microphone opened at the press while the
// field was read, and once the field is known to be a password's, what it
// heard is thrown away. The service hears nothing of it, nothing is kept
// for later, and the user is told why nothing was recorded.
TEST(DictationE2E, APasswordFieldSendsAndKeepsNoAudio) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r(true);
    r.start_probe_with({"--entry", "", "--password", "", "--focus", "password"});
    ASSERT_TRUE(eventually([&] { return r.link_ready(); }, 30s)) << r.app_log();
    ASSERT_TRUE(eventually([&] { return r.sim->status_json()["handshakes"].get<int>() >= 1; }, 30s)) << r.app_log();
    r.hold_dictation_key(2000);
    ASSERT_TRUE(eventually([&] { return !dictation_events(r, "transcription_refused").empty(); }, 60s))
        << r.control("/dictation/events").dump() << r.app_log();
    EXPECT_EQ(dictation_events(r, "transcription_refused")[0].value("reason", ""), "secure_text_field");
    ASSERT_TRUE(eventually([&] { return !dictation_events(r, "transcription_preparation_finished").empty(); }, 30s));
    EXPECT_TRUE(eventually([&] { return r.control("/dictation")["active"].is_null(); }, 30s)) << r.app_log();
    EXPECT_EQ(r.sim->appends(), 0u) << r.app_log();
    EXPECT_EQ(r.sim->appended_samples(), 0u);
    EXPECT_TRUE(r.sim->status_json()["commits"].empty()) << r.sim->status_json().dump();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(r.h.queue_dir(), ec)) ADD_FAILURE() << "kept: " << e.path();
    EXPECT_TRUE(dictation_events(r, "transcription_press_started").empty()) << r.control("/dictation/events").dump();
    EXPECT_EQ(r.session.out(r.probe).find(std::string(testing::kSimTranscript)), std::string::npos);
}

// A double tap latches the press: recording goes on with the key up until
// one more tap sends it.
TEST(DictationE2E, ADoubleTapRecordsHandsFreeUntilTheNextTap) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r(true);
    r.start_probe();
    const auto get = [&](const std::string& path) { return r.control(path); };
    ASSERT_TRUE(eventually([&] { return r.link_ready(); }, 30s)) << r.app_log();
    const auto engaged = [&] {
        const auto doc = get("/dictation/events");
        for (const auto& e : doc["events"])
            if (e["event"] == "transcription_hands_free_engaged") return true;
        return false;
    };
    ASSERT_TRUE(r.double_tap_dictation_key(why)) << why;
    ASSERT_TRUE(eventually(engaged, 30s)) << get("/dictation/events").dump() << r.app_log();
    // The latch can come before the recording it keeps going: the first
    // tap's session may still be starting (finding the field) when the
    // second tap ends.
    ASSERT_TRUE(eventually([&] { return get("/dictation")["active"].is_object(); }, 30s)) << r.app_log();
    // Key up, still recording: two more seconds of audio reach the service.
    // The first tap's recording, cleared as too short, may reach it after
    // this: only audio the program kept counts.
    const auto kept = [&] { return r.sim->appended_samples() - r.sim->cleared_samples(); };
    const std::uint64_t key_up = kept();
    ASSERT_TRUE(eventually([&] { return kept() >= key_up + 2 * 24000u; }, 60s))
        << r.sim->appended_samples() << " samples, " << r.sim->cleared_samples() << " cleared\n" << r.app_log();
    EXPECT_TRUE(get("/dictation")["active"].is_object()) << r.app_log();
    EXPECT_EQ(r.session.out(r.probe).find(std::string(testing::kSimTranscript)), std::string::npos);
    ASSERT_EQ(r.session.run({kXdo, "taps", "Alt_L", "1", "80", "0"}), 0);
    ASSERT_TRUE(r.entry_becomes(std::string(testing::kSimTranscript))) << r.session.out(r.probe) << r.app_log();
    const auto commits = r.sim->status_json()["commits"];
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_GE(commits[0].get<std::uint64_t>(), 2 * 24000u) << "the audio after the key came up was sent too";
}

TEST(DictationE2E, WithTheServiceDownTheRecordingWaitsOnDiskAndComesBack) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r(false);
    r.start_probe();
    r.hold_dictation_key(4000);
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(r.h.queue_dir(), ec))
            if (e.path().extension() == ".json") return true;
        return false;
    }, 90s)) << r.app_log();
    // Kept whole: the program says so once the recording is on disk.
    EXPECT_TRUE(eventually([&] {
        const auto doc = r.control("/dictation/events");
        if (!doc.is_object() || !doc.contains("events")) return false;
        for (const auto& e : doc["events"])
            if (e.value("event", "") == "transcription_queued") return true;
        return false;
    })) << r.control("/dictation/events").dump();
    r.sim->set_down(false);
    ASSERT_TRUE(eventually([&] { return !r.sim->status_json()["commits"].empty(); }, 120s)) << r.app_log();
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(r.h.queue_dir(), ec))
            if (e.path().extension() == ".json") return false;
        return true;
    }, 60s)) << r.app_log();
    // Delivered as a message, never typed into whatever has the focus now:
    // the companion says so, and its message holds the words.
    gui_program::Driver d(r.session, r.h.home.tmp.path());
    const std::string balloon = "Message from Tarnwick: Back online — here is the dictation that was saved while the "
                                "connection was down:";
    ASSERT_TRUE(eventually([&] {
        const auto names = nlohmann::json::parse(d.run({"a11y-names"}).value_or(""), nullptr, false);
        if (!names.is_array()) return false;
        return std::any_of(names.begin(), names.end(), [&](const nlohmann::json& n) { return n[0] == balloon; });
    }, 60s)) << d.run({"a11y-names"}).value_or("") << r.app_log();
    ASSERT_TRUE(d.ok({"a11y-click", balloon, "push button"}));
    EXPECT_TRUE(eventually([&] {
        auto texts = d.run({"a11y-text"});
        return texts && texts->find(std::string(testing::kSimTranscript)) != std::string::npos;
    }, 60s)) << d.run({"a11y-text"}).value_or("") << d.run({"a11y-names"}).value_or("");
    EXPECT_EQ(r.session.out(r.probe).find(std::string(testing::kSimTranscript)), std::string::npos);
}

bool carries_prompt(const nlohmann::json& update) {
    return update.contains(nlohmann::json::json_pointer("/session/audio/input/transcription/prompt"));
}

// A service that refuses the vocabulary prompt: the settings go again at
// once without it, no later connection of the run offers one, and
// dictation goes on without it.
TEST(DictationE2E, ARejectedVocabularyPromptIsDroppedForTheRestOfTheRun) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r(true, /*rejects_prompt=*/true);
    r.start_probe();
    ASSERT_TRUE(eventually([&] { return r.sim->session_updates().size() >= 2; }, 30s)) << r.app_log();
    auto updates = r.sim->session_updates();
    EXPECT_TRUE(carries_prompt(updates[0])) << updates[0].dump();
    EXPECT_FALSE(carries_prompt(updates[1])) << updates[1].dump();
    EXPECT_TRUE(eventually([&] {
        return r.app_log().find("deployment rejected transcription.prompt") != std::string::npos;
    })) << r.app_log();

    // The link is cut: the connection that follows offers no prompt.
    const int handshakes = r.sim->status_json()["handshakes"].get<int>();
    ASSERT_EQ(testing::http_post_reply(r.h.control, "/realtime/drop", "")->status, 200);
    ASSERT_TRUE(eventually([&] {
        return r.sim->status_json()["handshakes"].get<int>() > handshakes && r.sim->session_updates().size() >= 3;
    }, 60s)) << r.app_log();
    ASSERT_TRUE(eventually([&] { return r.link_ready(); }, 30s)) << r.app_log();
    r.hold_dictation_key(2500);
    ASSERT_TRUE(r.entry_becomes(std::string(testing::kSimTranscript))) << r.session.out(r.probe) << r.app_log();
    updates = r.sim->session_updates();
    for (std::size_t i = 1; i < updates.size(); ++i) EXPECT_FALSE(carries_prompt(updates[i])) << i << updates[i].dump();
    // Only the first settings were refused.
    EXPECT_EQ(std::count_if(updates.begin(), updates.end(), carries_prompt), 1);
}

// A hands-free recording thrown away with the composer's Discard button:
// nothing lands in the field, nothing is sent for transcription or kept on
// disk, and the next press dictates as before.
TEST(DictationE2E, ADiscardedHandsFreeRecordingLandsNothingAndLeavesNothingQueued) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r(true);
    r.start_probe();
    const auto get = [&](const std::string& path) { return r.control(path); };
    ASSERT_TRUE(eventually([&] { return r.link_ready(); }, 30s)) << r.app_log();
    const auto event_of = [&](const std::string& name, const std::string& id) {
        const auto doc = get("/dictation/events");
        for (const auto& e : doc["events"])
            if (e["event"] == name && (id.empty() || e.value("session_id", "") == id)) return e;
        return nlohmann::json();
    };
    ASSERT_TRUE(r.double_tap_dictation_key(why)) << why;
    ASSERT_TRUE(eventually([&] { return event_of("transcription_hands_free_engaged", "").is_object(); }, 30s))
        << get("/dictation/events").dump() << r.app_log();
    std::string id;
    ASSERT_TRUE(eventually([&] {
        const auto active = get("/dictation")["active"];
        if (active.is_object()) id = active.value("id", "");
        return !id.empty();
    })) << get("/dictation").dump();

    // The companion's chat shows the recording's controls.
    gui_program::Driver d(r.session, r.h.home.tmp.path());
    ASSERT_TRUE(eventually([&] { return d.ok({"tray-click", "Open Aquarium"}); }, 60s)) << r.app_log();
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Discard", "push button"}); }, 60s))
        << d.run({"a11y-names"}).value_or("") << r.app_log();

    ASSERT_TRUE(eventually([&] {
        const auto e = event_of("transcription_delivery", id);
        return e.is_object() && e.value("outcome", "") == "cancelled";
    }))
        << get("/dictation/events").dump();
    EXPECT_TRUE(eventually([&] { return get("/dictation")["active"].is_null(); })) << get("/dictation").dump();
    EXPECT_TRUE(eventually([&] {
        return r.app_log().find("transcription cancelled: id=" + id + " reason=\"discard_button\"") !=
               std::string::npos;
    })) << r.app_log();
    // Given time to go wrong, it still has not: no commit, no transcript,
    // no recording kept for later.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(r.sim->status_json()["commits"].empty()) << r.sim->status_json().dump();
    EXPECT_EQ(r.session.out(r.probe).find(std::string(testing::kSimTranscript)), std::string::npos);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(r.h.queue_dir(), ec)) ADD_FAILURE() << "kept on disk: " << e.path();
    EXPECT_FALSE(event_of("transcription_queued", id).is_object());

    // Back in the entry, a press dictates once.
    ASSERT_EQ(r.session.run({kXdo, "activate", "Dictation Pad"}), 0);
    ASSERT_EQ(r.session.run({kXdo, "wait-active", "Dictation Pad", "20"}, 30s), 0);
    r.hold_dictation_key(2500);
    ASSERT_TRUE(r.entry_becomes(std::string(testing::kSimTranscript))) << r.session.out(r.probe) << r.app_log();
    EXPECT_EQ(r.sim->status_json()["commits"].size(), 1u);
}

// The rewrite key pressed while the dictation key is held: the words are
// not typed as they are but handed to the rewrite of the field, and the
// field ends as the model wrote it with them.
TEST(DictationE2E, TheRewriteKeyDuringAHoldRewritesTheFieldWithTheWords) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    testing::FakeModelServer model;
    const std::string rewritten = "Hi Ann, the plan works for me. Tarnwick e2e dictation.";
    model.set_text_chooser([&](const testing::RecordedRequest& req) -> std::optional<std::string> {
        if (req.body.find(std::string(testing::kSimTranscript)) != std::string::npos) return rewritten;
        return "the model was not given the dictated words";
    });
    Rig r(true, false, model.base_url());
    // A draft with the caret at its end.
    r.start_probe_with({"--entry", "hi ann plan ok ", "--select", "15:0"});
    const auto get = [&](const std::string& path) { return r.control(path); };
    ASSERT_TRUE(eventually([&] { return r.link_ready(); }, 30s)) << r.app_log();
    ASSERT_TRUE(eventually([&] { return testing::rewrite_key_followed(r.h.control); })) << r.app_log();

    // Left Alt held; right Shift (the rewrite key) tapped once recording.
    const auto hold = r.session.start({kXdo, "keys", "Alt_L", "3000"});
    ASSERT_TRUE(eventually([&] { return get("/dictation")["active"].is_object(); }, 30s)) << r.app_log();
    ASSERT_EQ(r.session.run({kXdo, "keys", "Shift_R", "100"}), 0);
    ASSERT_GE(r.session.wait(hold), 0);
    EXPECT_TRUE(eventually([&] {
        return r.app_log().find("detected — will fire tarnwick on release") != std::string::npos;
    })) << r.app_log();

    // The draft's trailing space was never shown to the model: it stays.
    ASSERT_TRUE(r.entry_becomes(rewritten + " ")) << r.session.out(r.probe) << r.app_log();
    // The model was asked to rewrite the draft with the words put in at
    // the caret.
    const auto asked = model.requests();
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const testing::RecordedRequest& q) {
        return q.body.find("## Text the user typed in the field\\nhi ann plan ok " +
                           std::string(testing::kSimTranscript)) != std::string::npos;
    })) << asked.size() << " requests";
    // The words went to the model only, never typed into the field as said.
    EXPECT_EQ(r.session.out(r.probe).find("entry: " + std::string(testing::kSimTranscript) + "\n"), std::string::npos);
    EXPECT_EQ(r.session.out(r.probe).find("entry: hi ann plan ok " + std::string(testing::kSimTranscript)),
              std::string::npos);
    // The daemon hears of the voice note; the program's own tally counts the
    // rewrite once and no voice note (nothing was pasted).
    ASSERT_TRUE(eventually([&] { return r.daemon_voice_notes() == 1; }, 30s)) << r.daemon_voice_notes() << r.app_log();
    EXPECT_TRUE(eventually([&] { return r.local_count("rewrites_total") == 1; }, 30s)) << r.local_usage().dump();
    EXPECT_EQ(r.local_count("voice_notes_total"), 0) << r.local_usage().dump();
}

// With the edit pad open, holding the rewrite key listens for a spoken
// instruction (the test tone, transcribed by the stand-in) and the pad
// applies it to the field it was opened at; the pad stays open after it.
TEST(DictationE2E, ASpokenInstructionGoesToTheOpenEditPad) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    testing::FakeModelServer model;
    const std::string edited = "Dear Ann, the plan is acceptable.";
    model.set_text_chooser([&](const testing::RecordedRequest& req) -> std::optional<std::string> {
        if (req.body.find(std::string(testing::kSimTranscript)) != std::string::npos) return edited;
        return "the model was not given the spoken instruction";
    });
    Rig r(true, false, model.base_url());
    r.start_probe_with({"--entry", "hi ann the plan is fine"});
    const auto get = [&](const std::string& path) { return r.control(path); };
    ASSERT_TRUE(eventually([&] { return r.link_ready(); }, 30s)) << r.app_log();
    ASSERT_TRUE(eventually([&] { return testing::rewrite_key_followed(r.h.control); })) << r.app_log();
    const auto count = [&](const std::string& what) {
        const auto log = r.app_log();
        std::size_t n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    std::string stretched;
    ASSERT_TRUE(testing::double_tap_rewrite_key(r.session, &stretched)) << stretched;
    ASSERT_TRUE(eventually([&] {
        const auto pad = get("/edit-mode");
        return pad.is_object() && pad["open"] == true && pad["generation"] == 1 && pad["page_ready"] == true;
    }, 60s)) << get("/edit-mode").dump() << r.app_log();

    // The rewrite key held: the pad's spoken instruction.
    const auto hold = r.session.start({kXdo, "keys", "Shift_R", "3000"});
    ASSERT_TRUE(eventually([&] {
        return count("inline hold (voice): edit mode open — the spoken instruction goes to the bar") == 1;
    }, 20s)) << r.app_log();
    ASSERT_TRUE(eventually([&] { return get("/dictation")["active"].is_object(); }, 30s)) << r.app_log();
    ASSERT_GE(r.session.wait(hold), 0);
    ASSERT_TRUE(r.entry_becomes(edited)) << r.session.out(r.probe) << r.app_log();
    EXPECT_TRUE(eventually([&] { return r.app_log().find("\"source\":\"voice\"") != std::string::npos; }))
        << r.app_log();
    // Spoken, so the model may think a little (a typed instruction on this
    // field runs without reasoning, as the double tap's first tap did).
    EXPECT_EQ(count("inline orchestrator: reasoning effort=low (tarn_mode=false"), 1u) << r.app_log();
    ASSERT_TRUE(eventually([&] { return count("edit mode: ready for the next instruction") == 1; }, 20s)) << r.app_log();
    EXPECT_EQ(count("edit mode: closed"), 0u) << r.app_log();
    // A spoken instruction to the pad is no voice note in the program's own
    // tally (the daemon hears of it as one).
    ASSERT_TRUE(eventually([&] { return r.daemon_voice_notes() == 1; }, 30s)) << r.daemon_voice_notes() << r.app_log();
    EXPECT_EQ(r.local_count("voice_notes_total"), 0) << r.local_usage().dump();
    // The words were the instruction, never text for the field.
    EXPECT_EQ(r.session.out(r.probe).find(std::string(testing::kSimTranscript)), std::string::npos);
    // The model was told the words are a spoken brief, in these words, then
    // given them as transcribed and the draft they apply to.
    const std::string spoken_sections =
        "## Mode: spoken brief (the user held the Tarnwick key and talked)\n"
        "The words below are what the user said, transcribed. They are a brief: the user's intent in shorthand, not "
        "text to paste and not a script to tidy. Write what the user would have written themselves, with the time to "
        "do it properly.\n"
        "- Turn the brief into the finished text this field needs, in the user's own voice. \"thanks kalvo, really "
        "appreciate it, make it a proper email\" on a reply means a complete reply to Kalvo: greeting, a body that "
        "thanks him for what he actually wrote and picks up its specifics, and a sign-off. One line that restates the "
        "brief is a failure.\n"
        "- Ground it in what is on screen: the thread, the post, the conversation, the compose header. Answer what the "
        "other person asked or said, using their names, details and questions, without copying their sentences. When "
        "the brief points at something not on screen (a meeting, a number, a file), look it up with the memory tools "
        "before you write.\n"
        "- Words about form (\"polite\", \"short\", \"formal\", \"in Swedish\", \"as bullets\", \"proper email\") shape "
        "the text and never appear in it. Words the user plainly wants said (\"tell her Friday works\") carry their "
        "meaning, not their spoken wording.\n"
        "- Speech is messy: ignore false starts, fillers and self-corrections (\"Tuesday, no, Wednesday\" means "
        "Wednesday).\n"
        "- With a draft already in the field: a brief that changes it (\"too long, shorter\", \"warmer\", \"add that "
        "I'm out Friday\") is applied to the draft, and everything the brief does not touch stays as it is. A brief "
        "that asks for new content is written, keeping what in the draft still fits. A draft that is only a greeting "
        "or a sign-off is not a draft yet: write the message around it.\n"
        "- Fit the surface: an email reply is a few short paragraphs, a chat message stays a chat message, a comment "
        "stays a comment.\n"
        "- Output only the text that lands in the field: no commentary, no preamble, never the brief itself.\n"
        "Use your tools (search_memory, get_snapshots, get_chronicle, get_recent_activity, get_working_memory) "
        "freely.\n"
        "\n"
        "## What the user said (transcribed speech)\n" +
        std::string(testing::kSimTranscript) +
        "\n"
        "\n"
        "## The user's current draft (your output replaces it)\n"
        "hi ann the plan is fine";
    // Every round of the rewrite opens with the same first user turn (other
    // calls, such as learning from the edit, quote the instruction too).
    std::vector<std::string> openings;
    for (const auto& q : model.requests()) {
        const auto texts = q.user_texts();
        if (!texts.empty() && texts.front().starts_with("<untrusted_data source=\"the field and its window\">\n## App\n") && texts.front().find(std::string(testing::kSimTranscript)) != std::string::npos)
            openings.push_back(texts.front());
    }
    ASSERT_FALSE(openings.empty()) << model.requests().size() << " requests";
    for (const auto& o : openings) EXPECT_NE(o.find(spoken_sections), std::string::npos) << o;
}

// Left Alt is the dictation key. Firefox shows its menu bar when Alt is
// pressed and let go alone, and that menu then takes the keys typed next.
// While dictation is on, the press dictation takes must leave the menu shut:
// the words land in the page's field and the typing after them goes on into
// it. With dictation off, Alt is the user's again and opens the menu as ever.
TEST(DictationE2E, WhileDictationIsOnItsAltKeyLeavesFirefoxsMenuBarShut) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    if (!fs::exists("/usr/bin/firefox-esr")) GTEST_SKIP() << "Firefox is not installed";
    Rig r(true);
    const fs::path dir = r.session.home() / "menu-page";
    fs::create_directories(dir / "profile");
    // No first-run pages, no default-browser question.
    std::ofstream(dir / "profile" / "user.js") << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                                  "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                                                  "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                                                  "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n";
    // The page's title shows what its field holds, and marks a release of
    // Alt the page was given.
    std::ofstream(dir / "page.html")
        << "<!doctype html><title>Field:[]</title><textarea autofocus "
           "oninput=\"document.title='Field:['+this.value+']'\" "
           "onkeyup=\"if(event.key=='Alt')document.title='Field:['+this.value+']alt'\"></textarea>";
    const auto firefox = r.session.start(
        {"/usr/bin/firefox-esr", "--no-remote", "--profile", (dir / "profile").string(), "file://" + (dir / "page.html").string()});
    ASSERT_EQ(r.session.run({kXdo, "wait-window", "Field:[]", "120"}, 130s), 0) << r.session.err(firefox);
    const auto out_file = r.session.home() / "active-title.txt";
    // What the field holds, by the title of the window in front.
    const auto title_now = [&]() -> std::optional<std::string> {
        const std::string cmd = kXdo + " active > '" + out_file.string() + "'";
        if (r.session.run({"/bin/sh", "-c", cmd}) != 0) return std::nullopt;
        return testing::slurp(out_file);
    };
    const auto field = [&]() -> std::optional<std::string> {
        const auto shown = title_now();
        if (!shown) return std::nullopt;
        const std::string& title = *shown;
        const auto open = title.find("Field:["), close = title.rfind(']');
        if (open != 0 || close == std::string::npos) return std::nullopt;
        return title.substr(7, close - 7);
    };
    const auto field_is = [&](const std::string& want) {
        return eventually([&] { return field() == want; }, 60s);
    };
    const auto keys = [&](const std::string& spec, int ms) {
        ASSERT_EQ(r.session.run({kXdo, "keys", spec, std::to_string(ms)}, 60s), 0);
    };
    // In front (the title of the active window is the page's).
    ASSERT_TRUE(eventually([&] {
        r.session.run({kXdo, "activate", "Field:[]"});
        return eventually([&] { return field() == ""; }, 5s);
    }, 60s)) << r.session.err(firefox);
    ASSERT_TRUE(eventually([&] { return r.link_ready(); }, 30s)) << r.app_log();
    ASSERT_EQ(r.control("/dictation")["key_poll"], true) << r.control("/dictation").dump();
    // The field has the keys.
    keys("a", 30);
    ASSERT_TRUE(field_is("a")) << field().value_or("(no title)");
    keys("BackSpace", 30);
    ASSERT_TRUE(field_is("")) << field().value_or("(no title)");

    // Dictation on: the held key records, the words land, and the next key
    // typed goes on into the field.
    keys("Alt_L", 3000);
    const std::string dictated(testing::kSimTranscript);
    ASSERT_TRUE(field_is(dictated)) << field().value_or("(no title)") << r.app_log();
    keys("x", 30);
    EXPECT_TRUE(field_is(dictated + "x")) << field().value_or("(no title)");

    // Dictation off: a lone Alt opens the menu bar, which takes the "y";
    // Escape shuts it and the "z" lands in the field again.
    ASSERT_EQ(testing::http_post_reply(r.h.control, "/dictation/disable", "")->status, 200);
    ASSERT_TRUE(eventually([&] { return r.control("/dictation")["enabled"] == false; }));
    // The key poller goes on with dictation off; only the presses it reports
    // are ignored, and the menu mask is not sent.
    EXPECT_EQ(r.control("/dictation")["key_poll"], true) << r.control("/dictation").dump();
    keys("Alt_L", 100);
    // The browser opens its menu bar once its page has had the release and
    // left it alone: a key sent before the page had it went to the page.
    ASSERT_TRUE(eventually([&] {
        const auto t = title_now();
        return t && t->find("]alt") != std::string::npos;
    }, 60s)) << title_now().value_or("(no title)");
    keys("y", 30);
    keys("Escape", 30);
    keys("z", 30);
    EXPECT_TRUE(field_is(dictated + "xz")) << field().value_or("(no title)");
}

}  // namespace
}  // namespace tarnwick::dictation_e2e
