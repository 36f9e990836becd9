// The aquarium end to end, in a private desktop session with a compositing
// manager: the drop is drawn at the top edge of the screen, a click beside it
// reaches the program below, a question typed into its composer is answered
// through the companion's chat (the user's own model endpoint, a fake one
// here), the floating chat window opens on that conversation, and a waiting
// note survives a restart of the program. A drop dragged off its edge floats
// as a bubble over the glass lens, which goes when it docks again.
#include <signal.h>

#include <cctype>
#include <ctime>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/account/auth.h"
#include "core/desktop/flags.h"
#include "core/settings/config.h"
#include "core/text/untrusted.h"
#include "testing/daemon_process.h"
#include "testing/desktop_session.h"
#include "testing/fake_account_service.h"
#include "testing/fake_model_server.h"
#include "testing/scoped_env.h"
#include "tests/gui_program.h"
#include "testing/build_paths.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace gui_program;
using testing::eventually;
using namespace std::chrono_literals;

const std::string kProbeProgram = tarnwick::testing::built("testing/tarnwick_gtk_probe");
const std::string kXdoProgram = tarnwick::testing::built("testing/tarnwick_xdo");
// The title of the window the glass lens is drawn in.
const char* const kLens = "Tarnwick glass material";

std::optional<nlohmann::json> drop_state(const ProgramHome& h) {
    auto body = testing::http_get(h.control, "/aquarium");
    if (!body) return std::nullopt;
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// The colour of one pixel of a screenshot, as ImageMagick writes it.
std::string pixel(const DesktopSession& s, const ProgramHome& h, const fs::path& shot, int x, int y) {
    return sh(env_prefix(s, h.home.tmp.path()) + "/usr/bin/convert " + shot.string() + " -format '%[pixel:p{" +
              std::to_string(x) + "," + std::to_string(y) + "}]' info:")
        .value_or("");
}

// Turns the aquarium on for this install the way README tells a user to
// (an override in flags.json), and, with `glass`, its lens as the flag
// service would.
void turn_on_aquarium(const ProgramHome& h, bool glass) {
    testing::ScopedEnv env;
    env.set("HOME", h.home.tmp.path().string());
    env.set("XDG_DATA_HOME", std::nullopt);
    const auto file = flags::FlagStore::default_path();
    fs::create_directories(file.parent_path());
    std::ofstream(file) << R"({"overrides":{"aquarium_redesign":true},"remote":{)"
                        << (glass ? R"("feature-aquarium-windows-glass":true)" : "")
                        << R"(},"remote_fetched_at":1,"settings":{}})";
}

// A screenshot of the whole screen; kept beside TARNWICK_E2E_AQUARIUM_SCREENSHOT
// when that names a file.
fs::path shoot(const DesktopSession& s, const ProgramHome& h, const std::string& name) {
    auto shot = h.home.tmp.path() / name;
    EXPECT_TRUE(sh(env_prefix(s, h.home.tmp.path()) + "import -window root " + shot.string()));
    if (const char* keep = std::getenv("TARNWICK_E2E_AQUARIUM_SCREENSHOT"))
        fs::copy_file(shot, fs::path(keep).replace_filename(name), fs::copy_options::overwrite_existing);
    return shot;
}

TEST(AquariumE2E, TheDropSitsAtItsEdgeLetsClicksThroughAnswersAndKeepsItsNotes) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    if (!have("/usr/bin/xcompmgr")) GTEST_SKIP() << "xcompmgr is not installed (scripts/setup installs it)";
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    testing::FakeModelServer model;
    model.set_default_text("Your afternoon holds the design review at three.");
    DesktopSession session;
    start_compositor(session);
    ProgramHome h;
    std::ofstream(h.home.data() / "byok.toml") << "base_url = \"" << model.base_url() << "/v1\"\nchat_model = \"m\"\n";
    fs::permissions(h.home.data() / "byok.toml", fs::perms::owner_read | fs::perms::owner_write);
    turn_on_aquarium(h, false);
    ASSERT_EQ(session.run({kXdoProgram, "wait-wm", "20"}), 0);
    // A program below the drop's window, whose button tells when it is clicked.
    const auto probe = session.start({kProbeProgram, "--title", "Below the drop"});
    Driver d(session, h);

    std::optional<testing::DaemonProcess> app;
    app.emplace(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
    // The drop is installed, shown over the work area, and its page has
    // reported where it draws.
    std::optional<nlohmann::json> st;
    ASSERT_TRUE(eventually([&] {
        st = drop_state(h);
        return st && (*st)["active"] == true && (*st)["window"]["visible"] == true &&
               !(*st)["window"]["hit_rects"].empty();
    })) << (st ? st->dump() : "no state") << app->out() << app->err();
    const auto frame = (*st)["window"]["frame"];
    const auto hit = (*st)["window"]["hit_rects"][0];
    const int fx = frame["x"], fw = frame["w"], fy = frame["y"];
    const int hx = hit["x"], hy = hit["y"], hw = hit["w"], hh = hit["h"];
    // At the middle of the top edge of the work area.
    EXPECT_EQ(hy, fy) << *st;
    EXPECT_NEAR(hx + hw / 2, fx + fw / 2, 2) << *st;
    auto health = nlohmann::json::parse(testing::http_get(h.control, "/health").value_or("{}"));
    EXPECT_EQ(health["aquarium"], true);

    // The screenshot shows the drop's dark bar there (beside the quib at its
    // middle), and the desktop (not an opaque window) beside it.
    fs::path shot;
    ASSERT_TRUE(eventually([&] {
        shot = shoot(session, h, "drop.png");
        return pixel(session, h, shot, hx + 6, hy + hh / 2) == "srgb(11,11,13)";
    })) << pixel(session, h, shot, hx + 6, hy + hh / 2);
    EXPECT_NE(pixel(session, h, shot, hx + hw + 40, hy + hh / 2), "srgb(11,11,13)");

    // A click outside the drop's regions reaches the program below.
    // The click goes where the button is now, once the X server puts the
    // probe's window under the pointer there (the window manager may still
    // be placing it, or a window of the program may still cover it).
    int bx = 0, by = 0;
    ASSERT_TRUE(eventually([&] {
        const auto at = testing::last_button_at(session.out(probe));
        if (!at) return false;
        std::tie(bx, by) = *at;
        return session.run({kXdoProgram, "under", std::to_string(bx), std::to_string(by), "Below the drop"}) == 0;
    })) << session.out(probe) << session.err(probe);
    ASSERT_FALSE(bx >= hx && bx <= hx + hw && by >= hy && by <= hy + hh) << "the probe's button lies under the drop";
    ASSERT_EQ(session.run({kXdoProgram, "click", std::to_string(bx), std::to_string(by)}), 0);
    EXPECT_TRUE(eventually([&] { return session.out(probe).find("button clicked") != std::string::npos; }))
        << session.out(probe);

    // A click on the drop opens its composer; the question is answered
    // through the companion's chat.
    ASSERT_EQ(session.run({kXdoProgram, "click", std::to_string(hx + hw / 2), std::to_string(hy + hh / 2)}), 0);
    ASSERT_TRUE(eventually([&] { return drop_state(h).value_or(nlohmann::json{})["chat_open"] == true; }))
        << app->out();
    // A control shows in the accessibility tree a little after the page
    // draws it: each is pressed once it is there.
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-type", "Message Tarnwick", "What is on this afternoon?"}); }))
        << app->out();
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Send"}); }));
    EXPECT_TRUE(eventually([&] {
        auto texts = d.run({"a11y-text"});
        return texts && texts->find("design review at three") != std::string::npos;
    })) << d.run({"a11y-text"}).value_or("") << app->out();
    ASSERT_FALSE(model.requests().empty());
    EXPECT_NE(model.requests().back().body.find("What is on this afternoon?"), std::string::npos);

    // The reply has ended (the composer's Stop button gave way to its idle
    // buttons): a composer closed while its reply is still being written
    // parks it, and the reply then waits at the drop as a note of its own.
    ASSERT_TRUE(eventually([&] {
        auto names = d.run({"a11y-names"});
        return names && names->find("\"Open the Dashboard\"") != std::string::npos &&
               names->find("\"Stop\"") == std::string::npos;
    })) << d.run({"a11y-names"}).value_or("") << app->out();
    // The chat window opens on that conversation.
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Open Chat Window"}); }));
    EXPECT_TRUE(eventually([&] {
        auto s = drop_state(h);
        return s && (*s)["window_open"] == true && (*s)["window_asks"] == 1;
    })) << app->out();
    EXPECT_TRUE(eventually([&] {
        auto names = d.run({"a11y-names"});
        auto texts = d.run({"a11y-text"});
        return names && names->find("Minimize") != std::string::npos && texts &&
               texts->find("What is on this afternoon?") != std::string::npos;
    })) << d.run({"a11y-names"}).value_or("") << d.run({"a11y-text"}).value_or("") << app->out();

    // Closed by the window manager, the chat window closes as its own
    // button closes it: the drop hears of it.
    ASSERT_EQ(session.run({kXdoProgram, "close", "Tarnwick", "420", "560"}), 0);
    EXPECT_TRUE(eventually([&] { return drop_state(h).value_or(nlohmann::json{})["window_open"] == false; }))
        << app->out();

    // A message of the companion waits at the drop as a note, kept on disk.
    ASSERT_TRUE(testing::http_post_reply(h.control, "/message", "", R"({"text":"Your dentist moved to Friday"})"));
    ASSERT_TRUE(eventually([&] {
        auto s = drop_state(h);
        return s && s->value("notes", nlohmann::json()).is_array() && !(*s)["notes"].empty() &&
               (*s)["notes"][0]["text"] == "Your dentist moved to Friday";
    })) << app->out();

    // After a restart the note is still there.
    app->signal(SIGINT);
    ASSERT_TRUE(app->wait()) << app->out();
    app.reset();
    app.emplace(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
    ASSERT_TRUE(eventually([&] {
        auto s = drop_state(h);
        return s && (*s)["active"] == true && (*s)["notes"].is_array() && !(*s)["notes"].empty() &&
               (*s)["notes"][0]["text"] == "Your dentist moved to Friday";
    })) << app->out();
    EXPECT_TRUE(eventually([&] {
        auto names = d.run({"a11y-names"});
        return names && names->find("Tarnwick, 1 waiting") != std::string::npos;
    })) << app->out();

    // The drop's menu hides it into its wall; hidden, its menu shows it again.
    auto menu_shows = [&](const std::string& entry) {
        return eventually([&] {
            auto names = d.run({"a11y-names"});
            return names && names->find(entry) != std::string::npos;
        });
    };
    ASSERT_EQ(session.run({kXdoProgram, "click", std::to_string(hx + hw / 2), std::to_string(hy + hh / 2), "3"}), 0);
    ASSERT_TRUE(menu_shows("Clear Notification")) << d.run({"a11y-names"}).value_or("");
    EXPECT_TRUE(menu_shows("Hide for 1 Hour"));
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Hide"}); })) << d.run({"a11y-names"}).value_or("");
    ASSERT_TRUE(eventually([&] {
        st = drop_state(h);
        if (!st || (*st)["window"]["hit_rects"].size() != 1) return false;
        const auto r = (*st)["window"]["hit_rects"][0];
        // The pointer rests on it: the sliver at its widest, 15 × 44, and 10 around.
        return int(r["y"]) == hy && int(r["h"]) <= 25 && int(r["w"]) <= 64;
    })) << (st ? st->dump() : "no state");
    EXPECT_TRUE(eventually([&] {
        return testing::http_get(h.control, "/lifecycle").value_or("").find("\"hidden\":true") != std::string::npos;
    })) << testing::http_get(h.control, "/lifecycle").value_or("");
    ASSERT_EQ(session.run({kXdoProgram, "click", std::to_string(hx + hw / 2), std::to_string(hy + 4), "3"}), 0);
    ASSERT_TRUE(menu_shows("Show")) << d.run({"a11y-names"}).value_or("");
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Show"}); })) << d.run({"a11y-names"}).value_or("");
    EXPECT_TRUE(eventually([&] {
        st = drop_state(h);
        return st && (*st)["window"]["hit_rects"].size() == 1 && int((*st)["window"]["hit_rects"][0]["w"]) >= hw;
    })) << (st ? st->dump() : "no state");

    // A notes file damaged while the program was away is kept aside whole,
    // and the drop tells the user where it went, as a note of its own.
    app->signal(SIGINT);
    ASSERT_TRUE(app->wait()) << app->out();
    app.reset();
    const fs::path notes_file = h.home.tmp.path() / ".local/share/com.velto.tarnwick/aquarium-notes.json";
    ASSERT_TRUE(fs::exists(notes_file));
    const std::string damaged = R"([{"id":"n1","text":"Your dentist moved to Fri)";
    std::ofstream(notes_file, std::ios::trunc) << damaged;
    app.emplace(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
    std::string told;
    ASSERT_TRUE(eventually([&] {
        auto s = drop_state(h);
        if (!s || (*s)["active"] != true || !(*s)["notes"].is_array() || (*s)["notes"].size() != 1) return false;
        told = (*s)["notes"][0].value("text", "");
        return true;
    })) << app->out();
    EXPECT_EQ(told, "Tarnwick couldn't read the drop's notes file, so the drop starts with no notes. The damaged "
                    "file was kept as " + notes_file.string() + ".broken, so the notes in it are not lost.");
    std::ifstream kept(notes_file.string() + ".broken");
    std::stringstream kept_text;
    kept_text << kept.rdbuf();
    EXPECT_EQ(kept_text.str(), damaged);
    app->signal(SIGINT);
    EXPECT_TRUE(app->wait());
}

// A user turns the drop on as README says: no flag service, the Debug page
// of the dashboard, "On" on the drop's row, and a new start of the program.
// The desktop's text size (Xft.dpi 144: 150 %) grows the drop: its web view
// draws the page zoomed, and the drop counts its page units 1.5 pixels wide,
// so its bar sits at the middle of the top edge and is drawn exactly where
// it takes the pointer.
TEST(AquariumE2E, AtTheDesktopsLargerTextSizeTheDropIsDrawnWhereItTakesThePointer) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    if (!have("/usr/bin/xcompmgr")) GTEST_SKIP() << "xcompmgr is not installed (scripts/setup installs it)";
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    testing::FakeModelServer model;
    DesktopSession session;
    start_compositor(session);
    ProgramHome h;
    std::ofstream(h.home.data() / "byok.toml") << "base_url = \"" << model.base_url() << "/v1\"\nchat_model = \"m\"\n";
    fs::permissions(h.home.data() / "byok.toml", fs::perms::owner_read | fs::perms::owner_write);
    turn_on_aquarium(h, false);
    ASSERT_EQ(session.run({kXdoProgram, "wait-wm", "20"}), 0);
    ASSERT_EQ(session.run({kXdoProgram, "resource", "Xft.dpi", "144"}), 0);
    std::optional<testing::DaemonProcess> app;
    app.emplace(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
    std::optional<nlohmann::json> st;
    ASSERT_TRUE(eventually([&] {
        st = drop_state(h);
        return st && (*st)["active"] == true && (*st)["window"]["visible"] == true &&
               (*st)["overlay"]["cover"].is_object() && (*st)["overlay"]["cover"]["scale"] == 1.5 &&
               !(*st)["window"]["hit_rects"].empty();
    })) << (st ? st->dump() : "no state") << app->out() << app->err();
    const auto frame = (*st)["window"]["frame"];
    const int fx = frame["x"], fw = frame["w"], fy = frame["y"];
    const auto bar = (*st)["window"]["hit_rects"][0];
    const int hx = bar["x"], hy = bar["y"], hw = bar["w"], hh = bar["h"];
    // 1.5 times the bar's size in page units.
    const auto page_bar = (*st)["overlay"]["rects"][0];
    EXPECT_NEAR(hw, 1.5 * page_bar["w"].get<double>(), 1) << *st;
    EXPECT_NEAR(hh, 1.5 * page_bar["h"].get<double>(), 1) << *st;
    EXPECT_EQ(hy, fy) << *st;
    EXPECT_NEAR(hx + hw / 2, fx + fw / 2, 2) << *st;
    // Drawn where it takes the pointer: the bar's dark colour inside, the
    // desktop beside it.
    fs::path shot;
    EXPECT_TRUE(eventually([&] {
        shot = shoot(session, h, "drop-text-150.png");
        return pixel(session, h, shot, hx + 6, hy + hh / 2) == "srgb(11,11,13)";
    })) << pixel(session, h, shot, hx + 6, hy + hh / 2);
    EXPECT_NE(pixel(session, h, shot, hx + hw + 40, hy + hh / 2), "srgb(11,11,13)");

    app->signal(SIGINT);
    ASSERT_TRUE(app->wait()) << app->out();
}

TEST(AquariumE2E, AUserTurnsTheDropOnFromTheDebugPageAndTheNextStartShowsIt) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    if (!have("/usr/bin/xcompmgr")) GTEST_SKIP() << "xcompmgr is not installed (scripts/setup installs it)";
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    DesktopSession session;
    start_compositor(session);
    ProgramHome h;
    ASSERT_EQ(session.run({kXdoProgram, "wait-wm", "20"}), 0);
    Driver d(session, h);
    std::optional<testing::DaemonProcess> app;
    app.emplace(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
    // The first start has the panel: the drop is not installed.
    ASSERT_TRUE(testing::wait_until_serving(h.home, *app)) << app->out() << app->err();
    auto health = [&] { return nlohmann::json::parse(testing::http_get(h.control, "/health").value_or("{}"), nullptr, false); };
    ASSERT_TRUE(eventually([&] { return health().value("aquarium", true) == false; })) << health().dump();
    ASSERT_TRUE(eventually([&] { return d.ok({"tray-click", "Dashboard"}); }, 60s)) << d.run({"tray-labels"}).value_or("");
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Debug", "push button"}); }))
        << d.run({"a11y-names"}).value_or("") << app->out();
    // The page lists the drop's flag off by its default; the first "On" is its row's.
    auto texts = [&] {
        std::string all;
        auto j = nlohmann::json::parse(d.run({"a11y-text"}).value_or("[]"), nullptr, false);
        if (j.is_array())
            for (const auto& t : j)
                if (t.is_string()) all += t.get<std::string>() + "\n";
        return all;
    };
    ASSERT_TRUE(eventually([&] { return texts().find("Off \u00b7 from default \u00b7 default: off") != std::string::npos; }))
        << texts();
    // The page, on the program's own flags, speaks of the flag service in
    // the product's words, never by the analytics vendor's brand.
    {
        std::string lower = texts();
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lower.find("posthog"), std::string::npos) << texts();
        EXPECT_NE(lower.find("the flag service"), std::string::npos) << texts();
    }
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "On", "toggle button"}) || d.ok({"a11y-click", "On", "push button"}); }))
        << d.run({"a11y-names"}).value_or("");
    testing::ScopedEnv env;
    env.set("HOME", h.home.tmp.path().string());
    env.set("XDG_DATA_HOME", std::nullopt);
    const auto file = flags::FlagStore::default_path();
    ASSERT_TRUE(eventually([&] {
        auto st = flags::decode(testing::slurp(file));
        return st && st->overrides == std::map<std::string, bool>{{"aquarium_redesign", true}};
    })) << testing::slurp(file) << app->out();
    auto st = *flags::decode(testing::slurp(file));
    EXPECT_EQ(st, (flags::FlagState{{{"aquarium_redesign", true}}, {}, std::nullopt, {}})) << testing::slurp(file);
    // The row says where its value comes from now.
    EXPECT_TRUE(eventually([&] { return texts().find("On \u00b7 from override \u00b7 default: off") != std::string::npos; }))
        << texts();

    // Read at start: the next start has the drop, on screen.
    app.reset();
    app.emplace(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
    std::optional<nlohmann::json> seen;
    EXPECT_TRUE(eventually([&] {
        seen = drop_state(h);
        return seen && (*seen)["active"] == true && (*seen)["window"]["visible"] == true;
    }, 60s)) << (seen ? seen->dump() : "no state") << app->out() << app->err();
}

// The user's last words in a Responses request, and the output of the tool
// the model called after them (none before it has called one).
struct ResponsesTurn {
    std::string user;
    std::optional<std::string> tool_output;
};
std::optional<ResponsesTurn> responses_turn(const testing::RecordedRequest& r) {
    if (r.method != "POST" || !r.target.ends_with("/responses")) return std::nullopt;
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("input") || !body["input"].is_array()) return std::nullopt;
    ResponsesTurn t;
    for (const auto& item : body["input"]) {
        if (item.value("role", "") == "user" && item["content"].is_string()) {
            t.user = item["content"].get<std::string>();
            t.tool_output.reset();
        } else if (item.value("type", "") == "function_call_output") {
            t.tool_output = item.value("output", "");
        }
    }
    return t;
}

// Asked about the product at the drop, the model reads the program's own
// manual: in a launch of the drop it is the drop's manual, whose passages
// for the chat panel are left out.
TEST(AquariumE2E, AQuestionAboutTheProgramAtTheDropReadsTheDropsOwnManual) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    if (!have("/usr/bin/xcompmgr")) GTEST_SKIP() << "xcompmgr is not installed (scripts/setup installs it)";
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    namespace fake = testing::fake_llm;
    testing::FakeModelServer model;
    model.set_reply_chooser([](const testing::RecordedRequest& q) -> std::optional<testing::FakeReply> {
        auto turn = responses_turn(q);
        if (!turn || turn->user.find("How do I quit") == std::string::npos) return std::nullopt;
        if (!turn->tool_output) return fake::responses_tool_call("call_info", "get_tarnwick_info", "{}");
        return fake::sse_reply(fake::responses_stream_events({"Right-click ", "the drop and pick Quit."}, 8));
    });
    model.set_default_text("Quitting");
    DesktopSession session;
    start_compositor(session);
    ProgramHome h;
    std::ofstream(h.home.data() / "byok.toml") << "base_url = \"" << model.base_url()
                                               << "/v1\"\napi_key = \"k\"\nchat_model = \"m\"\napi = \"responses\"\n";
    fs::permissions(h.home.data() / "byok.toml", fs::perms::owner_read | fs::perms::owner_write);
    turn_on_aquarium(h, false);
    ASSERT_EQ(session.run({kXdoProgram, "wait-wm", "20"}), 0);
    Driver d(session, h);
    testing::DaemonProcess app(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
    auto names = [&] { return d.run({"a11y-names"}).value_or(""); };
    auto texts = [&] {
        std::string all;
        auto j = nlohmann::json::parse(d.run({"a11y-text"}).value_or("[]"), nullptr, false);
        if (j.is_array())
            for (const auto& t : j)
                if (t.is_string()) all += t.get<std::string>() + "\n";
        return all;
    };

    std::optional<nlohmann::json> st;
    ASSERT_TRUE(eventually([&] {
        st = drop_state(h);
        return st && (*st)["active"] == true && (*st)["window"]["visible"] == true &&
               !(*st)["window"]["hit_rects"].empty();
    })) << (st ? st->dump() : "no state") << app.out() << app.err();
    const auto hit = (*st)["window"]["hit_rects"][0];
    const int hx = int(hit["x"]) + int(hit["w"]) / 2, hy = int(hit["y"]) + int(hit["h"]) / 2;
    ASSERT_TRUE(eventually([&] {
        if (drop_state(h).value_or(nlohmann::json{})["chat_open"] == true) return true;
        session.run({kXdoProgram, "click", std::to_string(hx), std::to_string(hy)});
        return eventually([&] { return drop_state(h).value_or(nlohmann::json{})["chat_open"] == true; }, 10s);
    })) << app.out();
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-type", "Message Tarnwick", "How do I quit Tarnwick?"}); }))
        << names();
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Send"}); })) << names();
    ASSERT_TRUE(eventually([&] { return texts().find("the drop and pick Quit.") != std::string::npos; }))
        << texts() << app.out();

    // The manual the model read: the answer of the tool it called.
    std::optional<std::string> output;
    for (const auto& q : model.requests())
        if (auto turn = responses_turn(q); turn && turn->tool_output) output = turn->tool_output;
    ASSERT_TRUE(output) << "the model's second request carries no tool output";
    // A tool's answer reaches the model as a marked data section.
    ASSERT_TRUE(untrusted::is_untrusted_section(*output)) << *output;
    const std::size_t body = output->find('\n') + 1;
    const std::size_t end = output->rfind(untrusted::kUntrustedClose);
    const auto info = nlohmann::json::parse(output->substr(body, end - body), nullptr, false);
    ASSERT_TRUE(info.is_object() && info.contains("guide_markdown")) << *output;
    const std::string guide = info["guide_markdown"].get<std::string>();
    EXPECT_TRUE(guide.starts_with("# Tarnwick self-guide\n")) << guide.substr(0, 200);
    EXPECT_NE(guide.find("by right-clicking the drop"), std::string::npos) << guide;
    EXPECT_NE(guide.find("the Dashboard icon on the drop"), std::string::npos) << guide;
    EXPECT_EQ(guide.find("by right-clicking the bar"), std::string::npos) << "the panel's passages are left out";
    EXPECT_EQ(guide.find("the Dashboard button in the chat panel"), std::string::npos);
    EXPECT_EQ(guide.find("<!--"), std::string::npos) << "no marker line is left";
    EXPECT_EQ(guide.find('\r'), std::string::npos);
    EXPECT_EQ(info["platform"], "linux");
    app.signal(SIGINT);
    EXPECT_TRUE(app.wait());
}

// The last thing the user said in a chat request to the model (chat
// completions: the last "user" message), or nothing.
std::string last_user_words(const testing::RecordedRequest& q) {
    const auto body = nlohmann::json::parse(q.body, nullptr, false);
    std::string out;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array())
        for (const auto& m : body["messages"])
            if (m.value("role", "") == "user" && m["content"].is_string()) out = m["content"].get<std::string>();
    return out;
}

// The drop and the chat window are two views of one thread: what the user
// asks in either shows in the other and is kept once, in one document with
// every message. Delete all data empties both, the drop's notes with them.
TEST(AquariumE2E, TheDropAndItsChatWindowKeepOneThreadAndDeleteAllEmptiesBoth) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    if (!have("/usr/bin/xcompmgr")) GTEST_SKIP() << "xcompmgr is not installed (scripts/setup installs it)";
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    const std::vector<std::pair<std::string, std::string>> asked = {
        {"What is on this afternoon?", "The design review at three."},
        {"And tomorrow morning?", "The standup at nine."},
        {"Anything on Friday?", "Friday is free after lunch."},
    };
    testing::FakeModelServer model;
    // The user's words open the message; what the chat adds after them (the
    // screen and memory around the question, where earlier questions of
    // this very thread show again) must not pick the reply.
    model.set_text_chooser([asked](const testing::RecordedRequest& q) -> std::optional<std::string> {
        const auto words = last_user_words(q);
        std::optional<std::string> pick;
        std::size_t first = std::string::npos;
        for (const auto& [question, reply] : asked)
            if (const auto at = words.find(question); at != std::string::npos && (first == std::string::npos || at < first)) {
                first = at;
                pick = reply;
            }
        return pick;
    });
    model.set_default_text("Planning the week");
    DesktopSession session;
    start_compositor(session);
    ProgramHome h;
    std::ofstream(h.home.data() / "byok.toml") << "base_url = \"" << model.base_url() << "/v1\"\nchat_model = \"m\"\n";
    fs::permissions(h.home.data() / "byok.toml", fs::perms::owner_read | fs::perms::owner_write);
    turn_on_aquarium(h, false);
    ASSERT_EQ(session.run({kXdoProgram, "wait-wm", "20"}), 0);
    Driver d(session, h);
    testing::DaemonProcess app(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
    auto texts = [&] {
        std::string all;
        auto j = nlohmann::json::parse(d.run({"a11y-text"}).value_or("[]"), nullptr, false);
        if (j.is_array())
            for (const auto& t : j)
                if (t.is_string()) all += t.get<std::string>() + "\n";
        return all;
    };
    auto names = [&] { return d.run({"a11y-names"}).value_or(""); };
    auto shows = [&](const std::string& t) { return texts().find(t) != std::string::npos; };

    std::optional<nlohmann::json> st;
    ASSERT_TRUE(eventually([&] {
        st = drop_state(h);
        return st && (*st)["active"] == true && (*st)["window"]["visible"] == true &&
               !(*st)["window"]["hit_rects"].empty();
    })) << (st ? st->dump() : "no state") << app.out() << app.err();
    const auto hit = (*st)["window"]["hit_rects"][0];
    const int hx = int(hit["x"]) + int(hit["w"]) / 2, hy = int(hit["y"]) + int(hit["h"]) / 2;
    // The drop's composer, opened by a click on the drop; the question
    // typed into the one composer on screen and sent.
    auto open_drop = [&] {
        ASSERT_TRUE(eventually([&] {
            if (drop_state(h).value_or(nlohmann::json{})["chat_open"] == true) return true;
            session.run({kXdoProgram, "click", std::to_string(hx), std::to_string(hy)});
            return eventually([&] { return drop_state(h).value_or(nlohmann::json{})["chat_open"] == true; }, 10s);
        })) << app.out();
    };
    auto ask = [&](const std::pair<std::string, std::string>& qa) {
        ASSERT_TRUE(eventually([&] { return d.ok({"a11y-type", "Message Tarnwick", qa.first}); })) << names();
        ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Send"}); })) << names();
        ASSERT_TRUE(eventually([&] { return shows(qa.second); })) << texts() << app.out();
        ASSERT_TRUE(eventually([&] { return names().find("\"Stop\"") == std::string::npos; })) << names();
    };

    // Asked at the drop, then continued in the chat window on that thread.
    ASSERT_NO_FATAL_FAILURE(open_drop());
    ASSERT_NO_FATAL_FAILURE(ask(asked[0]));
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Open Chat Window"}); })) << names();
    ASSERT_TRUE(eventually([&] {
        return drop_state(h).value_or(nlohmann::json{})["window_open"] == true && names().find("Minimize") != std::string::npos &&
               shows(asked[0].first);
    })) << names() << texts() << app.out();
    ASSERT_NO_FATAL_FAILURE(ask(asked[1]));
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Close"}); })) << names();
    ASSERT_TRUE(eventually([&] { return drop_state(h).value_or(nlohmann::json{})["window_open"] == false; }));

    // Back at the drop: the window's exchange is there, and the next
    // question goes on from it.
    ASSERT_NO_FATAL_FAILURE(open_drop());
    EXPECT_TRUE(eventually([&] { return shows(asked[1].second); })) << texts();
    ASSERT_NO_FATAL_FAILURE(ask(asked[2]));
    // The model was asked the third question with the two exchanges before it.
    bool with_history = false;
    for (const auto& q : model.requests())
        if (last_user_words(q).find(asked[2].first) != std::string::npos)
            with_history = q.body.find(asked[0].first) != std::string::npos && q.body.find(asked[1].second) != std::string::npos;
    EXPECT_TRUE(with_history);
    // Opened again, the window shows the drop's newest exchange.
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Open Chat Window"}); })) << names();
    EXPECT_TRUE(eventually([&] { return names().find("Minimize") != std::string::npos && shows(asked[2].second); }))
        << texts();
    // One thread kept, holding all six messages.
    std::string kept;
    ASSERT_TRUE(eventually([&] {
        kept = saved_threads(h);
        for (const auto& [q, a] : asked)
            if (kept.find(q) == std::string::npos || kept.find(a) == std::string::npos) return false;
        return true;
    })) << kept;
    const std::string first = "\"content\":\"" + asked[0].first + "\"";
    EXPECT_EQ(kept.find(first), kept.rfind(first)) << "the thread is kept once: " << kept;
    shoot(session, h, "one-thread.png");

    // A waiting note at the drop, then delete all data from the dashboard.
    ASSERT_TRUE(testing::http_post_reply(h.control, "/message", "", R"({"text":"Your dentist moved to Friday"})"));
    ASSERT_TRUE(eventually([&] {
        auto s = drop_state(h);
        return s && s->value("notes", nlohmann::json()).is_array() && !(*s)["notes"].empty();
    })) << app.out();
    EXPECT_TRUE(eventually([&] { return shows("Your dentist moved to Friday"); })) << texts();
    ASSERT_TRUE(eventually([&] { return d.ok({"tray-click", "Dashboard"}); })) << d.run({"tray-labels"}).value_or("");
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Privacy", "push button"}); })) << names();
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Delete all data", "push button"}); })) << names();
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-type", "Type yes to confirm", "yes"}); })) << names();
    ASSERT_TRUE(d.ok({"a11y-click", "Delete", "push button"})) << names();
    ASSERT_TRUE(eventually([&] { return shows("All your data was deleted."); }, 90s)) << texts() << app.out();
    // Neither the drop nor the window shows the thread any more, the drop's
    // notes are gone, and nothing of the thread is written back.
    EXPECT_TRUE(eventually([&] {
        const auto t = texts();
        for (const auto& [q, a] : asked)
            if (t.find(q) != std::string::npos || t.find(a) != std::string::npos) return false;
        return t.find("Your dentist moved to Friday") == std::string::npos;
    })) << texts();
    EXPECT_TRUE(eventually([&] {
        auto s = drop_state(h);
        return s && s->value("notes", nlohmann::json::array()).empty();
    })) << (drop_state(h) ? drop_state(h)->dump() : "no state");
    EXPECT_EQ(testing::slurp(h.home.tmp.path() / ".local/share/com.velto.tarnwick/aquarium-notes.json").find("dentist"), std::string::npos);
    kept = saved_threads(h);
    for (const auto& [q, a] : asked) EXPECT_EQ(kept.find(q), std::string::npos) << kept;
    shoot(session, h, "deleted.png");
    app.signal(SIGINT);
    EXPECT_TRUE(app.wait());
}

// A user of an account service past onboarding, whose session is gone at
// launch: the drop waits off screen while the sign-in window asks; signed
// in, the drop shows. Signed out from the dashboard it goes and the sign-in
// window comes back; signed in again, the drop shows again in this run.
TEST(AquariumE2E, TheDropWaitsForTheSignInGoesAtASignOutAndComesBackAtTheNextSignIn) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    if (!have("/usr/bin/xcompmgr")) GTEST_SKIP() << "xcompmgr is not installed (scripts/setup installs it)";
    if (!have("/usr/bin/gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring is not installed (scripts/setup installs it)";
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    testing::FakeAccountService account;
    account.set_account({"ada@example.com", "correct horse", "user-42", "session-42"});
    account.set_token(testing::make_token(R"({"sub":"user-42","exp":)" + std::to_string(std::time(nullptr) + 3600) +
                                          "}"));
    DesktopSession session;
    start_compositor(session);
    // The session's keyring, unlocked, where the sign-in keeps its token.
    session.start({"/bin/sh", "-c", "printf pw | exec gnome-keyring-daemon --foreground --unlock --components=secrets"});
    ProgramHome h;
    {
        testing::ScopedEnv env;
        env.set("HOME", h.home.tmp.path().string());
        env.set("XDG_DATA_HOME", std::nullopt);
        fs::remove(auth::session_path());
        auto cfg = config::load_config();
        ASSERT_TRUE(cfg);
        cfg->account_service_base_url = account.base_url();
        ASSERT_TRUE(config::save_at(*cfg, h.home.data() / "config.toml"));
    }
    turn_on_aquarium(h, false);
    ASSERT_EQ(session.run({kXdoProgram, "wait-wm", "20"}), 0);
    Driver d(session, h);
    testing::DaemonProcess app(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
    auto names = [&] { return d.run({"a11y-names"}).value_or(""); };
    auto requests = [&] {
        std::string all;
        for (const auto& q : account.requests()) all += q.method + " " + q.path + "\n";
        return all;
    };
    auto drop_visible = [&] {
        auto s = drop_state(h);
        return s && (*s)["active"] == true && (*s)["window"]["visible"] == true;
    };
    auto drop_gone = [&] {
        auto s = drop_state(h);
        return s && (*s)["active"] == true && (*s)["window"]["visible"] == false;
    };
    // The sign-in window shown again comes up while its page still settles
    // (it reads the account's state anew): the form is filled once it takes
    // both fields.
    // Each field is checked for exactly what was typed before the click: on
    // a loaded machine the keys of a try that gave up can still be on their
    // way and land in the next field (a form sent as "ada@exa" with the rest
    // of the address in the password was refused).
    auto form_holds = [&] {
        auto texts = nlohmann::json::parse(d.run({"a11y-text"}).value_or("[]"), nullptr, false);
        if (!texts.is_array()) return false;
        bool email = false, password = false;
        const std::string dot = "\u2022";
        for (const auto& t : texts) {
            if (!t.is_string()) continue;
            const auto& v = t.get_ref<const std::string&>();
            email = email || v == "ada@example.com";
            std::string masked;
            for (int i = 0; i < 13; ++i) masked += dot;
            password = password || v == masked;
        }
        return email && password;
    };
    auto sign_in = [&] {
        ASSERT_TRUE(eventually([&] {
            return d.ok({"a11y-type", "Email", "ada@example.com"}) && d.ok({"a11y-type", "Password", "correct horse"}) &&
                   form_holds();
        }, 60s)) << names() << d.run({"a11y-text"}).value_or("") << app.out() << app.err();
        ASSERT_TRUE(d.ok({"a11y-click", "Sign in", "push button"})) << names();
    };

    // Signed out at launch: the drop is installed but kept off screen.
    ASSERT_TRUE(eventually([&] { return drop_state(h).value_or(nlohmann::json{})["active"] == true; }))
        << app.out() << app.err();
    EXPECT_TRUE(drop_gone()) << drop_state(h)->dump();
    ASSERT_NO_FATAL_FAILURE(sign_in());
    EXPECT_TRUE(eventually([&] { return drop_visible(); }, 60s))
        << (drop_state(h) ? drop_state(h)->dump() : "no state") << names() << d.run({"a11y-text"}).value_or("") << app.out() << app.err() << requests();

    // Signed out from the dashboard's account page.
    ASSERT_TRUE(eventually([&] { return d.ok({"tray-click", "Dashboard"}); }, 60s)) << d.run({"tray-labels"}).value_or("");
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Account", "push button"}); }, 60s)) << names();
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Sign out", "push button"}); }, 60s)) << names();
    EXPECT_TRUE(eventually([&] { return drop_gone(); }, 60s))
        << (drop_state(h) ? drop_state(h)->dump() : "no state") << names() << d.run({"a11y-text"}).value_or("") << app.out() << app.err() << requests();
    EXPECT_FALSE(fs::exists(h.home.data() / "session.json"));
    shoot(session, h, "signed-out.png");

    // The sign-in window is back; signing in shows the drop again.
    ASSERT_NO_FATAL_FAILURE(sign_in());
    EXPECT_TRUE(eventually([&] { return drop_visible(); }, 60s))
        << (drop_state(h) ? drop_state(h)->dump() : "no state") << names() << d.run({"a11y-text"}).value_or("") << app.out() << app.err() << requests();
    shoot(session, h, "signed-in-again.png");
    EXPECT_EQ(app.out().find("correct horse"), std::string::npos) << "the password is never logged";
    app.signal(SIGINT);
    EXPECT_TRUE(app.wait());
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

TEST(AquariumE2E, ADropDraggedOffItsEdgeFloatsOverTheGlassLens) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    if (!have("/usr/bin/xcompmgr")) GTEST_SKIP() << "xcompmgr is not installed (scripts/setup installs it)";
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    DesktopSession session;
    start_compositor(session);
    ProgramHome h;
    turn_on_aquarium(h, true);
    ASSERT_EQ(session.run({kXdoProgram, "wait-wm", "20"}), 0);
    // Something with edges under the place the drop will float to.
    const auto probe = session.start({kProbeProgram, "--title", "Below the lens"});
    auto env = h.env(session);
    env["GLASS_ALLOW_SOFTWARE"] = "1";  // the test display draws GL on the CPU
    testing::DaemonProcess app(kProgram, h.home.tmp.path(), std::vector<std::string>{}, env);

    std::optional<nlohmann::json> st;
    ASSERT_TRUE(eventually([&] {
        st = drop_state(h);
        return st && (*st)["window"]["visible"] == true && !(*st)["window"]["hit_rects"].empty() &&
               (*st)["overlay"]["glass"]["renderer"].is_object() && (*st)["overlay"]["glass"]["renderer"].value("ready", false) &&
               session.out(probe).find("button-at:") != std::string::npos;
    })) << (st ? st->dump() : "no state") << app.out() << app.err();
    const auto hit = (*st)["window"]["hit_rects"][0];
    const int hx = hit["x"], hy = hit["y"], hw = hit["w"], hh = hit["h"];
    const auto at = testing::last_button_at(session.out(probe));
    ASSERT_TRUE(at) << session.out(probe);
    const int bx = at->first, by = at->second;
    ASSERT_GT(by, hy + hh + 80) << session.out(probe);
    const auto before = shoot(session, h, "before.png");

    // Dragged onto the probe's button, the drop floats there as a bubble,
    // its dock is kept, and the lens is drawn beneath it.
    ASSERT_EQ(session.run({kXdoProgram, "drag", std::to_string(hx + hw / 2), std::to_string(hy + hh / 2),
                           std::to_string(bx), std::to_string(by)}),
              0);
    // The pointer leaves it, so that it rests as a round bubble (under the
    // pointer it would lengthen to show its quick buttons).
    ASSERT_EQ(session.run({kXdoProgram, "move", std::to_string(bx + 300), std::to_string(by + 150)}), 0);
    ASSERT_TRUE(eventually([&] {
        st = drop_state(h);
        if (!st || (*st)["window"]["hit_rects"].size() != 1) return false;
        const auto r = (*st)["window"]["hit_rects"][0];
        return std::abs(int(r["x"]) + int(r["w"]) / 2 - bx) <= 3 && std::abs(int(r["y"]) + int(r["h"]) / 2 - by) <= 3 &&
               int(r["w"]) <= 40 && int(r["h"]) <= 40 && (*st)["overlay"]["glass"]["renderer"].value("frames", 0) >= 1;
    })) << (st ? st->dump() : "no state") << app.out();
    EXPECT_TRUE(eventually([&] {
        auto dock = nlohmann::json::parse(testing::http_get(h.control, "/lifecycle").value_or("{}"), nullptr, false);
        return !dock.is_discarded() && dock.dump().find("\"free\"") != std::string::npos;
    })) << testing::http_get(h.control, "/lifecycle").value_or("");
    // The lens reads the desktop under the bubble and shows it refracted:
    // around the bubble's rim the screen differs from the desktop it covers.
    std::string seen;
    ASSERT_TRUE(eventually([&] {
        const auto with = shoot(session, h, "lens.png");
        seen.clear();
        int differing = 0;
        for (auto [dx, dy] : {std::pair{-15, 0}, {15, 0}, {0, -15}, {0, 15}, {-10, -10}, {10, 10}}) {
            auto a = pixel(session, h, before, bx + dx, by + dy), b = pixel(session, h, with, bx + dx, by + dy);
            if (a != b) ++differing;
            seen += a + "->" + b + " ";
        }
        return differing >= 3;
    })) << seen << (st ? st->dump() : "") << app.out();
    // Where the bubble passed on its way, nothing of it stays once it rests
    // (the page is given a fresh surface then).
    std::string trail;
    EXPECT_TRUE(eventually([&] {
        const auto now = shoot(session, h, "rested.png");
        trail.clear();
        int kept = 0;
        for (int y = hy + hh + 40; y < by - 50; y += 30) {
            auto a = pixel(session, h, before, bx, y), b = pixel(session, h, now, bx, y);
            if (a != b) ++kept;
            trail += a + "->" + b + " ";
        }
        return kept == 0;
    })) << trail;
    // It is the lens's own window, beneath the drop's: 32 units and a margin
    // of 12 on each side, rounded up to 64 pixels.
    // (Shown a moment after the lens is first drawn.)
    const auto lens_shown = [&] { return session.run({kXdoProgram, "window-rect", kLens, "64", "64"}) == 0; };
    EXPECT_TRUE(eventually(lens_shown, std::chrono::seconds(30)))
        << sh(env_prefix(session, h.home.tmp.path()) + kXdoProgram + " stack").value_or("")
        << (drop_state(h) ? drop_state(h)->dump() : "no state") << app.out();

    // Docked at the top again, the drop has no lens.
    ASSERT_EQ(session.run({kXdoProgram, "drag", std::to_string(bx), std::to_string(by), std::to_string(bx), "2"}), 0);
    ASSERT_TRUE(eventually([&] {
        st = drop_state(h);
        return st && !(*st)["window"]["hit_rects"].empty() && int((*st)["window"]["hit_rects"][0]["y"]) == hy &&
               int((*st)["window"]["hit_rects"][0]["w"]) >= 42;
    })) << (st ? st->dump() : "no state");
    EXPECT_TRUE(eventually([&] { return session.run({kXdoProgram, "window-rect", kLens, "64", "64"}) != 0; }));
    shoot(session, h, "after.png");
    app.signal(SIGINT);
    EXPECT_TRUE(app.wait());
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// On a desktop of two monitors side by side, the drop lives on the monitor
// the pointer was on when it started; once the pointer has stayed on the
// other monitor (the user clicked a window there, which now holds the
// foreground), the drop follows it there, and back again.
TEST(AquariumE2E, TheDropFollowsThePointerAndTheForegroundWindowToTheOtherMonitor) {
    const DesktopSession::Options two{.monitors = 2};
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    if (auto missing = DesktopSession::missing_program(two))
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!have("/usr/bin/xcompmgr")) GTEST_SKIP() << "xcompmgr is not installed (scripts/setup installs it)";
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    DesktopSession session(two);
    start_compositor(session);
    ProgramHome h;
    turn_on_aquarium(h, false);
    ASSERT_EQ(session.run({kXdoProgram, "wait-wm", "20"}), 0);
    const auto probe = session.start({kProbeProgram, "--title", "On the right"});
    ASSERT_EQ(session.run({kXdoProgram, "wait-window", "On the right", "20"}), 0);
    ASSERT_EQ(session.run({kXdoProgram, "move-window", "On the right", "1500", "300"}), 0);
    ASSERT_EQ(session.run({kXdoProgram, "move", "300", "500"}), 0);
    testing::DaemonProcess app(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));

    // The drop's frame: the work area it covers, and its one hit rectangle.
    std::optional<nlohmann::json> st;
    auto on_monitor = [&](int left) {
        return eventually([&] {
            st = drop_state(h);
            if (!st || (*st)["window"]["visible"] != true || (*st)["window"]["hit_rects"].size() != 1) return false;
            const auto f = (*st)["window"]["frame"];
            const auto r = (*st)["window"]["hit_rects"][0];
            // At rest there: the bar of 38 and 2 around it.
            return f.is_object() && int(f["x"]) == left && int(f["w"]) == 1280 && int(r["w"]) == 42 &&
                   std::abs(int(r["x"]) + int(r["w"]) / 2 - (left + 640)) <= 2;
        });
    };
    ASSERT_TRUE(on_monitor(0)) << (st ? st->dump() : "no state") << app.out() << app.err();
    shoot(session, h, "left.png");

    // The user clicks the window on the right monitor: it takes the
    // foreground, the pointer stays there, and the drop goes with them.
    ASSERT_EQ(session.run({kXdoProgram, "click", "1530", "330"}), 0);
    ASSERT_TRUE(on_monitor(1280)) << (st ? st->dump() : "no state") << session.out(probe) << app.out();
    EXPECT_EQ((*st)["window"]["key"], false);
    // The screenshot shows the drop at the top of the right monitor, and
    // nothing of it left on the left one.
    // (It grows in there: the screenshot is taken once it has.)
    const auto r = (*st)["window"]["hit_rects"][0];
    fs::path shot;
    EXPECT_TRUE(eventually([&] {
        shot = shoot(session, h, "right.png");
        return pixel(session, h, shot, int(r["x"]) + 4, int(r["y"]) + int(r["h"]) / 2) == "srgb(11,11,13)";
    })) << pixel(session, h, shot, int(r["x"]) + 4, int(r["y"]) + int(r["h"]) / 2);
    EXPECT_NE(pixel(session, h, shot, 640, int(r["y"]) + int(r["h"]) / 2), "srgb(11,11,13)");

    // Back on the left monitor, it comes back.
    ASSERT_EQ(session.run({kXdoProgram, "move", "200", "600"}), 0);
    ASSERT_TRUE(on_monitor(0)) << (st ? st->dump() : "no state") << app.out();
    app.signal(SIGINT);
    EXPECT_TRUE(app.wait());
}

}  // namespace
}  // namespace tarnwick
