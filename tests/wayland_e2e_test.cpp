// The product on a Wayland desktop: one headless sway session (wlroots, with
// XWayland) holds a GTK 3, a GTK 4 and a Qt program and an X program, the
// desktop program with its daemon, and the honest test model. The capture
// names each window in front and stores what its tree shows (the X window by
// its program and title); `tarnwick --rewrite`, as a desktop shortcut calls
// it, rewrites the middle paragraph of three in a GTK 3 and a GTK 4 field
// through the fields' own editable text, keeping the other two; and no
// window of the program takes the focus from the user's field.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/build_paths.h"
#include "testing/daemon_process.h"
#include "testing/db_peek.h"
#include "testing/desktop_session.h"
#include "testing/fake_model_server.h"
#include "testing/honest_model.h"
#include "testing/inline_home.h"
#include "testing/rewrite_rig.h"
#include "platform/linux/wayland_idle.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::eventually;

const fs::path kProgram = testing::build_dir() / "gui" / "tarnwick";
const std::string kZenity = "/usr/bin/zenity";
const std::string kTextEditor = "/usr/bin/gnome-text-editor";
const std::string kFeatherPad = "/usr/bin/featherpad";
const std::string kXterm = "/usr/bin/xterm";
const std::string kSwaymsg = "/usr/bin/swaymsg";

DesktopSession::Options wayland() {
    DesktopSession::Options o;
    o.wayland = true;
    return o;
}

std::string skip_reason() {
    if (auto m = DesktopSession::missing_program(wayland())) return *m + " is missing (scripts/setup installs it)";
    for (const auto& p : {kZenity, kTextEditor, kFeatherPad, kXterm, kSwaymsg})
        if (access(p.c_str(), X_OK) != 0) return p + " is not installed (scripts/setup installs it)";
    if (!fs::exists(kProgram)) return "the desktop program is not built";
    return {};
}

// The node of sway's tree that has the focus: its name (the window's title)
// and its app id or X class.
struct Focused {
    std::string name, app;
};
std::optional<Focused> find_focused(const nlohmann::json& n) {
    if (!n.is_object()) return std::nullopt;
    if (n.value("focused", false)) {
        Focused f;
        if (n.contains("name") && n["name"].is_string()) f.name = n["name"].get<std::string>();
        if (n.contains("app_id") && n["app_id"].is_string()) f.app = n["app_id"].get<std::string>();
        return f;
    }
    for (const char* k : {"nodes", "floating_nodes"})
        if (n.contains(k) && n[k].is_array())
            for (const auto& c : n[k])
                if (auto f = find_focused(c)) return f;
    return std::nullopt;
}

struct Rig {
    DesktopSession session{wayland()};
    testing::HonestModel honest;
    testing::FakeModelServer model;
    testing::InlineHome h{model.base_url()};
    std::optional<testing::DaemonProcess> app;
    testing::FieldDriver driver{session};

    std::size_t activity = 0;

    // The user at work: a tap of Shift every 0.3 s, as key events (nothing a field takes
    // as text), so that the capture reads as it does while the user types.
    void user_active() {
        activity = session.start({"/bin/sh", "-c", "while :; do /usr/bin/wtype -k Shift_L; sleep 0.3; done"});
    }
    void user_stops() { session.stop(activity); }

    Rig() {
        user_active();
        model.set_text_chooser([this](const testing::RecordedRequest& r) { return honest.answer(r); });
        app.emplace(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
        if (!testing::wait_until_serving(h.home, *app)) throw std::runtime_error("no daemon: " + app_log());
    }
    std::string app_log() const { return app->out() + app->err(); }
    std::optional<std::string> sway(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kSwaymsg};
        argv.insert(argv.end(), args.begin(), args.end());
        return session.output_of(argv);
    }
    std::optional<Focused> focused() {
        auto tree = sway({"-t", "get_tree"});
        if (!tree) return std::nullopt;
        return find_focused(nlohmann::json::parse(*tree, nullptr, false));
    }
    bool focus_title(const std::string& title) {
        return eventually([&] {
            (void)sway({"[title=\"" + title + "\"] focus"});
            auto f = focused();
            return f && f->name.find(title) != std::string::npos;
        }, 60s);
    }
    nlohmann::json foreground() {
        auto r = testing::http_get_reply(h.home.port().value_or(0), "/capture/foreground-info", h.home.token());
        return nlohmann::json::parse(r ? r->body : "", nullptr, false);
    }
    // The capture names the window in front by `title` (a part of it) and
    // by its program.
    bool capture_names(const std::string& title, const std::string& program) {
        return eventually([&] {
            const auto j = foreground();
            return j.is_object() && j.value("window_title", "").find(title) != std::string::npos &&
                   j.value("app", "").find(program) != std::string::npos;
        }, 60s);
    }
    bool stored(const std::string& needle) {
        return eventually([&] {
            for (const auto& r : testing::rows(h.home.database(), "SELECT content FROM snapshots"))
                if (r.find(needle) != std::string::npos) return true;
            return false;
        }, 60s);
    }
    std::string stored_rows() {
        std::string all;
        for (const auto& r : testing::rows(h.home.database(),
                                           "SELECT app || '|' || window_title || '|' || substr(content, 1, 300) FROM "
                                           "snapshots"))
            all += r + "\n";
        return all;
    }
    int command(const std::string& option) {
        return session.run({"/usr/bin/env", "XDG_RUNTIME_DIR=" + h.runtime.string(), kProgram.string(), option});
    }
};

const std::string kFirst = "Ann asked about the harbour plan on Monday.";
const std::string kMiddle = "the divers can come thursday if the tide allows it";
const std::string kLast = "Let me know which day suits the crew best.";

// Sets three paragraphs in the program's focused field, the caret at the end
// of the middle one, runs the command, and checks the whole field after.
void rewrite_middle_paragraph(Rig& r, const std::string& bus_name, const std::string& title, std::size_t sessions) {
    SCOPED_TRACE(bus_name);
    const std::string text = kFirst + "\n\n" + kMiddle + "\n\n" + kLast;
    const std::size_t caret = kFirst.size() + 2 + kMiddle.size();
    ASSERT_TRUE(eventually([&] { return r.driver.run({"set", bus_name, text, std::to_string(caret)}).has_value(); },
                           60s))
        << r.driver.last_error();
    ASSERT_TRUE(r.focus_title(title));
    const auto asked = r.honest.answered_count();
    ASSERT_EQ(r.command("--rewrite"), 0) << r.app_log();
    ASSERT_TRUE(eventually([&] { return r.h.sessions().size() >= sessions; }, 90s)) << r.app_log();
    const auto done = r.h.sessions()[sessions - 1];
    EXPECT_EQ(done.value("trigger", ""), "command") << done.dump();
    EXPECT_EQ(done.value("ok", false), true) << done.dump() << r.app_log();
    ASSERT_GT(r.honest.answered_count(), asked);
    // What the prompt marked (the middle paragraph, or the whole draft the
    // caret stands in) is replaced by the model's rewrite of it, once, and
    // everything else stays: three paragraphs still.
    const std::string slice = r.honest.answered().back().ask.slice;
    const auto at = text.find(slice);
    ASSERT_FALSE(slice.empty());
    ASSERT_NE(at, std::string::npos) << slice;
    const std::string want = text.substr(0, at) + testing::honest_rewrite_of(slice) + text.substr(at + slice.size());
    std::optional<std::string> got;
    EXPECT_TRUE(eventually([&] {
        auto out = r.driver.run({"get", bus_name});
        if (!out) return false;
        got = nlohmann::json::parse(*out, nullptr, false).get<std::string>();
        return *got == want;
    }, 30s)) << "the field holds: " << got.value_or("(unreadable)") << r.app_log();
    // The user's field kept the focus: no window of the program took it.
    const auto f = r.focused();
    ASSERT_TRUE(f.has_value());
    EXPECT_NE(f->name.find(title), std::string::npos) << "the focus is on " << f->name << " (" << f->app << ")";
}

TEST(WaylandE2E, CaptureRewriteByCommandAndNoFocusTakenInASwaySession) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    Rig r;

    // GTK 3: a dialog's editable text.
    r.session.start({kZenity, "--text-info", "--editable", "--title", "Harbour Notes", "--width", "900", "--height",
                     "600"});
    ASSERT_TRUE(r.focus_title("Harbour Notes"));
    ASSERT_TRUE(r.capture_names("Harbour Notes", "zenity")) << r.foreground().dump() << r.app_log() << r.h.home.logs();
    rewrite_middle_paragraph(r, "zenity", "Harbour Notes", 1);
    EXPECT_TRUE(r.stored("HARBOUR PLAN")) << r.stored_rows();

    // GTK 4: a text editor.
    r.session.start({kTextEditor, "--standalone"});
    ASSERT_TRUE(r.focus_title("Text Editor"));
    ASSERT_TRUE(r.capture_names("Text Editor", "gnome-text-editor")) << r.foreground().dump() << r.app_log();
    rewrite_middle_paragraph(r, "gnome-text-editor", "Text Editor", 2);

    // Qt, on its Wayland platform: started after the daemon switched the
    // session's accessibility on, it brings its bridge up with nothing set.
    const auto qt = r.session.start({kFeatherPad, "--standalone"},
                                    {{"QT_QPA_PLATFORM", "wayland"}});
    ASSERT_TRUE(r.focus_title("Untitled")) << r.session.err(qt);
    ASSERT_TRUE(r.capture_names("Untitled", "featherpad")) << r.foreground().dump() << r.app_log();
    ASSERT_TRUE(eventually([&] {
        return r.driver.run({"set", "featherpad", "Qt notes about the slipway crane", "0"}).has_value();
    }, 60s)) << r.driver.last_error();
    EXPECT_TRUE(r.stored("Qt notes about the slipway crane")) << r.stored_rows();

    // An X program through XWayland: no tree, named by program and title.
    r.session.start({kXterm, "-T", "Quay Ledger", "-e", "cat"});
    ASSERT_TRUE(r.focus_title("Quay Ledger"));
    EXPECT_TRUE(r.capture_names("Quay Ledger", "xterm")) << r.foreground().dump() << r.app_log();

    // The idle time, as the compositor tells it: it grows while the user
    // leaves the keyboard alone, and starts again at the next key.
    r.user_stops();
    r.session.enter();
    auto idle = platform::linux_backend::open_wayland_idle();
    ASSERT_TRUE(idle.has_value()) << idle.error().to_string();
    const auto idle_ms = [&] {
        auto i = (*idle)->idle();
        return i ? i->count() : -1;
    };
    EXPECT_TRUE(eventually([&] { return idle_ms() >= 1500; }, 30s)) << idle_ms();
    ASSERT_EQ(r.session.run({"/usr/bin/wtype", "-k", "Shift_L"}), 0);
    EXPECT_TRUE(eventually([&] {
        const auto ms = idle_ms();
        return ms >= 0 && ms < 1000;
    }, 30s)) << idle_ms();
}

}  // namespace
}  // namespace tarnwick
