// The companion chat through the real desktop program and its page, in a
// private X session with a compositing manager, with the real daemon and a
// fake model endpoint of the user's own (byok.toml, Responses API). The test
// plays the user: the tray opens the panel, questions are typed into the
// composer and sent with its button, Stop and Allow are pressed, and the
// page's text is read back through the accessibility tree.
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/desktop/flags.h"
#include "core/settings/config.h"
#include "testing/daemon_process.h"
#include "testing/db_peek.h"
#include "testing/desktop_session.h"
#include "testing/fake_account_service.h"
#include "testing/fake_model_server.h"
#include "testing/scoped_env.h"
#include "tests/gui_program.h"
#include "testing/build_paths.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::eventually;
using testing::FakeReply;
using testing::RecordedRequest;
namespace fake = testing::fake_llm;
using namespace gui_program;
using namespace std::chrono_literals;

FakeReply tool_call(const std::string& call_id, const std::string& name, const json& args) {
    return fake::responses_tool_call(call_id, name, args.dump());
}

FakeReply answer(const std::vector<std::string>& pieces) {
    return fake::sse_reply(fake::responses_stream_events(pieces, 12));
}

// The user's last message in a chat request, and the output of a tool the
// model called after it (none when the model has not called one yet).
struct Turn {
    std::string user;
    std::optional<std::string> tool_output;
};
std::optional<Turn> chat_turn(const RecordedRequest& r) {
    if (r.method != "POST" || !r.target.ends_with("/responses")) return std::nullopt;
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("input") || !body["input"].is_array()) return std::nullopt;
    Turn t;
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

const std::string kChronicle = "09:10 Drafted the Atlas launch plan with Bo in Docs.";

// What the fake model answers: a title when asked for one; the day's
// chronicle through the memory tool, then an answer from it; a story that
// stops after its first words and keeps the connection open; a blacklist
// change that the user must allow.
std::optional<FakeReply> model_reply(const RecordedRequest& r) {
    if (r.body.find("reply with ONLY a title") != std::string::npos) return answer({"Atlas ", "launch"});
    auto turn = chat_turn(r);
    if (!turn) return std::nullopt;
    if (turn->user.find("2nd of March") != std::string::npos) {
        if (!turn->tool_output)
            return tool_call("call_day", "get_chronicle", {{"level", "day"}, {"period", "2026-03-02"}});
        return answer({"From your memory: ", *turn->tool_output});
    }
    if (turn->user.find("long story") != std::string::npos) {
        // The first beat is complete, the second one has begun; the rest
        // never comes.
        FakeReply slow =
            fake::sse_reply(fake::responses_stream_events({"Once upon a time.|||", "there was", " a quib"}, 3));
        slow.pieces.resize(4);  // created, in progress, the first beat, the second's first words
        slow.end = FakeReply::End::Hang;
        return slow;
    }
    if (turn->user.find("bank") != std::string::npos) {
        if (!turn->tool_output)
            return tool_call("call_bl", "set_blacklist",
                             {{"rules", json::array({json{{"kind", "domain"}, {"pattern", "bank.example"}}})}});
        return answer({"Done: ", "bank.example stays out of your memory."});
    }
    return std::nullopt;
}

const std::string kXdo = tarnwick::testing::built("testing/tarnwick_xdo");
const std::string kProbe = tarnwick::testing::built("testing/tarnwick_gtk_probe");

struct ChatRig {
    testing::FakeModelServer model;
    DesktopSession session;
    ProgramHome h;
    std::optional<Driver> d;
    std::optional<testing::DaemonProcess> app;

    // `own_endpoint`: the fake model is the user's own endpoint (byok.toml).
    explicit ChatRig(bool onboarded = true, bool own_endpoint = true) : h(onboarded) {
        start_compositor(session);
        if (own_endpoint) {
            std::ofstream(h.home.data() / "byok.toml")
                << "base_url = \"" << model.base_url()
                << "/v1\"\napi_key = \"k\"\nchat_model = \"m\"\napi = \"responses\"\n";
            fs::permissions(h.home.data() / "byok.toml", fs::perms::owner_read | fs::perms::owner_write);
        }
        model.set_reply_chooser(model_reply);
        d.emplace(session, h);
    }
    void start() {
        app.emplace(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
        ASSERT_TRUE(testing::wait_until_serving(h.home, *app)) << log();
    }
    // Started, with the watcher of the screen's edges running.
    void start_watching_edges() {
        start();
        if (::testing::Test::HasFatalFailure()) return;
        const auto polling = [&] {
            auto j = nlohmann::json::parse(testing::http_get(h.control, "/companion").value_or(""), nullptr, false);
            return j.is_object() && j["proximity_poll"] == true;
        };
        ASSERT_TRUE(eventually(polling, 90s)) << log();
    }
    // Whether the chat panel's page is up.
    bool chat_page() const {
        auto j = nlohmann::json::parse(testing::http_get(h.control, "/companion").value_or(""), nullptr, false);
        return j.is_object() && j["chat_page"] == true;
    }
    void restart() {
        app->signal(SIGINT);
        EXPECT_EQ(app->wait(), 0) << log();
        app.reset();
        start();
    }
    std::string log() const { return app ? app->out() + app->err() : std::string(); }
    // The lines of the program's log and of the daemon's log files that
    // hold one of `needles`, each under the name of where it was read.
    std::string log_lines(const std::vector<std::string>& needles) const {
        std::string out;
        auto pick = [&](const std::string& where, const std::string& text) {
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);)
                for (const auto& n : needles)
                    if (line.find(n) != std::string::npos) {
                        out += where + ": " + line.substr(0, 300) + "\n";
                        break;
                    }
        };
        pick("program", log());
        std::error_code ec;
        for (auto it = fs::directory_iterator(h.home.app() / "logs", ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            if (it->path().filename().string().starts_with("tarnwick.log"))
                pick(it->path().filename().string(), testing::slurp(it->path()));
        return out;
    }

    void open_panel() {
        ASSERT_TRUE(eventually([&] { return d->ok({"tray-click", "Open Aquarium"}); }, 60s))
            << d->run({"tray-labels"}).value_or("") << log();
        ASSERT_TRUE(eventually([&] {
            const auto button = threads_button();
            return (button && d->ok({"a11y-click", *button, "push button"})) || shows("Threads");
        }, 60s)) << d->run({"a11y-names"}).value_or("") << page_text() << log();
    }
    // The name of the button that shows the threads: "Show threads", or
    // "Show threads, 1 unread" once a notice reached the inbox while the
    // panel was closed (a health notice can come at any time).
    std::optional<std::string> threads_button() {
        const auto names = json::parse(d->run({"a11y-names"}).value_or(""), nullptr, false);
        if (!names.is_array()) return std::nullopt;
        for (const auto& n : names) {
            if (!n.is_array() || n.size() < 2 || !n[0].is_string() || n[1] != "push button") continue;
            const auto name = n[0].get<std::string>();
            if (name == "Show threads" || name.starts_with("Show threads, ")) return name;
        }
        return std::nullopt;
    }
    // Everything the page shows, as one text.
    std::string page_text() {
        auto out = d->run({"a11y-text"});
        if (!out) return {};
        auto j = json::parse(*out, nullptr, false);
        std::string all;
        if (j.is_array())
            for (const auto& t : j) all += t.get<std::string>() + "\n";
        return all;
    }
    bool shows(const std::string& text) { return page_text().find(text) != std::string::npos; }
    bool has_control(const std::string& name) {
        return d->run({"a11y-names"}).value_or("").find("\"" + name + "\"") != std::string::npos;
    }
    // Types the question into the composer and presses Send. The press is
    // asked again while the walk of the panel's tree does not find the
    // button (a loaded page answers some of the walk's calls too late, and
    // its part of the tree is then passed over); a press that was made
    // empties the composer, so one asked again sends nothing twice.
    void ask(const std::string& question) {
        ASSERT_TRUE(eventually([&] { return d->ok({"a11y-type", "Message Tarnwick", question}); }, 60s)) << log();
        ASSERT_TRUE(eventually([&] { return d->ok({"a11y-click", "Send", "push button"}); }, 30s))
            << d->run({"a11y-names"}).value_or("");
    }
    // The reveal's demonstration waits for a tap of the rewrite key; the tap
    // leads on to the practice.
    void await_demo_key() {
        ASSERT_TRUE(eventually([&] { return onboarding_seen(h).value("demoStage", "") == "key-in"; }, 90s))
            << onboarding_seen(h).dump() << log();
    }
    // A tap of the rewrite key (right Shift), `hold_ms` long, as a user
    // makes it. The X server times the release by its own clock, and one
    // that got no CPU then stamps it late: a tap it stamped held past a
    // hold's 500 ms is a hold to the program, which does nothing for one
    // before onboarding is done, so the user, seeing nothing, taps again
    // (no user's tap is stretched this way: their keys are stamped as they
    // come).
    void tap_key(const std::string& hold_ms) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int made = session.run({kXdo, "keys", "Shift_R", hold_ms, "--held-under", "500"});
            if (made != 3) return;
        }
    }
    // One tap, once the welcome window has the keyboard: the page judges
    // the tap by the key events' own stamps, so a page slow to handle them
    // still takes it for the tap it was.
    void tap_demo_key() {
        ASSERT_TRUE(eventually([&] {
            session.run({kXdo, "activate", "Welcome to Tarnwick"});
            return session.run({kXdo, "wait-active", "Welcome to Tarnwick", "5"}, 15s) == 0;
        }, 60s)) << "the welcome window never had the keyboard";
        tap_key("120");
        // A read of the page's state that failed says nothing of the tap.
        ASSERT_TRUE(eventually([&] {
            const auto seen = onboarding_seen(h);
            return seen.contains("demoStage") && seen.value("demoStage", "") != "key-in";
        }, 60s))
            << onboarding_seen(h).dump() << log();
        ASSERT_TRUE(eventually([&] { return onboarding_seen(h).value("beat", "") == "wild"; }, 90s))
            << onboarding_seen(h).dump() << log();
    }
    // The GTK test program under a name of its own (the practice does not
    // count the program's own windows), with `draft` in its entry.
    std::size_t start_pad(const std::string& draft) {
        const auto pad = h.home.tmp.path() / "draft_pad";
        if (!fs::exists(pad)) fs::copy_file(kProbe, pad);
        const auto probe = session.start({pad.string(), "--title", "Draft Pad", "--entry", draft});
        EXPECT_EQ(session.run({kXdo, "wait-window", "Draft Pad", "60"}, 70s), 0) << session.err(probe);
        return probe;
    }
    // The draft pad in front, with the keyboard (a try that the window
    // manager does not honour in time is made again by the caller's loop).
    void activate_pad() {
        session.run({kXdo, "activate", "Draft Pad"});
        session.run({kXdo, "wait-active", "Draft Pad", "10"}, 20s);
    }
    // The rewrites and edits as the program reports them.
    std::string inline_sessions() const { return testing::http_get(h.control, "/inline").value_or("(no sessions)"); }
    // How many rewrites and edits the program reports as ended well.
    std::size_t sessions_ok() const {
        auto j = json::parse(testing::http_get(h.control, "/inline").value_or(""), nullptr, false);
        std::size_t n = 0;
        if (j.is_object() && j["sessions"].is_array())
            for (const auto& s : j["sessions"])
                if (s.value("ok", false)) ++n;
        return n;
    }
    // Presses `keys` in the pad until its entry reads `after` and the
    // program reports that rewrite ended well. The entry shows the text as
    // soon as it took it, while the delivery still reads it back: a pad
    // closed in that moment leaves a rewrite that could not be confirmed.
    bool keys_rewrite(std::size_t probe, const std::string& keys, const std::string& hold_ms, const std::string& after) {
        return eventually([&] {
            const std::size_t before = sessions_ok();
            activate_pad();
            if (keys == "Shift_R") tap_key(hold_ms);
            else session.run({kXdo, "keys", keys, hold_ms});
            return eventually([&] {
                return session.out(probe).find("entry: " + after + "\n") != std::string::npos && sessions_ok() > before;
            }, 30s);
        }, 120s);
    }
    // "I'm done" on the guide after the first practice rewrite, then a spot
    // on the position picker (`place`, the top one unless named) ends
    // onboarding; `at_picker` runs while the picker is on screen.
    void done_practising(const std::function<void()>& at_picker = {}, const std::string& place = "Top") {
        ASSERT_TRUE(eventually([&] { return d->ok({"a11y-click", "I'm done", "push button"}); }, 60s))
            << d->run({"a11y-names"}).value_or("") << log();
        ASSERT_TRUE(eventually([&] { return has_control(place); }, 60s)) << d->run({"a11y-names"}).value_or("") << log();
        if (at_picker) at_picker();
        ASSERT_TRUE(eventually([&] { return d->ok({"a11y-click", place, "toggle button"}); }, 60s))
            << d->run({"a11y-names"}).value_or("") << log();
        ASSERT_TRUE(eventually([&] {
            auto rec = onboarding_record(h);
            return rec && (*rec)["rep"] == true && (*rec)["welcome"] == true;
        }, 60s)) << log();
    }
    // The pointer on the quib (bottom-right corner of the 1280 × 1024
    // screen: a 480 × 400 window 48 px in, the quib 84 px above its bottom)
    // until the quib has asked the model for its "For you" suggestions.
    void point_at_quib_until_suggested() {
        auto asked = [&] {
            for (const auto& q : model.requests())
                if (q.body.find("'For you' suggestions") != std::string::npos) return true;
            return false;
        };
        ASSERT_TRUE(eventually([&] {
            return session.run({kXdo, "move", "992", "892"}) == 0 && session.run({kXdo, "move", "993", "893"}) == 0 &&
                   asked();
        }, 90s)) << log();
    }
    std::optional<json> blacklist() {
        auto body = testing::http_get(h.port, "/capture/blacklist", h.home.token());
        if (!body) return std::nullopt;
        auto j = json::parse(*body, nullptr, false);
        if (!j.is_object()) return std::nullopt;
        return j;
    }
    // The thread documents the program keeps, as one text.
    std::string saved_threads() const { return gui_program::saved_threads(h); }
    // `min_bytes`: a drawn screen is larger than that (a plain card compresses well).
    fs::path take_screenshot(const std::string& name, std::uintmax_t min_bytes = 20'000u) {
        const auto shot = h.home.tmp.path() / name;
        EXPECT_TRUE(eventually([&] {
            std::error_code ec;
            return sh(env_prefix(session, h.home.tmp.path()) + "import -window root " + shot.string()) &&
                   fs::file_size(shot, ec) > min_bytes;
        })) << name;
        return shot;
    }
    void screenshot(const std::string& name, const char* keep_env) {
        const auto shot = take_screenshot(name);
        if (const char* keep = std::getenv(keep_env)) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
    }
    // A picture of the screen kept in the folder that `dir_env` names; with
    // no folder named none is taken (a picture of the whole screen costs
    // seconds on a loaded machine, and nobody would look at it).
    void screenshot_into(const char* dir_env, const std::string& name) {
        const char* dir = std::getenv(dir_env);
        if (!dir) return;
        const auto shot = take_screenshot(name, 8'000u);
        fs::copy_file(shot, fs::path(dir) / name, fs::copy_options::overwrite_existing);
    }
};

TEST(CompanionChatE2E, AnswersFromMemoryStopsAsksBeforeChangesAndKeepsTheThread) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ChatRig r;
    r.start();
    ASSERT_TRUE(testing::exec(r.h.home.database(),
                              "INSERT INTO chronicle (chronicle_id, level, period_key, summary_text, generated_at) "
                              "VALUES ('d1', 'day', '2026-03-02', '" + kChronicle + "', 0);"));
    r.open_panel();

    // A question answered from memory: the model called the chronicle tool,
    // the daemon's text came back into the streamed answer on the page.
    r.ask("What did I do on the 2nd of March?");
    const bool answered = eventually([&] { return r.shows("From your memory:"); }, 90s);
    r.screenshot("answer.png", "TARNWICK_E2E_CHAT_SCREENSHOT");
    ASSERT_TRUE(answered) << r.page_text() << r.saved_threads() << r.log();
    EXPECT_TRUE(r.shows("Drafted the Atlas launch plan with Bo in Docs.")) << r.page_text();
    // The thread gets its title from the model and is kept by the program.
    ASSERT_TRUE(eventually([&] { return r.saved_threads().find("\"Atlas launch\"") != std::string::npos; }, 90s))
        << r.saved_threads() << r.log();
    EXPECT_NE(r.saved_threads().find("Drafted the Atlas launch plan"), std::string::npos);

    // Stop mid-answer: the first words stay, the composer is free again, and
    // the reply is not waited for any longer.
    r.ask("Tell me a long story");
    ASSERT_TRUE(eventually([&] { return r.shows("Once upon a time"); }, 90s)) << r.page_text() << r.log();
    // The beat being written shows while the reply is still streaming.
    EXPECT_TRUE(eventually([&] { return r.shows("there was"); }, 60s)) << r.page_text();
    ASSERT_TRUE(r.has_control("Stop generating")) << r.d->run({"a11y-names"}).value_or("");
    ASSERT_TRUE(r.d->ok({"a11y-click", "Stop generating", "push button"}));
    EXPECT_TRUE(eventually([&] { return r.has_control("Send") && !r.has_control("Stop generating"); }, 60s))
        << r.d->run({"a11y-names"}).value_or("");
    EXPECT_TRUE(r.shows("Once upon a time"));
    EXPECT_TRUE(r.shows("there was"));
    EXPECT_FALSE(r.shows("a quib"));

    // A change of settings waits for the user's Allow on the page; nothing
    // changes before it.
    const auto rules_before = r.blacklist();
    ASSERT_TRUE(rules_before) << r.log();
    r.ask("Please never record my bank");
    ASSERT_TRUE(eventually([&] { return r.has_control("Confirm a change"); }, 90s))
        << r.d->run({"a11y-names"}).value_or("") << r.log();
    EXPECT_EQ(r.blacklist().value_or(json())["rules"], (*rules_before)["rules"]);
    ASSERT_TRUE(r.d->ok({"a11y-click", "Allow", "push button"}));
    EXPECT_TRUE(eventually([&] {
        auto b = r.blacklist();
        return b && (*b)["rules"].dump().find("bank.example") != std::string::npos;
    }, 60s)) << r.log();
    EXPECT_TRUE(eventually([&] { return r.shows("bank.example stays out of your memory."); }, 60s)) << r.page_text();

    // After a restart of the program the thread is listed under its title.
    r.restart();
    r.open_panel();
    EXPECT_TRUE(eventually([&] { return r.shows("Atlas launch"); }, 90s)) << r.page_text() << r.log();
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0);
}

// A reply whose text the test hands to the model one piece at a time: the
// next piece goes out only once the test has seen the one before it on the
// page. Let go (or destroyed), it sends what is left.
struct PacedPieces {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t allowed = 0;
    bool all = false;
    void allow(std::size_t n) {
        std::lock_guard l(mu);
        allowed = n;
        cv.notify_all();
    }
    void let_go() {
        std::lock_guard l(mu);
        all = true;
        cv.notify_all();
    }
    // The stream after its opening events: each delta waits for its turn.
    static FakeReply reply(const std::shared_ptr<PacedPieces>& self, const std::vector<std::string>& pieces) {
        auto events = fake::responses_stream_events(pieces, 12);
        FakeReply r = fake::sse_reply({events[0], events[1]});
        auto rest = std::make_shared<std::vector<std::string>>(events.begin() + 2, events.end());
        auto next = std::make_shared<std::size_t>(0);
        const std::size_t deltas = pieces.size();
        r.generator = [self, rest, next, deltas]() -> std::optional<std::string> {
            if (*next >= rest->size()) return std::nullopt;
            if (*next < deltas) {
                std::unique_lock l(self->mu);
                // A test that failed early lets the stream end instead of hanging the server.
                self->cv.wait_for(l, 180s, [&] { return self->all || self->allowed > *next; });
            }
            return (*rest)[(*next)++];
        };
        return r;
    }
    ~PacedPieces() { let_go(); }
};

// The panel draws the answer as it streams: read through the accessibility
// tree, the reply holds its first piece while the second has not been sent,
// then the second, then the whole. A real click of the pointer on the
// answer's copy button puts the answer on the clipboard.
TEST(CompanionChatE2E, TheAnswerGrowsWhileItStreamsAndAClickOnItsCopyButtonCopiesIt) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ChatRig r;
    auto paced = std::make_shared<PacedPieces>();
    const std::vector<std::string> pieces = {"The review moved to Thursday. ", "Bo brings the slides. ",
                                             "Ada books the room."};
    r.model.set_reply_chooser([paced, pieces](const RecordedRequest& q) -> std::optional<FakeReply> {
        auto turn = chat_turn(q);
        if (q.body.find("reply with ONLY a title") == std::string::npos && turn &&
            turn->user.find("review") != std::string::npos)
            return PacedPieces::reply(paced, pieces);
        return model_reply(q);
    });
    r.start();
    r.open_panel();
    r.ask("What changed about the review?");

    // Three moments of the same reply, each read while the model still holds
    // back what comes after it.
    const std::vector<std::string> seen_after = {"The review moved to Thursday.", "Bo brings the slides.",
                                                 "Ada books the room."};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        paced->allow(i + 1);
        ASSERT_TRUE(eventually([&] { return r.shows(seen_after[i]); }, 90s))
            << "moment " << i + 1 << ":\n" << r.page_text() << r.log();
        const auto text = r.page_text();
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(text.find(seen_after[j]), std::string::npos) << text;
        for (std::size_t j = i + 1; j < pieces.size(); ++j) EXPECT_EQ(text.find(seen_after[j]), std::string::npos) << text;
    }
    ASSERT_TRUE(eventually([&] { return r.has_control("Send") && !r.has_control("Stop generating"); }, 60s))
        << r.d->run({"a11y-names"}).value_or("");

    // The answer's copy button is the last one on the page (the question's
    // comes before it). The pointer rests on the message, then clicks the
    // button where it is drawn.
    std::vector<int> box;
    ASSERT_TRUE(eventually([&] {
        const auto boxes = json::parse(r.d->run({"a11y-extents", "Copy message", "push button"}).value_or(""),
                                       nullptr, false);
        if (!boxes.is_array() || boxes.size() < 2) return false;
        box = boxes.back().get<std::vector<int>>();
        return true;
    }, 60s)) << r.d->run({"a11y-names"}).value_or("");
    const int cx = box[0] + box[2] / 2, cy = box[1] + box[3] / 2;
    ASSERT_EQ(r.session.run({kXdo, "move", std::to_string(cx - 40), std::to_string(cy + 4)}), 0);
    ASSERT_EQ(r.session.run({kXdo, "click", std::to_string(cx), std::to_string(cy)}), 0);
    const std::string whole = pieces[0] + pieces[1] + pieces[2];
    std::string clip;
    EXPECT_TRUE(eventually([&] {
        clip = sh(env_prefix(r.session, r.h.home.tmp.path()) + kXdo + " clipboard").value_or("");
        return clip == whole;
    }, 30s)) << "clipboard: \"" << clip << "\"\n" << r.log();
    EXPECT_TRUE(eventually([&] { return r.has_control("Copied"); }, 30s)) << r.d->run({"a11y-names"}).value_or("");
    r.screenshot("copied.png", "TARNWICK_E2E_COPY_SCREENSHOT");
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0);
}

// The panel follows the pointer, which the program does not poll: brought to
// the top edge the pointer makes the hidden panel peek and, resting there,
// open at its full size; taken away, the panel goes again.
TEST(CompanionChatE2E, ThePanelPeeksAndOpensWhenThePointerComesToTheEdgeAndGoesWhenItLeaves) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ChatRig r;
    ASSERT_NO_FATAL_FAILURE(r.start_watching_edges());
    // The expanded panel: 736 × 460 at the top, centred on the 1280-pixel screen.
    auto open = [&] { return r.session.run({kXdo, "window-rect", "Tarnwick Chat", "736", "460"}) == 0; };
    auto shown_at_all = [&] {
        return r.session.run({"/bin/sh", "-c",
                              "xwininfo -name 'Tarnwick Chat' | grep -q 'Map State: IsViewable'"}) == 0;
    };
    // Away from the edge first (after the first peek at start has gone).
    ASSERT_TRUE(eventually([&] { return r.session.run({kXdo, "move", "640", "600"}) == 0 && !shown_at_all(); }, 90s))
        << r.log();
    // That peek drew its strip without the chat's page: nobody reached for it.
    EXPECT_FALSE(r.chat_page()) << r.log();
    ASSERT_TRUE(eventually([&] {
        return r.session.run({kXdo, "move", "640", "1"}) == 0 && r.session.run({kXdo, "move", "640", "0"}) == 0 &&
               eventually([&] { return open(); }, 5s);
    }, 90s)) << r.log();
    // Reached for, the page loaded.
    EXPECT_TRUE(eventually([&] { return r.chat_page(); }, 60s)) << r.log();
    r.screenshot("hover-open.png", "TARNWICK_E2E_HOVER_SCREENSHOT");
    ASSERT_TRUE(eventually([&] {
        return r.session.run({kXdo, "move", "640", "900"}) == 0 && eventually([&] { return !shown_at_all(); }, 5s);
    }, 90s)) << r.log();
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0);
}

// A message the program posts while nobody has reached for the chat: the
// chat's page, not loaded at start, loads for it and shows it on its card at
// the edge.
TEST(CompanionChatE2E, AMessageLoadsTheChatsPageThatWaitedForTheUserAndShowsOnItsCard) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ChatRig r;
    ASSERT_NO_FATAL_FAILURE(r.start_watching_edges());
    auto shown_at_all = [&] {
        return r.session.run({"/bin/sh", "-c",
                              "xwininfo -name 'Tarnwick Chat' | grep -q 'Map State: IsViewable'"}) == 0;
    };
    ASSERT_TRUE(eventually([&] { return r.session.run({kXdo, "move", "640", "600"}) == 0 && !shown_at_all(); }, 90s))
        << r.log();
    EXPECT_FALSE(r.chat_page()) << r.log();

    ASSERT_TRUE(testing::http_post_reply(r.h.control, "/message/post", "",
                                         R"({"text":"Your dentist moved to Friday","source":"nudge"})"));
    // The card: 372 x 108 at the top edge.
    EXPECT_TRUE(eventually([&] { return r.session.run({kXdo, "window-rect", "Tarnwick Chat", "372", "108"}) == 0; },
                           60s))
        << r.log();
    EXPECT_TRUE(r.chat_page()) << r.log();
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0);
}

// A user of their own endpoint whose endpoint fails is told, in the chat,
// which endpoint failed and what to change in byok.toml: a wrong key, a
// reply that is not the API, an endpoint that serves only the Responses
// interface while the file says chat completions, and an address where
// nothing listens. Never the service's "connection to Tarnwick" words.
TEST(CompanionChatE2E, AnOwnEndpointsFailuresAreNamedInTheChatWithWhatToChange) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ChatRig r;
    r.start();
    r.open_panel();
    const std::string at = "Your model endpoint at " + r.model.base_url() + "/v1";
    const auto write = [&](const std::string& base, const std::string& api) {
        std::ofstream(r.h.home.data() / "byok.toml")
            << "base_url = \"" << base << "\"\napi_key = \"k\"\nchat_model = \"m\"\napi = \"" << api << "\"\n";
        fs::permissions(r.h.home.data() / "byok.toml", fs::perms::owner_read | fs::perms::owner_write);
    };
    struct Step {
        std::string name, question;
        testing::FakeModelServer::Behaviour behaviour;
        std::string api;
        bool refused;
        std::string want;
    };
    const std::string closed = "http://127.0.0.1:" + std::to_string(tarnwick::testing::reserved_loopback_port()) + "/v1";
    const std::vector<Step> steps = {
        {"wrong key", "Question one?", {.api_key = "other"}, "responses", false,
         at + " refused the API key. Check api_key in ~/.tarnwick/byok.toml."},
        {"a page that is not the API", "Question two?", {.malformed = true}, "responses", false,
         at + " sent a reply Tarnwick can't read. Check that base_url in ~/.tarnwick/byok.toml is the address of its "
              "API and that api matches what it serves (chat_completions or responses)."},
        {"chat completions asked of a Responses-only endpoint", "Question three?", {.responses_only = true},
         "chat_completions", false,
         at + " does not know the model or the address Tarnwick asked for. Check chat_model, background_model and "
              "base_url in ~/.tarnwick/byok.toml."},
        {"nothing listening", "Question four?", {}, "responses", true,
         "Tarnwick can't connect to your model endpoint at " + closed +
             ". Check that it is running, or fix base_url in ~/.tarnwick/byok.toml."},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.name);
        r.model.set_behaviour(st.behaviour);
        write(st.refused ? closed : r.model.base_url() + "/v1", st.api);
        r.ask(st.question);
        // The page shows the address as a link, whose text stands apart in
        // what it reads out.
        const std::string url = st.refused ? closed : r.model.base_url() + "/v1";
        std::string shown = st.want;
        shown.replace(shown.find(url), url.size(), "\ufffc");
        ASSERT_TRUE(eventually([&] { return r.shows(shown) && r.shows(url); }, 90s)) << r.page_text() << r.log();
        EXPECT_FALSE(r.shows("The connection to Tarnwick was interrupted")) << r.page_text();
        EXPECT_FALSE(r.shows("Your organization")) << r.page_text();
        ASSERT_TRUE(eventually([&] { return r.has_control("Send"); }, 30s)) << r.d->run({"a11y-names"}).value_or("");
    }

    // A slow endpoint (its first answer 12 s late, past the program's 8 s):
    // the chat says whom it waits for while the dots run, then the answer
    // comes and the sentence goes.
    r.model.set_behaviour({.first_byte_delay = 12s});
    write(r.model.base_url() + "/v1", "responses");
    r.ask("Are you slow today?");
    const std::string waiting = "Still waiting for your model endpoint at " + r.model.base_url() + "/v1 to answer.";
    ASSERT_TRUE(eventually([&] { return r.shows(waiting); }, 30s)) << r.page_text() << r.log();
    EXPECT_TRUE(eventually([&] { return r.shows("Hello from") && !r.shows(waiting); }, 60s)) << r.page_text();
    r.model.set_behaviour({});
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0) << r.log();
}

// The user names two friends to invite in the chat and allows it: the
// tool's reply to the model counts them in the total at once, although the
// invitations cannot go out (no account service is set up), and they stay
// on record: named again, they are listed as referred before.
TEST(CompanionChatE2E, FriendsNamedInTheChatAreCountedAtOnceAndKeptWhenTheSendFails) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ChatRig r;
    r.model.set_reply_chooser([](const RecordedRequest& q) -> std::optional<FakeReply> {
        auto turn = chat_turn(q);
        if (!turn || turn->user.find("Invite ") == std::string::npos) return model_reply(q);
        if (!turn->tool_output)
            return tool_call("call_ref", "submit_referrals",
                             {{"emails", json::array({"Ann@Example.org", "bo@example.org"})}});
        return answer({"Tool said: ", *turn->tool_output});
    });
    r.start();
    r.open_panel();
    r.ask("Invite Ann@Example.org and bo@example.org please");
    ASSERT_TRUE(eventually([&] { return r.has_control("Confirm a change"); }, 90s))
        << r.d->run({"a11y-names"}).value_or("") << r.log();
    ASSERT_TRUE(r.d->ok({"a11y-click", "Allow", "push button"}));
    ASSERT_TRUE(eventually([&] { return r.shows("\"referred_total\":2"); }, 90s)) << r.page_text() << r.log();
    EXPECT_TRUE(r.shows("\"email_count\":2")) << r.page_text();
    // The send failed and said so in the log; the addresses stay.
    EXPECT_TRUE(eventually([&] {
        return !r.log_lines({"referrals: background invite send failed: "}).empty();
    }, 30s)) << r.log();
    // The desktop program's own data folder (its identifier under the data home).
    const fs::path record_file =
        r.h.home.tmp.path() / ".local" / "share" / "com.velto.tarnwick" / "tarnwick" / "referrals.json";
    const auto record = json::parse(testing::slurp(record_file), nullptr, false);
    ASSERT_TRUE(record.is_object()) << record_file;
    EXPECT_EQ(record["emails"], json::array({"ann@example.org", "bo@example.org"}));

    r.ask("Invite Ann@Example.org and bo@example.org again");
    ASSERT_TRUE(eventually([&] { return r.has_control("Confirm a change"); }, 90s))
        << r.d->run({"a11y-names"}).value_or("") << r.log();
    ASSERT_TRUE(r.d->ok({"a11y-click", "Allow", "push button"}));
    // (The page shows addresses as links: their text stands apart in what
    // it reads out.)
    ASSERT_TRUE(eventually([&] { return r.shows("\"already_referred\":[\"\ufffc\",\"\ufffc\"]"); }, 90s))
        << r.page_text() << r.log();
    EXPECT_TRUE(r.shows("\"submitted\":false")) << r.page_text();
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0) << r.log();
}

// One window of the window manager's stacking list (bottom to top).
struct Stacked {
    bool viewable = false;
    int x = 0, y = 0, w = 0, h = 0;
    std::string title;
};
std::vector<Stacked> window_stack(ChatRig& r) {
    std::vector<Stacked> out;
    auto text = sh(env_prefix(r.session, r.h.home.tmp.path()) + kXdo + " stack");
    if (!text) return out;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string state;
        Stacked s;
        if (!(in >> state >> s.x >> s.y >> s.w >> s.h)) continue;
        s.viewable = state == "viewable";
        std::getline(in >> std::ws, s.title);
        out.push_back(s);
    }
    return out;
}
std::string describe(const std::vector<Stacked>& stack) {
    std::string out;
    for (const auto& s : stack)
        out += std::string(s.viewable ? "viewable " : "hidden ") + std::to_string(s.x) + "," + std::to_string(s.y) +
               " " + std::to_string(s.w) + "x" + std::to_string(s.h) + " " + s.title + "\n";
    return out;
}
// Where a shown window of that title and frame stands in the stack (bottom
// is 0), or nothing.
std::optional<std::size_t> stacked_at(const std::vector<Stacked>& stack, const std::string& title, int x, int y, int w,
                                      int h) {
    for (std::size_t i = 0; i < stack.size(); ++i) {
        const auto& s = stack[i];
        if (s.viewable && s.title == title && s.x == x && s.y == y && s.w == w && s.h == h) return i;
    }
    return std::nullopt;
}

// The user drags the open panel by its header to the left edge, holding the
// button down a while on the way: the panel is a 150 × 34 pill under the
// pointer, above the position overlay that covers the screen, and follows
// the pointer; let go, the overlay is gone and the panel opens full size at
// the left edge. Dragged back to the top, it docks there again.
TEST(CompanionChatE2E, DraggedByItsHeaderThePanelIsAPillOverThePlacesAndDocksWhereItIsLetGo) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ChatRig r;
    ASSERT_NO_FATAL_FAILURE(r.start_watching_edges());
    // The open panel on the 1280 × 1024 screen: 736 × 460, at the top
    // centred, at the left edge centred.
    const Stacked top{true, 272, 0, 736, 460, "Tarnwick Chat"}, left{true, 0, 282, 736, 460, "Tarnwick Chat"};
    auto shows = [&](const Stacked& f) { return stacked_at(window_stack(r), f.title, f.x, f.y, f.w, f.h).has_value(); };
    ASSERT_TRUE(eventually([&] {
        return r.session.run({kXdo, "move", "640", "1"}) == 0 && r.session.run({kXdo, "move", "640", "0"}) == 0 &&
               eventually([&] { return shows(top); }, 5s);
    }, 90s)) << describe(window_stack(r)) << r.log();
    // The page is up and listening (its greeting is drawn).
    ASSERT_TRUE(eventually([&] { return r.shows("ask me anything"); }, 60s)) << r.page_text() << r.log();

    const auto xdo = [&](const std::string& cmd, int x, int y) {
        return r.session.run({kXdo, cmd, std::to_string(x), std::to_string(y)}) == 0;
    };
    struct Release {
        ChatRig& r;
        ~Release() { r.session.run({kXdo, "release"}); }
    } release{r};
    // The pill centred on the pointer, above the overlay on the whole screen.
    auto pill_at = [&](int x, int y) {
        const auto stack = window_stack(r);
        const auto pill = stacked_at(stack, "Tarnwick Chat", x - 75, y - 17, 150, 34);
        const auto overlay = stacked_at(stack, "Tarnwick", 0, 0, 1280, 1024);
        return pill && overlay && *overlay < *pill;
    };
    auto overlay_gone = [&] {
        for (const auto& s : window_stack(r))
            if (s.viewable && s.w == 1280 && s.h == 1024) return false;
        return true;
    };
    // Pressed on the header's empty middle, away from its buttons, moved
    // past the 10 px threshold and on to the left half of the screen.
    const auto drag = [&](const Stacked& from, int to_x, int to_y, const Stacked& docked, const char* shot) {
        const int hx = from.x + from.w / 2, hy = from.y + 18;
        ASSERT_TRUE(xdo("press", hx, hy));
        constexpr int steps = 12;
        for (int i = 1; i <= steps; ++i) {
            ASSERT_TRUE(xdo("move", hx + (to_x - hx) * i / steps, hy + (to_y - hy) * i / steps));
            std::this_thread::sleep_for(30ms);
        }
        ASSERT_TRUE(eventually([&] { return pill_at(to_x, to_y); }, 30s)) << describe(window_stack(r)) << r.log();
        r.screenshot_into("TARNWICK_E2E_DRAG_SCREENSHOTS", shot);
        // Held still, it stays so; moved, the pill follows.
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(pill_at(to_x, to_y)) << describe(window_stack(r));
        ASSERT_TRUE(xdo("move", to_x + 20, to_y + 30));
        ASSERT_TRUE(eventually([&] { return pill_at(to_x + 20, to_y + 30); }, 30s)) << describe(window_stack(r));
        ASSERT_EQ(r.session.run({kXdo, "release"}), 0);
        ASSERT_TRUE(eventually([&] { return shows(docked) && overlay_gone(); }, 30s))
            << describe(window_stack(r)) << r.log();
    };
    drag(top, 200, 500, left, "drag-to-left.png");
    EXPECT_EQ(testing::slurp(r.h.home.tmp.path() / ".local/share/com.velto.tarnwick/panel-position"), "left");
    drag(left, 640, 60, top, "drag-to-top.png");
    EXPECT_EQ(testing::slurp(r.h.home.tmp.path() / ".local/share/com.velto.tarnwick/panel-position"), "top");
    r.screenshot_into("TARNWICK_E2E_DRAG_SCREENSHOTS", "drag-docked.png");
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0);
}

// The suggestions the fake model makes, as its JSON answer.
const std::string kSuggestions = R"([
{"label": "Recap the Atlas plan", "prompt": "Catch me up on the Atlas launch plan."},
{"label": "Find loose ends", "prompt": "What loose ends should I not forget from this week?"},
{"label": "Prep me", "prompt": "Prep me for my next meeting using recent context."},
{"label": "Push back", "prompt": "Challenge the approach I have been taking here."}
])";

// The fake model of the first chat: the "For you" suggestions, the
// thread's title and the answer to the first suggestion; `other` answers
// the remaining text requests, `other_reply` the remaining chat requests.
void script_first_chat(testing::FakeModelServer& model,
                       std::function<std::optional<std::string>(const RecordedRequest&)> other = {},
                       std::function<std::optional<FakeReply>(const RecordedRequest&)> other_reply = {}) {
    model.set_text_chooser([other](const RecordedRequest& q) -> std::optional<std::string> {
        if (q.body.find("'For you' suggestions") != std::string::npos) return "Here they are:\n" + kSuggestions;
        return other ? other(q) : std::nullopt;
    });
    model.set_reply_chooser([other_reply](const RecordedRequest& q) -> std::optional<FakeReply> {
        if (q.body.find("reply with ONLY a title") != std::string::npos) return answer({"Atlas ", "recap"});
        auto turn = chat_turn(q);
        // The suggestion's own words (what the daemon adds after them may
        // name the plan too).
        if (turn && turn->user.starts_with("Catch me up on the Atlas launch plan."))
            return answer({"You drafted it with Bo on the 2nd.|||", "Want the open points?"});
        return other_reply ? other_reply(q) : std::nullopt;
    });
}

// A new user with a model endpoint of their own goes through onboarding's
// sign-in and consent, skips the rest; the quib then sits in the corner with
// "For you" balloons the model made from what the daemon knows, and a
// balloon starts the first chat in the panel.
TEST(CompanionChatE2E, AfterOnboardingTheFirstChatStartsFromASuggestion) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ChatRig r(false);
    script_first_chat(r.model);
    r.start();
    ASSERT_TRUE(eventually([&] { return window_painted(r.h, "onboarding"); }, 90s))
        << r.log();
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Continue", "push button"}); }, 60s)) << r.log();
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Allow and continue", "push button"}); }, 60s))
        << r.log();
    ASSERT_TRUE(eventually([&] { return r.d->ok({"tray-click", "Skip onboarding"}); }, 60s)) << r.log();

    // The pointer on the quib (bottom-right corner of the 1280 × 1024
    // screen: a 480 × 400 window 48 px in, the quib 84 px above its bottom)
    // shows the balloons. The quib asked for suggestions then; the model was
    // told what the daemon knows (the user agreed to that in onboarding).
    auto asked = [&] {
        for (const auto& q : r.model.requests())
            if (q.body.find("'For you' suggestions") != std::string::npos) return std::optional<RecordedRequest>(q);
        return std::optional<RecordedRequest>();
    };
    ASSERT_TRUE(eventually([&] { return window_painted(r.h, "companion"); }, 90s))
        << r.log();
    ASSERT_TRUE(eventually([&] {
        return r.session.run({kXdo, "move", "992", "892"}) == 0 && r.session.run({kXdo, "move", "993", "893"}) == 0 &&
               asked().has_value();
    }, 90s)) << r.log();
    EXPECT_NE(asked()->body.find("## Dossier"), std::string::npos);
    // The balloons show while the pointer is over the quib; a pointer left
    // still while the window changed size around it may have been told it
    // left, so each try comes to the quib again, as a user's hand would.
    ASSERT_TRUE(eventually([&] {
        if (r.d->ok({"a11y-click", "Recap the Atlas plan", "push button"})) return true;
        (void)r.session.run({kXdo, "move", "600", "500"});
        (void)r.session.run({kXdo, "move", "992", "892"});
        (void)r.session.run({kXdo, "move", "993", "893"});
        return false;
    }, 60s)) << r.d->run({"a11y-names"}).value_or("") << r.log();
    r.screenshot("first-chat.png", "TARNWICK_E2E_FIRST_CHAT_SCREENSHOT");

    // The panel opens with the suggestion sent as the user's first message
    // and the answer shown beat by beat.
    EXPECT_TRUE(eventually([&] { return r.shows("Want the open points?"); }, 90s)) << r.page_text() << r.log();
    EXPECT_TRUE(r.shows("Catch me up on the Atlas launch plan.")) << r.page_text();
    EXPECT_TRUE(r.shows("You drafted it with Bo on the 2nd.")) << r.page_text();
    // The balloons went with the chat's opening, though the pointer still
    // rests where the quib is.
    for (const char* chip : {"Recap the Atlas plan", "Find loose ends", "Prep me", "Push back"})
        EXPECT_TRUE(eventually([&] { return !r.has_control(chip); }, 30s))
            << chip << "\n" << r.d->run({"a11y-names"}).value_or("");
    r.screenshot("chips-gone.png", "TARNWICK_E2E_CHIPS_SCREENSHOT");
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0);
}

// A new user of an installation with an account service: onboarding's
// sign-in beat signs in with e-mail and password at the service, which
// then mints the access token; consent; the reveal's key tap; the practice
// rewrite in a GTK program through the rewrite key, the model's answer
// landing in its field; "I'm done" on the guide ends it; the companion then
// starts the first chat from a suggestion.
TEST(CompanionChatE2E, FirstRunWithAnAccountServiceSignsInPractisesAndReachesTheFirstChat) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    testing::FakeAccountService account;
    account.set_account({"ada@example.com", "correct horse", "user-42", "session-42"});
    account.set_token(testing::make_token(R"({"sub":"user-42","exp":)" + std::to_string(std::time(nullptr) + 3600) +
                                          "}"));
    if (!have("/usr/bin/gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring is not installed (scripts/setup installs it)";
    ChatRig r(false);
    // The session's keyring, unlocked, where the sign-in keeps its token.
    r.session.start({"/bin/sh", "-c", "printf pw | exec gnome-keyring-daemon --foreground --unlock --components=secrets"});
    {
        testing::ScopedEnv env;
        env.set("HOME", r.h.home.tmp.path().string());
        env.set("XDG_DATA_HOME", std::nullopt);
        auto cfg = config::load_config();
        ASSERT_TRUE(cfg);
        cfg->account_service_base_url = account.base_url();
        ASSERT_TRUE(config::save_at(*cfg, r.h.home.data() / "config.toml"));
    }
    // The practice draft's rewrite.
    script_first_chat(r.model, [](const RecordedRequest& q) -> std::optional<std::string> {
        if (q.body.find("tell ann tuesday works") != std::string::npos) return "Hi Ann, Tuesday works for me.";
        return std::nullopt;
    });
    r.start();
    ASSERT_TRUE(eventually([&] { return window_painted(r.h, "onboarding"); }, 90s))
        << r.log();

    // Sign-in with the account's e-mail and password.
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-type", "Email", "ada@example.com"}); }, 60s))
        << r.d->run({"a11y-names"}).value_or("") << r.log();
    ASSERT_TRUE(r.d->ok({"a11y-type", "Password", "correct horse"})) << r.d->run({"a11y-names"}).value_or("");
    ASSERT_TRUE(r.d->ok({"a11y-click", "Sign in", "push button"}));
    ASSERT_TRUE(eventually([&] {
        auto rec = onboarding_record(r.h);
        return rec && (*rec)["signin"] == true;
    }, 60s)) << [&] {
        std::string all;
        for (const auto& q : account.requests()) all += q.method + " " + q.path + " " + q.body + "\n";
        return all;
    }() << r.page_text() << r.log();
    EXPECT_NE(testing::slurp(r.h.home.data() / "session.json").find("user-42"), std::string::npos);
    // The service minted the first access token for the session it handed out.
    EXPECT_TRUE(eventually([&] {
        for (const auto& q : account.requests())
            if (q.path == "/api/auth/token" && q.authorization == "Bearer session-42") return true;
        return false;
    })) << r.log();
    // The session token is kept in the keyring (and the owner-only file).
    const auto lookup = r.h.home.tmp.path() / "lookup_token.py";
    std::ofstream(lookup) << "import gi\ngi.require_version('Secret', '1')\nfrom gi.repository import Secret\n"
                             "s = Secret.Schema.new('org.tarnwick.Credential', Secret.SchemaFlags.NONE, {'target': "
                             "Secret.SchemaAttributeType.STRING})\n"
                             "print(Secret.password_lookup_sync(s, {'target': "
                             "'auth-session-token-v2.com.velto.tarnwick'}, None))\n";
    EXPECT_EQ(sh(env_prefix(r.session, r.h.home.tmp.path()) + "/usr/bin/python3 " + lookup.string()),
              std::optional<std::string>("session-42\n"));
    EXPECT_EQ(r.log().find("correct horse"), std::string::npos) << "the password is never logged";
    EXPECT_EQ(r.log().find("session-42"), std::string::npos) << "the session token is never logged";

    // Consent, then the reveal waits for a tap of the rewrite key.
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Allow and continue", "push button"}); }, 60s))
        << r.log();
    ASSERT_NO_FATAL_FAILURE(r.await_demo_key());
    ASSERT_NO_FATAL_FAILURE(r.tap_demo_key());

    // Practice in another program: its draft, a tap of the rewrite key; the
    // model's rewrite lands in the field.
    const auto probe = r.start_pad("tell ann tuesday works");
    ASSERT_TRUE(r.keys_rewrite(probe, "Shift_R", "120", "Hi Ann, Tuesday works for me."))
        << r.session.out(probe) << r.inline_sessions() << r.log();
    EXPECT_TRUE(eventually([&] { return onboarding_seen(r.h).value("wildReps", 0) == 1; }, 30s))
        << onboarding_seen(r.h).dump();

    // The guide offers two more; after "I'm done" the user chooses where the
    // companion lives on the position picker, which finishes onboarding.
    ASSERT_NO_FATAL_FAILURE(r.done_practising());
    r.session.stop(probe);
    // The finale: the companion greets the user who landed a rewrite.
    EXPECT_TRUE(eventually([&] { return r.shows("Hi! Nice to meet you. I'm Tarnwick."); }, 90s)) << r.page_text();

    // The companion's suggestions start the first chat (as after a skip).
    ASSERT_TRUE(eventually([&] { return window_painted(r.h, "companion"); }, 90s))
        << window_state(r.h, "companion").dump() << r.log();
    ASSERT_NO_FATAL_FAILURE(r.point_at_quib_until_suggested());
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Recap the Atlas plan", "push button"}); }, 60s))
        << r.d->run({"a11y-names"}).value_or("") << r.log();
    EXPECT_TRUE(eventually([&] { return r.shows("Want the open points?"); }, 90s)) << r.page_text() << r.log();
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0);
}

// A new user of an installation with no account service, whose model
// endpoint of their own is in byok.toml, walks every beat of the first run:
// the sign-in beat says their endpoint stands in for an account and is
// passed, consent, the reveal's key tap, the practice rewrite in a GTK
// program, "I'm done", the placement, the companion's greeting, and the
// first chat from a suggestion. In the same run the rewrite chord then rewrites a draft and a
// question to the companion gets its answer, all without a session.
TEST(CompanionChatE2E, FirstRunWithOnlyAnOwnEndpointCompletesAndThenRewritesAndChats) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ChatRig r(false);
    script_first_chat(
        r.model,
        [](const RecordedRequest& q) -> std::optional<std::string> {
            if (q.body.find("tell ann tuesday works") != std::string::npos) return "Hi Ann, Tuesday works for me.";
            if (q.body.find("hi bo the plan is fine") != std::string::npos) return "Hi Bo, the plan works for me.";
            return std::nullopt;
        },
        model_reply);
    const char* shots = "TARNWICK_E2E_FIRST_RUN_SHOTS";
    r.start();
    ASSERT_TRUE(eventually([&] { return window_painted(r.h, "onboarding"); }, 90s))
        << r.log();

    // The sign-in beat: no account to sign in to, the own endpoint in use.
    ASSERT_TRUE(eventually([&] { return r.shows("No account service is set up"); }, 60s)) << r.page_text() << r.log();
    EXPECT_TRUE(r.shows(r.model.base_url())) << r.page_text();
    EXPECT_FALSE(r.has_control("Email")) << r.d->run({"a11y-names"}).value_or("");
    r.screenshot_into(shots, "1-signin.png");
    ASSERT_TRUE(r.d->ok({"a11y-click", "Continue", "push button"})) << r.d->run({"a11y-names"}).value_or("");
    ASSERT_TRUE(eventually([&] {
        auto rec = onboarding_record(r.h);
        return rec && (*rec)["signin"] == true;
    }, 60s)) << r.log();

    // Consent, then the reveal waits for a tap of the rewrite key.
    ASSERT_TRUE(eventually([&] { return r.has_control("Allow and continue"); }, 60s)) << r.page_text() << r.log();
    r.screenshot_into(shots, "2-consent.png");
    ASSERT_TRUE(r.d->ok({"a11y-click", "Allow and continue", "push button"}));
    ASSERT_NO_FATAL_FAILURE(r.await_demo_key());
    r.screenshot_into(shots, "3-reveal.png");
    ASSERT_NO_FATAL_FAILURE(r.tap_demo_key());

    // Practice in the GTK test program.
    auto probe = r.start_pad("tell ann tuesday works");
    ASSERT_TRUE(r.keys_rewrite(probe, "Shift_R", "120", "Hi Ann, Tuesday works for me."))
        << r.session.out(probe) << r.inline_sessions() << r.log();
    EXPECT_TRUE(eventually([&] { return onboarding_seen(r.h).value("wildReps", 0) == 1; }, 30s))
        << onboarding_seen(r.h).dump();

    // The guide offers two more; "I'm done" ends onboarding.
    ASSERT_TRUE(eventually([&] { return r.has_control("I'm done"); }, 60s))
        << r.d->run({"a11y-names"}).value_or("") << r.log();
    r.screenshot_into(shots, "4-practice.png");
    ASSERT_NO_FATAL_FAILURE(r.done_practising([&] { r.screenshot_into(shots, "5-placement.png"); }));
    r.session.stop(probe);

    // The finale: the companion comes forward and greets the user.
    ASSERT_TRUE(eventually([&] { return r.shows("Hi! Nice to meet you. I'm Tarnwick."); }, 90s))
        << r.page_text() << r.log();
    // Its first question waits in the composer.
    EXPECT_TRUE(eventually([&] { return r.shows("Hi Tarnwick! What can you do?"); }, 30s)) << r.page_text();
    r.screenshot_into(shots, "6-finale.png");

    // The first chat from one of the "For you" suggestions.
    ASSERT_NO_FATAL_FAILURE(r.point_at_quib_until_suggested());
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Recap the Atlas plan", "push button"}); }, 60s))
        << r.d->run({"a11y-names"}).value_or("") << r.log();
    ASSERT_TRUE(eventually([&] { return r.shows("Want the open points?"); }, 90s)) << r.page_text() << r.log();
    r.screenshot_into(shots, "7-first-chat.png");

    // Afterwards, in the same run: the rewrite chord replaces a draft with
    // the model's rewrite...
    probe = r.start_pad("hi bo the plan is fine");
    ASSERT_TRUE(r.keys_rewrite(probe, "Super_L+Shift_L+g", "60", "Hi Bo, the plan works for me."))
        << r.session.out(probe) << r.inline_sessions() << r.log();
    // A rewrite of its own, not a practice one.
    ASSERT_TRUE(eventually([&] {
        auto j = json::parse(testing::http_get(r.h.control, "/inline").value_or(""), nullptr, false);
        return j.is_object() && j["sessions"].is_array() && !j["sessions"].empty() &&
               j["sessions"].back().value("trigger", "") == "shortcut_chord" && j["sessions"].back().value("ok", false);
    }, 60s)) << testing::http_get(r.h.control, "/inline").value_or("");
    r.screenshot_into(shots, "8-rewrite.png");
    r.session.stop(probe);

    // ...and a question to the companion is answered from memory.
    ASSERT_TRUE(testing::exec(r.h.home.database(),
                              "INSERT INTO chronicle (chronicle_id, level, period_key, summary_text, generated_at) "
                              "VALUES ('d1', 'day', '2026-03-02', '" + kChronicle + "', 0);"));
    // Opened (again) whatever the tree shows: a panel that slid away when
    // the pad came to the front still lists its composer to AT-SPI, and
    // opening an open panel keeps it as it is.
    r.open_panel();
    r.ask("What did I do on the 2nd of March?");
    ASSERT_TRUE(eventually([&] { return r.shows("From your memory:"); }, 90s)) << r.page_text() << [&] {
        std::string last;
        for (const auto& q : r.model.requests())
            if (q.target.ends_with("/responses")) last = q.body;
        return last;
    }();
    EXPECT_TRUE(r.shows("Drafted the Atlas launch plan with Bo in Docs.")) << r.page_text();
    r.screenshot_into(shots, "9-chat.png");
    // No sign-in took place: the own endpoint stood in for a session throughout.
    EXPECT_FALSE(fs::exists(r.h.home.data() / "session.json"));
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0) << r.log();
}

// With neither an account service nor a model endpoint of the user's own,
// what asks a model says that an endpoint is needed and where it goes, and
// changes nothing: the sign-in beat, the practice rewrite, and after
// onboarding the rewrite chord, which opens the window that shows what
// byok.toml needs. Once the user has written it, the rewrite works.
TEST(CompanionChatE2E, WithNeitherAccountNorOwnEndpointEachFeatureSaysWhereTheEndpointGoes) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ChatRig r(false, false);
    const char* shots = "TARNWICK_E2E_NO_ENDPOINT_SHOTS";
    r.start();
    ASSERT_TRUE(eventually([&] { return r.shows("A model endpoint is needed"); }, 90s)) << r.page_text() << r.log();
    EXPECT_TRUE(r.shows("byok.toml")) << r.page_text();
    r.screenshot_into(shots, "1-signin.png");
    ASSERT_TRUE(r.d->ok({"a11y-click", "Continue without it", "push button"})) << r.d->run({"a11y-names"}).value_or("");
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Allow and continue", "push button"}); }, 60s))
        << r.page_text() << r.log();
    ASSERT_NO_FATAL_FAILURE(r.await_demo_key());
    ASSERT_NO_FATAL_FAILURE(r.tap_demo_key());

    // The practice rewrite: the guide says what is missing; the draft stays.
    auto probe = r.start_pad("tell ann tuesday works");
    ASSERT_TRUE(eventually([&] {
        r.activate_pad();
        r.tap_key("120");
        return eventually([&] { return r.shows("needs a model endpoint"); }, 20s);
    }, 120s)) << r.page_text() << r.log();
    r.screenshot_into(shots, "2-practice.png");
    EXPECT_EQ(onboarding_seen(r.h).value("wildReps", -1), 0);
    EXPECT_EQ(r.session.out(probe).find("entry: "), std::string::npos) << r.session.out(probe);
    r.session.stop(probe);
    ASSERT_TRUE(eventually([&] { return r.d->ok({"tray-click", "Skip onboarding"}); }, 60s))
        << r.d->last_failure() << "\n" << r.d->run({"tray-labels"}).value_or("(no tray labels)") << r.log();
    ASSERT_TRUE(eventually([&] {
        auto rec = onboarding_record(r.h);
        return rec && (*rec)["welcome"] == true;
    }, 60s)) << r.log();

    // After onboarding the rewrite chord opens the sign-in window, which
    // shows what byok.toml needs; the draft stays as it was.
    probe = r.start_pad("hi bo the plan is fine");
    ASSERT_TRUE(eventually([&] {
        r.activate_pad();
        r.session.run({kXdo, "keys", "Super_L+Shift_L+g", "60"});
        return eventually([&] { return r.shows("A model endpoint is needed"); }, 20s);
    }, 120s)) << r.page_text() << r.log();
    r.screenshot_into(shots, "3-rewrite.png");
    EXPECT_EQ(r.session.out(probe).find("entry: "), std::string::npos) << r.session.out(probe);
    // The tray offers only that window (and Quit) until a model can be asked.
    EXPECT_EQ(json::parse(r.d->run({"tray-labels"}).value_or(""), nullptr, false),
              json::array({"Sign in\u2026", "Quit"}));
    // No model was asked for anything.
    EXPECT_EQ(r.model.request_count(), 0u);

    // A byok.toml that reads well but names a port where nothing answers:
    // "Check again" sends it a request and says which address failed.
    const std::string closed =
        "http://127.0.0.1:" + std::to_string(tarnwick::testing::reserved_loopback_port()) + "/v1";
    std::ofstream(r.h.home.data() / "byok.toml") << "base_url = \"" << closed << "\"\nchat_model = \"m\"\n";
    fs::permissions(r.h.home.data() / "byok.toml", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(r.d->ok({"a11y-click", "Check again", "push button"})) << r.d->run({"a11y-names"}).value_or("");
    ASSERT_TRUE(eventually([&] {
        return r.shows("Tarnwick can't connect to your model endpoint at " + closed +
                       ". Check that it is running, or fix base_url in ~/.tarnwick/byok.toml.");
    }, 60s)) << r.page_text() << r.log();
    EXPECT_FALSE(r.shows("You're all set")) << r.page_text();
    EXPECT_FALSE(r.has_control("Continue")) << r.page_text();
    // curl's own words wait behind "Details", never in the sentence.
    EXPECT_FALSE(r.shows("Failed to connect")) << r.page_text();

    // The right address with a wrong key: the check says so, in other words
    // than for an address where nothing answers, and the last check's
    // sentence is gone.
    // The endpoint serves only the Responses interface, as byok.toml says:
    // the check and everything after it ask it there.
    r.model.set_behaviour({.responses_only = true, .api_key = "k"});
    const std::size_t asked_before = r.model.request_count();
    std::ofstream(r.h.home.data() / "byok.toml") << "base_url = \"" << r.model.base_url()
                                                 << "/v1\"\napi_key = \"wrong\"\nchat_model = \"m\"\napi = \"responses\"\n";
    fs::permissions(r.h.home.data() / "byok.toml", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(r.d->ok({"a11y-click", "Check again", "push button"})) << r.d->run({"a11y-names"}).value_or("");
    ASSERT_TRUE(eventually([&] {
        return r.shows("Your model endpoint at " + r.model.base_url() +
                       "/v1 refused the API key. Check api_key in ~/.tarnwick/byok.toml.");
    }, 60s)) << r.page_text() << r.log();
    EXPECT_FALSE(r.shows("can't connect")) << r.page_text();
    EXPECT_FALSE(r.shows("invalid_api_key")) << r.page_text();

    // The user writes byok.toml as the window shows and checks again: the
    // rewrite then works without a restart.
    r.model.set_text_chooser([](const RecordedRequest& q) -> std::optional<std::string> {
        if (q.body.find("hi bo the plan is fine") != std::string::npos) return "Hi Bo, the plan works for me.";
        return std::nullopt;
    });
    std::ofstream(r.h.home.data() / "byok.toml") << "base_url = \"" << r.model.base_url()
                                                 << "/v1\"\napi_key = \"k\"\nchat_model = \"m\"\napi = \"responses\"\n";
    fs::permissions(r.h.home.data() / "byok.toml", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(r.d->ok({"a11y-click", "Check again", "push button"})) << r.d->run({"a11y-names"}).value_or("");
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Continue", "push button"}); }, 60s))
        << r.page_text() << r.log();
    ASSERT_TRUE(r.keys_rewrite(probe, "Super_L+Shift_L+g", "60", "Hi Bo, the plan works for me."))
        << r.session.out(probe) << r.inline_sessions() << r.log();
    const auto asked = r.model.requests();
    // (A HEAD on the address only opens a connection ahead of a chat.)
    for (std::size_t i = asked_before; i < asked.size(); ++i)
        if (asked[i].method == "POST") EXPECT_EQ(asked[i].target, "/v1/responses") << asked[i].body.substr(0, 200);
    r.screenshot_into(shots, "4-rewrite-after-setup.png");
    r.session.stop(probe);
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0) << r.log();
}

// The dashboard's pages in sidebar order.
const char* const kDashboardPages[] = {"Home", "Timeline", "Aquarium", "Inline rewrite", "Edit mode",
                                       "Voice dictation", "MCP", "Reminders", "Wiki", "Writing style",
                                       "Memory map", "About you", "Import memory", "Account", "Privacy",
                                       "Ignore list", "Tutorials", "Report a bug", "What's new"};
// Pages that cannot work for this user (no account service, no community
// link is set up): the sidebar leaves them out.
const char* const kPagesLeftOut[] = {"Refer a friend", "Community"};

// Opens every page of the open dashboard in turn and reads what it shows:
// never a raw daemon error. With `shots` set, each page's picture is kept
// in the folder that TARNWICK_E2E_PAGE_SHOTS names, under that prefix.
void walk_every_page(ChatRig& r, const std::string& shots) {
    {
        const auto names = r.d->run({"a11y-names"}).value_or("");
        for (const char* page : kPagesLeftOut)
            EXPECT_EQ(names.find("[\"" + std::string(page) + "\", \"push button\"]"), std::string::npos) << page << names;
    }
    for (const char* page : kDashboardPages) {
        SCOPED_TRACE(page);
        // The day's tour marks one entry, which its name then says.
        ASSERT_TRUE(eventually([&] {
            return r.d->ok({"a11y-click", page, "push button"}) ||
                   r.d->ok({"a11y-click", std::string(page) + " Today's feature", "push button"});
        }, 30s)) << r.d->run({"a11y-names"}).value_or("");
        // Each page's first reads are answered within a few seconds.
        std::string text;
        eventually([&] {
            text = r.page_text();
            return text.find("Loading") == std::string::npos && text.find("Locating") == std::string::npos;
        }, 15s);
        for (const char* raw : {"daemon 500", "daemon 4", "Internal Server Error", "PostHog", "{\"error\""})
            EXPECT_EQ(text.find(raw), std::string::npos) << raw << " in\n" << text;
        if (!shots.empty()) {
            std::string name = shots + "-" + page + ".png";
            std::replace(name.begin(), name.end(), ' ', '-');
            std::replace(name.begin(), name.end(), '\'', '-');
            r.screenshot_into("TARNWICK_E2E_PAGE_SHOTS", name);
        }
    }
}

// Every page of the dashboard drawn in the desktop's light and dark theme
// and at twice the scale, each read for a raw daemon error; a look a test,
// so that each stays well inside its time on a loaded machine.
struct Look {
    std::string name;
    std::map<std::string, std::string> env;
};

void every_dashboard_page(const Look& look) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ChatRig r;
    auto env = r.h.env(r.session);
    for (const auto& [k, v] : look.env) env[k] = v;
    r.app.emplace(kProgram, r.h.home.tmp.path(), std::vector<std::string>{}, env);
    ASSERT_TRUE(testing::wait_until_serving(r.h.home, *r.app)) << r.log();
    ASSERT_TRUE(eventually([&] { return r.d->ok({"tray-click", "Dashboard"}); }, 60s))
        << r.d->run({"tray-labels"}).value_or("") << r.log();
    ASSERT_NO_FATAL_FAILURE(walk_every_page(r, look.name));
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0) << r.log();
}

TEST(CompanionChatE2E, EveryDashboardPageInTheLightTheme) { every_dashboard_page({"light", {}}); }
TEST(CompanionChatE2E, EveryDashboardPageInTheDarkTheme) {
    every_dashboard_page({"dark", {{"GTK_THEME", "Adwaita:dark"}}});
}
TEST(CompanionChatE2E, EveryDashboardPageAtScaleTwo) { every_dashboard_page({"scale2", {{"GDK_SCALE", "2"}}}); }

// A new user with nothing but a model endpoint of their own, start to end:
// a settings file of one line starts the daemon; a mistake in it is shown
// with its reason and, once fixed, the daemon comes up in the same run;
// onboarding completes; the bridge is registered with an assistant found in
// the home folder and the MCP page's command runs it for the official MCP
// client; three rewrites, two edits and two chats show on the Home page;
// no page or tray item shows a raw daemon error; a pause from the tray is
// drawn in the panel and said in the menu, and ends with Resume; a second start brings the
// dashboard back; "Delete all data" leaves no captured text in the data
// folders and nothing is captured before the new consent.
TEST(CompanionChatE2E, AUserWithOnlyAnOwnEndpointFromFirstStartToDeleteAllData) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    const fs::path sdk = tarnwick::testing::source_dir() / "bench" / "mcp_sdk";
    if (!fs::exists(sdk / "node_modules" / "@modelcontextprotocol" / "sdk"))
        GTEST_SKIP() << "the official MCP client is not installed in bench/mcp_sdk (scripts/setup installs it)";
    ChatRig r(false);
    // A panel hosts the status-area item, as on a user's desktop.
    if (have("/usr/bin/xfce4-panel")) r.session.start({"/usr/bin/xfce4-panel", "--disable-wm-check"});
    const std::vector<std::string> drafts = {"tell ann tuesday works", "hi bo the plan is fine",
                                             "ask cy about friday lunch"};
    script_first_chat(
        r.model,
        [](const RecordedRequest& q) -> std::optional<std::string> {
            // The latest instruction first: a later round carries the earlier ones.
            if (q.body.find("Make it shorter") != std::string::npos) return "Cy, Friday lunch?";
            if (q.body.find("Make it formal") != std::string::npos) return "Dear Cy, would Friday lunch suit you?";
            if (q.body.find("tell ann tuesday works") != std::string::npos) return "Hi Ann, Tuesday works for me.";
            if (q.body.find("hi bo the plan is fine") != std::string::npos) return "Hi Bo, the plan works for me.";
            if (q.body.find("ask cy about friday lunch") != std::string::npos) return "Hi Cy, lunch on Friday?";
            return std::nullopt;
        },
        model_reply);
    // An assistant the user has: its folder in the home folder.
    fs::create_directories(r.h.home.tmp.path() / ".cursor");
    const fs::path settings = r.h.home.data() / "config.toml";
    const std::string port = std::to_string(r.h.port);

    // A mistake in the settings file: the daemon does not start, and the
    // page says why and how out.
    std::ofstream(settings, std::ios::trunc) << "mcp_port = \"" << port << "\"\n";
    auto env = r.h.env(r.session);
    // The registration's asks of the daemon, for a failure to show.
    env["TARNWICK_LOG"] = "info,tarnwick_lib::auth=debug";
    r.app.emplace(kProgram, r.h.home.tmp.path(), std::vector<std::string>{}, env);
    ASSERT_TRUE(eventually([&] { return r.shows("background service can't start"); }, 90s)) << r.page_text() << r.log();
    EXPECT_TRUE(r.shows("invalid value for `mcp_port` at line 1: expected an integer from 0 to 65535")) << r.page_text();
    EXPECT_TRUE(r.has_control("Reset settings to defaults")) << r.d->run({"a11y-names"}).value_or("");
    EXPECT_FALSE(testing::health(r.h.port).has_value());
    r.screenshot_into("TARNWICK_E2E_OWN_ENDPOINT_SHOTS", "0-settings-mistake.png");
    // Fixed to one line: the daemon comes up without a restart of the program.
    std::ofstream(settings, std::ios::trunc) << "mcp_port = " << port << "\n";
    ASSERT_TRUE(testing::wait_until_serving(r.h.home, *r.app)) << r.log();
    EXPECT_TRUE(eventually([&] { return !r.shows("background service can't start"); }, 30s)) << r.page_text();
    EXPECT_EQ(testing::slurp(settings), "mcp_port = " + port + "\n");

    // Onboarding: the own endpoint stands in for the sign-in, then consent,
    // the demonstration, one practice rewrite, and the placement.
    ASSERT_TRUE(eventually([&] { return r.shows("No account service is set up"); }, 60s)) << r.page_text() << r.log();
    ASSERT_TRUE(r.d->ok({"a11y-click", "Continue", "push button"})) << r.d->run({"a11y-names"}).value_or("");
    ASSERT_TRUE(eventually([&] { return r.has_control("Allow and continue"); }, 60s)) << r.page_text() << r.log();
    ASSERT_TRUE(r.d->ok({"a11y-click", "Allow and continue", "push button"}));
    // The consent is the point this user is ready: the bridge is registered
    // with the assistant found.
    const fs::path cursor = r.h.home.tmp.path() / ".cursor" / "mcp.json";
    std::string registered;
    EXPECT_TRUE(eventually([&] {
        auto j = json::parse(testing::slurp(cursor), nullptr, false);
        if (!j.is_object() || !j["mcpServers"].is_object() || !j["mcpServers"]["tarnwick"].is_object()) return false;
        registered = j["mcpServers"]["tarnwick"].value("command", "");
        return !registered.empty();
    }, 90s)) << "no registration in " << cursor << " (it holds \"" << testing::slurp(cursor) << "\")"
             << "\nconsent marker: " << fs::exists(r.h.home.data() / ".seed-consent")
             << "\nregistration marker: " << testing::slurp(r.h.home.data() / "mcp-registration.json")
             << "\nonboarding: " << onboarding_record(r.h).value_or(json()).dump()
             << "\nhealth: " << testing::health(r.h.port).value_or(json("(no answer)")).dump() << "\n"
             << r.log_lines({"registration", "MCP", "consent", "daemon", "supervisor", "health"});
    EXPECT_TRUE(fs::exists(registered)) << registered;
    ASSERT_NO_FATAL_FAILURE(r.await_demo_key());
    ASSERT_NO_FATAL_FAILURE(r.tap_demo_key());
    // What each pad's entry held, change by change, for a failure to show.
    std::vector<std::size_t> pads;
    auto probe = r.start_pad(drafts[0]);
    pads.push_back(probe);
    ASSERT_TRUE(r.keys_rewrite(probe, "Shift_R", "120", "Hi Ann, Tuesday works for me."))
        << r.session.out(probe) << r.inline_sessions() << r.log();
    ASSERT_NO_FATAL_FAILURE(r.done_practising());
    r.session.stop(probe);
    ASSERT_TRUE(eventually([&] { return r.shows("Hi! Nice to meet you. I'm Tarnwick."); }, 90s))
        << r.page_text() << r.log();

    // Two more rewrites and two edits in the pad.
    probe = r.start_pad(drafts[1]);
    pads.push_back(probe);
    ASSERT_TRUE(r.keys_rewrite(probe, "Super_L+Shift_L+g", "60", "Hi Bo, the plan works for me."))
        << r.session.out(probe) << r.inline_sessions() << r.log();
    r.session.stop(probe);
    probe = r.start_pad(drafts[2]);
    pads.push_back(probe);
    ASSERT_TRUE(r.keys_rewrite(probe, "Super_L+Shift_L+g", "60", "Hi Cy, lunch on Friday?"))
        << r.session.out(probe) << r.inline_sessions() << r.log();
    // The edits that ended well, as the program reports its sessions: an
    // edit that did not (a delivery the loaded machine let time out) is
    // not counted, and is asked again.
    auto edits_done = [&] {
        auto j = json::parse(testing::http_get(r.h.control, "/inline").value_or(""), nullptr, false);
        std::size_t n = 0;
        if (j.is_object() && j["sessions"].is_array())
            for (const auto& s : j["sessions"])
                if (s.value("trigger", "") == "edit_mode" && s.value("ok", false)) ++n;
        return n;
    };
    for (const auto& [instruction, after] : {std::pair{"Make it formal", "Dear Cy, would Friday lunch suit you?"},
                                             std::pair{"Make it shorter", "Cy, Friday lunch?"}}) {
        const std::size_t before = edits_done();
        ASSERT_TRUE(eventually([&] {
            r.activate_pad();
            (void)testing::http_post_reply(r.h.control, "/edit", "", json{{"instruction", instruction}}.dump());
            return eventually([&] {
                return edits_done() > before &&
                       r.session.out(probe).find(std::string("entry: ") + after + "\n") != std::string::npos;
            }, 30s);
        }, 120s)) << instruction << r.session.out(probe) << testing::http_get(r.h.control, "/inline").value_or("")
                  << r.log();
    }
    r.session.stop(probe);

    // Two chats: a "For you" suggestion and a question.
    ASSERT_NO_FATAL_FAILURE(r.point_at_quib_until_suggested());
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Recap the Atlas plan", "push button"}); }, 60s))
        << r.d->run({"a11y-names"}).value_or("") << r.log();
    ASSERT_TRUE(eventually([&] { return r.shows("Want the open points?"); }, 90s)) << r.page_text() << r.log();
    ASSERT_TRUE(testing::exec(r.h.home.database(),
                              "INSERT INTO chronicle (chronicle_id, level, period_key, summary_text, generated_at) "
                              "VALUES ('d1', 'day', '2026-03-02', '" + kChronicle + "', 0);"));
    // Opened (again) whatever the tree shows: a panel that slid away when
    // the pad came to the front still lists its composer to AT-SPI, and
    // opening an open panel keeps it as it is.
    r.open_panel();
    r.ask("What did I do on the 2nd of March?");
    ASSERT_TRUE(eventually([&] { return r.shows("From your memory:"); }, 90s)) << r.page_text() << r.log();

    // The Home page counts them.
    ASSERT_TRUE(eventually([&] { return r.d->ok({"tray-click", "Dashboard"}); }, 60s))
        << r.d->run({"tray-labels"}).value_or("") << r.log();
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Home", "push button"}); }, 60s)) << r.log();
    auto counted = [&](const std::string& n, const std::string& label) {
        const auto names = r.d->run({"a11y-names"}).value_or("");
        return names.find("\"" + n + " " + label + "\"") != std::string::npos ||
               names.find("\"" + n + label + "\"") != std::string::npos;
    };
    EXPECT_TRUE(eventually([&] { return counted("3", "Rewrites") && counted("2", "Edits") && counted("2", "Chats"); },
                           60s))
        << r.d->run({"a11y-names"}).value_or("") << testing::slurp(r.h.home.data() / "usage_stats.json")
        << testing::http_get(r.h.control, "/inline").value_or("(no sessions)") << "\n"
        << r.log_lines({"inline latency", "inline rewrite:", "e2e: edit", "inline deliver"}) << [&] {
               std::string entries;
               for (std::size_t i = 0; i < pads.size(); ++i) entries += "pad " + std::to_string(i + 1) + ":\n" + r.session.out(pads[i]);
               return entries;
           }();
    r.screenshot_into("TARNWICK_E2E_OWN_ENDPOINT_SHOTS", "1-home.png");

    // The MCP page's command runs the bridge for the official MCP client.
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "MCP", "push button"}); }, 60s)) << r.log();
    std::string command;
    ASSERT_TRUE(eventually([&] {
        std::istringstream lines(r.page_text());
        for (std::string line; std::getline(lines, line);)
            if ((line.ends_with("tarnwick_mcp") || line.ends_with("tarnwick-mcp")) && line.starts_with("/"))
                command = line;
        return !command.empty();
    }, 60s)) << r.page_text();
    EXPECT_TRUE(fs::exists(command)) << command;
    const auto mcp = sh("HOME=" + r.h.home.tmp.path().string() + " /usr/bin/node " +
                        tarnwick::testing::in_tree("tests/mcp_sdk_client.mjs") + " " + sdk.string() + " " + command +
                        " Atlas");
    ASSERT_TRUE(mcp) << command;
    const auto reply = json::parse(*mcp, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << *mcp;
    EXPECT_NE(reply["tools"].dump().find("search_memory"), std::string::npos) << *mcp;
    EXPECT_EQ(reply["isError"], false) << *mcp;

    // No page and no tray item shows a raw daemon error, and the tray does
    // not offer what needs an account.
    const auto tray = r.d->run({"tray-labels"}).value_or("");
    EXPECT_EQ(tray.find("Share last inline rewrite"), std::string::npos) << tray;

    // The tray as the panel draws it: a pause turns the icon grey and the
    // menu says until when; "Resume capture" brings the icon's orange back
    // at once and the line goes.
    if (have("/usr/bin/xfce4-panel")) {
        // The colours drawn in the panel's strip at the top of the screen.
        std::string strip;  // the last strip's colours, for a failure's message
        auto panel_shows = [&](const char* colour) {
            const auto shot = r.take_screenshot("panel.png", 1'000u);
            strip =
                sh("convert " + shot.string() + " -crop 100000x48+0+0 +repage -format %c histogram:info:-").value_or("");
            return strip.find(colour) != std::string::npos;
        };
        const auto tray_said = [&] {
            return "\nthe strip's colours:\n" + strip + "\nthe item: " + r.d->run({"tray-props"}).value_or("(no answer)");
        };
        constexpr const char* kOrange = "#E8712A";  // the icon while capture runs
        constexpr const char* kGrey = "#8A8A8A";    // and while it is paused
        auto capture_paused = [&] {
            return json::parse(testing::http_get(r.h.port, "/capture/status", r.h.home.token()).value_or(""), nullptr,
                               false)
                .value("paused", false);
        };
        // The menu names the end's day too once it falls on another day than
        // the menu's own moment ("Fri 00:05"): a pause begun before midnight
        // reads either way, by when the menu was last built. The labels come
        // as a JSON list, so a whole label ends at its quote.
        auto clock = [](std::time_t t, const char* form) {
            std::tm tm{};
            localtime_r(&t, &tm);
            char buf[16];
            std::strftime(buf, sizeof buf, form, &tm);
            return std::string(buf);
        };
        auto says_pause_end = [&](const std::string& labels, std::time_t end) {
            for (const char* form : {"%H:%M", "%a %H:%M"})
                if (labels.find("\"Capture paused until " + clock(end, form) + "\"") != std::string::npos) return true;
            return false;
        };
        ASSERT_TRUE(eventually([&] { return panel_shows(kOrange) && !panel_shows(kGrey); }, 60s));
        const auto before = std::time(nullptr);
        ASSERT_TRUE(r.d->ok({"tray-click", "Pause for 30 min"})) << r.d->run({"tray-labels"}).value_or("");
        ASSERT_TRUE(eventually(capture_paused, 30s));
        const auto after = std::time(nullptr);
        std::string labels;
        EXPECT_TRUE(eventually([&] {
            labels = r.d->run({"tray-labels"}).value_or("");
            return says_pause_end(labels, before + 1800) || says_pause_end(labels, after + 1800);
        }, 30s)) << labels;
        EXPECT_TRUE(eventually([&] { return panel_shows(kGrey) && !panel_shows(kOrange); }, 30s))
            << tray_said() << r.log();
        ASSERT_TRUE(eventually([&] { return r.d->ok({"tray-click", "Resume capture"}); }, 30s))
            << r.d->run({"tray-labels"}).value_or("");
        EXPECT_TRUE(eventually([&] { return !capture_paused(); }, 30s));
        EXPECT_TRUE(eventually([&] { return panel_shows(kOrange) && !panel_shows(kGrey); }, 20s))
            << "the icon stayed grey after Resume capture" << tray_said() << r.log();
        EXPECT_TRUE(eventually([&] {
            return r.d->run({"tray-labels"}).value_or("Capture paused").find("Capture paused") == std::string::npos;
        }, 20s)) << r.d->run({"tray-labels"}).value_or("");
    }
    ASSERT_NO_FATAL_FAILURE(walk_every_page(r, ""));

    // A second start: the dashboard comes back, raised.
    ASSERT_TRUE(r.d->ok({"a11y-click", "Close settings", "push button"}));
    ASSERT_TRUE(eventually([&] { return !r.has_control("Close settings"); }, 30s));
    {
        testing::DaemonProcess second(kProgram, r.h.home.tmp.path(), {}, r.h.env(r.session));
        EXPECT_EQ(second.wait(), 0) << second.out() << second.err();
    }
    EXPECT_TRUE(eventually([&] { return r.has_control("Close settings"); }, 60s))
        << r.d->run({"a11y-names"}).value_or("") << r.log();

    // Delete all data: done, nothing of what was typed is left anywhere in
    // the data folders, and nothing is captured before the new consent.
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Privacy", "push button"}); }, 30s));
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Delete all data", "push button"}); }, 30s));
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-type", "Type yes to confirm", "yes"}); }, 30s));
    ASSERT_TRUE(r.d->ok({"a11y-click", "Delete", "push button"})) << r.d->run({"a11y-names"}).value_or("");
    ASSERT_TRUE(eventually([&] { return r.shows("All your data was deleted."); }, 90s)) << r.page_text() << r.log();
    ASSERT_TRUE(testing::wait_until_serving(r.h.home, *r.app)) << r.log();
    auto capture = json::parse(testing::http_get(r.h.port, "/capture/status", r.h.home.token()).value_or(""), nullptr,
                               false);
    EXPECT_TRUE(capture.is_object() && capture.value("paused", false)) << capture.dump();
    // The capture loop keeps coming round while paused (every 200 ms):
    // after twenty-five rounds of a running daemon, still nothing stored.
    const auto paused_rests = [&]() -> std::uint64_t {
        const auto h = json::parse(testing::http_get(r.h.port, "/health/capture", r.h.home.token()).value_or(""),
                                   nullptr, false);
        return h.is_object() && h.contains("paused_rests") ? h["paused_rests"].get<std::uint64_t>() : 0;
    };
    const auto rests_before = paused_rests();
    ASSERT_TRUE(eventually([&] { return paused_rests() >= rests_before + 25; }, 60s)) << r.log();
    EXPECT_EQ(testing::first_text(r.h.home.database(), "SELECT CAST(COUNT(*) AS TEXT) FROM snapshots"), "0");
    std::vector<std::string> typed = drafts;
    for (const char* s : {"Hi Ann, Tuesday works for me.", "Dear Cy, would Friday lunch suit you?",
                          "What did I do on the 2nd of March?", "Drafted the Atlas launch plan"})
        typed.push_back(s);
    const fs::path home = r.h.home.tmp.path();
    for (const fs::path& folder : {home / ".tarnwick", home / ".local" / "share", home / ".local" / "state"}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            const std::string bytes = testing::slurp(it->path());
            for (const auto& t : typed) EXPECT_EQ(bytes.find(t), std::string::npos) << t << " left in " << it->path();
        }
    }
    // The dashboard's tally of what was done, and when, went too.
    const auto usage = r.h.home.data() / "usage_stats.json";
    if (fs::exists(usage)) {
        const auto stats = json::parse(testing::slurp(usage), nullptr, false);
        EXPECT_TRUE(stats.is_object() && stats.value("rewrites_total", 1) == 0 && stats["first_activity_ms"].is_null())
            << stats.dump();
    }
    r.screenshot_into("TARNWICK_E2E_OWN_ENDPOINT_SHOTS", "2-deleted.png");
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0) << r.log();
}

// The quib's own chat: a click on the quib grows its window into a chat
// panel of 360 × 560 in the screen's corner; the question typed there is
// answered beat by beat in that window, the chat panel at the screen's edge
// staying where it rests; Escape takes the window back to the quib alone,
// and a second click shows the same conversation again.
TEST(CompanionChatE2E, AClickOnTheQuibGrowsItsWindowIntoItsOwnChat) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ChatRig r(false);
    script_first_chat(r.model);
    // A conversation the earlier chat window kept in the program's chat
    // files, as the last release wrote it.
    const fs::path chats = r.h.home.app() / "chats";
    fs::create_directories(chats);
    std::ofstream(chats / "c0ffee.json")
        << R"({"createdAt":1798243200000,"id":"c0ffee","messages":[{"content":"When is the saltings survey due?","role":"user"},)"
           R"({"content":"On Friday, with the tide tables.","role":"assistant","tools":[]}],"threadId":"companion-c0ffee",)"
           R"("title":"Saltings survey","unread":false,"unreadCount":0,"updatedAt":1798243200000})";
    r.start();
    ASSERT_TRUE(eventually([&] { return window_painted(r.h, "onboarding"); }, 90s)) << r.log();
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Continue", "push button"}); }, 60s)) << r.log();
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Allow and continue", "push button"}); }, 60s))
        << r.log();
    ASSERT_TRUE(eventually([&] { return r.d->ok({"tray-click", "Skip onboarding"}); }, 60s)) << r.log();
    ASSERT_TRUE(eventually([&] { return window_painted(r.h, "companion"); }, 90s)) << r.log();
    auto grown = [&] { return r.session.run({kXdo, "window-rect", "Tarnwick", "360", "560"}) == 0; };
    auto resting = [&] { return r.session.run({kXdo, "window-rect", "Tarnwick", "480", "400"}) == 0; };
    // The quib's window rests 48 px in from the bottom-right corner of the
    // 1280 × 1024 screen (its "For you" balloons show in it while the
    // pointer is on the quib), and takes its place a moment after its first
    // paint: it is clicked while it rests, and each click is given time to
    // start the growth before the next, since a click on the growing window
    // would land in the chat instead.
    const auto click_until_grown = [&] {
        return eventually([&] {
            if (grown()) return true;
            if (!resting()) return false;
            (void)r.session.run({kXdo, "click", "992", "892"});
            (void)eventually([&] { return !resting(); }, 5s);
            return grown();
        }, 60s);
    };
    // The conversations in the program's chat files that hold `text`.
    const auto saved_with = [&](const std::string& text) {
        int n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(chats, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            if (it->path().extension() == ".json" && testing::slurp(it->path()).find(text) != std::string::npos) ++n;
        return n;
    };
    // The program's greeting after onboarding, the chat panel opening with
    // its welcome, is over before the user clicks the quib: the welcome's
    // thread, written out a while after it opened, is in the chat files.
    const std::string welcome = R"("source":"welcome")";
    ASSERT_TRUE(eventually([&] { return saved_with(welcome) == 1; }, 90s)) << r.log();
    ASSERT_TRUE(click_until_grown()) << r.d->run({"a11y-names"}).value_or("") << r.log();
    // Another welcome that comes in now opens its thread in the chat panel,
    // which rests at its edge: that takes no keys from the quib's chat.
    const auto posted = testing::http_post_reply(r.h.control, "/message/post", "",
                                                 R"({"text":"Welcome aboard, I am here when you need me.","source":"welcome"})");
    ASSERT_TRUE(posted && posted->status == 200) << (posted ? posted->body : "no reply");
    ASSERT_TRUE(eventually([&] { return saved_with(welcome) == 2; }, 60s)) << r.log();
    // Where typed keys go when the typing fails: the field's focus in the
    // page says nothing of the X server's.
    std::string typing;
    ASSERT_TRUE(eventually([&] {
        if (r.d->ok({"a11y-type", "Ask Tarnwick", "Catch me up on the Atlas launch plan."})) return true;
        typing = r.d->last_failure() + "\n" + r.session.output_of({kXdo, "focus"}).value_or("focus unknown\n");
        return false;
    }, 60s)) << typing << r.d->run({"a11y-names"}).value_or("") << r.log();
    ASSERT_EQ(r.session.run({kXdo, "keys", "Return", "40"}), 0);
    EXPECT_TRUE(eventually([&] { return r.shows("Want the open points?"); }, 90s)) << r.page_text() << r.log();
    EXPECT_TRUE(r.shows("You drafted it with Bo on the 2nd.")) << r.page_text();
    // The chat panel at the edge did not come out for it.
    EXPECT_EQ(r.log().find("companion_panel::open_chat"), std::string::npos) << r.log();
    r.screenshot("quib-chat.png", "TARNWICK_E2E_QUIB_CHAT_SCREENSHOT");

    // Escape in the composer, which has the keyboard again once the reply is in.
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-focused", "Ask Tarnwick"}); }, 30s))
        << r.d->run({"a11y-names"}).value_or("");
    ASSERT_EQ(r.session.run({kXdo, "keys", "Escape", "40"}), 0);
    ASSERT_TRUE(eventually(resting, 30s)) << r.log();
    EXPECT_FALSE(r.shows("Want the open points?")) << r.page_text();
    ASSERT_TRUE(click_until_grown()) << r.log();
    EXPECT_TRUE(eventually([&] { return r.shows("Want the open points?"); }, 30s)) << r.page_text();

    // The chat's history lists the earlier window's conversation, which
    // opens; the conversation held here went into the same files.
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Chat history", "push button"}); }, 30s))
        << r.d->run({"a11y-names"}).value_or("");
    std::string row;
    ASSERT_TRUE(eventually([&] {
        const auto names = json::parse(r.d->run({"a11y-names"}).value_or(""), nullptr, false);
        if (names.is_array())
            for (const auto& n : names)
                if (n.is_array() && n.size() >= 2 && n[0].is_string() &&
                    n[0].get<std::string>().starts_with("Saltings survey"))
                    row = n[0].get<std::string>();
        return !row.empty();
    }, 30s)) << r.page_text();
    EXPECT_FALSE(r.shows("No past chats")) << r.page_text();
    ASSERT_TRUE(r.d->ok({"a11y-click", row, "push button"})) << r.d->run({"a11y-names"}).value_or("");
    EXPECT_TRUE(eventually([&] { return r.shows("On Friday, with the tide tables."); }, 30s)) << r.page_text();
    EXPECT_TRUE(eventually([&] { return saved_with("Catch me up on the Atlas launch plan.") > 0; }, 30s));
    EXPECT_NE(testing::slurp(chats / "c0ffee.json").find("On Friday, with the tide tables."), std::string::npos);
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0);
}

// The drop's one drawn region, as its window reports it.
// The regions of the drop's window that take the pointer: the bar, and the
// chat's while the chat that follows onboarding is open.
std::optional<json> drop_regions(ChatRig& r) {
    auto j = json::parse(testing::http_get(r.h.control, "/aquarium").value_or(""), nullptr, false);
    if (!j.is_object() || !j["window"].is_object() || !j["window"]["hit_rects"].is_array() ||
        j["window"]["hit_rects"].empty())
        return std::nullopt;
    return j["window"]["hit_rects"];
}

// A new user with an own endpoint goes through onboarding (sign-in,
// consent, the demonstration tap, one practice rewrite, "I'm done") to the
// last beat, "Choose where my aquarium lives", and presses `place` on the
// position picker. `drop`: the aquarium is turned on for this install the
// way README tells a user to, so the drop is what the pick places.
void onboard_and_pick(ChatRig& r, bool drop, const std::string& place) {
    if (drop) {
        testing::ScopedEnv env;
        env.set("HOME", r.h.home.tmp.path().string());
        env.set("XDG_DATA_HOME", std::nullopt);
        const auto file = flags::FlagStore::default_path();
        fs::create_directories(file.parent_path());
        std::ofstream(file) << R"({"overrides":{"aquarium_redesign":true}})";
    }
    r.model.set_text_chooser([](const RecordedRequest& q) -> std::optional<std::string> {
        if (q.body.find("tell ann tuesday works") != std::string::npos) return "Hi Ann, Tuesday works for me.";
        return std::nullopt;
    });
    r.start();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return window_painted(r.h, "onboarding"); }, 90s)) << r.log();
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Continue", "push button"}); }, 60s))
        << r.d->run({"a11y-names"}).value_or("") << r.log();
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Allow and continue", "push button"}); }, 60s))
        << r.page_text() << r.log();
    ASSERT_NO_FATAL_FAILURE(r.await_demo_key());
    ASSERT_NO_FATAL_FAILURE(r.tap_demo_key());
    const auto probe = r.start_pad("tell ann tuesday works");
    ASSERT_TRUE(r.keys_rewrite(probe, "Shift_R", "120", "Hi Ann, Tuesday works for me."))
        << r.session.out(probe) << r.inline_sessions() << r.log();
    // The page says what the picker is for.
    ASSERT_NO_FATAL_FAILURE(r.done_practising(
        [&] {
            EXPECT_TRUE(eventually([&] { return r.shows("One last thing! Choose where my aquarium lives."); }, 30s))
                << r.page_text();
        },
        place));
    r.session.stop(probe);
    const auto lifecycle = [&] {
        return json::parse(testing::http_get(r.h.control, "/lifecycle").value_or(""), nullptr, false);
    };
    // The picker is gone once the choice is made.
    EXPECT_TRUE(eventually([&] { return lifecycle()["aquarium_position_picking"] == false; }, 30s))
        << lifecycle().dump();
}

// In the default launch the pick places the chat panel: "Left" is kept as
// the panel's place, and the panel opened from the tray comes out at the
// left edge of the 1280 × 1024 screen, not at the top where it was.
TEST(CompanionChatE2E, TheOnboardingsPickOfAPlacePutsThePanelThere) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ChatRig r(false);
    ASSERT_NO_FATAL_FAILURE(onboard_and_pick(r, false, "Left"));
    EXPECT_EQ(testing::slurp(r.h.home.tmp.path() / ".local/share/com.velto.tarnwick/panel-position"), "left");
    const auto lifecycle = json::parse(testing::http_get(r.h.control, "/lifecycle").value_or(""), nullptr, false);
    EXPECT_EQ(lifecycle["aquarium_position"], "left") << lifecycle.dump();
    EXPECT_TRUE(lifecycle["drop"].is_null()) << lifecycle.dump();
    ASSERT_NO_FATAL_FAILURE(r.open_panel());
    const Stacked left{true, 0, 282, 736, 460, "Tarnwick Chat"};
    EXPECT_TRUE(eventually([&] {
        return stacked_at(window_stack(r), left.title, left.x, left.y, left.w, left.h).has_value();
    }, 60s)) << describe(window_stack(r)) << r.log();
    r.screenshot_into("TARNWICK_E2E_PICK_SHOTS", "panel-left.png");
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0) << r.log();
}

// In an aquarium launch the same pick places the drop: "Bottom left" docks
// it in the screen's bottom-left corner (the saved dock says so, and its
// drawn region sits in that corner of its window), and it is there again
// after a restart.
TEST(CompanionChatE2E, InAnAquariumLaunchTheOnboardingsPickOfAPlacePutsTheDropThere) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ChatRig r(false);
    ASSERT_NO_FATAL_FAILURE(onboard_and_pick(r, true, "Bottom left"));
    json st;
    // The drop's window covers the screen; one of its regions is the corner bar.
    const auto in_corner = [&] {
        auto j = json::parse(testing::http_get(r.h.control, "/lifecycle").value_or(""), nullptr, false);
        if (!j.is_object() || !j["drop"].is_object()) return false;
        st = j["drop"];
        const auto& w = st["window"];
        if (!st["dock"].is_object() || st["dock"].value("kind", "") != "corner" || st["dock"].value("corner", "") != "bl")
            return false;
        if (!w.is_object() || w["visible"] != true || !w["frame"].is_object()) return false;
        const auto regions = drop_regions(r);
        if (!regions) return false;
        const int fx = w["frame"]["x"], fy = w["frame"]["y"], fh = w["frame"]["h"];
        for (const auto& a : *regions)
            if (a.is_object() && a.value("x", -1) == fx && a.value("y", 0) + a.value("h", 0) == fy + fh) return true;
        return false;
    };
    EXPECT_TRUE(eventually(in_corner, 60s)) << st.dump() << drop_regions(r).value_or(json()).dump() << r.log();
    r.screenshot_into("TARNWICK_E2E_PICK_SHOTS", "drop-bottom-left.png");
    r.restart();
    EXPECT_TRUE(eventually(in_corner, 90s)) << st.dump() << drop_regions(r).value_or(json()).dump() << r.log();
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0) << r.log();
}

// The resting quib's window is 480 × 400 around the quib in the screen's
// corner (at 752, 576, the quib's centre at 992, 892), yet a click on its
// empty part reaches what lies below: only the quib and what it shows take
// the pointer. The user choosing the window (a pager's request, as the task
// switcher makes) while the pointer is on the quib grows it into its chat.
TEST(CompanionChatE2E, TheRestingQuibLetsThePointerThroughAroundItAndBeingChosenOpensItsChat) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ChatRig r(false);
    script_first_chat(r.model);
    r.start();
    ASSERT_TRUE(eventually([&] { return window_painted(r.h, "onboarding"); }, 90s)) << r.log();
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Continue", "push button"}); }, 60s)) << r.log();
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-click", "Allow and continue", "push button"}); }, 60s))
        << r.log();
    ASSERT_TRUE(eventually([&] { return r.d->ok({"tray-click", "Skip onboarding"}); }, 60s)) << r.log();
    const auto shown = [&](const char* w, const char* h) {
        return r.session.run({kXdo, "window-rect", "Tarnwick", w, h}) == 0;
    };
    // The welcome nudge pops its pill (the window 560 × 400) and leaves its
    // pip 7.3 s later, the window back at rest. The chat's page says it got
    // the nudge whether the nudge waited for the page to listen or came
    // after: which comes first depends on how soon the page loads.
    ASSERT_TRUE(eventually([&] { return r.log().find("[nudge] received source=welcome") != std::string::npos; }, 90s))
        << r.log();
    ASSERT_TRUE(eventually([&] { return shown("560", "400"); }, 30s)) << r.log();
    ASSERT_TRUE(eventually([&] { return shown("480", "400"); }, 30s)) << r.log();
    // What a click at a point reaches: "" is the bare desktop.
    const auto under = [&](int x, int y, const char* title) {
        return r.session.run({kXdo, "under", std::to_string(x), std::to_string(y), title}) == 0;
    };
    // What the pointer reaches there, for a failure's message.
    const auto found_under = [&](int x, int y) {
        const auto said = sh(env_prefix(r.session, r.h.home.tmp.path()) + kXdo + " under " + std::to_string(x) + " " +
                             std::to_string(y) + " '' 2>&1 || true");
        if (!said) return std::string("(no answer)");
        return said->empty() ? std::string("no titled window there") : *said;
    };
    // Where every window is, for a failure's message: a window in its place
    // that lets the pointer through has the wrong input shape.
    const auto windows = [&] {
        return "\nwindows (state x y width height title):\n" +
               sh(env_prefix(r.session, r.h.home.tmp.path()) + kXdo + " stack 2>&1 || true").value_or("(no answer)");
    };
    struct Spot {
        const char* what;
        int x, y;
        const char* reaches;
    };
    const Spot spots[] = {
        {"the quib", 992, 892, "Tarnwick"},
        {"the window's empty top-left corner", 760, 584, ""},
        {"10 px beside the quib", 992 - 36 - 10, 892, "Tarnwick"},
        {"the window's empty bottom-right corner", 1224, 968, ""},
        {"the quib again", 992, 880, "Tarnwick"},
    };
    for (const auto& s : spots)
        EXPECT_TRUE(eventually([&] { return under(s.x, s.y, s.reaches); }, 20s))
            << s.what << ": " << found_under(s.x, s.y) << windows() << r.log();
    EXPECT_TRUE(shown("480", "400"));
    // A click where the window lets the pointer through opens nothing.
    ASSERT_TRUE(eventually([&] { return under(760, 584, ""); }, 20s));
    ASSERT_EQ(r.session.run({kXdo, "click", "760", "584"}), 0);
    ASSERT_TRUE(eventually([&] { return under(992, 892, "Tarnwick"); }, 20s));
    EXPECT_FALSE(eventually([&] { return shown("360", "560"); }, 2s));
    // Chosen with the pointer on the quib: its chat, with the keyboard.
    ASSERT_EQ(r.session.run({kXdo, "activate", "Tarnwick"}), 0);
    ASSERT_TRUE(eventually([&] { return shown("360", "560"); }, 30s)) << r.log();
    ASSERT_TRUE(eventually([&] { return r.d->ok({"a11y-focused", "Ask Tarnwick"}); }, 30s))
        << r.d->run({"a11y-names"}).value_or("");
    // The chat takes the pointer everywhere over it.
    EXPECT_TRUE(eventually([&] { return under(992, 600, "Tarnwick"); }, 20s))
        << found_under(992, 600) << windows() << r.log();
    r.app->signal(SIGINT);
    EXPECT_EQ(r.app->wait(), 0);
}

}  // namespace
}  // namespace tarnwick
