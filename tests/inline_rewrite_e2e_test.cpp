// The inline rewrite end to end in a private desktop session (Xvfb,
// openbox, a session bus with accessibility): the desktop program with its
// daemon, the user's own model endpoint (a fake model on loopback, named in
// byok.toml), and the project's GTK test program. The fallback chord and a
// tap of the rewrite key replace the draft with the model's rewrite, in the
// GTK program and in a textarea of Chromium; a selection is rewritten alone
// and the user's clipboard holds what it held before; an inline instruction
// steers the model and is removed; a password field is refused; with the
// endpoint down the field stays as it was; a click on the caret pill
// cancels the rewrite.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "testing/daemon_process.h"
#include "testing/desktop_session.h"
#include "testing/fake_model_server.h"
#include "testing/honest_model.h"
#include "testing/inline_home.h"
#include "testing/rewrite_rig.h"
#include "testing/build_paths.h"

namespace tarnwick::inline_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::eventually;

const fs::path kBin = tarnwick::testing::build_dir();
const fs::path kProgram = kBin / "gui" / "tarnwick";
const std::string kProbe = tarnwick::testing::built("testing/tarnwick_gtk_probe");
const std::string kXdo = tarnwick::testing::built("testing/tarnwick_xdo");
const std::string kChromium = "/usr/bin/chromium";

using testing::InlineHome;

// The text the first user turn of a rewrite request marks as the one to
// rewrite.
std::optional<std::string> marked_text(const testing::RecordedRequest& r) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
    for (const auto& m : body["messages"])
        if (m.is_object() && m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
            return testing::marked_rewrite_text(m["content"].get<std::string>());
    return std::nullopt;
}

struct Rig {
    DesktopSession session;
    std::mutex hold_mu;
    std::condition_variable hold_cv;
    std::atomic<bool> hold_model{false};
    testing::FakeModelServer model;
    InlineHome h{model.base_url()};
    std::optional<testing::DaemonProcess> app;
    std::size_t probe = 0;

    // `compositor`: a compositing manager runs before the program starts,
    // as on a desktop that draws see-through windows.
    explicit Rig(bool compositor = false) {
        if (session.run({kXdo, "wait-wm", "20"}) != 0) throw std::runtime_error("no window manager");
        if (compositor) {
            const auto cm = session.start({"/usr/bin/xcompmgr"});
            if (session.run({kXdo, "wait-cm", "30"}, 40s) != 0)
                throw std::runtime_error("no compositing manager: " + session.err(cm));
        }
        // The model rewrites the draft, the selection, or carries out the
        // instruction; while `hold_model` is set it thinks until released
        // (by the test, or by the rig's end): a hold that gave way after a
        // while would let a slow machine's rewrite land before the test
        // acted on it.
        model.set_text_chooser([this](const testing::RecordedRequest& r) -> std::optional<std::string> {
            if (r.method == "POST" && hold_model) {
                std::unique_lock l(hold_mu);
                hold_cv.wait(l, [&] { return !hold_model; });
            }
            if (r.body.find("make it formal") != std::string::npos) return "Dear Ann, the plan is acceptable.";
            // The selection is the text the prompt marks; the page around it
            // (another field's text included) may stand in its context.
            if (const auto marked = marked_text(r); marked && marked->find("fix thsi middle bit") != std::string::npos)
                return "Fix this middle bit.";
            return "Hi Ann, the plan works for me.";
        });
        app.emplace(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
        if (!testing::wait_until_serving(h.home, *app)) throw std::runtime_error("no daemon: " + app_log());
        // The program's rewrite key and chord are up: the harness's listener
        // opens once the chord is grabbed, and it says when the key's poller
        // follows the keys (a press before then is not seen).
        if (!eventually([&] { return testing::rewrite_key_followed(h.control); }))
            throw std::runtime_error("no rewrite key: " + app_log());
    }
    void start_probe(const std::vector<std::string>& extra) {
        std::vector<std::string> argv{kProbe, "--title", "Draft Pad"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        probe = session.start(argv);
        ASSERT_EQ(session.run({kXdo, "wait-window", "Draft Pad", "60"}, 70s), 0) << session.err(probe);
        ASSERT_EQ(session.run({kXdo, "activate", "Draft Pad"}), 0);
        ASSERT_EQ(session.run({kXdo, "wait-active", "Draft Pad", "20"}, 30s), 0) << session.err(probe);
        ASSERT_TRUE(focus_readable()) << app_log();
    }
    // Whether the daemon reads the focused field (with `label`, when one is
    // given): a program started a moment ago may not show its tree yet.
    bool focus_readable(const std::string& label = "") {
        return eventually([&] {
            auto read = testing::http_post_reply(h.port, "/inline/read-fast", h.home.token(), "{}");
            if (!read) return false;
            auto j = nlohmann::json::parse(read->body, nullptr, false);
            // A password field is found and refused.
            if (read->status != 200) return j.is_object() && j.value("kind", std::string()) == "password_field";
            return j.is_object() && (label.empty() || j.value("aria_label", std::string()) == label);
        }, 60s);
    }
    // Whether the daemon's read of the focused field satisfies `holds`: a
    // page's focus reaches the accessibility tree a moment after the page
    // sets it, and a press before that reads the page's document instead.
    bool focus_reads(const std::function<bool(const nlohmann::json&)>& holds) {
        return eventually([&] {
            auto read = testing::http_post_reply(h.port, "/inline/read-fast", h.home.token(), "{}");
            if (!read || read->status != 200) return false;
            auto j = nlohmann::json::parse(read->body, nullptr, false);
            return j.is_object() && holds(j);
        }, 60s);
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
    void tap_rewrite_key() {
        ASSERT_TRUE(testing::tap_rewrite_key(session, [this] { return app_log(); }));
    }
    // The entry's text once it became `text`.
    bool entry_becomes(const std::string& text) {
        return eventually([&] { return session.out(probe).find("entry: " + text + "\n") != std::string::npos; }, 60s);
    }
    void release_model() {
        {
            std::lock_guard l(hold_mu);
            hold_model = false;
        }
        hold_cv.notify_all();
    }
    ~Rig() { release_model(); }
    // What the helper prints for these arguments (none when it fails).
    std::optional<std::string> xdo_out(const std::string& args) {
        const auto file = session.home() / "xdo-out.txt";
        if (session.run({"/bin/sh", "-c", kXdo + " " + args + " > '" + file.string() + "'"}) != 0) return std::nullopt;
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Every window of the display with its title, size and place, for a
    // failure's message.
    std::string window_tree() {
        const auto file = session.home() / "window-tree.txt";
        (void)session.run({"/bin/sh", "-c", "xwininfo -root -tree > '" + file.string() + "' 2>&1"});
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::size_t finished() const { return h.sessions().size(); }
    bool sessions_reach(std::size_t n) {
        return eventually([&] { return finished() >= n; }, 60s);
    }
};


// A part of the screen as the X server shows it: width, height and RGB
// bytes (read through ImageMagick's import as a binary PPM).
struct Shot {
    int w = 0, h = 0;
    std::string rgb;
    int differences(const Shot& o) const {
        if (w != o.w || h != o.h || rgb.size() != o.rgb.size()) return w * h;
        int n = 0;
        for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
            for (std::size_t c = 0; c < 3; ++c)
                if (std::abs(int(static_cast<unsigned char>(rgb[i + c])) - int(static_cast<unsigned char>(o.rgb[i + c]))) > 24) {
                    ++n;
                    break;
                }
        return n;
    }
    // Where two shots of one size differ, for a failure's message: the
    // box around the pixels that differ and the mean colour of each shot
    // there (a pill still drawn, a window gone to its backdrop colours and a
    // moved field each read differently).
    std::string where_it_differs(const Shot& o) const {
        if (w != o.w || h != o.h || rgb.size() != o.rgb.size()) return "shots of different sizes";
        int n = 0, x0 = w, y0 = h, x1 = -1, y1 = -1;
        long sum[2][3] = {};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
                bool differs = false;
                for (std::size_t c = 0; c < 3; ++c)
                    differs |= std::abs(int(static_cast<unsigned char>(rgb[i + c])) -
                                        int(static_cast<unsigned char>(o.rgb[i + c]))) > 24;
                if (!differs) continue;
                ++n;
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
                for (std::size_t c = 0; c < 3; ++c) {
                    sum[0][c] += static_cast<unsigned char>(rgb[i + c]);
                    sum[1][c] += static_cast<unsigned char>(o.rgb[i + c]);
                }
            }
        if (n == 0) return "no pixel differs";
        std::string out = std::to_string(n) + " pixels differ in the box " + std::to_string(x0) + "," +
                          std::to_string(y0) + " to " + std::to_string(x1) + "," + std::to_string(y1);
        for (int k = 0; k < 2; ++k)
            out += std::string(k == 0 ? "; now" : "; before") + " rgb(" + std::to_string(sum[k][0] / n) + "," +
                   std::to_string(sum[k][1] / n) + "," + std::to_string(sum[k][2] / n) + ")";
        return out;
    }
    Shot region(int x, int y, int rw, int rh) const {
        Shot out;
        if (x < 0 || y < 0 || x + rw > w || y + rh > h) return out;
        out.w = rw;
        out.h = rh;
        for (int row = y; row < y + rh; ++row)
            out.rgb += rgb.substr((static_cast<std::size_t>(row) * w + x) * 3, static_cast<std::size_t>(rw) * 3);
        return out;
    }
};
std::optional<Shot> shoot(DesktopSession& session, int x, int y, int w, int h, const std::string& name) {
    const auto file = session.home() / (name + ".ppm");
    const std::string crop = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
    if (session.run({"/usr/bin/import", "-window", "root", "-crop", crop, "+repage", "-depth", "8", "ppm:" + file.string()}) != 0)
        return std::nullopt;
    if (const char* keep = std::getenv("TARNWICK_E2E_SCREENSHOT_DIR"))
        (void)session.run({"/usr/bin/import", "-window", "root", std::string(keep) + "/" + name + ".png"});
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    int maxval = 0;
    Shot s;
    in >> magic >> s.w >> s.h >> maxval;
    in.get();
    if (magic != "P6" || maxval != 255 || s.w <= 0 || s.h <= 0) return std::nullopt;
    s.rgb.resize(static_cast<std::size_t>(s.w) * s.h * 3);
    in.read(s.rgb.data(), static_cast<std::streamsize>(s.rgb.size()));
    if (!in) return std::nullopt;
    return s;
}

// Chromium showing `page`, its window titled `title` and active; the
// session's index of the browser (its log is its standard error).
std::size_t start_chromium(Rig& r, const fs::path& page, const std::string& title, const std::string& dir = "chromium") {
    const auto browser = r.session.start({kChromium, "--no-sandbox", "--no-first-run", "--password-store=basic",
                                          "--enable-logging=stderr", "--log-level=0",
                                          "--user-data-dir=" + (r.session.home() / dir).string(),
                                          "file://" + page.string()});
    EXPECT_EQ(r.session.run({kXdo, "wait-window", title, "90"}, 100s), 0) << r.session.err(browser).substr(0, 3000);
    EXPECT_EQ(r.session.run({kXdo, "activate", title}), 0);
    return browser;
}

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
    // The session's record is filed just after its text landed.
    ASSERT_TRUE(r.sessions_reach(1)) << r.app_log();
    auto first = r.h.sessions();
    ASSERT_EQ(first.size(), 1u) << first.dump();
    EXPECT_EQ(first[0]["ok"], true) << first.dump();
    EXPECT_EQ(first[0]["trigger"], "shortcut_chord");
    // The model saw the draft as it stood in the field. Other calls of the
    // daemon (style, memory) may reach the model after the rewrite's own.
    ASSERT_GE(r.model.request_count(), 1u);
    const auto asked = r.model.requests();
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const auto& q) {
        return q.body.find("hi ann the plan is fine") != std::string::npos;
    }));
    // The test-control listener shows the opening turn the model was given.
    auto prompt = nlohmann::json::parse(testing::http_get(r.h.control, "/prompt?since=0").value_or(""), nullptr, false);
    ASSERT_TRUE(prompt.is_object() && prompt["prompt"].is_object()) << prompt.dump();
    EXPECT_EQ(prompt["prompt"]["seq"], 1);
    EXPECT_NE(prompt["prompt"]["user_text"].get<std::string>().find("hi ann the plan is fine"), std::string::npos);

    // A tap of the rewrite key (right Shift by default), with an inline
    // instruction typed after the draft: the instruction steers the model
    // and is not left in the field.
    r.stop_probe();
    r.start_probe({"--entry", "ok /t make it formal"});
    const auto before = r.model.request_count();
    r.tap_rewrite_key();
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

    // The program's command entry, as a desktop's own shortcut calls it: the
    // same session as the key's, handed to the running program.
    r.stop_probe();
    r.start_probe({"--entry", "hi ann the plan is fine"});
    ASSERT_EQ(r.session.run({"/usr/bin/env", "XDG_RUNTIME_DIR=" + r.h.runtime.string(), kProgram.string(), "--rewrite"}),
              0);
    ASSERT_TRUE(r.entry_becomes("Hi Ann, the plan works for me.")) << r.session.out(r.probe) << r.app_log();
    ASSERT_TRUE(r.sessions_reach(3)) << r.app_log();
    auto third = r.h.sessions()[2];
    EXPECT_EQ(third["trigger"], "command") << third.dump();
    EXPECT_EQ(third["ok"], true) << third.dump();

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
    EXPECT_NE(s["error"].get<std::string>().find("focused element is a password field"), std::string::npos) << s.dump();
    EXPECT_TRUE(eventually([&] {
        return r.app_log().find("inline notify: This looks like a password field. Tarnwick will not write here.") !=
               std::string::npos;
    })) << r.app_log();
    // No rewrite turn was built for the field, and the password reached no
    // request (the chat's prewarm and the companion may still talk to the
    // endpoint on their own).
    auto prompt = nlohmann::json::parse(testing::http_get(r.h.control, "/prompt?since=0").value_or(""), nullptr, false);
    ASSERT_TRUE(prompt.is_object()) << prompt.dump();
    EXPECT_TRUE(prompt["prompt"].is_null()) << prompt.dump();
    for (const auto& req : r.model.requests())
        EXPECT_EQ(req.body.find("hunter2-secret"), std::string::npos) << req.target;
    EXPECT_EQ(r.app_log().find("hunter2-secret"), std::string::npos);

    // The endpoint answers 503: the user is told so, the entry keeps its text.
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
    // The user wrote byok.toml: the notice names their endpoint and where
    // it is set, never an organisation.
    const std::string at = "Your model endpoint at " + r.model.base_url() + "/v1";
    const auto last_notice_is = [&](const std::string& want) {
        return eventually([&] {
            const auto err = r.app_log();
            const auto pos = err.rfind("inline notify: ");
            return pos != std::string::npos && err.find("inline notify: " + want, pos) == pos;
        });
    };
    EXPECT_TRUE(last_notice_is(at + " is having trouble right now (it answered 503). Try again shortly, or check the "
                                    "server behind base_url in ~/.tarnwick/byok.toml."))
        << r.app_log();
    for (const auto& line : r.entry_lines()) EXPECT_EQ(line, "the entry text") << r.session.out(r.probe);

    // A wrong key: the notice says which setting to change.
    r.model.set_reply_chooser(nullptr);
    r.model.set_behaviour({.api_key = "another-key"});
    r.keys("Super_L+Shift_L+g");
    ASSERT_TRUE(r.sessions_reach(3)) << r.app_log();
    EXPECT_TRUE(last_notice_is(at + " refused the API key. Check api_key in ~/.tarnwick/byok.toml.")) << r.app_log();
    EXPECT_EQ(r.app_log().find("Your organization"), std::string::npos) << r.app_log();
    for (const auto& line : r.entry_lines()) EXPECT_EQ(line, "the entry text") << r.session.out(r.probe);
    r.model.set_behaviour({});
}


// A GTK entry takes the rewrite as its own edit: the user's clipboard is
// never touched.
TEST(InlineRewriteE2E, ASelectionIsRewrittenAloneAsTheFieldsOwnEditAndTheClipboardIsUntouched) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r;
    const std::string draft = "keep this start. fix thsi middle bit. keep this end.";
    const std::string chosen = "fix thsi middle bit.";
    r.start_probe({"--entry", draft, "--select", std::to_string(draft.find(chosen)) + ":" + std::to_string(chosen.size())});
    // The user's clipboard holds their own text.
    const auto clip = r.session.start({kXdo, "copy", "the user's own clip"});
    ASSERT_TRUE(eventually([&] { return r.session.out(clip).find("copied") != std::string::npos; }));
    ASSERT_EQ(r.xdo_out("clipboard"), "the user's own clip");

    r.keys("Super_L+Shift_L+g");
    ASSERT_TRUE(r.entry_becomes("keep this start. Fix this middle bit. keep this end."))
        << r.session.out(r.probe) << r.app_log();
    // The session is recorded when it finishes, which may be a moment
    // after the text landed.
    ASSERT_TRUE(r.sessions_reach(1)) << r.app_log();
    auto s = r.h.sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]["ok"], true) << s.dump();
    EXPECT_EQ(s[0]["slice_kind"], "selection") << s.dump();
    EXPECT_EQ(s[0]["final_write_method"], "deliver_ax_silent") << s.dump() << r.app_log();
    EXPECT_EQ(r.xdo_out("clipboard"), "the user's own clip");
    // Only the selection changed: the entry never held anything but the
    // draft and the result, and ends holding the result once (a second
    // write at the caret would stand right after the first).
    for (const auto& line : r.entry_lines())
        EXPECT_TRUE(line.starts_with("keep this start. ") && line.ends_with(" keep this end.")) << line;
    ASSERT_FALSE(r.entry_lines().empty());
    EXPECT_EQ(r.entry_lines().back(), "keep this start. Fix this middle bit. keep this end.") << r.session.out(r.probe);
}

// A page with two textareas in Chromium (started with its renderer's
// accessibility switched on): the chord rewrites the focused draft; Tab
// moves to the notes, whose page selects one sentence on focus, and a tap
// of the rewrite key rewrites that sentence alone. The page prints every
// change of a field to the browser's log.
TEST(InlineRewriteE2E, ChordAndKeyTapRewriteATextareaInChromium) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    if (access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    Rig r;
    const std::string notes = "keep this start. fix thsi middle bit. keep this end.";
    const auto page = r.session.home() / "draft.html";
    std::ofstream(page) << R"(<!doctype html><html><head><meta charset="utf-8"><title>Draft Pad</title></head><body>
<textarea id="draft" rows="4" cols="60" autofocus>hi ann the plan is fine</textarea>
<textarea id="notes" rows="4" cols="60">)" << notes << R"(</textarea>
<script>
const seen = {};
function report() {
  for (const t of document.querySelectorAll('textarea'))
    if (seen[t.id] !== t.value) { seen[t.id] = t.value; console.log('field ' + t.id + '=' + t.value + '|'); }
}
const n = document.getElementById('notes');
n.addEventListener('focus', () => { const a = n.value.indexOf('fix thsi'); n.setSelectionRange(a, a + )" << std::to_string(std::string("fix thsi middle bit.").size()) << R"(); });
document.addEventListener('input', report);
setInterval(report, 100);
document.getElementById('draft').focus();
</script></body></html>)";
    const auto browser = start_chromium(r, page, "Draft Pad - Chromium");
    auto field_is = [&](const std::string& id, const std::string& text) {
        return eventually([&] { return r.session.err(browser).find("field " + id + "=" + text + "|") != std::string::npos; },
                          60s);
    };
    ASSERT_TRUE(field_is("draft", "hi ann the plan is fine")) << r.session.err(browser).substr(0, 3000);
    ASSERT_TRUE(r.focus_reads([](const nlohmann::json& f) { return f.value("value", "") == "hi ann the plan is fine"; }))
        << r.app_log();

    r.keys("Super_L+Shift_L+g");
    ASSERT_TRUE(field_is("draft", "Hi Ann, the plan works for me.")) << r.app_log();
    ASSERT_TRUE(r.sessions_reach(1));
    EXPECT_EQ(r.h.sessions()[0]["ok"], true) << r.h.sessions().dump();

    // The user's clipboard holds their own text; a page is written by paste.
    const auto clip = r.session.start({kXdo, "copy", "the user's own clip"});
    ASSERT_TRUE(eventually([&] { return r.session.out(clip).find("copied") != std::string::npos; }));
    ASSERT_EQ(r.xdo_out("clipboard"), "the user's own clip");
    r.keys("Tab");
    // The notes' page selects the sentence as the field takes the focus.
    ASSERT_TRUE(r.focus_reads([&](const nlohmann::json& f) { return f.value("value", "") == notes; })) << r.app_log();
    r.tap_rewrite_key();
    ASSERT_TRUE(field_is("notes", "keep this start. Fix this middle bit. keep this end.")) << r.app_log();
    ASSERT_TRUE(r.sessions_reach(2)) << r.app_log();
    auto s = r.h.sessions();
    ASSERT_EQ(s.size(), 2u) << s.dump();
    EXPECT_EQ(s[1]["trigger"], "right_shift");
    EXPECT_EQ(s[1]["slice_kind"], "selection") << s.dump();
    const auto method = s[1].value("final_write_method", std::string());
    EXPECT_NE(method.find("paste"), std::string::npos) << s.dump();
    // After the paste the clipboard holds the user's text again.
    EXPECT_TRUE(eventually([&] { return r.xdo_out("clipboard") == "the user's own clip"; }, 30s))
        << r.xdo_out("clipboard").value_or("(unreadable)");
    // The draft kept its rewrite; nothing of the fields reached the log.
    EXPECT_EQ(r.session.err(browser).rfind("field draft="), r.session.err(browser).find("field draft=Hi Ann, the plan works for me.|"));
    EXPECT_EQ(r.app_log().find("fix thsi"), std::string::npos);
}

// In a page, as in the GTK program: an instruction line under the draft
// steers the model and is gone from the field afterwards; a password
// input is refused with the notice and its text reaches nothing.
TEST(InlineRewriteE2E, AnInstructionLineSteersAndAPasswordInputIsRefusedInChromium) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    if (access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    Rig r;
    const auto page = r.session.home() / "instruction.html";
    std::ofstream(page) << R"(<!doctype html><html><head><meta charset="utf-8"><title>Notes Pad</title></head><body>
<textarea id="draft" rows="4" cols="60">hi ann the plan is fine
/t make it formal</textarea>
<input id="pw" type="password" value="hunter2-secret">
<script>
const t = document.getElementById('draft');
let seen = null;
function report() { if (t.value !== seen) { seen = t.value; console.log('draft=' + JSON.stringify(t.value) + '|'); } }
document.addEventListener('input', report);
setInterval(report, 100);
t.focus();
t.setSelectionRange(t.value.length, t.value.length);
</script></body></html>)";
    const auto browser = start_chromium(r, page, "Notes Pad - Chromium");
    ASSERT_TRUE(r.focus_reads([](const nlohmann::json& f) {
        return f.value("value", "").find("/t make it formal") != std::string::npos;
    })) << r.app_log();
    auto draft_is = [&](const std::function<bool(const std::string&)>& ok) {
        return eventually([&] {
            const auto log = r.session.err(browser);
            const auto at = log.rfind("draft=\"");
            if (at == std::string::npos) return false;
            const auto end = log.find("\"|", at);
            auto j = end == std::string::npos ? nlohmann::json() : nlohmann::json::parse(log.substr(at + 6, end + 1 - at - 6), nullptr, false);
            return j.is_string() && ok(j.get<std::string>());
        }, 60s);
    };
    ASSERT_TRUE(draft_is([](const std::string& v) { return v.find("/t make it formal") != std::string::npos; }));

    r.keys("Super_L+Shift_L+g");
    ASSERT_TRUE(r.sessions_reach(1)) << r.app_log();
    EXPECT_EQ(r.h.sessions()[0]["ok"], true) << r.h.sessions().dump();
    EXPECT_TRUE(draft_is([](const std::string& v) {
        return v.find("Dear Ann, the plan is acceptable.") != std::string::npos && v.find("/t") == std::string::npos &&
               v.find("make it formal") == std::string::npos;
    })) << r.session.err(browser).substr(0, 3000) << r.app_log();
    auto prompt = nlohmann::json::parse(testing::http_get(r.h.control, "/prompt?since=0").value_or(""), nullptr, false);
    ASSERT_TRUE(prompt.is_object() && prompt["prompt"].is_object()) << prompt.dump();
    EXPECT_NE(prompt["prompt"].value("user_text", std::string()).find("make it formal"), std::string::npos);

    // The password input.
    r.keys("Tab");
    ASSERT_TRUE(eventually([&] {
        auto read = testing::http_post_reply(r.h.port, "/inline/read-fast", r.h.home.token(), "{}");
        return read && read->body.find("password_field") != std::string::npos;
    }, 30s));
    r.keys("Super_L+Shift_L+g");
    ASSERT_TRUE(r.sessions_reach(2)) << r.app_log();
    const auto refused = r.h.sessions()[1];
    EXPECT_EQ(refused["ok"], false) << refused.dump();
    EXPECT_TRUE(eventually([&] {
        return r.app_log().find("inline notify: This looks like a password field. Tarnwick will not write here.") !=
               std::string::npos;
    })) << r.app_log();
    // No rewrite turn was built after the first one.
    auto later = nlohmann::json::parse(testing::http_get(r.h.control, "/prompt?since=1").value_or(""), nullptr, false);
    EXPECT_TRUE(later.is_object() && later["prompt"].is_null()) << later.dump();
    for (const auto& req : r.model.requests()) EXPECT_EQ(req.body.find("hunter2-secret"), std::string::npos);
    EXPECT_EQ(r.app_log().find("hunter2-secret"), std::string::npos);
    EXPECT_EQ(r.app_log().find("hi ann the plan"), std::string::npos);
}

// A reply in a web-mail compose window: the quoted thread hides behind a
// "Show trimmed content" toggle below the body, so the body first reads as
// the user's draft (or as nothing at all in a fresh reply). The run wakes
// an empty compose, presses the toggle, reads the body again with the
// quote in it, and the model is given the quoted message; the field ends
// holding the rewrite above the quote, which is kept as it was. (A reply
// whose toggle is in view is known to hold a quote and is not woken: the
// wake is seen on a fresh message.)
TEST(InlineRewriteE2E, AWebMailReplyHasItsQuoteExpandedAndOnlyTheDraftRewritten) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    if (access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    Rig r;
    const std::string attribution = "On Mon, 3 Mar 2025 at 09:12, Ann Lee <ann@example.com> wrote:";
    const std::string asked = "Can we move the Friday review to Tuesday at 10?";
    r.model.set_text_chooser([](const testing::RecordedRequest& q) -> std::optional<std::string> {
        if (q.body.find("sounds good lets meet tuesday") != std::string::npos) return "Sounds good, see you Tuesday at 10.";
        if (q.body.find("move the Friday review") != std::string::npos) return "Tuesday at 10 works for me.";
        return "Hi Ann, the plan works for me.";
    });
    struct Case {
        const char* name;
        std::string draft;   // what the user typed above the quote
        bool caret_at_top;   // the caret before the draft rather than after it
        std::string answer;  // the model's rewrite
        bool woken;          // an empty first read is woken before the expansion
        bool measured;       // the draft is cut off the quote where the text before the expansion ended
        bool reply = true;   // a quoted message hides behind the toggle
    };
    // The fresh message comes first: the read takes the capture's frame of
    // the last 20 s of the same program and page as the field's context, and
    // these pages' addresses do not show in their windows, so a reply's page
    // just closed would lend the fresh message its quote (and no wake).
    const std::vector<Case> cases{
        {"fresh-message", "", false, "Hi Ann, the plan works for me.", true, false, false},
        {"typed-draft", "sounds good lets meet tuesday", false, "Sounds good, see you Tuesday at 10.", false, false},
        {"caret-at-top", "sounds good lets meet tuesday", true, "Sounds good, see you Tuesday at 10.", false, true}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto page = r.session.home() / (std::string(c.name) + ".html");
        const std::string draft_html = c.draft.empty() ? "<br>" : c.draft;
        std::ofstream(page) << R"(<!doctype html><html><head><meta charset="utf-8">
<title>Re: Friday review - me@example.com - Gmail</title></head><body>
<div role="dialog" aria-label="Re: Friday review">
 <div id="body" contenteditable="true" role="textbox" aria-multiline="true" aria-label="Message Body"
      style="min-height:120px;border:1px solid #999;padding:4px"><div id="draft">)" << draft_html << "</div>"
                            << (c.reply ? R"(<br><div id="quote" class="gmail_quote" style="display:none"><div>On Mon, 3 Mar 2025 at 09:12, Ann Lee &lt;ann@example.com&gt; wrote:</div><blockquote>Can we move the Friday review to Tuesday at 10?</blockquote></div></div>
 <div id="toggle" class="ajR" role="button" tabindex="-1" aria-label="Show trimmed content" aria-expanded="false"
      style="width:24px;height:12px;background:#ddd">...</div>)" : "</div>") << R"(
</div>
<script>
const body = document.getElementById('body'), quote = document.getElementById('quote'), toggle = document.getElementById('toggle');
if (toggle) toggle.addEventListener('click', () => {
  const open = quote.style.display !== 'none';
  quote.style.display = open ? 'none' : 'block';
  toggle.setAttribute('aria-expanded', String(!open));
  toggle.setAttribute('aria-label', open ? 'Show trimmed content' : 'Hide expanded content');
  console.log('toggle ' + (open ? 'closed' : 'opened') + '|');
});
let seen = null;
function report() {
  const t = body.innerText;
  if (t !== seen) { seen = t; console.log('body=' + JSON.stringify(t) + '|'); }
}
document.addEventListener('input', report);
setInterval(report, 100);
// The caret stands after what the user typed, or before it.
body.focus();
const d = document.getElementById('draft'), range = document.createRange();
range.selectNodeContents(d);
range.collapse()" << (c.caret_at_top ? "true" : "false") << R"();
const sel = getSelection();
sel.removeAllRanges();
sel.addRange(range);
</script></body></html>)";
        const std::string title = "Re: Friday review - me@example.com - Gmail - Chromium";
        const auto browser = start_chromium(r, page, title, std::string("chromium-") + c.name);
        auto body_is = [&](const std::function<bool(const std::string&)>& ok) {
            return eventually([&] {
                const auto log = r.session.err(browser);
                for (auto at = log.rfind("body=\""); at != std::string::npos;) {
                    const auto end = log.find("\"|", at);
                    if (end == std::string::npos) return false;
                    auto j = nlohmann::json::parse(log.substr(at + 5, end + 1 - at - 5), nullptr, false);
                    return j.is_string() && ok(j.get<std::string>());
                }
                return false;
            }, 60s);
        };
        ASSERT_TRUE(body_is([&](const std::string& t) { return t.find(asked) == std::string::npos; }))
            << r.session.err(browser).substr(0, 3000);
        // A browser started a moment ago may not show its tree yet: the
        // key is pressed once the daemon reads the compose as the focus.
        ASSERT_TRUE(r.focus_readable("Message Body")) << r.app_log();
        // The earlier cases' windows stay open under the same title and
        // without a page address, and the whole-window context of a read
        // is the capture's latest look at the program when it is recent:
        // until the capture has looked at this page, that is the last
        // case's reply with its quote opened, and a compose with a quote
        // is not woken. The key waits for the capture to see this page.
        ASSERT_TRUE(eventually([&] {
            auto j = nlohmann::json::parse(
                testing::http_get(r.h.port, "/capture/foreground-info", r.h.home.token()).value_or(""), nullptr, false);
            return j.is_object() && j.value("app", std::string()) != "" &&
                   j.value("content", std::string()).find(asked) == std::string::npos;
        }, 60s)) << testing::http_get(r.h.port, "/capture/foreground-info", r.h.home.token()).value_or("(no answer)");
        const auto requests_before = r.model.requests().size();

        r.keys("Super_L+Shift_L+g");
        ASSERT_TRUE(r.sessions_reach(i + 1)) << r.app_log();
        const auto s = r.h.sessions()[i];
        EXPECT_EQ(s["ok"], true) << s.dump() << r.app_log();
        // The session's own marks: an empty compose was woken first.
        const auto app = r.app_log();
        const auto line_at = app.rfind("inline latency [shortcut_chord]");
        ASSERT_NE(line_at, std::string::npos) << app;
        const auto marks = app.substr(line_at, app.find('\n', line_at) - line_at);
        EXPECT_NE(marks.find("gmail_expand_done="), std::string::npos) << marks;
        EXPECT_EQ(marks.find("gmail_wake_done=") != std::string::npos, c.woken) << marks << app;
        const auto previous = i == 0 ? std::string::npos : app.rfind("inline latency [shortcut_chord]", line_at - 1);
        const auto measured_at = app.find("slicing at the measured pre-expand draft boundary",
                                          previous == std::string::npos ? 0 : previous);
        EXPECT_EQ(measured_at < line_at, c.measured) << app;
        // The toggle was pressed through the accessibility tree, once.
        const auto log = r.session.err(browser);
        EXPECT_EQ(log.find("toggle opened|") != std::string::npos, c.reply) << log.substr(0, 3000);
        EXPECT_EQ(log.find("toggle closed|"), std::string::npos);
        // The field holds the rewrite, then the quoted thread, kept whole;
        // the draft is gone.
        EXPECT_TRUE(body_is([&](const std::string& t) {
            if (!c.reply) return std::string(text::trim_ws(t)) == c.answer;
            const auto a = t.find(c.answer), q = t.find(attribution), k = t.find(asked);
            // The attribution keeps a line of its own.
            return a == 0 && q != std::string::npos && k != std::string::npos && a < q && q < k && t[q - 1] == '\n' &&
                   t.find(asked, k + 1) == std::string::npos && (c.draft.empty() || t.find(c.draft) == std::string::npos);
        })) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0) << r.app_log();
        // The model was given the quoted message it answers, and only the
        // draft to rewrite.
        const auto requests = r.model.requests();
        bool saw_quote = false;
        for (std::size_t k = requests_before; k < requests.size(); ++k)
            saw_quote = saw_quote || requests[k].body.find(asked) != std::string::npos;
        EXPECT_EQ(saw_quote, c.reply);
        auto prompt = nlohmann::json::parse(testing::http_get(r.h.control, "/prompt?since=0").value_or(""), nullptr, false);
        ASSERT_TRUE(prompt.is_object() && prompt["prompt"].is_object()) << prompt.dump();
        const auto user_text = prompt["prompt"].value("user_text", std::string());
        EXPECT_EQ(user_text.find(asked) != std::string::npos, c.reply) << user_text;
        if (!c.draft.empty()) {
            EXPECT_NE(user_text.find(c.draft), std::string::npos) << user_text;
        }
        // Nothing of the mail reached the program's log.
        EXPECT_EQ(r.app_log().find("Friday review to Tuesday"), std::string::npos);
        EXPECT_EQ(r.app_log().find("lets meet"), std::string::npos);
        r.session.stop(browser);
    }
}

// The pill at the caret shows while the model thinks; a click on it ends
// the rewrite and the field keeps its text. Under a compositor the pill's
// window is see-through: once hidden it leaves no trace on the screen.
TEST(InlineRewriteE2E, AClickOnTheCaretPillCancelsTheRewrite) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    if (access("/usr/bin/xcompmgr", X_OK) != 0) GTEST_SKIP() << "xcompmgr is not installed (scripts/setup installs it)";
    Rig r(true);
    r.start_probe({"--entry", "hi ann the plan is fine"});
    // The screen to compare with is the pad drawn as the active window: its
    // title bar and the entry's focus ring come a frame or two after the
    // window manager made it active, so two shots in a row must agree.
    std::optional<Shot> before, previous;
    ASSERT_TRUE(eventually([&] {
        before = shoot(r.session, 0, 0, 1280, 1024, "caret-before");
        const bool settled = before && previous && before->differences(*previous) == 0;
        previous = before;
        return settled;
    }, 20s)) << "the screen did not settle";
    r.hold_model = true;
    r.keys("Super_L+Shift_L+g");
    std::optional<std::pair<int, int>> at;
    ASSERT_TRUE(eventually([&] {
        auto o = r.xdo_out("window-rect Tarnwick 64 44");
        int x = 0, y = 0;
        if (o && std::sscanf(o->c_str(), "%d %d", &x, &y) == 2) at = std::pair{x, y};
        return at.has_value();
    }, 60s)) << r.app_log() << r.h.sessions().dump() << r.window_tree()
             << (shoot(r.session, 0, 0, 1280, 1024, "caret-missing") ? "" : "");
    // The pill is drawn where the window is, and stands still there: the
    // user clicks the pill they see. The pill follows the field's caret, so
    // it may be put where the read found the caret a moment after it first
    // showed; a click at a place it just left would miss it.
    ASSERT_TRUE(eventually([&] {
        auto o = r.xdo_out("window-rect Tarnwick 64 44");
        int nx = 0, ny = 0;
        if (!o || std::sscanf(o->c_str(), "%d %d", &nx, &ny) != 2) return false;
        if (std::pair{nx, ny} != *at) {
            at = std::pair{nx, ny};
            return false;
        }
        auto showing = shoot(r.session, nx, ny, 64, 44, "caret-showing");
        if (!showing || showing->differences(before->region(nx, ny, 64, 44)) <= 40) return false;
        auto again = r.xdo_out("window-rect Tarnwick 64 44");
        return again && *again == *o;
    }, 30s)) << "the pill was not drawn, or did not stand still";
    const auto [x, y] = *at;
    ASSERT_EQ(r.session.run({kXdo, "click", std::to_string(x + 32), std::to_string(y + 22)}), 0);
    ASSERT_TRUE(r.sessions_reach(1)) << r.app_log();
    r.release_model();
    // The pill shows from a quick look at the field, so the click may come
    // while the field is still being read or while the model thinks.
    const auto s = r.h.sessions()[0];
    const bool cancelled_in_read = !s.value("ok", true) && s.value("error", std::string()) == "rewrite cancelled by user";
    const bool cancelled_later = s.value("ok", false) && s.value("cancelled", false);
    EXPECT_TRUE(cancelled_in_read || cancelled_later)
        << s.dump() << (r.app_log().find("caret overlay: cancel clicked") == std::string::npos ? "\nthe click never reached the pill\n" : "")
        << r.app_log();
    // Ended quietly: no notice for a cancel the user asked for.
    EXPECT_EQ(r.app_log().find("inline notify: "), std::string::npos) << r.app_log();
    // The window is hidden and the screen under it is as it was.
    EXPECT_TRUE(eventually([&] { return !r.xdo_out("window-rect Tarnwick 64 44"); }, 30s));
    std::optional<Shot> after;
    EXPECT_TRUE(eventually([&] {
        after = shoot(r.session, x, y, 64, 44, "caret-after");
        return after && after->differences(before->region(x, y, 64, 44)) == 0;
    }, 10s)) << "the hidden pill left a trace: "
             << (after ? after->where_it_differs(before->region(x, y, 64, 44)) : std::string("no shot")) << "\n"
             << r.window_tree() << r.app_log();
    std::this_thread::sleep_for(2s);  // a late delivery would show by now
    for (const auto& line : r.entry_lines()) EXPECT_EQ(line, "hi ann the plan is fine");
}

// The pill sits at the caret while the model thinks; when the window of the
// field moves, the pill moves with it, and the rewrite still lands.
TEST(InlineRewriteE2E, TheCaretPillFollowsAFieldThatMoves) {
    std::string why;
    if (skip(why)) GTEST_SKIP() << why;
    Rig r;
    r.start_probe({"--entry", "hi ann the plan is fine"});
    // Where the field is, once the window stands where it was put.
    const auto field_at = [&](double left, double top, std::pair<double, double>& at) {
        return r.focus_reads([&](const nlohmann::json& j) {
            if (!j.contains("elem_rect") || !j["elem_rect"].is_object()) return false;
            const double x = j["elem_rect"].value("x", -1.0), y = j["elem_rect"].value("y", -1.0);
            at = {x, y};
            return x >= left && x < left + 200 && y >= top && y < top + 200;
        });
    };
    std::pair<double, double> before{}, after{};
    ASSERT_EQ(r.session.run({kXdo, "move-window", "Draft Pad", "100", "100"}), 0);
    ASSERT_TRUE(field_at(100, 100, before)) << r.app_log();
    r.hold_model = true;
    r.keys("Super_L+Shift_L+g");
    const auto pill = [&]() -> std::optional<std::pair<int, int>> {
        auto o = r.xdo_out("window-rect Tarnwick 64 44");
        int x = 0, y = 0;
        if (o && std::sscanf(o->c_str(), "%d %d", &x, &y) == 2) return std::pair{x, y};
        return std::nullopt;
    };
    std::optional<std::pair<int, int>> first;
    ASSERT_TRUE(eventually([&] { return (first = pill()).has_value(); }, 60s)) << r.app_log() << r.window_tree();
    ASSERT_EQ(r.session.run({kXdo, "move-window", "Draft Pad", "500", "400"}), 0);
    ASSERT_TRUE(field_at(500, 400, after)) << r.app_log();
    const int dx = static_cast<int>(after.first - before.first), dy = static_cast<int>(after.second - before.second);
    std::optional<std::pair<int, int>> moved;
    EXPECT_TRUE(eventually([&] {
        moved = pill();
        return moved && std::abs(moved->first - (first->first + dx)) <= 2 &&
               std::abs(moved->second - (first->second + dy)) <= 2;
    }, 20s)) << "pill at " << first->first << "," << first->second << " then "
             << (moved ? std::to_string(moved->first) + "," + std::to_string(moved->second) : std::string("gone"))
             << ", field moved by " << dx << "," << dy << "\n" << r.app_log();
    r.release_model();
    ASSERT_TRUE(r.entry_becomes("Hi Ann, the plan works for me.")) << r.session.out(r.probe) << r.app_log();
    EXPECT_TRUE(eventually([&] { return !pill(); }, 30s)) << r.window_tree();
    ASSERT_TRUE(r.sessions_reach(1));
    const auto done = r.h.sessions()[0];
    EXPECT_TRUE(done.value("ok", false)) << done.dump();
}

}  // namespace
}  // namespace tarnwick::inline_e2e
