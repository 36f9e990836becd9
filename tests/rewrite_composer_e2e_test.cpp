// The rewrite in rich composers and Qt editors, as a user meets them: a web
// mail composer page (a message body of nested <div> lines above a quoted
// reply, a bulleted list) and a chat box in Chromium and in Firefox, and
// Debian's Kate, each run in a private desktop session with the desktop
// program, its daemon and the honest test model. Each case sets the field,
// taps the rewrite key and then checks the whole result: the field's text
// (and in the browsers its HTML outside the rewritten lines) is the old one
// with exactly the slice the prompt marked rewritten, the user's clipboard
// is theirs again when the rewrite is over, the focus is where the user
// is, and the words the user was shown say what happened. One browser start
// serves every shape.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "testing/build_paths.h"
#include "testing/rewrite_rig.h"

namespace tarnwick::rewrite_composer {
namespace {

using namespace std::chrono_literals;
using testing::ComposerSurface;
using testing::eventually;
using testing::RewriteRig;

const std::string kCaret(testing::kCaretMark);
const std::string kEnd(testing::kSelectionEndMark);

std::string composer_trim(std::string_view s) {
    const auto ws = " \t\r\n";
    const auto a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    return std::string(s.substr(a, s.find_last_not_of(ws) + 1 - a));
}

const std::string kGreeting = "Dear Mira,";
const std::string kM1 = "thanks for the notes on the harbour plan, i read them twice and naively thought we were done.";
const std::string kM2 = "the crane on pier four is booked for tuesday and we recieve teh cargo at noon, so the team can start early.";
const std::string kM3 = "let me know if that works for you and i will tell the others";
const std::string kPicked = "we recieve teh cargo";
// The quoted reply below the draft, as a web mail composer lays it out.
const std::string kQuote =
    "<div><br></div><div class=\"quote\"><div>On Monday, Mira Stone wrote:</div><blockquote><div>Can you confirm the "
    "crane booking for the harbour job?</div><div><br></div><div>Mira</div></blockquote></div>";

// The draft's lines as nested <div> lines, a blank line between paragraphs.
std::string draft(const std::vector<std::string>& paragraphs) {
    std::string out = "<div dir=\"ltr\">";
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        if (i) out += "<div><br></div>";
        out += "<div>" + paragraphs[i] + "</div>";
    }
    return out + "</div>";
}

struct Case {
    std::string name;
    std::string field = "mail";
    std::string html;  // with the caret (and the selection's end) marked
    // What the rewritten range must hold, and whether it is exactly that.
    std::string covers;
    bool exact = false;
    bool insert = false;  // an empty field: the model writes new text
    // Browsers where the rewrite cannot be put in safely: the field is left
    // as it was and the user is told the result is on the clipboard.
    std::vector<std::string> refused_in = {};
};

bool listed(const std::vector<std::string>& browsers, const std::string& surface) {
    for (const auto& b : browsers)
        if (surface.starts_with(b)) return true;
    return false;
}

std::string big_draft() {
    std::vector<std::string> ps{kGreeting};
    std::size_t size = 0;
    for (int i = 1; size < 20 * 1024; ++i) {
        ps.push_back("Entry " + std::to_string(i) + " of the harbour log: the tide at the north pier stood at " +
                     std::to_string(i % 7 + 1) + " metres and the pilot boat went out " + std::to_string(i % 5 + 2) +
                     " times.");
        size += ps.back().size() + 2;
    }
    ps.push_back("the last entry is still open and needs a line about the night shift" + kCaret);
    return draft(ps) + kQuote;
}

// A chat box of about 20 KB of lines made with Shift+Enter (<br>s), the
// caret at the end of the last: that line is what is rewritten, and the
// other lines keep their <br>s.
std::string big_chat() {
    std::string out;
    for (int i = 1; out.size() < 20 * 1024; ++i)
        out += "note " + std::to_string(i) + " for the crew: the tide at the north pier stood at " +
               std::to_string(i % 7 + 1) + " metres<br>";
    return out + "the last note still needs a line about teh night shift" + kCaret;
}

const std::string kWorld1 = "thanks \U0001F44D\U0001F3FD for the notes, caf\u00e9 cr\u00e8me at the quay with Zo\u00eb";
const std::string kWorld2 =
    "the crew said \u05E9\u05DC\u05D5\u05DD and the pilot wrote e\u0301 marks \U0001F44B\U0001F3FE, we recieve teh "
    "cargo at noon";

std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"three paragraphs, caret at the end", "mail", draft({kGreeting, kM1, kM2, kM3 + kCaret}) + kQuote, kM3});
    out.push_back({"three paragraphs, caret at the end of the middle one", "mail",
                   draft({kGreeting, kM1, kM2 + kCaret, kM3}) + kQuote, kM2});
    {
        std::string m2 = kM2;
        const auto at = m2.find(" " + kPicked + " ");
        m2.insert(at + kPicked.size() + 2, kEnd);
        m2.insert(at, kCaret);
        out.push_back({"a selection from space to space", "mail", draft({kGreeting, kM1, m2, kM3}) + kQuote, kPicked, true});
    }
    out.push_back({"accents, emoji with skin tones, Hebrew and combining marks", "mail",
                   draft({kGreeting, kWorld1, kWorld2 + kCaret, kM3}) + kQuote, kWorld2});
    out.push_back({"a bulleted list, caret at the end of an item", "mail",
                   "<div>Dear Mira,</div><div><br></div><div>the list for monday:</div><ul><li>book teh crane</li><li>call "
                   "the pilot about teh tide" +
                       kCaret + "</li><li>send the crew list</li></ul><div><br></div><div>thanks</div>",
                   "call the pilot about teh tide"});
    // Too many lines to put in one by one: they go in with one paste, and
    // every line keeps its <div>, the blank line before the quoted reply
    // too.
    out.push_back({"a 20 KB draft, caret at the end", "mail", big_draft(),
                   "the last entry is still open and needs a line about the night shift"});
    out.push_back({"the chat box, one line", "chat", "hi ann teh plan is fine by me, see you at noon" + kCaret,
                   "hi ann teh plan is fine by me, see you at noon", true});
    // Lines made with Shift+Enter (Enter would send the message): the whole
    // box outside the rewritten lines stays, and nothing is sent.
    out.push_back({"the chat box, several lines", "chat",
                   "hi ann<br>teh plan is fine by me<br>see you at noon by teh quay" + kCaret, "see you at noon by teh quay"});
    out.push_back({"the chat box, a bulleted line set", "chat",
                   "the list for monday:<br>\u2022 book teh crane<br>\u2022 call the pilot about teh tide" + kCaret,
                   "call the pilot about teh tide"});
    out.push_back({"an empty message body", "mail", "<div>" + kCaret + "<br></div>", "", false, true});
    // The chat box's other shapes: its lines are the box's own text
    // between <br>s, not blocks.
    {
        std::string line = kM2;
        const auto at = line.find(" " + kPicked + " ");
        line.insert(at + kPicked.size() + 2, kEnd);
        line.insert(at, kCaret);
        out.push_back({"the chat box, a selection from space to space", "chat", "hi ann<br>" + line + "<br>" + kM3,
                       kPicked, true});
    }
    out.push_back({"an empty chat box", "chat", kCaret, "", false, true});
    out.push_back({"the chat box, 20 KB of lines, caret at the end", "chat", big_chat(),
                   "the last note still needs a line about teh night shift", true});
    // International text on every line; the last one opening with a
    // letter, then with an emoji and its skin tone.
    out.push_back({"the chat box, accents, emoji with skin tones, Hebrew and combining marks", "chat",
                   kWorld1 + "<br>" + kWorld2 + kCaret, kWorld2});
    {
        const std::string last = "\U0001F44B\U0001F3FE " + kWorld2;
        out.push_back({"the chat box, the caret's line opening with an emoji and its skin tone", "chat",
                       kWorld1 + "<br>" + last + kCaret, kWorld2});
    }
    return out;
}

std::string tail(const std::string& log) { return log.size() > 6000 ? log.substr(log.size() - 6000) : log; }

// The notices the user was shown since `from` (an offset in the log).
std::vector<std::string> notices_since(const RewriteRig& r, std::size_t from) {
    std::vector<std::string> out;
    const auto log = r.app_log();
    for (auto at = log.find("inline notify: ", from); at != std::string::npos; at = log.find("inline notify: ", at + 1)) {
        const auto line = log.substr(at + 15, log.find('\n', at) - at - 15);
        if (line.starts_with("suppressing")) continue;
        out.push_back(line);
    }
    return out;
}

// The expected field for a rewrite of `slice`: the text, and the HTML with
// each line of the slice rewritten where it stands.
std::optional<std::string> rewritten(const std::string& before, const std::string& slice) {
    const auto at = before.find(slice);
    if (at == std::string::npos || before.find(slice, at + 1) != std::string::npos) return std::nullopt;
    return before.substr(0, at) + testing::honest_rewrite_of(slice) + before.substr(at + slice.size());
}

std::optional<std::string> rewritten_html(std::string html, const std::string& slice) {
    std::size_t from = 0;
    for (std::size_t a = 0; a <= slice.size();) {
        auto b = slice.find('\n', a);
        if (b == std::string::npos) b = slice.size();
        std::string line = slice.substr(a, b - a);
        // A list item reads with its bullet, which the markup shows as <li>.
        for (const std::string bullet : {"\u2022 ", "\u25E6 ", "\u25AA "})
            if (line.starts_with(bullet)) line.erase(0, bullet.size());
        if (!line.empty()) {
            const auto at = html.find(line, from);
            if (at == std::string::npos) return std::nullopt;
            const auto again = testing::honest_rewrite_of(line);
            html.replace(at, line.size(), again);
            from = at + again.size();
        }
        a = b + 1;
    }
    return html;
}

// The letters of some markup: tags out, the few entities a composer
// writes as their characters.
std::string plain_of(std::string html) {
    std::string out;
    for (std::size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '<') {
            const auto close = html.find('>', i);
            if (close == std::string::npos) break;
            const auto tag = html.substr(i, close - i);
            // A <br> alone in its line is that line; the line's end is the
            // end of its block.
            const bool lone_br = tag.starts_with("<br") && (html.compare(close + 1, 6, "</div>") == 0 ||
                                                            html.compare(close + 1, 5, "</li>") == 0);
            if ((tag.starts_with("<br") && !lone_br) || tag.starts_with("</div") || tag.starts_with("</li") ||
                tag.starts_with("</p"))
                out += '\n';
            i = close;
        } else if (html.compare(i, 6, "&nbsp;") == 0) {
            out += ' ';
            i += 5;
        } else {
            out += html[i];
        }
    }
    return out;
}

std::string first_difference(const std::string& got, const std::string& want) {
    std::size_t d = 0;
    while (d < got.size() && d < want.size() && got[d] == want[d]) ++d;
    const auto from = d > 60 ? d - 60 : 0;
    return "at byte " + std::to_string(d) + " (" + std::to_string(got.size()) + " bytes, expected " +
           std::to_string(want.size()) + "): got \"" + got.substr(from, 200) + "\", expected \"" + want.substr(from, 200) +
           "\"";
}

// The window the user switches to, started before the program under test
// comes to front (so that it stands behind it).
std::size_t start_other_pad(RewriteRig& r) {
    const auto other = r.session.start({testing::built("testing/tarnwick_gtk_probe"), "--title", "Other Pad",
                                        "--entry", "", "--at", "700,500"});
    EXPECT_EQ(r.session.run({testing::built("testing/tarnwick_xdo"), "wait-window", "Other Pad", "60"}, 70s), 0);
    return other;
}

// The user presses the key in a field set up and read, then goes to the
// Other Pad window and types there while the model answers: nothing of the
// rewrite follows them, the field (as `field` reads it) stays as it was,
// and the result waits on the clipboard with a notice saying so.
void switch_windows_meanwhile(RewriteRig& r, std::size_t other, const std::function<std::optional<std::string>()>& field) {
    const auto before = field();
    ASSERT_TRUE(before);
    ASSERT_TRUE(r.own_clipboard("what the user copied before switching windows"));
    const auto log_at = r.app_log().size();
    const auto done = r.sessions().size();
    const auto asked = r.honest.answered_count();
    // What the Other Pad's entry holds before (the words typed there at an
    // earlier switch), and after the user types "ok" there.
    const auto entry_now = [&]() -> std::string {
        const auto out = r.session.out(other);
        const auto at = out.rfind("entry: ");
        return at == std::string::npos ? std::string() : out.substr(at + 7, out.find('\n', at) - at - 7);
    };
    const std::string typed = entry_now() + "ok";
    r.hold_model();
    ASSERT_TRUE(r.tap_rewrite_key());
    ASSERT_TRUE(r.model_asked(asked + 1)) << tail(r.app_log());
    ASSERT_TRUE(r.activate("Other Pad"));
    ASSERT_TRUE(eventually([&] { return r.active_title() == "Other Pad"; }, 20s)) << r.active_title().value_or("");
    for (const char* k : {"o", "k"}) ASSERT_TRUE(r.keys(k));
    ASSERT_TRUE(eventually([&] { return entry_now() == typed; }, 20s)) << r.session.out(other);
    r.release_model();
    ASSERT_TRUE(r.sessions_reach(done + 1)) << tail(r.app_log());
    const std::string rewrite = testing::honest_rewrite_of(composer_trim(r.honest.answered().back().ask.slice));
    EXPECT_TRUE(eventually([&] { return r.clipboard() == rewrite; }, 20s))
        << r.clipboard().value_or("(nothing)") << tail(r.app_log());
    const auto shown = notices_since(r, log_at);
    ASSERT_FALSE(shown.empty()) << tail(r.app_log());
    EXPECT_TRUE(shown.back().ends_with("The result is on your clipboard, ready to paste (Ctrl+V) wherever you want it."))
        << shown.back();
    EXPECT_EQ(r.active_title(), "Other Pad");
    EXPECT_EQ(entry_now(), typed) << r.session.out(other);
    EXPECT_EQ(field(), before);
}

// Runs every case in the composer; a failed case is reported and the next
// one goes on.
void run_composer_table(RewriteRig& r, ComposerSurface& page) {
    const auto other = start_other_pad(r);
    if (auto why = page.start()) FAIL() << page.name() << ": " << *why;
    int n = 0;
    for (const auto& c : cases()) {
        ++n;
        SCOPED_TRACE(page.name() + " / " + c.name);
        const auto began = std::chrono::steady_clock::now();
        const std::string clip = "what the user copied before composer case " + std::to_string(n);
        ASSERT_TRUE(r.own_clipboard(clip));
        if (auto why = page.set_html(c.field, c.html)) {
            ADD_FAILURE() << *why;
            continue;
        }
        const auto before = page.text(), before_html = page.html();
        ASSERT_TRUE(before && before_html);
        if (!c.insert) {
            if (!r.focus_reads_text(c.covers)) {
                ADD_FAILURE() << "the daemon does not read the field; it read: " << r.last_focus_read.substr(0, 2000)
                              << tail(r.app_log());
                continue;
            }
        }
        const auto log_at = r.app_log().size();
        const auto done = r.sessions().size();
        const auto asked = r.honest.answered_count();
        ASSERT_TRUE(r.tap_rewrite_key());
        if (!r.sessions_reach(done + 1)) {
            ADD_FAILURE() << "the rewrite did not finish" << tail(r.app_log());
            continue;
        }
        const auto record = r.sessions()[done];
        const auto shown = notices_since(r, log_at);
        // The user's clipboard is theirs again once the rewrite is over (a
        // refused one leaves the result there, and says so). It comes back
        // once the program has read the paste, which a loaded program does
        // late (and one that never reads it gets it back after 9 s): every
        // check of it here waits 10 s, where 1 s was a bound a busy run can
        // miss. How soon after the read is the delivery's unit tests' to say.
        // A Chromium page is given it back as soon as its paste shows,
        // before the rewrite answers, whatever the draft's size: theirs the
        // moment the rewrite is over, with no wait.
        if (page.name().starts_with("chromium") && std::string(c.name).starts_with("a 20 KB draft")) {
            const auto now = r.clipboard();
            EXPECT_EQ(now, clip) << "the clipboard holds " << now.value_or("(nothing)").substr(0, 300)
                                 << tail(r.app_log());
        }
        if (!listed(c.refused_in, page.name())) {
            EXPECT_TRUE(eventually([&] { return r.clipboard() == clip; }, 10s))
                << "the clipboard holds " << r.clipboard().value_or("(nothing)").substr(0, 300) << tail(r.app_log());
        }
        EXPECT_NE(r.active_title().value_or("").find(page.title()), std::string::npos) << r.active_title().value_or("");
        if (listed(c.refused_in, page.name())) {
            // Refused in words; the field as it was; the result waits on
            // the clipboard (where the user's copy was given back before).
            EXPECT_FALSE(record.value("ok", true)) << record.dump();
            EXPECT_EQ(page.html(), before_html);
            ASSERT_FALSE(shown.empty());
            EXPECT_TRUE(shown.back().ends_with(
                "The result is on your clipboard, ready to paste (Ctrl+V) wherever you want it."))
                << shown.back();
            continue;
        }
        if (!record.value("ok", false)) {
            ADD_FAILURE() << "the rewrite failed: " << record.dump() << "\nshown: " << nlohmann::json(shown).dump()
                          << tail(r.app_log());
            continue;
        }
        EXPECT_TRUE(shown.empty()) << "a rewrite that worked told the user: " << nlohmann::json(shown).dump();
        if (c.insert) {
            // An empty body gets the model's text, as text: no clipboard
            // header, no markup shown as letters.
            std::optional<std::string> now;
            EXPECT_TRUE(eventually([&] { return !composer_trim(plain_of((now = page.html()).value_or(""))).empty(); }, 20s));
            EXPECT_EQ(now.value_or("").find("Version:"), std::string::npos) << now.value_or("");
            EXPECT_EQ(now.value_or("").find("&lt;"), std::string::npos) << now.value_or("");
            continue;
        }
        const auto answered = r.honest.answered();
        if (answered.size() != asked + 1) {
            ADD_FAILURE() << "the model was asked " << answered.size() - asked << " times" << tail(r.app_log());
            continue;
        }
        const auto& ask = answered.back().ask;
        const std::string slice = composer_trim(ask.slice);
        if (slice.find(c.covers) == std::string::npos || (c.exact && slice != c.covers)) {
            ADD_FAILURE() << "the prompt marked \"" << slice << "\", not \"" << c.covers << "\"";
            continue;
        }
        const auto want_html = rewritten_html(*before_html, slice);
        if (!want_html) {
            ADD_FAILURE() << "the prompt's slice " << nlohmann::json(slice.substr(0, 300)).dump()
                          << " is not once in the field's text " << nlohmann::json(before->substr(0, 300)).dump()
                          << " (html " << nlohmann::json(before_html->substr(0, 300)).dump() << ")";
            continue;
        }
        // The whole field as markup: the slice's lines rewritten where they
        // stand, every tag and every other line (the quoted reply, the
        // blank lines, the list) as it was.
        std::optional<std::string> now_html;
        const bool right = eventually([&] { return (now_html = page.html()) == *want_html; }, 20s);
        EXPECT_TRUE(right) << first_difference(now_html.value_or(""), *want_html) << tail(r.app_log());
        std::printf("composer case %s / %s: %lld ms\n", page.name().c_str(), c.name.c_str(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - began)
                                               .count()));
    }

    // The user types on while the model answers: their words stay where
    // they typed them, and either the rewrite lands around them or the
    // user is told they kept typing and the result waits on the clipboard.
    // In the chat box too (the lines made with Shift+Enter).
    const std::string chat_line = "see you at noon by teh quay";
    const struct {
        std::string field, html, last;
    } typing_shapes[] = {
        {"mail", draft({kGreeting, kM1, kM2, kM3 + kCaret}) + kQuote, kM3},
        {"chat", "hi ann<br>teh plan is fine by me<br>" + chat_line + kCaret, chat_line},
    };
    for (const auto& shape : typing_shapes) {
        SCOPED_TRACE(page.name() + " / " + shape.field + " / typing on while the model answers");
        const std::string& last = shape.last;
        ASSERT_TRUE(r.own_clipboard("what the user copied before typing on"));
        ASSERT_FALSE(page.set_html(shape.field, shape.html));
        const auto before_html = page.html();
        ASSERT_TRUE(before_html);
        ASSERT_TRUE(r.focus_reads_text(last));
        const auto log_at = r.app_log().size();
        const auto done = r.sessions().size();
        const auto asked = r.honest.answered_count();
        r.hold_model();
        ASSERT_TRUE(r.tap_rewrite_key());
        ASSERT_TRUE(r.model_asked(asked + 1)) << tail(r.app_log());
        for (const char* k : {"space", "o", "k"}) ASSERT_TRUE(r.keys(k));
        const std::string typed = last + " ok";
        const auto plain_now = [&] { return plain_of(page.html().value_or("")); };
        ASSERT_TRUE(eventually([&] { return plain_now().find(typed) != std::string::npos; }, 20s)) << plain_now();
        r.release_model();
        ASSERT_TRUE(r.sessions_reach(done + 1)) << tail(r.app_log());
        const auto record = r.sessions()[done];
        const std::string slice = composer_trim(r.honest.answered().back().ask.slice);
        std::string typed_before = plain_of(*before_html);
        typed_before.insert(typed_before.find(last) + last.size(), " ok");
        const auto landed = rewritten(typed_before, slice);
        ASSERT_TRUE(landed) << slice;
        // The page reports its field a moment after each change: the
        // field is waited on until it is either the rewrite with the typed
        // words or the user's draft as they typed it.
        const std::string rewrite = testing::honest_rewrite_of(slice);
        std::string now;
        const bool settled = eventually([&] {
            now = plain_now();
            return now == *landed || (now == typed_before && r.clipboard() == rewrite);
        }, 10s);
        EXPECT_TRUE(settled) << now;
        const auto shown = notices_since(r, log_at);
        if (now == *landed) {
            // Landed: the rewrite replaced the slice, the typed words follow it.
            EXPECT_TRUE(record.value("ok", false)) << record.dump();
            EXPECT_TRUE(shown.empty()) << nlohmann::json(shown).dump();
            EXPECT_TRUE(eventually([&] { return r.clipboard() == "what the user copied before typing on"; }, 10s));
        } else {
            // Left alone: the user's draft as they typed it, the result on
            // the clipboard, and the notice saying why.
            EXPECT_EQ(now, typed_before);
            EXPECT_EQ(r.clipboard(), rewrite);
            ASSERT_FALSE(shown.empty()) << tail(r.app_log());
            EXPECT_EQ(shown.back(),
                      "You kept typing while the rewrite was running, so Tarnwick left your draft alone. The result is "
                      "on your clipboard, ready to paste (Ctrl+V) wherever you want it.");
        }
    }

    // The user goes to another window while the model answers: the draft
    // stays as it was, markup and all.
    {
        SCOPED_TRACE(page.name() + " / switching windows meanwhile");
        ASSERT_FALSE(page.set_html("mail", draft({kGreeting, kM1, kM2, kM3 + kCaret}) + kQuote));
        ASSERT_TRUE(r.focus_reads_text(kM3));
        switch_windows_meanwhile(r, other, [&] { return page.html(); });
    }
    // Again at once, in the chat box: the second result left on the
    // clipboard is said too.
    {
        SCOPED_TRACE(page.name() + " / chat / switching windows meanwhile");
        ASSERT_FALSE(page.set_html("chat", "hi ann<br>teh plan is fine by me<br>see you at noon by teh quay" + kCaret));
        ASSERT_TRUE(r.focus_reads_text("see you at noon by teh quay"));
        switch_windows_meanwhile(r, other, [&] { return page.html(); });
    }
    r.session.stop(other);
}

std::string composer_skip(const std::vector<std::string>& programs) {
    if (auto m = testing::rewrite_rig_missing()) return *m;
    for (const auto& p : programs)
        if (::access(p.c_str(), X_OK) != 0) return p + " is not installed (scripts/setup installs it)";
    return {};
}

TEST(RewriteComposerE2E, ChromiumMailComposerAndChatBox) {
    if (auto why = composer_skip({"/usr/bin/chromium"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    auto page = testing::composer_surface(r, "chromium");
    run_composer_table(r, *page);
}

TEST(RewriteComposerE2E, FirefoxMailComposerAndChatBox) {
    if (auto why = composer_skip({"/usr/bin/firefox-esr"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    auto page = testing::composer_surface(r, "firefox");
    run_composer_table(r, *page);
}

// Kate (Qt 5) marks the boxes around its text view focused and reports
// the focus on the outermost: the rewrite follows it into the view and
// lands there like anywhere else.
TEST(RewriteComposerE2E, Kate) {
    if (auto why = composer_skip({"/usr/bin/kate"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    // A document of its own: a new Kate window shows its welcome page, not
    // a text.
    const auto file = r.session.home() / "kate-draft.txt";
    std::ofstream(file) << "";
    const auto other = start_other_pad(r);
    auto kate = testing::native_surface(r, "Kate", {"/usr/bin/kate", "-n", file.string()}, "kate-draft.txt", "kate");
    if (auto why = kate->start()) FAIL() << *why;
    const auto chars = [](std::string_view s) {
        std::size_t n = 0;
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    };
    const std::string three = kM1 + "\n\n" + kM2 + "\n\n" + kM3;
    const std::string world = kWorld1 + "\n\n" + kWorld2;
    const auto picked = chars(three.substr(0, three.find(" " + kPicked + " ")));
    const std::string list = "the list for monday:\n\n\u2022 book teh crane\n\u2022 call the pilot about teh tide\n\u2022 send "
                             "the crew list";
    std::string big;
    for (int i = 1; big.size() < 20 * 1024; ++i)
        big += "Entry " + std::to_string(i) + " of the harbour log: the tide at the north pier stood at " +
               std::to_string(i % 7 + 1) + " metres.\n\n";
    big += "the last entry is still open and needs a line about the night shift";
    struct KateCase {
        std::string name;
        testing::FieldState field;
        std::string covers;
    } table[] = {
        {"three paragraphs, caret at the end", {three, chars(three)}, kM3},
        {"three paragraphs, caret at the end of the middle one",
         {three, chars(three.substr(0, three.find(kM2) + kM2.size()))}, kM2},
        {"a selection from space to space", {three, 0, picked, picked + chars(kPicked) + 2}, kPicked},
        {"accents, emoji with skin tones, Hebrew and combining marks", {world, chars(world)}, kWorld2},
        {"a 20 KB document, caret at the end", {big, chars(big)},
         "the last entry is still open and needs a line about the night shift"},
        {"a bulleted list, caret at the end of an item", {list, chars(list)}, "send the crew list"},
    };
    int n = 0;
    for (const auto& c : table) {
        SCOPED_TRACE("Kate / " + c.name);
        const std::string clip = "what the user copied before Kate case " + std::to_string(++n);
        ASSERT_TRUE(r.own_clipboard(clip));
        if (auto why = kate->set(c.field)) {
            ADD_FAILURE() << *why;
            continue;
        }
        if (!r.focus_reads_text(c.covers)) {
            ADD_FAILURE() << "the daemon does not read the field; it read: " << r.last_focus_read.substr(0, 2000)
                          << tail(r.app_log());
            continue;
        }
        const auto log_at = r.app_log().size();
        const auto done = r.sessions().size();
        const auto asked = r.honest.answered_count();
        ASSERT_TRUE(r.tap_rewrite_key());
        ASSERT_TRUE(r.sessions_reach(done + 1)) << tail(r.app_log());
        const auto record = r.sessions()[done];
        const auto shown = notices_since(r, log_at);
        EXPECT_TRUE(eventually([&] { return r.clipboard() == clip; }, 10s)) << r.clipboard().value_or("(nothing)");
        EXPECT_NE(r.active_title().value_or("").find("Kate"), std::string::npos) << r.active_title().value_or("");
        if (!record.value("ok", false) || r.honest.answered_count() != asked + 1) {
            ADD_FAILURE() << "the rewrite failed: " << record.dump() << "\nshown: " << nlohmann::json(shown).dump()
                          << tail(r.app_log());
            continue;
        }
        EXPECT_TRUE(shown.empty()) << nlohmann::json(shown).dump();
        const std::string slice = composer_trim(r.honest.answered().back().ask.slice);
        EXPECT_NE(slice.find(c.covers), std::string::npos) << slice;
        const auto want = rewritten(c.field.text, slice);
        ASSERT_TRUE(want) << slice;
        std::optional<std::string> now;
        EXPECT_TRUE(eventually([&] { return (now = kate->text()) == *want; }, 20s))
            << first_difference(now.value_or(""), *want) << tail(r.app_log());
    }

    // An empty document: the model's new text is the document's, once.
    {
        SCOPED_TRACE("Kate / an empty document");
        ASSERT_TRUE(r.own_clipboard("what the user copied before the empty document"));
        ASSERT_FALSE(kate->set({"", 0}));
        const auto log_at = r.app_log().size();
        const auto done = r.sessions().size();
        ASSERT_TRUE(r.tap_rewrite_key());
        ASSERT_TRUE(r.sessions_reach(done + 1)) << tail(r.app_log());
        const auto record = r.sessions()[done];
        if (record.value("ok", false)) {
            const auto written = static_cast<std::size_t>(record.value("output_chars", 0));
            EXPECT_GT(written, 0u);
            std::optional<std::string> now;
            EXPECT_TRUE(eventually([&] {
                now = kate->text();
                return now && chars(composer_trim(*now)) == written;
            }, 20s)) << now.value_or("(unread)") << " " << record.dump();
            EXPECT_TRUE(notices_since(r, log_at).empty()) << nlohmann::json(notices_since(r, log_at)).dump();
            EXPECT_TRUE(eventually([&] { return r.clipboard() == "what the user copied before the empty document"; }, 10s))
                << r.clipboard().value_or("(nothing)");
        } else {
            // A Kate too busy to show its document in time is read as
            // blank: nothing is sent to it, and the user is told so.
            EXPECT_EQ(kate->text(), "");
            const auto shown = notices_since(r, log_at);
            ASSERT_FALSE(shown.empty()) << record.dump();
            EXPECT_EQ(shown.back(),
                      "Tarnwick could not read this text box's text to check it, so it left the text box alone. The "
                      "result is on your clipboard, ready to paste (Ctrl+V) wherever you want it.");
        }
        EXPECT_NE(r.active_title().value_or("").find("Kate"), std::string::npos) << r.active_title().value_or("");
    }

    {
        SCOPED_TRACE("Kate / switching windows meanwhile");
        ASSERT_FALSE(kate->set({three, chars(three)}));
        ASSERT_TRUE(r.focus_reads_text(kM3));
        switch_windows_meanwhile(r, other, [&] { return kate->text(); });
    }

    // The user types on while the model answers: the words typed stay, and
    // either the paragraph is rewritten before them or the document keeps
    // what the user typed and they are told the result is on the clipboard.
    {
        SCOPED_TRACE("Kate / typing on while the model answers");
        const std::string clip = "what the user copied before typing on";
        ASSERT_TRUE(r.own_clipboard(clip));
        ASSERT_FALSE(kate->set({three, chars(three)}));
        ASSERT_TRUE(r.focus_reads_text(kM3));
        const auto log_at = r.app_log().size();
        const auto done = r.sessions().size();
        const auto asked = r.honest.answered_count();
        r.hold_model();
        ASSERT_TRUE(r.tap_rewrite_key());
        // A Kate too busy to answer the read in time: the session ends before
        // the model is asked, nothing is sent to Kate, and the user is told
        // why in the product's words.
        ASSERT_TRUE(eventually([&] { return r.honest.answered_count() >= asked + 1 || r.sessions().size() > done; },
                               90s))
            << tail(r.app_log());
        if (r.honest.answered_count() < asked + 1) {
            r.release_model();
            const auto record = r.sessions()[done];
            EXPECT_FALSE(record.value("ok", false)) << record.dump();
            EXPECT_EQ(kate->text(), three);
            const auto shown = notices_since(r, log_at);
            ASSERT_FALSE(shown.empty()) << record.dump();
            EXPECT_TRUE(shown.back() == "Tarnwick took too long reading this field. Press right Shift to try again." ||
                        shown.back() ==
                            "Tarnwick could not read this text box's text to check it, so it left the text box alone. "
                            "The result is on your clipboard, ready to paste (Ctrl+V) wherever you want it.")
                << shown.back();
            EXPECT_NE(r.active_title().value_or("").find("Kate"), std::string::npos) << r.active_title().value_or("");
            return;
        }
        for (const char* k : {"space", "o", "k"}) ASSERT_TRUE(r.keys(k));
        const std::string typed = three + " ok";
        ASSERT_TRUE(eventually([&] { return kate->text() == typed; }, 20s)) << kate->text().value_or("(unread)");
        r.release_model();
        ASSERT_TRUE(r.sessions_reach(done + 1)) << tail(r.app_log());
        const auto record = r.sessions()[done];
        const std::string slice = composer_trim(r.honest.answered().back().ask.slice);
        const auto landed = rewritten(typed, slice);
        ASSERT_TRUE(landed) << slice;
        const std::string rewrite = testing::honest_rewrite_of(slice);
        std::optional<std::string> now;
        const bool settled = eventually([&] {
            now = kate->text();
            return now == *landed || (now == typed && r.clipboard() == rewrite);
        }, 10s);
        EXPECT_TRUE(settled) << now.value_or("(unread)");
        const auto shown = notices_since(r, log_at);
        if (now == *landed) {
            EXPECT_TRUE(record.value("ok", false)) << record.dump();
            EXPECT_TRUE(shown.empty()) << nlohmann::json(shown).dump();
            EXPECT_TRUE(eventually([&] { return r.clipboard() == clip; }, 10s)) << r.clipboard().value_or("(nothing)");
        } else {
            EXPECT_EQ(now, typed);
            EXPECT_EQ(r.clipboard(), rewrite);
            ASSERT_FALSE(shown.empty()) << tail(r.app_log());
            EXPECT_EQ(shown.back(),
                      "You kept typing while the rewrite was running, so Tarnwick left your draft alone. The result is "
                      "on your clipboard, ready to paste (Ctrl+V) wherever you want it.");
        }
        EXPECT_NE(r.active_title().value_or("").find("Kate"), std::string::npos) << r.active_title().value_or("");
    }
}


// Thunderbird's composer, in a profile of its own made for the test in the
// session's home: one local account (no server is ever asked), its
// identity writing HTML mail. A compose window is opened from the main
// window with Ctrl+N; each case puts its text in the message body the way a
// user would (pasting it, a quoted reply pasted as a quotation), places the
// caret or a selection with keys, taps the rewrite key and reads the whole
// body back through the accessibility tree.
class ThunderbirdComposer final {
public:
    explicit ThunderbirdComposer(RewriteRig& r) : r_(r) {}

    std::optional<std::string> start() {
        const auto profile = r_.session.home() / "thunderbird-profile";
        std::filesystem::create_directories(profile);
        std::ofstream(profile / "user.js") << kPrefs;
        r_.session.start({"/usr/bin/thunderbird", "--profile", profile.string()});
        const std::string main_title = "Ann Lee - Mozilla Thunderbird";
        if (r_.session.run({kXdoTool, "wait-window", main_title, "120"}, 130s) != 0) return "no Thunderbird window";
        if (!r_.activate(main_title)) return "the Thunderbird window did not come to front";
        // The main window takes keys once its folder pane shows.
        if (!eventually([&] {
                if (!r_.keys("Control_L+n")) return false;
                return r_.session.run({kXdoTool, "wait-window", kTitle, "5"}, 10s) == 0;
            }, 60s))
            return "no compose window";
        if (!r_.activate(kTitle)) return "the compose window did not come to front";
        // The window puts the focus in the To line itself once its editor is
        // ready, later than the window shows under load; a Tab sent before
        // that lands in the body and the window's own focus then takes it
        // back. The body is two Tabs on from there.
        if (!eventually([&] { return in_to_line(); }, 60s))
            return "the compose window did not put the focus in its To line: the focus is on " + focus_;
        if (!to_body()) return "the message body did not take the focus: the focus is on " + focus_;
        return std::nullopt;
    }

    // The body holds `text` pasted (and `quote` pasted as a quotation
    // below it), the caret at its end.
    std::optional<std::string> set(const std::string& text, const std::string& quote = "") {
        if (!r_.activate(kTitle)) return "the compose window did not come to front";
        if (!to_body()) return "the message body is not focused: the focus is on " + focus_;
        // Each key goes where the focus was seen just before it: a busy
        // Thunderbird moved the focus from the body to an address line
        // after it was checked, and the paste went there.
        // The window's own late focus move to the To line can come between
        // the select-all and its check, as a user's click elsewhere would:
        // then the focus is brought back and the body selected again, and
        // the Delete goes only where the body was seen focused after it.
        bool selected = false;
        for (int i = 0; i < 3 && !selected; ++i) {
            if (i > 0 && !to_body()) return "the message body is not focused: the focus is on " + focus_;
            if (!r_.keys("Control_L+a")) return "the body was not emptied";
            selected = in_body();
        }
        if (!selected) return "the focus left the body before its text was deleted: " + focus_;
        if (!r_.keys("Delete")) return "the body was not emptied";
        std::optional<std::string> now;
        if (!eventually([&] { return composer_trim((now = body()).value_or("x")).empty(); }, 10s))
            return "the body did not empty: " + nlohmann::json(now.value_or("(unread)")).dump();
        if (text.empty() && quote.empty()) return std::nullopt;
        if (!quote.empty()) {
            if (!r_.own_clipboard(quote) || !r_.keys("Control_L+Shift_L+o")) return "the quotation was not pasted";
            if (!eventually([&] { return body().value_or("").find(quote) != std::string::npos; }, 10s))
                return "the body does not show the quotation";
            if (!r_.keys("Control_L+Home") || !r_.keys("Return") || !r_.keys("Return") || !r_.keys("Control_L+Home"))
                return "no line above the quotation";
        }
        if (!r_.own_clipboard(text)) return "the text was not pasted";
        if (!to_body()) return "the message body is not focused for the paste: the focus is on " + focus_;
        if (!r_.keys("Control_L+v")) return "the text was not pasted";
        if (!eventually([&] { return body().value_or("").find(text) != std::string::npos; }, 10s))
            return "the body does not show the text: " + body().value_or("(unread)");
        return std::nullopt;
    }

    // The focus brought into the body a Tab at a time, each Tab's move seen
    // before the next is sent (a Tab sent while a busy Thunderbird had not
    // yet shown the last one would take the focus on past the body).
    bool to_body() {
        for (int i = 0; i < 5; ++i) {
            if (in_body()) return true;
            const std::string was = focus_;
            if (!r_.keys("Tab")) return false;
            eventually([&] { return in_body() || focus_ != was; }, 20s);
        }
        return in_body();
    }
    bool in_to_line() {
        const auto f = r_.driver.run({"focus", "thunderbird"});
        focus_ = f.value_or("(unread: " + r_.driver.last_error() + ")");
        return f && f->find("\"entry\"") != std::string::npos && f->find("\"To\"") != std::string::npos;
    }
    bool in_body() {
        const auto f = r_.driver.run({"focus", "thunderbird"});
        focus_ = f.value_or("(unread: " + r_.driver.last_error() + ")");
        return f && f->find("\"document web\"") != std::string::npos;
    }
    // The body's whole text (its paragraphs and quote joined by lines).
    std::optional<std::string> body() {
        auto out = r_.driver.run({"get", "thunderbird"});
        if (!out) return std::nullopt;
        auto j = nlohmann::json::parse(*out, nullptr, false);
        if (!j.is_string()) return std::nullopt;
        // Gecko's text writes a U+FEFF after each character outside the
        // BMP, which is no character of the message.
        std::string t = j.get<std::string>();
        for (auto at = t.find("\uFEFF"); at != std::string::npos; at = t.find("\uFEFF", at))
            if (at >= 4 && static_cast<unsigned char>(t[at - 4]) >= 0xF0) t.erase(at, 3);
            else at += 3;
        return t;
    }

    static constexpr const char* kTitle = "Write: (no subject) - Thunderbird";

private:
    static constexpr const char* kPrefs = R"(user_pref("mail.accountmanager.accounts", "account1,account2");
user_pref("mail.accountmanager.defaultaccount", "account1");
user_pref("mail.accountmanager.localfoldersserver", "server2");
user_pref("mail.account.account1.identities", "id1");
user_pref("mail.account.account1.server", "server1");
user_pref("mail.account.account2.server", "server2");
user_pref("mail.identity.id1.fullName", "Ann Lee");
user_pref("mail.identity.id1.useremail", "ann@example.invalid");
user_pref("mail.identity.id1.valid", true);
user_pref("mail.identity.id1.compose_html", true);
user_pref("mail.server.server1.type", "none");
user_pref("mail.server.server1.hostname", "Ann");
user_pref("mail.server.server1.userName", "ann");
user_pref("mail.server.server1.name", "Ann Lee");
user_pref("mail.server.server2.type", "none");
user_pref("mail.server.server2.hostname", "Local Folders");
user_pref("mail.server.server2.userName", "nobody");
user_pref("mail.server.server2.name", "Local Folders");
user_pref("mail.shell.checkDefaultClient", false);
user_pref("mail.provider.suppress_dialog_on_startup", true);
user_pref("mail.startup.enabledMailCheckOnce", true);
user_pref("mailnews.start_page.enabled", false);
user_pref("mail.rights.version", 1);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("app.update.auto", false);
user_pref("mail.spellcheck.inline", false);
)";
    inline static const std::string kXdoTool = testing::built("testing/tarnwick_xdo");
    RewriteRig& r_;
    std::string focus_;  // what the last look at the focus found
};

TEST(RewriteComposerE2E, ThunderbirdComposer) {
    if (auto why = composer_skip({"/usr/bin/thunderbird"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    const auto other = start_other_pad(r);
    ThunderbirdComposer tb(r);
    if (auto why = tb.start()) FAIL() << *why;
    const std::string a = "Dear Mira,", b = "the crane on pier four is booked and we recieve teh cargo at noon.",
                      c = "let me know if that works for you";
    const std::string three = a + "\n\n" + b + "\n\n" + c;
    const std::string quote = "Can you confirm the crane booking for the harbour job?";
    std::string big = a;
    for (int i = 1; big.size() < 20 * 1024; ++i)
        big += "\n\nEntry " + std::to_string(i) + " of the harbour log: the tide at the north pier stood at " +
               std::to_string(i % 7 + 1) + " metres.";
    const std::string last = "the last entry is still open and needs a line about the night shift";
    big += "\n\n" + last;
    struct TbCase {
        std::string name, text, quote;
        std::vector<std::string> keys;  // from the caret at the end of the text
        std::string covers;
    } table[] = {
        {"three paragraphs, caret at the end", three, "", {}, c},
        {"the caret at the end of the middle paragraph", three, "", {"Up", "Up", "End"}, b},
        {"a selection of the last words", three, "", {"Control_L+Shift_L+Left", "Control_L+Shift_L+Left"}, "for you"},
        {"a line above a quoted reply", b, quote, {}, b},
        {"accents, emoji with skin tones, Hebrew and combining marks", a + "\n\n" + kWorld1, "", {}, kWorld1},
        {"a bulleted list, caret at the end of an item",
         "the list for monday:\n\n\u2022 book teh crane\n\u2022 call the pilot about teh tide\n\u2022 send the crew list",
         "", {}, "send the crew list"},
        {"a 20 KB draft, caret at the end", big, "", {}, last},
    };
    int n = 0;
    for (const auto& tc : table) {
        SCOPED_TRACE("Thunderbird / " + tc.name);
        // A body that cannot be set up waits its full bound in each case
        // after it too: the test ends at the first, within its own bound.
        if (auto why = tb.set(tc.text, tc.quote)) FAIL() << *why;
        for (const auto& k : tc.keys) ASSERT_TRUE(r.keys(k));
        const auto before = tb.body();
        ASSERT_TRUE(before);
        const std::string clip = "what the user copied before Thunderbird case " + std::to_string(++n);
        ASSERT_TRUE(r.own_clipboard(clip));
        // A body the daemon cannot read stays unread for the cases after
        // it: the test ends here, within its own bound, not at ctest's
        // time-out.
        if (!r.focus_reads_text(tc.covers, 45s))
            FAIL() << "the daemon does not read the body; it read: " << r.last_focus_read.substr(0, 2000)
                   << tail(r.app_log());
        const auto log_at = r.app_log().size();
        const auto done = r.sessions().size();
        const auto asked = r.honest.answered_count();
        ASSERT_TRUE(r.tap_rewrite_key());
        ASSERT_TRUE(r.sessions_reach(done + 1)) << tail(r.app_log());
        const auto record = r.sessions()[done];
        const auto shown = notices_since(r, log_at);
        EXPECT_NE(r.active_title().value_or("").find(ThunderbirdComposer::kTitle), std::string::npos)
            << r.active_title().value_or("");
        if (!record.value("ok", false) || r.honest.answered_count() != asked + 1) {
            ADD_FAILURE() << "the rewrite failed: " << record.dump() << "\nshown: " << nlohmann::json(shown).dump()
                          << tail(r.app_log());
            continue;
        }
        EXPECT_TRUE(shown.empty()) << nlohmann::json(shown).dump();
        EXPECT_TRUE(eventually([&] { return r.clipboard() == clip; }, 10s)) << r.clipboard().value_or("(nothing)");
        const std::string slice = composer_trim(r.honest.answered().back().ask.slice);
        EXPECT_NE(slice.find(tc.covers), std::string::npos) << slice;
        const auto want = rewritten(*before, slice);
        ASSERT_TRUE(want) << slice << " in " << *before;
        std::optional<std::string> now;
        EXPECT_TRUE(eventually([&] { return (now = tb.body()) == *want; }, 20s))
            << first_difference(now.value_or(""), *want) << tail(r.app_log());
    }

    {
        SCOPED_TRACE("Thunderbird / switching windows meanwhile");
        ASSERT_FALSE(tb.set(three));
        ASSERT_TRUE(r.focus_reads_text(c, 45s)) << r.last_focus_read.substr(0, 2000);
        switch_windows_meanwhile(r, other, [&] { return tb.body(); });
    }

    // An empty body gets the model's new text, once.
    {
        SCOPED_TRACE("Thunderbird / an empty message body");
        if (auto why = tb.set("")) FAIL() << *why;
        const std::string clip = "what the user copied before the empty body";
        ASSERT_TRUE(r.own_clipboard(clip));
        const auto log_at = r.app_log().size();
        const auto done = r.sessions().size();
        ASSERT_TRUE(r.tap_rewrite_key());
        ASSERT_TRUE(r.sessions_reach(done + 1)) << tail(r.app_log());
        const auto record = r.sessions()[done];
        EXPECT_TRUE(record.value("ok", false)) << record.dump() << tail(r.app_log());
        const auto written = record.value("output_chars", 0);
        EXPECT_GT(written, 0);
        std::optional<std::string> now;
        EXPECT_TRUE(eventually([&] {
            now = tb.body();
            return now && static_cast<int>(text::char_count(composer_trim(*now))) == written;
        }, 20s)) << nlohmann::json(now.value_or("(unread)")).dump() << " " << record.dump();
        EXPECT_TRUE(eventually([&] { return r.clipboard() == clip; }, 10s)) << r.clipboard().value_or("(nothing)");
        EXPECT_TRUE(notices_since(r, log_at).empty()) << nlohmann::json(notices_since(r, log_at)).dump();
        EXPECT_NE(r.active_title().value_or("").find(ThunderbirdComposer::kTitle), std::string::npos)
            << r.active_title().value_or("");
    }

    // The user types on while the model answers: the words typed stay, and
    // either the paragraph is rewritten before them or the body keeps what
    // the user typed and they are told the result is on the clipboard.
    {
        SCOPED_TRACE("Thunderbird / typing on while the model answers");
        ASSERT_FALSE(tb.set(three));
        const std::string clip = "what the user copied before typing on";
        ASSERT_TRUE(r.own_clipboard(clip));
        const auto before = tb.body();
        ASSERT_TRUE(before);
        ASSERT_TRUE(r.focus_reads_text(c, 45s)) << r.last_focus_read.substr(0, 2000);
        const auto log_at = r.app_log().size();
        const auto done = r.sessions().size();
        const auto asked = r.honest.answered_count();
        r.hold_model();
        ASSERT_TRUE(r.tap_rewrite_key());
        ASSERT_TRUE(r.model_asked(asked + 1)) << tail(r.app_log());
        for (const char* k : {"space", "o", "k"}) ASSERT_TRUE(r.keys(k));
        std::string typed = *before;
        typed.insert(typed.find(c) + c.size(), " ok");
        ASSERT_TRUE(eventually([&] { return tb.body() == typed; }, 20s)) << tb.body().value_or("(unread)");
        r.release_model();
        ASSERT_TRUE(r.sessions_reach(done + 1)) << tail(r.app_log());
        const auto record = r.sessions()[done];
        const std::string slice = composer_trim(r.honest.answered().back().ask.slice);
        const auto landed = rewritten(typed, slice);
        ASSERT_TRUE(landed) << slice;
        const std::string rewrite = testing::honest_rewrite_of(slice);
        std::optional<std::string> now;
        EXPECT_TRUE(eventually([&] {
            now = tb.body();
            return now == *landed || (now == typed && r.clipboard() == rewrite);
        }, 10s)) << now.value_or("(unread)");
        const auto shown = notices_since(r, log_at);
        if (now == *landed) {
            EXPECT_TRUE(record.value("ok", false)) << record.dump();
            EXPECT_TRUE(shown.empty()) << nlohmann::json(shown).dump();
            EXPECT_TRUE(eventually([&] { return r.clipboard() == clip; }, 10s)) << r.clipboard().value_or("(nothing)");
        } else {
            EXPECT_EQ(now, typed);
            ASSERT_FALSE(shown.empty()) << tail(r.app_log());
            EXPECT_EQ(shown.back(),
                      "You kept typing while the rewrite was running, so Tarnwick left your draft alone. The result is "
                      "on your clipboard, ready to paste (Ctrl+V) wherever you want it.");
        }
    }
}


// Evolution's message composer (a WebKitGTK editor), opened for a mailto:
// address as a user opens it from a link: no account is set up, so no
// assistant comes first and no server is ever asked. Each case puts its
// text in the message body the way a user would (a paste), places the
// caret or a selection with keys, taps the rewrite key and reads the whole
// body back through the accessibility tree.
class EvolutionComposer final {
public:
    explicit EvolutionComposer(RewriteRig& r) : r_(r) {}

    std::optional<std::string> start() {
        program_ = r_.session.start({"/usr/bin/evolution", "mailto:mira@example.invalid?subject=Harbour%20plan"});
        if (r_.session.run({kXdoTool, "wait-window", kTitle, "180"}, 190s) != 0)
            return "no Evolution composer: " + r_.session.err(*program_).substr(0, 2000);
        if (!activate()) return "the composer did not come to front";
        // The focus starts in the address lines; the body is a few Tabs on.
        if (!eventually([&] { return in_body() || (r_.keys("Tab") && in_body()); }, 60s))
            return "the message body did not take the focus: " + r_.driver.last_error();
        return std::nullopt;
    }

    bool activate() {
        return r_.activate(kTitle) &&
               eventually([&] { return r_.active_title().value_or("").find(kTitle) != std::string::npos; }, 20s);
    }

    // The body holds `text` pasted, the caret at its end.
    std::optional<std::string> set(const std::string& text) {
        if (!activate() || !in_body()) return "the message body is not focused";
        if (!r_.keys("Control_L+a") || !r_.keys("Delete")) return "the body was not emptied";
        std::optional<std::string> now;
        if (!eventually([&] { return composer_trim((now = body()).value_or("x")).empty(); }, 10s))
            return "the body did not empty: " + nlohmann::json(now.value_or("(unread)")).dump();
        if (text.empty()) return std::nullopt;
        if (!r_.own_clipboard(text) || !r_.keys("Control_L+v")) return "the text was not pasted";
        if (!eventually([&] { return composer_trim((now = body()).value_or("")) == text; }, 20s))
            return "the body does not show the text: " + nlohmann::json(now.value_or("(unread)")).dump();
        return std::nullopt;
    }

    // The body is focused: WebKit marks its document focused (the body
    // itself carries no focus or editable state in the tree).
    bool in_body() { return r_.driver.run({"web-body", "evolution"}).has_value(); }
    // The body's whole text (its lines joined by line feeds).
    std::optional<std::string> body() {
        auto out = r_.driver.run({"web-body", "evolution"});
        if (!out) return std::nullopt;
        auto j = nlohmann::json::parse(*out, nullptr, false);
        if (!j.is_array()) return std::nullopt;
        // Each line of the body is a block of its own; a blank line's block
        // holds its line's end.
        std::string text;
        for (std::size_t i = 0; i < j.size(); ++i) {
            if (!j[i].is_array() || j[i].size() != 2 || !j[i][1].is_string()) return std::nullopt;
            std::string line = j[i][1].get<std::string>();
            if (line.ends_with('\n')) line.pop_back();
            text += (i ? "\n" : "") + line;
        }
        return text;
    }

    static constexpr const char* kTitle = "Harbour plan";

private:
    inline static const std::string kXdoTool = testing::built("testing/tarnwick_xdo");
    RewriteRig& r_;
    std::optional<std::size_t> program_;
};

// Evolution's data services are started by the session's bus and outlive
// it: those started for this session's home end with the test.
class EvolutionServicesEnd final {
public:
    explicit EvolutionServicesEnd(std::filesystem::path home) : home_("HOME=" + home.string()) {}
    ~EvolutionServicesEnd() {
        std::error_code ec;
        for (const auto& d : std::filesystem::directory_iterator("/proc", ec)) {
            const auto name = d.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream cmd(d.path() / "cmdline");
            std::string argv0;
            std::getline(cmd, argv0, '\0');
            if (argv0.find("/evolution") == std::string::npos) continue;
            std::ifstream env(d.path() / "environ");
            for (std::string v; std::getline(env, v, '\0');) {
                if (v != home_) continue;
                ::kill(std::stoi(name), SIGTERM);
                break;
            }
        }
    }
    EvolutionServicesEnd(const EvolutionServicesEnd&) = delete;
    EvolutionServicesEnd& operator=(const EvolutionServicesEnd&) = delete;

private:
    std::string home_;
};

// Evolution's body is a web page in a page process of its own: WebKitGTK
// shows it in the tree as a focused web document whose blocks are texts
// with a caret and a selection, none of them editable text. The block with
// the caret is the field: the slice is selected through its text, read back,
// and pasted over. Each case asserts the whole body (every other paragraph
// kept as it was), the user's clipboard given back, the focus in the
// composer and nothing shown to the user; a selection over several blocks
// is refused in words and the body left as it was.
TEST(RewriteComposerE2E, EvolutionComposer) {
    if (auto why = composer_skip({"/usr/bin/evolution"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    const EvolutionServicesEnd services_end(r.session.home());
    // The window the user switches to, up before the composer comes to
    // front.
    const auto other = r.session.start({testing::built("testing/tarnwick_gtk_probe"), "--title", "Other Pad",
                                        "--entry", "", "--at", "700,500"});
    ASSERT_EQ(r.session.run({testing::built("testing/tarnwick_xdo"), "wait-window", "Other Pad", "60"}, 70s), 0);
    EvolutionComposer evo(r);
    if (auto why = evo.start()) FAIL() << *why;
    const std::string a = "Dear Mira,", b = "the crane on pier four is booked and we recieve teh cargo at noon.",
                      c = "let me know if that works for you";
    const std::string three = a + "\n\n" + b + "\n\n" + c;
    const std::string list = "the list for monday:\n\n\u2022 book teh crane\n\u2022 call the pilot about teh tide\n\u2022 send "
                             "the crew list";
    std::string big = a;
    for (int i = 1; big.size() < 20 * 1024; ++i)
        big += "\n\nEntry " + std::to_string(i) + " of the harbour log: the tide at the north pier stood at " +
               std::to_string(i % 7 + 1) + " metres.";
    const std::string last = "the last entry is still open and needs a line about the night shift";
    big += "\n\n" + last;
    const auto said = [&](std::size_t from) { return notices_since(r, from); };
    struct EvoCase {
        std::string name, text;
        std::vector<std::string> keys;  // from the caret at the end of the text
        std::string covers;             // what the prompt marks (exactly)
    } table[] = {
        {"three paragraphs, caret at the end", three, {}, c},
        {"the caret at the end of the middle paragraph", three, {"Up", "Up", "End"}, b},
        {"a selection from space to space", three,
         {"Control_L+Shift_L+Left", "Control_L+Shift_L+Left", "Shift_L+Left"}, "for you"},
        {"accents, emoji with skin tones, Hebrew and combining marks", a + "\n\n" + kWorld1 + "\n\n" + kWorld2, {},
         kWorld2},
        {"a bulleted list, caret at the end of an item", list, {}, "\u2022 send the crew list"},
        {"a 20 KB draft, caret at the end", big, {}, last},
    };
    int n = 0;
    for (const auto& tc : table) {
        SCOPED_TRACE("Evolution / " + tc.name);
        if (auto why = evo.set(tc.text)) {
            ADD_FAILURE() << *why;
            continue;
        }
        for (const auto& k : tc.keys) ASSERT_TRUE(r.keys(k));
        const auto before = evo.body();
        ASSERT_TRUE(before);
        const std::string clip = "what the user copied before Evolution case " + std::to_string(++n);
        ASSERT_TRUE(r.own_clipboard(clip));
        const auto log_at = r.app_log().size();
        const auto done = r.sessions().size();
        const auto asked = r.honest.answered_count();
        ASSERT_TRUE(r.tap_rewrite_key());
        ASSERT_TRUE(r.sessions_reach(done + 1)) << tail(r.app_log());
        const auto record = r.sessions()[done];
        if (!record.value("ok", false)) {
            ADD_FAILURE() << "the rewrite failed: " << record.dump() << "\nshown: " << nlohmann::json(said(log_at)).dump()
                          << tail(r.app_log());
            continue;
        }
        const auto answered = r.honest.answered();
        ASSERT_EQ(answered.size(), asked + 1) << tail(r.app_log());
        const std::string slice = answered.back().ask.slice;
        EXPECT_EQ(slice, tc.covers);
        // The whole body: the slice rewritten where it stood, every other
        // paragraph and blank line as it was.
        const auto want = rewritten(*before, slice);
        ASSERT_TRUE(want) << nlohmann::json(slice).dump() << " is not once in " << nlohmann::json(*before).dump();
        std::optional<std::string> now;
        EXPECT_TRUE(eventually([&] { return (now = evo.body()) == *want; }, 20s))
            << first_difference(now.value_or(""), *want) << tail(r.app_log());
        EXPECT_TRUE(eventually([&] { return r.clipboard() == clip; }, 10s))
            << "the clipboard holds " << r.clipboard().value_or("(nothing)").substr(0, 300);
        EXPECT_NE(r.active_title().value_or("").find(EvolutionComposer::kTitle), std::string::npos)
            << r.active_title().value_or("");
        EXPECT_TRUE(said(log_at).empty()) << "a rewrite that worked told the user: " << nlohmann::json(said(log_at)).dump();
    }

    // An empty body gets the model's new text, as text.
    {
        SCOPED_TRACE("Evolution / an empty message body");
        ASSERT_FALSE(evo.set(""));
        const std::string clip = "what the user copied before the empty body";
        ASSERT_TRUE(r.own_clipboard(clip));
        const auto log_at = r.app_log().size();
        const auto done = r.sessions().size();
        ASSERT_TRUE(r.tap_rewrite_key());
        ASSERT_TRUE(r.sessions_reach(done + 1)) << tail(r.app_log());
        const auto record = r.sessions()[done];
        EXPECT_TRUE(record.value("ok", false)) << record.dump() << tail(r.app_log());
        // The model's new text is the body's, once.
        const auto written = record.value("output_chars", 0);
        std::optional<std::string> now;
        EXPECT_GT(written, 0);
        EXPECT_TRUE(eventually([&] {
            now = evo.body();
            return now && static_cast<int>(text::char_count(composer_trim(*now))) == written;
        }, 20s)) << nlohmann::json(now.value_or("(unread)")).dump() << " " << record.dump();
        EXPECT_TRUE(eventually([&] { return r.clipboard() == clip; }, 10s));
        EXPECT_TRUE(said(log_at).empty()) << nlohmann::json(said(log_at)).dump();
    }

    // A selection over two paragraphs: each block holds a part of it, and
    // only one block at a time can be written, so the press is refused in
    // words before the model is asked and the body stays as it was.
    {
        SCOPED_TRACE("Evolution / a selection over two paragraphs");
        ASSERT_FALSE(evo.set(three));
        for (const char* k : {"Shift_L+Up", "Shift_L+Up"}) ASSERT_TRUE(r.keys(k));
        const auto before = evo.body();
        const std::string clip = "what the user copied before the selection over two paragraphs";
        ASSERT_TRUE(r.own_clipboard(clip));
        const auto log_at = r.app_log().size();
        const auto done = r.sessions().size();
        const auto asked = r.honest.answered_count();
        ASSERT_TRUE(r.tap_rewrite_key());
        ASSERT_TRUE(r.sessions_reach(done + 1)) << tail(r.app_log());
        EXPECT_FALSE(r.sessions()[done].value("ok", true)) << r.sessions()[done].dump();
        EXPECT_EQ(r.honest.answered_count(), asked) << "the model was asked";
        std::vector<std::string> words;
        EXPECT_TRUE(eventually([&] { return !(words = said(log_at)).empty(); }, 10s)) << tail(r.app_log());
        EXPECT_EQ(words, std::vector<std::string>{"Couldn't rewrite: Tarnwick rewrites one paragraph at a time in this "
                                                  "document, so your selection was left as it was. Select text within "
                                                  "one paragraph and try again."});
        EXPECT_EQ(evo.body(), before);
        EXPECT_EQ(r.clipboard(), clip);
        EXPECT_NE(r.active_title().value_or("").find(EvolutionComposer::kTitle), std::string::npos);
    }

    // The user types on while a slow model answers: their words stay where
    // they typed them, and either the rewrite lands before them or the body
    // is left as they typed it and they are told the result waits on the
    // clipboard.
    {
        SCOPED_TRACE("Evolution / typing on while the model answers");
        ASSERT_FALSE(evo.set(three));
        const std::string clip = "what the user copied before typing on";
        ASSERT_TRUE(r.own_clipboard(clip));
        const auto log_at = r.app_log().size();
        const auto done = r.sessions().size();
        const auto asked = r.honest.answered_count();
        r.hold_model();
        ASSERT_TRUE(r.tap_rewrite_key());
        ASSERT_TRUE(r.model_asked(asked + 1)) << tail(r.app_log());
        for (const char* k : {"space", "o", "k"}) ASSERT_TRUE(r.keys(k));
        const std::string typed = three + " ok";
        std::optional<std::string> now;
        ASSERT_TRUE(eventually([&] { return (now = evo.body()) == typed; }, 20s)) << now.value_or("(unread)");
        r.release_model();
        ASSERT_TRUE(r.sessions_reach(done + 1)) << tail(r.app_log());
        const auto record = r.sessions()[done];
        const std::string slice = r.honest.answered().back().ask.slice;
        EXPECT_EQ(slice, c);
        const auto landed = rewritten(typed, slice);
        ASSERT_TRUE(landed);
        const std::string rewrite = testing::honest_rewrite_of(slice);
        EXPECT_TRUE(eventually([&] { return (now = evo.body()) == *landed || (now == typed && r.clipboard() == rewrite); },
                               20s))
            << nlohmann::json(now.value_or("(unread)")).dump() << tail(r.app_log());
        const auto shown = said(log_at);
        if (now == *landed) {
            EXPECT_TRUE(record.value("ok", false)) << record.dump();
            EXPECT_TRUE(shown.empty()) << nlohmann::json(shown).dump();
            EXPECT_TRUE(eventually([&] { return r.clipboard() == clip; }, 10s));
        } else {
            ASSERT_FALSE(shown.empty()) << tail(r.app_log());
            EXPECT_EQ(shown.back(),
                      "You kept typing while the rewrite was running, so Tarnwick left your draft alone. The result is "
                      "on your clipboard, ready to paste (Ctrl+V) wherever you want it.");
        }
        EXPECT_NE(r.active_title().value_or("").find(EvolutionComposer::kTitle), std::string::npos)
            << r.active_title().value_or("");
    }

    // The user switches to another window while the model answers: nothing
    // goes into the window they went to, the body stays as it was, and the
    // result waits on the clipboard with a notice saying so.
    {
        SCOPED_TRACE("Evolution / switching windows meanwhile");
        ASSERT_FALSE(evo.set(three));
        const std::string clip = "what the user copied before switching windows";
        ASSERT_TRUE(r.own_clipboard(clip));
        const auto log_at = r.app_log().size();
        const auto done = r.sessions().size();
        const auto asked = r.honest.answered_count();
        r.hold_model();
        ASSERT_TRUE(r.tap_rewrite_key());
        ASSERT_TRUE(r.model_asked(asked + 1)) << tail(r.app_log());
        ASSERT_TRUE(r.activate("Other Pad"));
        ASSERT_TRUE(eventually([&] { return r.active_title() == "Other Pad"; }, 20s)) << r.active_title().value_or("");
        r.release_model();
        ASSERT_TRUE(r.sessions_reach(done + 1)) << tail(r.app_log());
        const std::string slice = r.honest.answered().back().ask.slice;
        EXPECT_TRUE(eventually([&] { return r.clipboard() == testing::honest_rewrite_of(slice); }, 10s))
            << r.clipboard().value_or("(nothing)");
        const auto shown = said(log_at);
        ASSERT_FALSE(shown.empty()) << tail(r.app_log());
        EXPECT_TRUE(shown.back().ends_with("The result is on your clipboard, ready to paste (Ctrl+V) wherever you want it."))
            << shown.back();
        EXPECT_EQ(r.active_title(), "Other Pad");
        const auto pad = r.driver.run({"get", "tarnwick_gtk_probe"});
        ASSERT_TRUE(pad) << r.driver.last_error();
        EXPECT_EQ(nlohmann::json::parse(*pad, nullptr, false), "") << "the other window's field took text: " << *pad;
        r.session.stop(other);
        // The body is read where the user left it, its window in front.
        ASSERT_TRUE(evo.activate());
        EXPECT_EQ(evo.body(), three);
    }
}

}  // namespace
}  // namespace tarnwick::rewrite_composer
