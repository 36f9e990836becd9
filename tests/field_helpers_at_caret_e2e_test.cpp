// Where the field quib and the edit pad stand in real programs: each case
// runs one of Debian's programs in a private desktop session with the
// desktop program and its daemon, gives its field three paragraphs with the
// caret at the end of the middle one, and reads the caret line's box from
// the program itself (its accessibility extents, in the program's own
// units, times the scale the test drew it at) and the helpers' windows from
// the X server. The quib stands beside the text, level with the caret
// line and never over it; a double tap of the rewrite key opens the pad at
// the caret line, under or over it, never covering it; Escape closes the
// pad and gives the field back with its text, the clipboard and the focus
// as they were.
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/build_paths.h"
#include "testing/rewrite_rig.h"

namespace tarnwick::helpers_at_caret {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::FieldState;
using testing::RewriteRig;
using testing::Surface;

const std::string kP1 = "Hi Ann, thanks for the notes on the harbour plan.";
const std::string kP2 = "The crane on pier four is booked for tuesday.";
const std::string kP3 = "let me know if that works for you";
const std::string kThree = kP1 + "\n\n" + kP2 + "\n\n" + kP3;
const std::string kClip = "what the user copied before";

struct Box {
    double x = 0, y = 0, w = 0, h = 0;
    double right() const { return x + w; }
    double bottom() const { return y + h; }
    std::string str() const {
        std::ostringstream o;
        o << w << "x" << h << "+" << x << "+" << y;
        return o.str();
    }
};

// Every shown window of that title, as the X server has it.
std::vector<Box> windows_titled(RewriteRig& r, const std::string& title) {
    std::vector<Box> out;
    std::istringstream in(r.xdo({"window-rects", title}));
    Box b;
    while (in >> b.x >> b.y >> b.w >> b.h) out.push_back(b);
    return out;
}

// The shown window of that title and width (the quib's and the pad's
// windows share the product's name with none of its other windows' widths).
std::optional<Box> window_of_width(RewriteRig& r, const std::string& title, double width) {
    for (const auto& b : windows_titled(r, title))
        if (b.w == width) return b;
    return std::nullopt;
}

// The caret line's box and the field's, in display pixels.
struct CaretLine {
    Box line, field;
};
std::optional<CaretLine> caret_line(RewriteRig& r, const std::string& app, int scale) {
    auto out = r.driver.run({"caret-line", app});
    if (!out) return std::nullopt;
    auto j = json::parse(*out, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto box = [&](const json& a) {
        return Box{a[0].get<double>() * scale, a[1].get<double>() * scale, a[2].get<double>() * scale,
                   a[3].get<double>() * scale};
    };
    return CaretLine{box(j["line"]), box(j["field"])};
}

json quib(RewriteRig& r) {
    auto j = json::parse(testing::http_get(r.h.control, "/quib").value_or(""), nullptr, false);
    return j.is_discarded() ? json(nullptr) : j;
}
json pad(RewriteRig& r) {
    auto j = json::parse(testing::http_get(r.h.control, "/edit-mode").value_or(""), nullptr, false);
    return j.is_discarded() ? json(nullptr) : j;
}

// What the daemon tells the quib of the focused element.
json focus_frame(RewriteRig& r) {
    auto reply = testing::http_post_reply(r.h.port, "/inline/focus-frame", r.h.home.token(), R"({"identity":true})");
    auto j = json::parse(reply ? reply->body : "", nullptr, false);
    return j.is_discarded() ? json(nullptr) : j;
}

// Where the program's window is put, in display pixels; none: where the
// window manager puts it (the screen's top-left corner).
using Spot = std::optional<std::pair<int, int>>;

void quib_and_pad_at_the_caret_line(RewriteRig& r, Surface& s, const std::string& app, int scale, Spot spot) {
    ASSERT_TRUE(r.own_clipboard(kClip)) << "the clipboard could not be set";
    if (auto why = s.start()) FAIL() << *why << r.app_log();
    if (spot) {
        ASSERT_EQ(r.session.run({testing::built("testing/tarnwick_xdo"), "move-window", s.title(),
                                 std::to_string(spot->first), std::to_string(spot->second)}),
                  0);
    }
    const FieldState state{kThree, kP1.size() + 2 + kP2.size(), 0, 0};
    if (auto why = s.set(state)) FAIL() << *why;
    if (spot) {
        std::optional<CaretLine> c;
        ASSERT_TRUE(eventually([&] {
            c = caret_line(r, app, scale);
            return c && c->field.x >= spot->first && c->field.y >= spot->second;
        }, 30s)) << (c ? c->field.str() : r.driver.last_error()) << "\n" << r.xdo({"stack"});
    }
    ASSERT_TRUE(r.focus_reads_field(kP3)) << r.app_log();
    const auto title = r.active_title();
    ASSERT_TRUE(title) << "no window is active";

    // The quib: shown, at its size, beside the caret line's first character.
    const double quib_w = 36.0 * scale;
    std::optional<Box> q;
    std::optional<CaretLine> c;
    ASSERT_TRUE(eventually([&] {
        const auto j = quib(r);
        if (!(j.is_object() && j["show"] == true)) return false;
        q = window_of_width(r, "Tarnwick", quib_w);
        c = caret_line(r, app, scale);
        return q && c;
    }, 60s)) << quib(r).dump() << r.driver.last_error() << "\nactive: " << r.active_title().value_or("(none)")
             << "\nfocus: " << focus_frame(r).dump() << "\n" << r.xdo({"stack"}) << r.app_log();
    // The window is moved a moment after the quib decides where it goes.
    ASSERT_TRUE(eventually([&] {
        q = window_of_width(r, "Tarnwick", quib_w);
        const double mid = q ? q->y + q->h / 2 : -1;
        // Left of the line's first character, or right of the field (a
        // field at the screen's left edge leaves no room at its left), and
        // not far from it.
        const bool left_of = q && q->right() <= c->line.x && q->x >= c->field.x - 80.0 * scale;
        const bool right_of = q && q->x >= c->field.right() && q->x <= c->field.right() + 40.0 * scale;
        return (left_of || right_of) && mid >= c->line.y && mid <= c->line.bottom();
    }, 20s)) << "quib " << (q ? q->str() : "none") << ", caret line " << c->line.str() << ", field "
             << c->field.str() << "\n"
             << quib(r).dump();

    // A double tap of the key: the pad opens at the caret line.
    std::string why;
    ASSERT_TRUE(testing::double_tap_rewrite_key(r.session, &why)) << why;
    ASSERT_TRUE(eventually([&] { return pad(r).value("open", false); }, 30s)) << pad(r).dump() << r.app_log();
    std::optional<Box> p;
    const double pad_w = 340.0 * scale;
    ASSERT_TRUE(eventually([&] {
        p = window_of_width(r, "Tarnwick Edit", pad_w);
        if (!p) return false;
        const bool under = p->y >= c->line.bottom() - 1 && p->y <= c->line.bottom() + 40.0 * scale;
        const bool over = p->bottom() <= c->line.y + 1 && p->bottom() >= c->line.y - 40.0 * scale;
        return under || over;
    }, 30s)) << "pad " << (p ? p->str() : "none") << ", caret line " << c->line.str() << ", field "
             << c->field.str() << r.app_log();
    // Across the line's start, not off at the field's far side.
    EXPECT_LE(p->x, c->line.x + 40.0 * scale) << p->str() << " " << c->line.str();

    // Escape closes the pad; nothing was sent to the field.
    ASSERT_TRUE(eventually([&] {
        const auto j = pad(r);
        return j.is_object() && j.value("page_ready", false);
    }, 60s)) << pad(r).dump();
    ASSERT_EQ(r.session.run({testing::built("testing/tarnwick_xdo"), "wait-active", "Tarnwick Edit", "30"}, 40s), 0)
        << r.app_log();
    ASSERT_TRUE(r.keys("Escape"));
    ASSERT_TRUE(eventually([&] { return pad(r).value("open", true) == false; }, 30s)) << pad(r).dump();
    ASSERT_TRUE(eventually([&] { return r.active_title() == title; }, 30s))
        << r.active_title().value_or("(none)") << " vs " << *title;
    EXPECT_EQ(s.text(), kThree);
    EXPECT_EQ(r.clipboard(), kClip);
    // The first tap's read, taken over by the second tap, is the only
    // session: it wrote nothing.
    for (const auto& rec : r.sessions())
        EXPECT_EQ(rec.value("superseded_by_double_tap", false), true) << rec.dump();
}

std::string skip_reason(const std::string& program) {
    if (auto m = testing::rewrite_rig_missing()) return *m;
    if (::access(program.c_str(), X_OK) != 0) return program + " is not installed (scripts/setup installs it)";
    return {};
}

// gedit and the desktop program drawn at a scale of two on a display of
// that density, and at one; at the screen's left edge and away from it.
void gedit(int scale, Spot spot) {
    if (auto why = skip_reason("/usr/bin/gedit"); !why.empty()) GTEST_SKIP() << why;
    const std::map<std::string, std::string> env{{"GDK_SCALE", std::to_string(scale)}};
    testing::DesktopSession::Options desktop;
    if (scale > 1) desktop.screen = "2560x1600";
    RewriteRig r(env, desktop);
    auto s = testing::native_surface(r, "gedit", {"/usr/bin/gedit", "--standalone"}, "Untitled Document 1 - gedit",
                                     "gedit", env);
    quib_and_pad_at_the_caret_line(r, *s, "gedit", scale, spot);
}
TEST(FieldHelpersAtCaretE2E, GeditAtScaleTwo) { gedit(2, std::pair{400, 200}); }
TEST(FieldHelpersAtCaretE2E, GeditAtScaleTwoAtTheScreensEdge) { gedit(2, std::nullopt); }
TEST(FieldHelpersAtCaretE2E, GeditAtScaleOne) { gedit(1, std::pair{250, 120}); }

// A page's <textarea> away from the screen's edge, and a contenteditable
// div in a window at the edge.
void chromium(bool contenteditable, Spot spot) {
    if (auto why = skip_reason("/usr/bin/chromium"); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    auto s = testing::web_surface(r, "chromium", contenteditable);
    quib_and_pad_at_the_caret_line(r, *s, "chromium", 1, spot);
}
TEST(FieldHelpersAtCaretE2E, ChromiumTextarea) { chromium(false, std::pair{150, 100}); }
TEST(FieldHelpersAtCaretE2E, ChromiumContenteditableAtTheScreensEdge) { chromium(true, std::nullopt); }

}  // namespace
}  // namespace tarnwick::helpers_at_caret
