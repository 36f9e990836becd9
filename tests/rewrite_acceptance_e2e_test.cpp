// The rewrite keeps the user's text, in the programs people use: each test
// runs one real program from Debian in a private desktop session with the
// desktop program, its daemon and the honest test model, and tries the
// rewrite on every shape of field a user meets (one line; three paragraphs
// with the caret at the end, at the end of the middle one, at the start; a
// selection beginning or ending at a space; 50 KB), by a tap of the rewrite
// key and by the fallback chord. After each case the whole field is read
// back: the text the prompt marked as the one to rewrite is replaced, once,
// by the model's rewrite of it, and everything else is as it was; the
// user's clipboard holds what it held before.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/rewrite_rig.h"
#include "testing/build_paths.h"

namespace tarnwick::rewrite_acceptance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::FieldState;
using testing::RewriteRig;
using testing::Surface;

std::size_t chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The byte offset of a character offset.
std::size_t byte_at(std::string_view s, std::size_t char_offset) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (n++ == char_offset) return i;
    }
    return s.size();
}

std::string_view trim(std::string_view s) {
    const auto ws = " \t\r\n";
    const auto a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(ws) + 1 - a);
}

const std::string kP1 = "Hi Ann, thanks for the notes on the harbour plan. I read them twice and na\u00efvely thought we were done.";
const std::string kP2 =
    "The crane on pier four is booked for tuesday and we recieve teh cargo at noon, so the team can start early.";
const std::string kP3 = "let me know if that works for you and i will tell the others";
const std::string kThree = kP1 + "\n\n" + kP2 + "\n\n" + kP3;
const std::string kOneLine = "hi ann teh plan is fine by me, see you at noon";
const std::string kPicked = "we recieve teh cargo";

// About 50 KB of distinct paragraphs, the last one where the caret stands.
std::string big_text() {
    std::string out;
    for (int i = 1; out.size() < 50 * 1024; ++i)
        out += "Entry " + std::to_string(i) + " of the harbour log: the tide at the north pier stood at " +
               std::to_string(i % 7 + 1) + " metres and the pilot boat went out " + std::to_string(i % 5 + 2) +
               " times.\n\n";
    return out + "the last entry is still open and needs a line about the night shift";
}

struct Shape {
    std::string name;
    FieldState field;
    // What the rewritten range must hold (the caret's paragraph, the
    // selection without its edge spaces).
    std::string covers;
    // The rewritten range is exactly `covers`.
    bool exact = false;
    // The model may be asked to write new text at the caret instead.
    bool insert_allowed = false;
};

std::vector<Shape> shapes() {
    const auto at = [](const std::string& text, const std::string& part, std::size_t extra = 0) {
        return chars(text.substr(0, text.find(part))) + extra;
    };
    std::vector<Shape> out;
    out.push_back({"one line", {kOneLine, chars(kOneLine)}, kOneLine, true});
    out.push_back({"three paragraphs, caret at the end", {kThree, chars(kThree)}, kP3});
    out.push_back({"three paragraphs, caret at the end of the middle one", {kThree, at(kThree, kP2, chars(kP2))}, kP2});
    out.push_back({"three paragraphs, caret at the start", {kThree, 0}, kP1, false, true});
    const auto space_before = at(kThree, " " + kPicked);
    out.push_back({"selection beginning at a space",
                   {kThree, 0, space_before, space_before + 1 + chars(kPicked)}, kPicked, true});
    const auto word = at(kThree, kPicked + " ");
    out.push_back({"selection ending at a space", {kThree, 0, word, word + chars(kPicked) + 1}, kPicked, true});
    const auto big = big_text();
    out.push_back({"50 KB, caret at the end", {big, chars(big)}, big.substr(big.rfind("\n\n") + 2)});
    return out;
}

// What is wrong with the field after the rewrite, or nothing.
std::optional<std::string> wrong(const Shape& s, const std::string& after, const testing::RewriteAsk& ask) {
    const auto& before = s.field.text;
    if (ask.insert) {
        if (!s.insert_allowed) return "the model was asked to insert new text at the caret: " + ask.heading;
        const auto at = after.find(testing::kHonestInsert);
        if (at == std::string::npos || after.find(testing::kHonestInsert, at + 1) != std::string::npos)
            return "the inserted text is not in the field once";
        const auto caret_byte = byte_at(before, s.field.caret);
        const auto a = trim(after.substr(0, at)), b = trim(after.substr(at + testing::kHonestInsert.size()));
        if (a != trim(before.substr(0, caret_byte)) || b != trim(before.substr(caret_byte)))
            return "the text around the insertion changed";
        return std::nullopt;
    }
    const std::string slice(trim(ask.slice));
    if (slice.empty()) return "the prompt marked nothing to rewrite";
    if (slice.find(s.covers) == std::string::npos) return "the rewritten range misses \"" + s.covers + "\"";
    if (s.exact && slice != s.covers) return "the rewritten range is \"" + slice + "\", not \"" + s.covers + "\"";
    const auto at = before.find(slice);
    if (at == std::string::npos) return "the prompt's slice is not the field's text";
    if (before.find(slice, at + 1) != std::string::npos) return "the prompt's slice stands twice in the field";
    const auto expected = before.substr(0, at) + testing::honest_rewrite_of(slice) + before.substr(at + slice.size());
    if (after == expected) return std::nullopt;
    // Where the field first differs, for the message.
    std::size_t d = 0;
    while (d < after.size() && d < expected.size() && after[d] == expected[d]) ++d;
    const auto from = d > 60 ? d - 60 : 0;
    return "the field differs from the expected text at byte " + std::to_string(d) + " (" +
           std::to_string(after.size()) + " bytes, expected " + std::to_string(expected.size()) + "): got \"" +
           after.substr(from, 160) + "\", expected \"" + expected.substr(from, 160) + "\"";
}

std::string tail(const std::string& log) { return log.size() > 6000 ? log.substr(log.size() - 6000) : log; }

enum class Trigger { key, chord };
const char* trigger_name(Trigger t) { return t == Trigger::key ? "rewrite key" : "fallback chord"; }

// Every shape by both triggers in the surface; a failed case is reported
// and the next one goes on.
void run_table(RewriteRig& r, Surface& surface, const std::vector<Trigger>& triggers = {Trigger::key, Trigger::chord}) {
    if (auto why = surface.start()) FAIL() << surface.name() << ": " << *why;
    int n = 0;
    for (Trigger t : triggers) {
        for (const auto& s : shapes()) {
            ++n;
            const std::string label = surface.name() + " / " + s.name + " / " + trigger_name(t);
            SCOPED_TRACE(label);
            const auto began = std::chrono::steady_clock::now();
            struct Timed {
                const std::string& label;
                std::chrono::steady_clock::time_point began;
                ~Timed() {
                    std::printf("case %s: %lld ms\n", label.c_str(),
                                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - began)
                                                           .count()));
                }
            } timed{label, began};
            const std::string clip = "what the user copied before case " + std::to_string(n);
            ASSERT_TRUE(r.own_clipboard(clip));
            if (auto why = surface.set(s.field)) {
                ADD_FAILURE() << *why;
                continue;
            }
            const std::string want_tail(trim(s.field.text).substr(trim(s.field.text).size() - 30));
            if (!r.focus_reads_field(want_tail)) {
                ADD_FAILURE() << "the daemon does not read the field" << tail(r.app_log());
                continue;
            }
            const auto done = r.sessions().size();
            const auto asked = r.honest.answered_count();
            const auto counted_before = r.h.key_counts();
            ASSERT_TRUE(t == Trigger::key ? r.tap_rewrite_key() : r.press_chord());
            if (!r.sessions_reach(done + 1)) {
                // Whether the key reached the program, was taken for
                // something else or started a rewrite that never ended.
                ADD_FAILURE() << "the rewrite did not finish; the program's key counts before "
                              << counted_before.dump() << ", after " << r.h.key_counts().dump() << tail(r.app_log());
                continue;
            }
            const auto record = r.sessions()[done];
            EXPECT_EQ(record.value("trigger", std::string()), t == Trigger::key ? "right_shift" : "shortcut_chord");
            if (!record.value("ok", false)) {
                ADD_FAILURE() << "the rewrite failed: " << record.dump() << tail(r.app_log());
                continue;
            }
            const auto answered = r.honest.answered();
            if (answered.size() != asked + 1) {
                ADD_FAILURE() << "the model was asked " << answered.size() - asked << " times for one rewrite: "
                              << record.dump() << tail(r.app_log());
                continue;
            }
            const auto& ask = answered.back().ask;
            // The session's own times, for the record of the run.
            if (const auto log = r.app_log(); log.rfind("inline latency [") != std::string::npos) {
                const auto at = log.rfind("inline latency [");
                std::printf("  %s\n", log.substr(at, log.find('\n', at) - at).c_str());
            }
            std::optional<std::string> after, fault;
            const bool right = eventually([&] {
                after = surface.text();
                fault = after ? wrong(s, *after, ask) : std::optional<std::string>("the field cannot be read");
                return !fault;
            }, 20s);
            EXPECT_TRUE(right) << *fault << "\nprompt heading: " << ask.heading << tail(r.app_log());
            // Chromium's text area is given the user's clipboard back as
            // soon as its paste shows, before the rewrite answers: theirs
            // the moment the rewrite is over, with no wait.
            if (surface.name() == "chromium textarea") {
                const auto now = r.clipboard();
                EXPECT_EQ(now, clip) << "the clipboard holds " << now.value_or("(nothing)").substr(0, 300)
                                     << tail(r.app_log());
            }
            EXPECT_TRUE(eventually([&] { return r.clipboard() == clip; }, 10s))
                << "the clipboard holds " << r.clipboard().value_or("(nothing)").substr(0, 300) << tail(r.app_log());
        }
    }
}

std::string skip_reason(const std::vector<std::string>& programs) {
    if (auto m = testing::rewrite_rig_missing()) return *m;
    for (const auto& p : programs)
        if (::access(p.c_str(), X_OK) != 0) return p + " is not installed (scripts/setup installs it)";
    return {};
}

TEST(RewriteAcceptanceE2E, Gedit) {
    if (auto why = skip_reason({"/usr/bin/gedit"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    auto s = testing::native_surface(r, "gedit", {"/usr/bin/gedit", "--standalone"}, "Untitled Document 1 - gedit",
                                     "gedit");
    run_table(r, *s);
}

// GTK 3: a text editor and a dialog's editable text.
TEST(RewriteAcceptanceE2E, ZenityEditableText) {
    if (auto why = skip_reason({"/usr/bin/zenity"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    auto s = testing::native_surface(r, "zenity",
                                     {"/usr/bin/zenity", "--text-info", "--editable", "--title", "Draft Notes",
                                      "--width", "900", "--height", "600"},
                                     "Draft Notes", "zenity");
    run_table(r, *s);
}

// GTK 4, and Qt 5: the slowest programs to read, each trigger in a test of
// its own.
void gnome_text_editor(Trigger t) {
    if (auto why = skip_reason({"/usr/bin/gnome-text-editor"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    auto s = testing::native_surface(r, "GNOME Text Editor", {"/usr/bin/gnome-text-editor", "--standalone"},
                                     "Text Editor", "gnome-text-editor");
    run_table(r, *s, {t});
}
TEST(RewriteAcceptanceE2E, GnomeTextEditorByTheKey) { gnome_text_editor(Trigger::key); }
TEST(RewriteAcceptanceE2E, GnomeTextEditorByTheChord) { gnome_text_editor(Trigger::chord); }

void featherpad(Trigger t) {
    if (auto why = skip_reason({"/usr/bin/featherpad"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    auto s = testing::native_surface(r, "FeatherPad", {"/usr/bin/featherpad", "--standalone"}, "Untitled",
                                     "featherpad");
    run_table(r, *s, {t});
}
TEST(RewriteAcceptanceE2E, FeatherPadByTheKey) { featherpad(Trigger::key); }
TEST(RewriteAcceptanceE2E, FeatherPadByTheChord) { featherpad(Trigger::chord); }

TEST(RewriteAcceptanceE2E, ChromiumTextarea) {
    if (auto why = skip_reason({"/usr/bin/chromium"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    auto s = testing::web_surface(r, "chromium", false);
    run_table(r, *s);
}

TEST(RewriteAcceptanceE2E, ChromiumContenteditable) {
    if (auto why = skip_reason({"/usr/bin/chromium"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    auto s = testing::web_surface(r, "chromium", true);
    run_table(r, *s);
}

TEST(RewriteAcceptanceE2E, FirefoxTextarea) {
    if (auto why = skip_reason({"/usr/bin/firefox-esr"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    auto s = testing::web_surface(r, "firefox", false);
    run_table(r, *s);
}

TEST(RewriteAcceptanceE2E, FirefoxContenteditable) {
    if (auto why = skip_reason({"/usr/bin/firefox-esr"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    auto s = testing::web_surface(r, "firefox", true);
    run_table(r, *s);
}


// The user moves to another window while the model thinks and types there:
// the result is not written into the field the rewrite started in by taking
// the focus back; the focus stays where the user is, nothing lands in the
// other program but what the user typed, the field the rewrite started in
// is as it was, and the result waits on the clipboard.
TEST(RewriteAcceptanceE2E, AUserWhoMovedOnKeepsTheFocusAndTheResultWaitsOnTheClipboard) {
    if (auto why = skip_reason({"/usr/bin/gedit"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    auto s = testing::native_surface(r, "gedit", {"/usr/bin/gedit", "--standalone"}, "Untitled Document 1 - gedit",
                                     "gedit");
    if (auto why = s->start()) FAIL() << *why;
    const auto other = r.session.start({tarnwick::testing::built("testing/tarnwick_gtk_probe"), "--title", "Other Pad",
                                        "--entry", "", "--at", "700,500"});
    ASSERT_EQ(r.session.run({tarnwick::testing::built("testing/tarnwick_xdo"), "wait-window", "Other Pad", "60"}, 70s), 0);
    ASSERT_TRUE(s->activate());
    ASSERT_TRUE(r.own_clipboard("what the user copied before"));
    ASSERT_FALSE(s->set({kThree, chars(kThree)}));
    ASSERT_TRUE(r.focus_reads_field(kP3.substr(kP3.size() - 30)));
    r.hold_model();
    ASSERT_TRUE(r.tap_rewrite_key());
    ASSERT_TRUE(r.model_asked(1)) << tail(r.app_log());
    // While the model thinks, the user goes to the other window and types.
    ASSERT_TRUE(r.activate("Other Pad"));
    ASSERT_TRUE(eventually([&] { return r.active_title() == "Other Pad"; }, 20s));
    for (const char* k : {"o", "k"}) ASSERT_TRUE(r.keys(k));
    ASSERT_TRUE(eventually([&] { return r.session.out(other).find("entry: ok\n") != std::string::npos; }, 20s));
    r.release_model();
    ASSERT_TRUE(r.sessions_reach(1)) << tail(r.app_log());
    ASSERT_EQ(r.honest.answered_count(), 1u);
    const auto slice = r.honest.answered().back().ask.slice;
    ASSERT_NE(slice.find(kP3), std::string::npos) << slice;
    const auto rewritten = testing::honest_rewrite_of(std::string(trim(slice)));
    // The result is offered on the clipboard.
    EXPECT_TRUE(eventually([&] { return r.clipboard() == rewritten; }, 20s))
        << r.clipboard().value_or("(nothing)") << tail(r.app_log());
    EXPECT_EQ(r.active_title(), "Other Pad");
    EXPECT_EQ(s->text(), kThree);
    const auto out = r.session.out(other);
    EXPECT_EQ(out.substr(out.rfind("entry: ")), "entry: ok\n") << out;
    EXPECT_EQ(out.find(rewritten), std::string::npos) << out;
}

// Terminals are not written into: xterm shows no accessibility tree, and
// sakura's (a VTE terminal) is a screen of a command line, not a text
// field. The user is told so in words; nothing reaches the terminal (its
// shell's input goes, byte by byte, to a file) and the model is not asked.
TEST(RewriteAcceptanceE2E, TerminalsAreRefusedInWordsAndNothingReachesThem) {
    if (auto why = skip_reason({"/usr/bin/xterm", "/usr/bin/sakura"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    struct Terminal {
        std::string name, title;
        std::vector<std::string> argv;
    };
    const auto typed = r.session.home() / "typed.txt";
    // The shell's input goes to the file as it comes, the title is set by
    // the terminal's own escape sequence.
    auto script = [&](const std::string& title) {
        std::string name = title;
        std::replace(name.begin(), name.end(), ' ', '-');
        const auto path = r.session.home() / (name + ".sh");
        std::ofstream(path) << "#!/bin/sh\nprintf '\\033]0;" << title << "\\007'\nstty raw -echo\nexec cat > '"
                            << typed.string() << "'\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    };
    const std::vector<Terminal> terminals{
        {"xterm", "Shell Pad", {"/usr/bin/xterm", "-T", "Shell Pad", "-e", script("Shell Pad")}},
        {"sakura", "Shell Pad Two", {"/usr/bin/sakura", "-x", script("Shell Pad Two")}}};
    std::size_t done = 0;
    for (const auto& t : terminals) {
        SCOPED_TRACE(t.name);
        std::filesystem::remove(typed);
        const auto term = r.session.start(t.argv);
        ASSERT_EQ(r.session.run({tarnwick::testing::built("testing/tarnwick_xdo"), "wait-window", t.title, "60"}, 70s), 0)
            << r.session.err(term);
        ASSERT_TRUE(r.activate(t.title));
        ASSERT_TRUE(eventually([&] { return r.active_title().value_or("").find(t.title) != std::string::npos; }, 20s));
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(typed); }, 20s));
        const auto notices = r.app_log().size();
        for (Trigger trigger : {Trigger::key, Trigger::chord}) {
            ASSERT_TRUE(trigger == Trigger::key ? r.tap_rewrite_key() : r.press_chord());
            ASSERT_TRUE(r.sessions_reach(++done)) << tail(r.app_log());
            const auto record = r.sessions()[done - 1];
            EXPECT_FALSE(record.value("ok", true)) << record.dump();
        }
        // A sentence a user understands, naming no window number.
        std::string said;
        ASSERT_TRUE(eventually([&] {
            const auto log = r.app_log().substr(notices);
            const auto at = log.find("inline notify: ");
            if (at == std::string::npos) return false;
            said = log.substr(at + 15, log.find('\n', at) - at - 15);
            return true;
        }, 20s)) << tail(r.app_log());
        EXPECT_NE(said.find("terminal"), std::string::npos) << said;
        EXPECT_EQ(said.find("window "), std::string::npos) << said;
        EXPECT_EQ(said.find("accessibility tree"), std::string::npos) << said;
        EXPECT_EQ(testing::slurp(typed), "") << "the terminal was written into";
        r.session.stop(term);
    }
    EXPECT_EQ(r.honest.answered_count(), 0u);
}

}  // namespace
}  // namespace tarnwick::rewrite_acceptance
