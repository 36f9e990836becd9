// The rewrite in office programs and MATE's editor: LibreOffice Writer,
// AbiWord and pluma, each Debian's own, in a private desktop session with
// the desktop program, its daemon and the honest test model. One start of
// each program serves all its cases. After each case the test checks the
// whole field (in Writer: every paragraph of the document), that the
// user's clipboard came back, that the focus is where the user is and
// what the user was told. A program that cannot be rewritten safely is
// refused in words and keeps its text.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/build_paths.h"
#include "testing/rewrite_rig.h"

namespace tarnwick::rewrite_office {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FieldState;
using testing::RewriteRig;

std::size_t chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string_view trim(std::string_view s) {
    const auto ws = " \t\r\n";
    const auto a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(ws) + 1 - a);
}

std::string tail(const std::string& log) { return log.size() > 6000 ? log.substr(log.size() - 6000) : log; }

const std::string kP1 = "Dear Mira, thanks for the notes on the harbour plan and the long list of questions.";
const std::string kP2 = "The crane on pier four is booked for Tuesday and we receive the cargo at noon.";
const std::string kP3 = "Let me know if that works for you and I will tell the others.";
const std::string kWords = "receive the cargo";
// Accents, a thumbs-up with its skin tone, a family joined by zero-width
// joiners, combining marks, Hebrew and Arabic.
const std::string kIntl =
    "Caf\u00e9 cr\u00e8me na\u00efve \U0001F44D\U0001F3FD \U0001F468\u200D\U0001F469\u200D\U0001F467 e\u0301t\u00e9 "
    "\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627 and the plan stands.";

// The notices the user was shown since `from` (a length of the log).
std::vector<std::string> notices_since(RewriteRig& r, std::size_t from) {
    std::vector<std::string> out;
    const auto log = r.app_log();
    for (auto at = log.find("inline notify: ", from); at != std::string::npos; at = log.find("inline notify: ", at + 1)) {
        auto line = log.substr(at + 15, log.find('\n', at) - at - 15);
        if (line.starts_with("suppressing repeat")) {
            // The same words as the notice before it, which stay shown.
            const auto prev = log.rfind("inline notify: ", at - 1);
            if (prev == std::string::npos) continue;
            line = log.substr(prev + 15, log.find('\n', prev) - prev - 15);
        }
        out.push_back(line);
    }
    return out;
}

// What a finished press gave: its session record and the model's ask.
struct Press {
    nlohmann::json record;
    std::optional<testing::RewriteAsk> ask;
    std::vector<std::string> said;
};

std::optional<Press> press_once(RewriteRig& r, std::function<void()> meanwhile = {}) {
    const auto done = r.sessions().size();
    const auto asked = r.honest.answered_count();
    const auto log_at = r.app_log().size();
    if (meanwhile) r.hold_model();
    if (!r.tap_rewrite_key()) return std::nullopt;
    if (meanwhile) {
        if (!r.model_asked(asked + 1)) {
            r.release_model();
            return std::nullopt;
        }
        meanwhile();
        r.release_model();
    }
    if (!r.sessions_reach(done + 1)) return std::nullopt;
    Press p;
    p.record = r.sessions()[done];
    const auto answered = r.honest.answered();
    if (answered.size() > asked) p.ask = answered.back().ask;
    // A notice is shown a moment after the session's record.
    eventually([&] { return !notices_since(r, log_at).empty(); }, p.record.value("ok", false) ? 1s : 10s);
    p.said = notices_since(r, log_at);
    return p;
}

// The field's text once the prompt's slice is replaced by its rewrite.
std::optional<std::string> rewritten(const std::string& before, const testing::RewriteAsk& ask) {
    const std::string slice(trim(ask.slice));
    if (slice.empty()) return std::nullopt;
    const auto at = before.find(slice);
    if (at == std::string::npos || before.find(slice, at + 1) != std::string::npos) return std::nullopt;
    return before.substr(0, at) + testing::honest_rewrite_of(slice) + before.substr(at + slice.size());
}

std::string skip_reason(const std::vector<std::string>& programs) {
    if (auto m = testing::rewrite_rig_missing()) return *m;
    for (const auto& p : programs)
        if (::access(p.c_str(), X_OK) != 0) return p + " is not installed (scripts/setup installs it)";
    return {};
}

// ---------------------------------------------------------------- pluma

struct Shape {
    std::string name;
    FieldState field;
    std::string covers;  // what the rewritten range holds
};

TEST(RewriteOfficeE2E, Pluma) {
    if (auto why = skip_reason({"/usr/bin/pluma"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    // Pluma hands a start to any pluma already running for this user
    // through a socket in the temporary folder, whose window then opens on
    // that pluma's display: this session's pluma gets a folder of its own.
    const auto own_tmp = r.session.home() / "pluma-tmp";
    std::filesystem::create_directories(own_tmp);
    auto s = testing::native_surface(r, "pluma", {"/usr/bin/pluma"}, "Unsaved Document 1 - Pluma", "pluma",
                                     {{"TMPDIR", own_tmp.string()}});
    if (auto why = s->start()) FAIL() << *why;
    const std::string three = kP1 + "\n\n" + kP2 + "\n\n" + kP3;
    const std::string list = "Bring these:\n\n\u2022 the crane keys\n\u2022 two spare ropes\n\u2022 the harbour map";
    std::string big;
    for (int i = 1; big.size() < 20 * 1024; ++i)
        big += "Entry " + std::to_string(i) + " of the log: the tide at the north pier stood at " +
               std::to_string(i % 7 + 1) + " metres.\n\n";
    big += "the last entry needs a line about the night shift";
    const auto word_at = chars(three.substr(0, three.find(" " + kWords + " ")));
    const std::vector<Shape> shapes{
        {"three paragraphs, caret at the end", {three, chars(three)}, kP3},
        {"three paragraphs, caret at the end of the middle one",
         {three, chars(three.substr(0, three.find(kP2))) + chars(kP2)}, kP2},
        {"a selection from space to space", {three, 0, word_at, word_at + chars(kWords) + 2}, kWords},
        {"a 20 KB draft", {big, chars(big)}, "the last entry needs a line about the night shift"},
        {"accents, emoji with skin tone, Hebrew, Arabic, combining marks", {kIntl, chars(kIntl)}, kIntl},
        {"a bulleted list, caret at the end of an item", {list, chars(list)}, "the harbour map"},
    };
    int n = 0;
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string clip = "what the user copied before case " + std::to_string(++n);
        ASSERT_TRUE(r.own_clipboard(clip));
        const auto not_set = s->set(shape.field);
        ASSERT_FALSE(not_set) << *not_set;
        ASSERT_TRUE(r.focus_reads_field(std::string(trim(shape.field.text)).substr(trim(shape.field.text).size() - 20)));
        auto p = press_once(r);
        ASSERT_TRUE(p) << tail(r.app_log());
        ASSERT_TRUE(p->record.value("ok", false)) << p->record.dump() << tail(r.app_log());
        ASSERT_TRUE(p->ask);
        EXPECT_NE(p->ask->slice.find(shape.covers), std::string::npos) << p->ask->slice;
        const auto want = rewritten(shape.field.text, *p->ask);
        ASSERT_TRUE(want) << p->ask->slice;
        std::optional<std::string> after;
        EXPECT_TRUE(eventually([&] { return (after = s->text()) == want; }, 20s))
            << after.value_or("(unread)").substr(0, 400);
        EXPECT_TRUE(eventually([&] { return r.clipboard() == clip; }, 10s)) << r.clipboard().value_or("(nothing)");
        EXPECT_NE(r.active_title().value_or("").find("Pluma"), std::string::npos);
        EXPECT_TRUE(p->said.empty()) << p->said.front();
    }

    // An empty field: new text at the caret, nothing else.
    {
        SCOPED_TRACE("an empty field");
        ASSERT_TRUE(r.own_clipboard("the user's clip"));
        ASSERT_FALSE(s->set({"", 0}));
        auto p = press_once(r);
        ASSERT_TRUE(p) << tail(r.app_log());
        std::optional<std::string> after;
        if (p->record.value("ok", false)) {
            // The model's new text is the field's, once.
            const auto written = p->record.value("output_chars", 0);
            EXPECT_TRUE(eventually([&] {
                after = s->text();
                return after && static_cast<int>(chars(trim(*after))) == written;
            }, 20s)) << after.value_or("(unread)") << " " << p->record.dump();
            EXPECT_TRUE(p->said.empty()) << p->said.front();
        } else {
            after = s->text();
            // Refused in words, the field as it was.
            ASSERT_FALSE(p->said.empty()) << p->record.dump();
            EXPECT_EQ(after, "");
        }
        EXPECT_TRUE(eventually([&] { return r.clipboard() == "the user's clip"; }, 10s));
    }

    // The user types on while the model answers: the words typed stay, the
    // paragraph is rewritten or the field keeps its text and the user is
    // told the result is on the clipboard.
    {
        SCOPED_TRACE("typing on while the model answers");
        ASSERT_TRUE(r.own_clipboard("the user's clip"));
        ASSERT_FALSE(s->set({three, chars(three)}));
        ASSERT_TRUE(r.focus_reads_field(kP3.substr(kP3.size() - 20)));
        auto p = press_once(r, [&] {
            for (const char* k : {"space", "o", "k"}) ASSERT_TRUE(r.keys(k));
            ASSERT_TRUE(eventually([&] { return s->text().value_or("").ends_with(" ok"); }, 20s));
        });
        ASSERT_TRUE(p) << tail(r.app_log());
        ASSERT_TRUE(p->ask);
        const std::string typed = three + " ok";
        const auto replaced = rewritten(typed, *p->ask);
        std::optional<std::string> after;
        eventually([&] { return (after = s->text()) == replaced; }, 10s);
        if (after != replaced) {
            EXPECT_EQ(after, typed) << "the field is neither rewritten nor as the user left it";
            ASSERT_EQ(p->said.size(), 1u);
            EXPECT_EQ(p->said[0],
                      "You kept typing while the rewrite was running, so Tarnwick left your draft alone. The result "
                      "is on your clipboard, ready to paste (Ctrl+V) wherever you want it.");
        } else {
            EXPECT_TRUE(p->said.empty()) << p->said.front();
            EXPECT_TRUE(eventually([&] { return r.clipboard() == "the user's clip"; }, 10s));
        }
    }

    // The user switches to another window meanwhile: the focus stays there,
    // the field keeps its text and the result waits on the clipboard.
    {
        SCOPED_TRACE("switching windows meanwhile");
        const auto other = r.session.start({testing::built("testing/tarnwick_gtk_probe"), "--title", "Other Pad",
                                            "--entry", "", "--at", "700,500"});
        ASSERT_EQ(r.session.run({testing::built("testing/tarnwick_xdo"), "wait-window", "Other Pad", "60"}, 70s), 0);
        ASSERT_TRUE(s->activate());
        ASSERT_TRUE(r.own_clipboard("the user's clip"));
        ASSERT_FALSE(s->set({three, chars(three)}));
        ASSERT_TRUE(r.focus_reads_field(kP3.substr(kP3.size() - 20)));
        auto p = press_once(r, [&] {
            ASSERT_TRUE(r.activate("Other Pad"));
            ASSERT_TRUE(eventually([&] { return r.active_title() == "Other Pad"; }, 20s));
        });
        ASSERT_TRUE(p) << tail(r.app_log());
        ASSERT_TRUE(p->ask);
        const auto slice = std::string(trim(p->ask->slice));
        EXPECT_TRUE(eventually([&] { return r.clipboard() == testing::honest_rewrite_of(slice); }, 20s))
            << r.clipboard().value_or("(nothing)");
        EXPECT_EQ(r.active_title(), "Other Pad");
        EXPECT_EQ(s->text(), three);
        ASSERT_EQ(p->said.size(), 1u);
        EXPECT_NE(p->said[0].find("The result is on your clipboard"), std::string::npos) << p->said[0];
        r.session.stop(other);
    }
}

// ---------------------------------------------------------------- Writer

// The characters of the Basic Multilingual Plane of the international
// shape: Writer's paragraphs count their offsets in UTF-16 units, so a
// paragraph with an emoji is refused (below).
const std::string kIntlBmp =
    "Caf\u00e9 cr\u00e8me na\u00efve e\u0301t\u00e9 \u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627 and the "
    "plan stands.";

// Writer's document through its paragraphs on the accessibility bus: its
// text goes in by a paste (each line a paragraph), the caret is placed in
// a paragraph, and the document is read back paragraph by paragraph.
class Writer {
public:
    explicit Writer(RewriteRig& r) : r_(r) {}
    std::optional<std::string> start() {
        const auto file = r_.session.home() / "draft.txt";
        std::ofstream(file) << kP1 << "\n";
        program_ = r_.session.start({"/usr/bin/soffice", "--writer", "--norestore", "--nologo", "--nodefault",
                                     file.string()},
                                    {{"SAL_USE_VCLPLUGIN", "gtk3"}});
        if (r_.session.run({testing::built("testing/tarnwick_xdo"), "wait-window", "draft.txt", "180"}, 190s) != 0)
            return "no Writer window: " + r_.session.err(*program_).substr(0, 2000);
        if (!activate()) return "Writer did not come to front";
        if (!eventually([&] { return r_.driver.run({"doc-get", "soffice"}).has_value(); }, 90s))
            return "no focused paragraph in Writer: " + r_.driver.last_error();
        return std::nullopt;
    }
    bool activate() {
        return r_.activate("draft.txt") &&
               eventually([&] { return r_.active_title().value_or("").find("draft.txt") != std::string::npos; }, 20s);
    }
    // The document holds `paragraphs`, the caret in paragraph `para` at
    // `caret` (or `start`..`end` of it selected).
    std::optional<std::string> set(const std::vector<std::string>& paragraphs, std::size_t para, std::size_t caret,
                                   std::size_t start = 0, std::size_t end = 0) {
        std::string all;
        for (const auto& p : paragraphs) all += (all.empty() ? "" : "\n") + p;
        if (!activate()) return "Writer is not in front";
        if (text() != all) {
            if (all.empty()) {
                if (!r_.keys("Control_L+a") || !r_.keys("Delete")) return "no keys";
            } else {
                if (!r_.own_clipboard(all)) return "the clipboard did not take the document";
                if (!r_.keys("Control_L+a") || !r_.keys("Control_L+v")) return "no keys";
            }
            if (!eventually([&] { return text() == all; }, 30s))
                return "Writer holds " + text().value_or("(unread)").substr(0, 300);
        }
        std::vector<std::string> args{"doc-caret", "soffice", std::to_string(para), std::to_string(caret)};
        if (start < end) {
            args.push_back(std::to_string(start));
            args.push_back(std::to_string(end));
        }
        if (!r_.driver.run(args)) return "the caret was not placed: " + r_.driver.last_error();
        return std::nullopt;
    }
    std::optional<std::string> text() {
        auto out = r_.driver.run({"doc-get", "soffice"});
        if (!out) return std::nullopt;
        auto j = nlohmann::json::parse(*out, nullptr, false);
        if (!j.is_string()) return std::nullopt;
        return j.get<std::string>();
    }

private:
    RewriteRig& r_;
    std::optional<std::size_t> program_;
};

TEST(RewriteOfficeE2E, LibreOfficeWriterThroughItsParagraphs) {
    if (auto why = skip_reason({"/usr/bin/soffice"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    Writer w(r);
    if (auto why = w.start()) FAIL() << *why;
    const std::vector<std::string> three{kP1, kP2, kP3};
    const auto word_at = chars(kP2.substr(0, kP2.find(" " + kWords + " ")));
    struct Case {
        std::string name;
        std::vector<std::string> paragraphs;
        std::size_t para, caret, start = 0, end = 0;
        std::string covers;
    } cases[] = {
        {"three paragraphs, caret at the end", three, 2, chars(kP3), 0, 0, kP3},
        {"three paragraphs, caret at the end of the middle one", three, 1, chars(kP2), 0, 0, kP2},
        {"a selection from space to space", three, 1, 0, word_at, word_at + chars(kWords) + 2, kWords},
        {"accents, Hebrew, Arabic, combining marks", {kP1, kIntlBmp}, 1, chars(kIntlBmp), 0, 0, kIntlBmp},
        // Writer counts its offsets in UTF-16 units: past an emoji they are
        // mapped to the characters they name.
        {"emoji with skin tone and a family, the caret at the end", {kP1, kIntl}, 1, chars(kIntl), 0, 0, kIntl},
        {"a selection after an emoji", {kIntl, kP2}, 0, 0, chars(kIntl) - chars("the plan stands."),
         chars(kIntl) - 1, "the plan stands"},
        {"a bulleted list, caret at the end of an item",
         {"Bring these:", "\u2022 the crane keys", "\u2022 two spare ropes", "Thanks, Ann"}, 2,
         chars("\u2022 two spare ropes"), 0, 0, "two spare ropes"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(w.set(c.paragraphs, c.para, c.caret, c.start, c.end));
        const std::string clip = "what the user copied before Writer case " + std::to_string(++n);
        ASSERT_TRUE(r.own_clipboard(clip));
        const auto before = w.text();
        ASSERT_TRUE(before);
        auto p = press_once(r);
        ASSERT_TRUE(p) << tail(r.app_log());
        ASSERT_TRUE(p->record.value("ok", false)) << p->record.dump() << tail(r.app_log());
        ASSERT_TRUE(p->ask);
        EXPECT_FALSE(p->ask->insert) << p->ask->heading;
        // A selection is no fragment to complete.
        EXPECT_EQ(p->ask->heading.find("fragment"), std::string::npos) << p->ask->heading;
        EXPECT_NE(p->ask->slice.find(c.covers), std::string::npos) << p->ask->slice;
        const auto want = rewritten(*before, *p->ask);
        ASSERT_TRUE(want) << p->ask->slice;
        std::optional<std::string> after;
        EXPECT_TRUE(eventually([&] { return (after = w.text()) == want; }, 20s))
            << after.value_or("(unread)").substr(0, 600) << tail(r.app_log());
        EXPECT_TRUE(eventually([&] { return r.clipboard() == clip; }, 10s)) << r.clipboard().value_or("(nothing)");
        EXPECT_NE(r.active_title().value_or("").find("draft.txt"), std::string::npos);
        EXPECT_TRUE(p->said.empty()) << p->said.front();
        // Written through the paragraph, not by keys on the document.
        EXPECT_EQ(r.app_log().find("keyboard-only editor"), std::string::npos);
    }

    // A selection from the first paragraph on into the second: each
    // paragraph is its own text on the accessibility bus, so the rewrite is
    // refused in words before the model is asked, and the document, its
    // selection and the user's clipboard stay as they were.
    {
        SCOPED_TRACE("a selection across two paragraphs");
        const auto selected = [&]() -> std::vector<std::string> {
            auto out = r.driver.run({"doc-selected", "soffice"});
            auto j = nlohmann::json::parse(out.value_or(""), nullptr, false);
            std::vector<std::string> got;
            if (j.is_array())
                for (const auto& s : j) got.push_back(s.is_string() ? s.get<std::string>() : "");
            return got;
        };
        const auto from = chars(kP1.substr(0, kP1.find("the long list")));
        // The caret is confirmed where it was put (doc-caret waits for it)
        // right before the key that extends the selection from it.
        ASSERT_FALSE(w.set(three, 0, from));
        ASSERT_TRUE(r.keys("Shift_L+Down"));
        std::vector<std::string> sel;
        ASSERT_TRUE(eventually([&] {
            sel = selected();
            return sel.size() == 3 && !sel[0].empty() && kP1.ends_with(sel[0]) && kP2.starts_with(sel[1]);
        }, 20s)) << nlohmann::json(sel).dump();
        // Where the first paragraph wraps, Down stops at the end of the
        // first: the selection, as just read, is extended over the break and
        // to the end of the second's first line, so that the first read that
        // shows text of the second is the selection the rewrite meets (a
        // busy Writer shows its keys' selections one after another; the
        // first key alone leaves none in the second).
        if (sel[1].empty()) {
            ASSERT_TRUE(r.keys("Shift_L+Right"));
            ASSERT_TRUE(r.keys("Shift_L+End"));
            ASSERT_TRUE(eventually([&] {
                return (sel = selected()).size() == 3 && !sel[1].empty() && kP2.starts_with(sel[1]);
            }, 20s))
                << nlohmann::json(sel).dump();
        }
        ASSERT_TRUE(r.own_clipboard("the user's clip"));
        const auto before = w.text();
        const auto asked = r.honest.answered_count();
        auto p = press_once(r);
        ASSERT_TRUE(p) << tail(r.app_log());
        EXPECT_FALSE(p->record.value("ok", true)) << p->record.dump();
        EXPECT_EQ(r.honest.answered_count(), asked);
        ASSERT_EQ(p->said.size(), 1u) << p->record.dump();
        EXPECT_EQ(p->said[0],
                  "Couldn't rewrite: Tarnwick rewrites one paragraph at a time in this document, so your selection was "
                  "left as it was. Select text within one paragraph and try again.");
        EXPECT_EQ(w.text(), before);
        EXPECT_EQ(selected(), sel);
        EXPECT_EQ(r.clipboard(), "the user's clip");
        EXPECT_NE(r.active_title().value_or("").find("draft.txt"), std::string::npos);
    }

    // A 20 KB document, the caret at the end of its last paragraph. Writer
    // shows the accessibility bus only the paragraphs on screen, so the
    // whole document is read back by copying all of it (Writer checked in
    // front first; Ctrl+End then leaves the caret at the end, where the
    // user's caret is).
    {
        SCOPED_TRACE("a 20 KB document, caret at the end");
        std::vector<std::string> ps{kP1};
        std::size_t size = 0;
        for (int i = 1; size < 20 * 1024; ++i) {
            ps.push_back("Entry " + std::to_string(i) + " of the harbour log: the tide at the north pier stood at " +
                         std::to_string(i % 7 + 1) + " metres and the pilot boat went out " +
                         std::to_string(i % 5 + 2) + " times.");
            size += ps.back().size() + 1;
        }
        ps.push_back(kP3);
        std::string all;
        for (const auto& p : ps) all += (all.empty() ? "" : "\n") + p;
        const auto whole = [&]() -> std::optional<std::string> {
            if (!w.activate()) return std::nullopt;
            const std::string mark = "nothing copied from Writer yet";
            if (!r.own_clipboard(mark) || !r.keys("Control_L+a") || !r.keys("Control_L+c")) return std::nullopt;
            std::optional<std::string> got;
            // One patient wait: a try given up too soon takes the clipboard
            // back from a copy still on its way.
            eventually([&] { return (got = r.clipboard()) && *got != mark; }, 40s);
            if (!r.keys("Control_L+End") || !got || *got == mark) return std::nullopt;
            return std::string(trim(*got));
        };
        ASSERT_TRUE(w.activate());
        ASSERT_TRUE(r.own_clipboard(all));
        ASSERT_TRUE(r.keys("Control_L+a"));
        ASSERT_TRUE(r.keys("Control_L+v"));
        // Writer asks the clipboard's owner for the pasted text piece by
        // piece and lays out its paragraphs after: the copy that reads the
        // document back takes the clipboard from that owner, so it waits
        // until the paste shows at the document's end. Taken sooner, on a
        // busy machine, it could cut the paste short and queue the copy's keys
        // behind it, each try's copy landing after the try gave up.
        ASSERT_TRUE(eventually([&] { return w.text().value_or("").ends_with(kP3); }, 60s))
            << w.text().value_or("(unread)");
        std::optional<std::string> before;
        ASSERT_TRUE(eventually([&] { return (before = whole()) == all; }, 60s)) << before.value_or("(unread)").size();
        ASSERT_TRUE(r.own_clipboard("the user's clip"));
        auto p = press_once(r);
        ASSERT_TRUE(p) << tail(r.app_log());
        ASSERT_TRUE(p->record.value("ok", false)) << p->record.dump() << tail(r.app_log());
        ASSERT_TRUE(p->ask);
        EXPECT_NE(p->ask->slice.find(kP3), std::string::npos) << p->ask->slice;
        const auto want = rewritten(all, *p->ask);
        ASSERT_TRUE(want) << p->ask->slice;
        EXPECT_TRUE(p->said.empty()) << p->said.front();
        EXPECT_NE(r.active_title().value_or("").find("draft.txt"), std::string::npos);
        // The clipboard first: the read-back below copies.
        EXPECT_TRUE(eventually([&] { return r.clipboard() == "the user's clip"; }, 10s)) << r.clipboard().value_or("(nothing)");
        EXPECT_TRUE(eventually([&] { return w.text().value_or("").ends_with(testing::honest_rewrite_of(kP3)); }, 20s));
        const auto after = whole();
        ASSERT_TRUE(after);
        EXPECT_EQ(*after, *want);
    }

    // An empty document: new text in its paragraph, nothing else.
    {
        SCOPED_TRACE("an empty document");
        ASSERT_FALSE(w.set({""}, 0, 0));
        ASSERT_TRUE(r.own_clipboard("the user's clip"));
        auto p = press_once(r);
        ASSERT_TRUE(p) << tail(r.app_log());
        std::optional<std::string> after;
        if (p->record.value("ok", false)) {
            const auto written = p->record.value("output_chars", 0);
            EXPECT_TRUE(eventually([&] {
                after = w.text();
                return after && static_cast<int>(chars(trim(*after))) == written;
            }, 20s)) << after.value_or("(unread)") << " " << p->record.dump();
            EXPECT_TRUE(p->said.empty()) << p->said.front();
        } else {
            ASSERT_FALSE(p->said.empty()) << p->record.dump();
            EXPECT_EQ(w.text(), "");
        }
        EXPECT_TRUE(eventually([&] { return r.clipboard() == "the user's clip"; }, 10s));
    }

    // The user types on at the end of the paragraph while the model
    // answers: the typed words stay; the paragraph's old words are
    // rewritten around them, or the document keeps what the user left and
    // the user is told the result is on the clipboard.
    {
        SCOPED_TRACE("typing on while the model answers");
        ASSERT_FALSE(w.set(three, 2, chars(kP3)));
        ASSERT_TRUE(r.own_clipboard("the user's clip"));
        auto p = press_once(r, [&] {
            for (const char* k : {"space", "o", "k"}) ASSERT_TRUE(r.keys(k));
            ASSERT_TRUE(eventually([&] { return w.text().value_or("").ends_with(" ok"); }, 20s));
        });
        ASSERT_TRUE(p) << tail(r.app_log());
        ASSERT_TRUE(p->ask);
        const std::string typed = kP1 + "\n" + kP2 + "\n" + kP3 + " ok";
        const auto replaced = rewritten(typed, *p->ask);
        std::optional<std::string> after;
        eventually([&] { return (after = w.text()) == replaced; }, 10s);
        if (after != replaced) {
            EXPECT_EQ(after, typed) << "the document is neither rewritten nor as the user left it";
            ASSERT_EQ(p->said.size(), 1u);
            EXPECT_EQ(p->said[0],
                      "You kept typing while the rewrite was running, so Tarnwick left your draft alone. The result "
                      "is on your clipboard, ready to paste (Ctrl+V) wherever you want it.");
            EXPECT_EQ(r.clipboard(), testing::honest_rewrite_of(std::string(trim(p->ask->slice))));
        } else {
            EXPECT_TRUE(p->said.empty()) << p->said.front();
            EXPECT_TRUE(eventually([&] { return r.clipboard() == "the user's clip"; }, 10s));
        }
    }

    // The user switches to another window meanwhile: the focus stays there,
    // the document keeps its text and the result waits on the clipboard.
    {
        SCOPED_TRACE("switching windows meanwhile");
        const auto other = r.session.start({testing::built("testing/tarnwick_gtk_probe"), "--title", "Other Pad",
                                            "--entry", "", "--at", "700,500"});
        ASSERT_EQ(r.session.run({testing::built("testing/tarnwick_xdo"), "wait-window", "Other Pad", "60"}, 70s), 0);
        ASSERT_FALSE(w.set(three, 2, chars(kP3)));
        ASSERT_TRUE(r.own_clipboard("the user's clip"));
        const auto before = w.text();
        auto p = press_once(r, [&] {
            ASSERT_TRUE(r.activate("Other Pad"));
            ASSERT_TRUE(eventually([&] { return r.active_title() == "Other Pad"; }, 20s));
        });
        ASSERT_TRUE(p) << tail(r.app_log());
        ASSERT_TRUE(p->ask);
        const auto slice = std::string(trim(p->ask->slice));
        EXPECT_TRUE(eventually([&] { return r.clipboard() == testing::honest_rewrite_of(slice); }, 20s))
            << r.clipboard().value_or("(nothing)");
        EXPECT_EQ(r.active_title(), "Other Pad");
        EXPECT_EQ(w.text(), before);
        ASSERT_EQ(p->said.size(), 1u);
        EXPECT_NE(p->said[0].find("The result is on your clipboard"), std::string::npos) << p->said[0];
        r.session.stop(other);
    }

    // A list Writer formats itself (bullets put on two paragraphs with
    // Shift+F12), the caret at the end of its second item: the item is
    // rewritten where it stands, its bullet kept as Writer's own (not
    // written into its text). Last: the list's format outlives a paste.
    {
        SCOPED_TRACE("a bulleted list Writer formats, caret at the end of an item");
        const std::vector<std::string> ps{"Bring these:", "the crane keys", "two spare ropes", "Thanks, Ann"};
        ASSERT_FALSE(w.set(ps, 1, 0));
        ASSERT_TRUE(r.keys("Shift_L+F12"));
        ASSERT_TRUE(r.driver.run({"doc-caret", "soffice", "2", "0"})) << r.driver.last_error();
        ASSERT_TRUE(r.keys("Shift_L+F12"));
        // The item's text as the paragraph shows it (with its bullet, once
        // Writer shows one): the caret goes to its end.
        std::string item;
        ASSERT_TRUE(eventually([&] {
            const auto t = w.text().value_or("");
            const auto at = t.find(ps[2]);
            if (at == std::string::npos) return false;
            const auto from = t.rfind('\n', at);
            item = t.substr(from == std::string::npos ? 0 : from + 1, at + ps[2].size() - (from == std::string::npos ? 0 : from + 1));
            return item != ps[2];
        }, 20s)) << w.text().value_or("(unread)");
        ASSERT_TRUE(r.driver.run({"doc-caret", "soffice", "2", std::to_string(chars(item))})) << r.driver.last_error();
        ASSERT_TRUE(r.own_clipboard("the user's clip"));
        const auto before = w.text();
        ASSERT_TRUE(before);
        auto p = press_once(r);
        ASSERT_TRUE(p) << tail(r.app_log());
        EXPECT_NE(r.active_title().value_or("").find("draft.txt"), std::string::npos);
        ASSERT_TRUE(p->record.value("ok", false)) << p->record.dump() << tail(r.app_log());
        ASSERT_TRUE(p->ask);
        EXPECT_NE(p->ask->slice.find(ps[2]), std::string::npos) << p->ask->slice;
        const auto want = rewritten(*before, *p->ask);
        ASSERT_TRUE(want) << p->ask->slice;
        std::optional<std::string> after;
        EXPECT_TRUE(eventually([&] { return (after = w.text()) == want; }, 20s))
            << after.value_or("(unread)") << tail(r.app_log());
        EXPECT_TRUE(p->said.empty()) << p->said.front();
        EXPECT_TRUE(eventually([&] { return r.clipboard() == "the user's clip"; }, 10s));
    }
}

// ---------------------------------------------------------------- Writer as users reach it

// Writer's document as the accessibility bus shows it, read only: each
// paragraph (table cells' included) in order, the focused one with its
// caret and selection in characters.
struct DocPara {
    std::string text;
    std::vector<int> path;
    int x = 0, y = 0, w = 0, h = 0;
    std::vector<int> first, last;  // the boxes of its first and last characters
    std::optional<std::size_t> caret;
    std::optional<std::pair<std::size_t, std::size_t>> sel;
};
std::optional<std::vector<DocPara>> doc_tree(RewriteRig& r) {
    auto out = r.driver.run({"doc-tree", "soffice"});
    if (!out) return std::nullopt;
    auto j = nlohmann::json::parse(*out, nullptr, false);
    if (!j.is_array()) return std::nullopt;
    std::vector<DocPara> ps;
    for (const auto& e : j) {
        DocPara p;
        p.text = e.value("text", "");
        p.path = e.value("path", std::vector<int>{});
        const auto box = e.value("box", std::vector<int>{0, 0, 0, 0});
        if (box.size() == 4) p.x = box[0], p.y = box[1], p.w = box[2], p.h = box[3];
        p.first = e.value("first", std::vector<int>{});
        p.last = e.value("last", std::vector<int>{});
        if (e.contains("caret")) p.caret = e["caret"].get<std::size_t>();
        if (e.contains("sel") && e["sel"].size() == 2) {
            const auto a = e["sel"][0].get<std::size_t>(), b = e["sel"][1].get<std::size_t>();
            if (a < b) p.sel = std::pair{a, b};
        }
        ps.push_back(std::move(p));
    }
    return ps;
}
std::string boxes(const std::vector<DocPara>& ps) {
    std::string out;
    for (const auto& p : ps)
        out += " [" + std::to_string(p.x) + "," + std::to_string(p.y) + " " + std::to_string(p.w) + "x" +
               std::to_string(p.h) + " last " + nlohmann::json(p.last).dump() + "]";
    return out;
}
// A screenshot of the session, kept where TARNWICK_E2E_SHOTS names a
// folder, for a failure's message.
std::string shot(RewriteRig& r, const std::string& name) {
    const char* dir = std::getenv("TARNWICK_E2E_SHOTS");
    if (!dir) return {};
    const auto file = std::filesystem::path(dir) / (name + ".png");
    r.session.run({"/usr/bin/import", "-window", "root", file.string()});
    return " (screenshot " + file.string() + ")";
}
std::string joined(const std::vector<DocPara>& ps) {
    std::string all;
    for (std::size_t i = 0; i < ps.size(); ++i) all += (i ? "\n" : "") + ps[i].text;
    return all;
}
// Where the user's caret stands: the paragraph's place, the caret and the
// selection.
std::string where(const std::vector<DocPara>& ps) {
    std::string out;
    for (std::size_t i = 0; i < ps.size(); ++i)
        if (ps[i].caret)
            out += (out.empty() ? "" : " ") + std::to_string(i) + ":" + std::to_string(*ps[i].caret) +
                   (ps[i].sel ? "[" + std::to_string(ps[i].sel->first) + "," + std::to_string(ps[i].sel->second) + "]"
                              : std::string());
    return out.empty() ? "(no caret)" : out;
}

// One Writer started on a file the user opens, its window activated by
// the window manager.
class WriterFile {
public:
    explicit WriterFile(RewriteRig& r) : r_(r) {}
    ~WriterFile() { close(); }
    void close() {
        if (program_) r_.session.stop(*program_);
        program_.reset();
        // A Writer ended with an edited document leaves its lock beside the
        // file: the next start would ask whether to open it read-only.
        if (!file_.empty()) {
            std::error_code ec;
            std::filesystem::remove(file_.parent_path() / (".~lock." + file_.filename().string() + "#"), ec);
        }
    }
    std::optional<std::string> open(const std::filesystem::path& file) {
        close();
        file_ = file;
        title_ = file.filename().string();
        program_ = r_.session.start({"/usr/bin/soffice", "--writer", "--norestore", "--nologo", file.string()},
                                    {{"SAL_USE_VCLPLUGIN", "gtk3"}});
        if (r_.session.run({testing::built("testing/tarnwick_xdo"), "wait-window", title_, "180"}, 190s) != 0)
            return "no Writer window: " + r_.session.err(*program_).substr(0, 2000) + shot(r_, "no-writer-window");
        if (!activate()) return "Writer did not come to front";
        // The user waits for the document to show.
        if (!eventually([&] {
                auto t = doc_tree(r_);
                return t && !t->empty();
            }, 90s))
            return "Writer shows no document: " + r_.driver.last_error();
        // Writer fills in its toolbars and sidebar after the document shows,
        // which moves the page: the user clicks once the window holds still
        // (its paragraphs' boxes the same for two seconds).
        std::string seen;
        int same = 0;
        if (!eventually([&] {
                auto t = doc_tree(r_);
                std::string now = t ? joined(*t) + boxes(*t) : std::string();
                same = !now.empty() && now == seen ? same + 1 : 0;
                seen = std::move(now);
                std::this_thread::sleep_for(250ms);
                return same >= 8;
            }, 60s))
            return "Writer's window never held still";
        return std::nullopt;
    }
    bool activate() {
        return r_.activate(title_) &&
               eventually([&] { return r_.active_title().value_or("").find(title_) != std::string::npos; }, 20s);
    }
    const std::string& title() const { return title_; }

private:
    RewriteRig& r_;
    std::optional<std::size_t> program_;
    std::string title_;
    std::filesystem::path file_;
};

// A document made the way a user makes one: written in another program and
// saved as .odt (here Writer's own converter run on an HTML page with the
// same blocks).
std::optional<std::filesystem::path> make_odt(RewriteRig& r, const std::string& name, const std::string& html) {
    const auto src = r.session.home() / (name + ".html");
    std::ofstream(src) << "<html><body>" << html << "</body></html>\n";
    const auto out = r.session.home() / "made";
    std::filesystem::create_directories(out);
    // Read as a Writer document (not as a web page for Writer/Web).
    if (r.session.run({"/usr/bin/soffice", "--headless", "--norestore", "--infilter=HTML (StarWriter)", "--convert-to",
                       "odt:writer8", "--outdir", out.string(), src.string()},
                      180s) != 0)
        return std::nullopt;
    const auto made = out / (name + ".odt");
    if (!std::filesystem::exists(made)) return std::nullopt;
    const auto file = r.session.home() / (name + ".odt");
    std::filesystem::rename(made, file);
    return file;
}

// The rewrite in Writer as a user reaches it: documents opened from .txt
// (blank lines between paragraphs) and .odt files, the caret put with keys
// and with clicks through the X server, never through the accessibility
// bus. Each press rewrites the caret's paragraph and nothing else, or is
// refused in words with the caret and the selection where the user left
// them. (Repeated presses on fresh sessions: bench/rewrite_writer.sh.)
TEST(RewriteOfficeE2E, WriterReachedByKeysAndClicks) {
    if (auto why = skip_reason({"/usr/bin/soffice"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    const auto txt = r.session.home() / "harbour.txt";
    std::ofstream(txt) << kP1 << "\n\n" << kP2 << "\n\n" << kP3 << "\n";
    const auto big = r.session.home() / "log.txt";
    {
        std::ofstream out(big);
        out << kP1 << "\n\n";
        for (int i = 1; out.tellp() < 20 * 1024; ++i)
            out << "Entry " << i << " of the harbour log: the tide at the north pier stood at " << (i % 7 + 1)
                << " metres and the pilot boat went out " << (i % 5 + 2) << " times.\n\n";
        out << kP3 << "\n";
    }
    const auto odt = make_odt(r, "plan",
                              "<p>" + kP1 + "</p><ul><li>the crane keys</li><li>two spare ropes</li><li>the harbour "
                              "map</li></ul><table border=\"1\"><tr><td>Monday</td><td>We load the ferry.</td></tr>"
                              "<tr><td>Tuesday</td><td>The crane is booked for the cargo on Tuesday.</td></tr></table>"
                              "<p>End of plan.</p>");
    ASSERT_TRUE(odt) << "Writer's converter made no .odt";
    const auto xdo = testing::built("testing/tarnwick_xdo");
    // A click at the end of the paragraph holding `text` (on its last
    // line, right of its words), or at its start.
    const auto click_in = [&](const std::string& text, bool at_end) -> std::string {
        // Writer moves its page down when its toolbars come in after the
        // document shows, and tells the bus the paragraphs' new places only
        // once the caret moves: the user clicks into the text first (the
        // paragraph's first character, near enough either way), then on the
        // paragraph, where it now stands.
        // (Writer makes the paragraphs' objects anew as its view moves: a
        // read that met one going away is made again.)
        std::optional<std::vector<DocPara>> t;
        std::vector<int> f;
        const bool shown = eventually([&] {
            if (!(t = doc_tree(r))) return false;
            for (const auto& p : *t)
                if (p.text.find(text) != std::string::npos && p.first.size() == 4) {
                    f = p.first;
                    return true;
                }
            return false;
        }, 20s);
        if (!shown)
            return t ? "no paragraph shows " + text + ":" + boxes(*t) : "the document is not read: " + r.driver.last_error();
        if (r.session.run({xdo, "click", std::to_string(f[0] + 1), std::to_string(f[1] + f[3] / 2)}) != 0) return "no click";
        std::string seen;
        const bool still = eventually([&] {
            t = doc_tree(r);
            if (!t) return false;
            std::string now = joined(*t) + boxes(*t);
            const bool same = now == seen;
            seen = std::move(now);
            std::this_thread::sleep_for(200ms);
            return same;
        }, 20s);
        if (!still || !t) return "the document never held still";
        for (const auto& p : *t) {
            const auto& ch = at_end ? p.last : p.first;
            if (p.text.find(text) != std::string::npos && ch.size() == 4 && ch[3] > 2) {
                // Right of the last character (on its line), or on the left
                // half of the first.
                const int x = at_end ? ch[0] + ch[2] + 4 : ch[0] + std::max(1, ch[2] / 3), y = ch[1] + ch[3] / 2;
                (void)r.session.run({xdo, "move", std::to_string(x), std::to_string(y)});
                std::this_thread::sleep_for(300ms);
                return r.session.run({xdo, "click", std::to_string(x), std::to_string(y)}) == 0 ? "" : "no click";
            }
        }
        return "no paragraph shows " + text + " any more";
    };
    // The user presses the rewrite key once, types on while the model
    // answers, or opens edit mode (a double tap) and types an instruction.
    enum class Act { press, typing_on, edit };
    struct Case {
        std::string name;
        const std::filesystem::path* file;
        std::vector<std::string> keys;  // keys from the document's start; empty: a click
        std::string click;              // the paragraph clicked at its end (or start, then `after_click`)
        std::vector<std::string> after_click = {};
        std::string covers = {};        // what the rewrite must cover
        std::string caret_para = {};    // the paragraph holding the caret after the keys
        Act act = Act::press;
        bool selects = false;           // the keys or the click selected text
    };
    const std::filesystem::path* plain = &txt;
    const std::filesystem::path* rich = &*odt;
    const std::filesystem::path* long_log = &big;
    const std::vector<std::string> to_p2{"Control_L+Home", "Control_L+Down", "Control_L+Down"};
    const auto then = [](std::vector<std::string> a, std::vector<std::string> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::string words = "The crane";
    const std::vector<Case> cases{
        {"caret at the end, by keys", plain, {"Control_L+End"}, "", {}, kP3, kP3},
        {"caret at the end, by a click", plain, {}, kP3, {}, kP3, kP3},
        {"the middle paragraph, by keys", plain, then(to_p2, {"End"}), "", {}, kP2, kP2},
        {"the middle paragraph, by a click", plain, {}, kP2, {}, kP2, kP2},
        {"two words selected, by keys", plain, then(to_p2, {"Control_L+Shift_L+Right", "Control_L+Shift_L+Right"}), "",
         {}, words, kP2, Act::press, true},
        {"two words selected, by a click and keys", plain, {}, "", {"Control_L+Shift_L+Right", "Control_L+Shift_L+Right"},
         words, kP2, Act::press, true},
        {"a bullet item, by keys", rich, {"Control_L+Home", "Control_L+Down", "Control_L+Down", "End"}, "", {},
         "two spare ropes", "two spare ropes"},
        {"a bullet item, by a click", rich, {}, "two spare ropes", {}, "two spare ropes", "two spare ropes"},
        {"a table cell, by keys", rich, {"Control_L+End", "Up", "End"}, "", {}, "The crane is booked",
         "The crane is booked"},
        {"a table cell, by a click", rich, {}, "The crane is booked", {}, "The crane is booked", "The crane is booked"},
        {"a 20 KB document, by keys", long_log, {"Control_L+End"}, "", {}, kP3, kP3},
        // Ctrl+End shows the document's end, where the user then clicks.
        {"a 20 KB document, by a click", long_log, {"Control_L+End"}, kP3, {}, kP3, kP3},
        {"typing on, by keys", plain, {"Control_L+End"}, "", {}, kP3, kP3, Act::typing_on},
        {"typing on, by a click", plain, {}, kP3, {}, kP3, kP3, Act::typing_on},
        {"edit mode's instruction, by keys", plain, then(to_p2, {"End"}), "", {}, kP2, kP2, Act::edit},
        {"edit mode's instruction, by a click", plain, {}, kP2, {}, kP2, kP2, Act::edit},
    };
    WriterFile w(r);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens its file afresh, as the user left it on disk
        // (nothing here saves).
        {
            auto why = w.open(*c.file);
            ASSERT_FALSE(why) << *why;
        }
        ASSERT_TRUE(w.activate());
        for (const auto& k : c.keys) ASSERT_TRUE(r.keys(k));
        if (!c.click.empty()) {
            const auto missed = click_in(c.click, true);
            ASSERT_EQ(missed, "");
        } else if (c.keys.empty()) {
            const auto missed = click_in(kP2, false);
            ASSERT_EQ(missed, "");
            for (const auto& k : c.after_click) ASSERT_TRUE(r.keys(k));
        }
        // The caret stands where the user put it, as the bus shows it.
        std::optional<std::vector<DocPara>> before;
        ASSERT_TRUE(eventually([&] {
            before = doc_tree(r);
            if (!before) return false;
            for (const auto& p : *before)
                if (p.caret && p.text.find(c.caret_para) != std::string::npos) return p.sel.has_value() == c.selects;
            return false;
        }, 20s)) << (before ? joined(*before) + " " + where(*before) + boxes(*before) : r.driver.last_error())
                 << shot(r, "writer-" + std::to_string(n));
        const std::string clip = "what the user copied before the Writer case " + std::to_string(++n);
        ASSERT_TRUE(r.own_clipboard(clip));
        std::string now = joined(*before);
        std::optional<Press> p;
        if (c.act == Act::press) {
            p = press_once(r);
        } else if (c.act == Act::typing_on) {
            p = press_once(r, [&] {
                for (const char* k : {"space", "o", "k"}) ASSERT_TRUE(r.keys(k));
                ASSERT_TRUE(eventually([&] {
                    auto t = doc_tree(r);
                    return t && joined(*t).find(c.caret_para + " ok") != std::string::npos;
                }, 20s));
            });
            const auto at = now.find(c.caret_para) + c.caret_para.size();
            now = now.substr(0, at) + " ok" + now.substr(at);
        } else {
            // A double tap of the rewrite key opens the edit pad; the user
            // types the instruction there and sends it with Enter.
            const auto done = r.sessions().size();
            const auto log_at = r.app_log().size();
            std::string why;
            ASSERT_TRUE(testing::double_tap_rewrite_key(r.session, &why)) << why;
            const auto pad = [&] {
                auto j = nlohmann::json::parse(testing::http_get(r.h.control, "/edit-mode").value_or(""), nullptr, false);
                return j.is_object() ? j : nlohmann::json::object();
            };
            ASSERT_TRUE(eventually([&] { return pad().value("open", false) && pad().value("page_ready", false); }, 60s))
                << pad().dump() << tail(r.app_log());
            ASSERT_EQ(r.session.run({xdo, "wait-active", "Tarnwick Edit", "20"}, 30s), 0) << tail(r.app_log());
            // The pad's field has the keyboard once its page focused it.
            std::this_thread::sleep_for(300ms);
            for (char ch : std::string("make it formal")) ASSERT_TRUE(r.keys(ch == ' ' ? "space" : std::string(1, ch), 20));
            ASSERT_TRUE(r.keys("Return"));
            std::optional<nlohmann::json> edit;
            ASSERT_TRUE(eventually([&] {
                const auto all = r.sessions();
                for (std::size_t i = done; i < all.size(); ++i)
                    if (all[i].value("trigger", "") == "edit_mode") edit = all[i];
                return edit.has_value();
            }, 90s)) << r.sessions().dump() << tail(r.app_log());
            Press got;
            got.record = *edit;
            const auto answered = r.honest.answered();
            if (!answered.empty()) got.ask = answered.back().ask;
            // A notice is shown a moment after the session's record.
            std::this_thread::sleep_for(got.record.value("ok", false) ? 1s : 5s);
            got.said = notices_since(r, log_at);
            p = got;
        }
        ASSERT_TRUE(p) << tail(r.app_log());
        std::optional<std::vector<DocPara>> after;
        const auto reads = [&] { return (after = doc_tree(r)).has_value(); };
        if (p->record.value("ok", false) && p->ask && (c.act == Act::edit || p->said.empty())) {
            EXPECT_NE(p->ask->slice.find(c.covers), std::string::npos) << p->ask->slice;
            const auto want = rewritten(now, *p->ask);
            ASSERT_TRUE(want) << p->ask->slice;
            EXPECT_TRUE(eventually([&] { return reads() && joined(*after) == *want; }, 20s))
                << (after ? joined(*after) : "(unread)") << tail(r.app_log());
            EXPECT_TRUE(eventually([&] { return r.clipboard() == clip; }, 10s)) << r.clipboard().value_or("(nothing)");
        } else {
            // Refused in words, or the result left on the clipboard in words:
            // the document, the caret and the selection as the user left
            // them.
            ASSERT_EQ(p->said.size(), 1u) << p->record.dump() << tail(r.app_log());
            ASSERT_TRUE(eventually(reads, 10s));
            EXPECT_EQ(joined(*after), now) << p->said[0];
            if (c.act == Act::press) EXPECT_EQ(where(*after), where(*before)) << p->said[0];
            if (c.act == Act::typing_on)
                EXPECT_EQ(p->said[0],
                          "You kept typing while the rewrite was running, so Tarnwick left your draft alone. The result "
                          "is on your clipboard, ready to paste (Ctrl+V) wherever you want it.");
        }
        // The instruction went to the pad, never into the document.
        EXPECT_EQ(joined(after.value_or(std::vector<DocPara>{})).find("make it formal"), std::string::npos);
        if (c.act == Act::edit) {
            // The pad keeps the keyboard for the next instruction; Escape
            // closes it and gives the keyboard back to Writer.
            EXPECT_TRUE(eventually([&] { return r.active_title() == "Tarnwick Edit"; }, 20s))
                << r.active_title().value_or("(no active window)");
            ASSERT_TRUE(r.keys("Escape"));
        }
        EXPECT_TRUE(eventually([&] { return r.active_title().value_or("").find(w.title()) != std::string::npos; }, 20s))
            << r.active_title().value_or("(no active window)");
        if (c.act == Act::edit && after) {
            EXPECT_TRUE(eventually([&] {
                auto t = doc_tree(r);
                return t && joined(*t) == joined(*after);
            }, 10s)) << "Escape changed the document";
        }
        EXPECT_EQ(r.app_log().find("keyboard-only editor"), std::string::npos);
    }
}

// ---------------------------------------------------------------- AbiWord

// AbiWord draws its document in a canvas that shows the accessibility bus
// no text: the rewrite reads and writes it only through keys and the
// clipboard, each step checked. The document is read back through a copy
// of all of it.
TEST(RewriteOfficeE2E, AbiWordKeepsItsTextOrIsRewrittenWhole) {
    if (auto why = skip_reason({"/usr/bin/abiword"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    const std::string three = kP1 + "\n" + kP2 + "\n" + kP3;
    // Each document is a file of its own, opened in its own start of
    // AbiWord (its window's title is the file's name).
    std::optional<std::size_t> abi;
    std::string title;
    const auto open = [&](const std::string& name, const std::string& text) -> std::optional<std::string> {
        if (abi) r.session.stop(*abi);
        const auto file = r.session.home() / name;
        std::ofstream(file) << text << "\n";
        abi = r.session.start({"/usr/bin/abiword", file.string()});
        title = name;
        if (r.session.run({testing::built("testing/tarnwick_xdo"), "wait-window", name, "90"}, 100s) != 0)
            return "no AbiWord window: " + r.session.err(*abi).substr(0, 2000);
        if (!r.activate(name) ||
            !eventually([&] { return r.active_title().value_or("").find(name) != std::string::npos; }, 20s))
            return "AbiWord did not come to front";
        // A new AbiWord shows its window before its accessibility is up, and a
        // press then is refused in words ("still switching on its
        // accessibility"), rightly: the user who presses is one who waited
        // for the document, as the daemon's own read of the focus sees it.
        if (!eventually([&] {
                auto read = testing::http_post_reply(r.h.port, "/inline/read-fast", r.h.home.token(), "{}");
                r.last_focus_read = read ? std::to_string(read->status) + " " + read->body : "(no answer)";
                return read && read->status == 200;
            }, 60s))
            return "the daemon never saw AbiWord's focus: " + r.last_focus_read;
        return std::nullopt;
    };
    {
        auto why = open("ferry.txt", three);
        ASSERT_FALSE(why) << *why;
    }
    const auto document = [&]() -> std::optional<std::string> {
        // A refused rewrite leaves its result on the clipboard for the user:
        // read before the program's copy came, that result passed for the
        // document. The wait below sees only the program's own copy.
        if (!r.own_clipboard("the user's clip, before the read-back")) return std::nullopt;
        if (!r.keys("Control_L+a") || !r.keys("Control_L+c")) return std::nullopt;
        // Every document here holds text, so its copy comes: a loaded
        // machine's AbiWord may take many seconds, and a copy that never
        // came reads as no document rather than as the mark.
        std::optional<std::string> got;
        const bool copied =
            eventually([&] { return (got = r.clipboard()) && !got->starts_with("the user's"); }, 60s);
        (void)r.keys("Control_L+End");
        if (!copied || !got) return std::nullopt;
        return std::string(trim(*got));
    };
    struct Case {
        std::string name;
        std::vector<std::string> keys;  // where the user puts the caret, from the document's end
        std::string caret_after;  // the text the caret stands after
        std::string file = {}, text = {};  // a document of its own, when the case needs one
    } cases[] = {
        {"caret at the end", {}, kP3},
        {"caret at the end of the middle paragraph", {"Up", "End"}, kP2},
        {"a bulleted list, caret at the end of an item", {"Up", "End"}, "\u2022 two spare ropes", "list.txt",
         "Bring these:\n\u2022 the crane keys\n\u2022 two spare ropes\nThanks, Ann"},
        {"accents, emoji with skin tone and a family, Hebrew, Arabic, combining marks", {}, kIntl, "world.txt",
         kP1 + "\n" + kIntl},
    };
    std::string now = three;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.file.empty()) {
            auto why = open(c.file, c.text);
            ASSERT_FALSE(why) << *why;
            now = c.text;
        }
        ASSERT_TRUE(r.keys("Control_L+End"));
        for (const auto& k : c.keys) ASSERT_TRUE(r.keys(k));
        ASSERT_TRUE(r.own_clipboard("the user's clip"));
        auto p = press_once(r);
        ASSERT_TRUE(p) << tail(r.app_log());
        const bool ok = p->record.value("ok", false);
        // The clipboard first: the read-back below copies.
        if (ok && p->said.empty()) {
            EXPECT_TRUE(eventually([&] { return r.clipboard() == "the user's clip"; }, 10s));
        }
        EXPECT_NE(r.active_title().value_or("").find(title), std::string::npos);
        const auto after = document();
        ASSERT_TRUE(after);
        if (ok && p->said.empty()) {
            ASSERT_TRUE(p->ask);
            if (p->ask->insert) {
                // New text at the caret, the text around it as it was.
                const auto caret = now.find(c.caret_after) + c.caret_after.size();
                const auto at = after->find(testing::kHonestInsert);
                ASSERT_NE(at, std::string::npos) << *after;
                EXPECT_EQ(after->find(testing::kHonestInsert, at + 1), std::string::npos) << *after;
                EXPECT_EQ(trim(after->substr(0, at)), trim(now.substr(0, caret))) << *after;
                EXPECT_EQ(trim(after->substr(at + testing::kHonestInsert.size())), trim(now.substr(caret))) << *after;
            } else {
                const auto want = rewritten(now, *p->ask);
                ASSERT_TRUE(want) << p->ask->slice;
                EXPECT_EQ(*after, trim(*want));
            }
            now = *after;
        } else {
            // Refused or left on the clipboard: in words, the document as it was.
            ASSERT_EQ(p->said.size(), 1u) << p->record.dump();
            EXPECT_TRUE(p->said[0].starts_with("Tarnwick couldn't read the text at your cursor") ||
                        p->said[0].find("The result is on your clipboard") != std::string::npos)
                << p->said[0];
            EXPECT_EQ(*after, trim(now)) << tail(r.app_log());
        }
    }

    // The user goes to another window and types there while the model
    // answers: nothing reaches the window they went to, the document stays
    // as it was, and the result waits on the clipboard, or the press ends in
    // words with the user's clipboard theirs.
    {
        SCOPED_TRACE("switching windows meanwhile");
        const auto other = r.session.start({testing::built("testing/tarnwick_gtk_probe"), "--title", "Other Pad",
                                            "--entry", "", "--at", "700,500"});
        ASSERT_EQ(r.session.run({testing::built("testing/tarnwick_xdo"), "wait-window", "Other Pad", "60"}, 70s), 0);
        ASSERT_TRUE(r.activate(title));
        ASSERT_TRUE(eventually([&] { return r.active_title().value_or("").find(title) != std::string::npos; }, 20s));
        ASSERT_TRUE(r.keys("Control_L+End"));
        ASSERT_TRUE(r.own_clipboard("the user's clip"));
        auto p = press_once(r, [&] {
            ASSERT_TRUE(r.activate("Other Pad"));
            ASSERT_TRUE(eventually([&] { return r.active_title() == "Other Pad"; }, 20s));
            for (const char* k : {"o", "k"}) ASSERT_TRUE(r.keys(k));
            ASSERT_TRUE(eventually([&] { return r.session.out(other).find("entry: ok\n") != std::string::npos; }, 20s));
        });
        ASSERT_TRUE(p) << tail(r.app_log());
        ASSERT_EQ(p->said.size(), 1u) << p->record.dump();
        const std::string cancelled = "Please don't switch windows while Tarnwick is loading \u2014 the rewrite was cancelled.";
        if (p->said[0] == cancelled) {
            // AbiWord's text is written with keys: a press whose window the
            // user left before the result went in is called off in words,
            // and the clipboard stays theirs.
            EXPECT_EQ(r.clipboard(), "the user's clip");
        } else if (p->ask) {
            EXPECT_TRUE(p->said[0].ends_with("The result is on your clipboard, ready to paste (Ctrl+V) wherever you want "
                                             "it."))
                << p->said[0];
            EXPECT_EQ(r.clipboard(), testing::honest_rewrite_of(trim(p->ask->slice)));
        } else {
            EXPECT_TRUE(p->said[0].starts_with("Tarnwick couldn't read the text at your cursor")) << p->said[0];
        }
        EXPECT_EQ(r.active_title(), "Other Pad");
        const auto out = r.session.out(other);
        EXPECT_EQ(out.substr(out.rfind("entry: ")), "entry: ok\n") << out;
        r.session.stop(other);
        ASSERT_TRUE(r.activate(title));
        ASSERT_TRUE(eventually([&] { return r.active_title().value_or("").find(title) != std::string::npos; }, 20s));
        EXPECT_EQ(document(), trim(now));
    }
}

const std::string kAbiWordAcross =
    "AbiWord would lose the tables, lists or formatting between your paragraphs if Tarnwick wrote across them, so it "
    "left your text alone. The result is on your clipboard, ready to paste (Ctrl+V) wherever you want it.";

// AbiWord's other shapes, each in a document of its own opened in its own
// start of AbiWord: a selection the user made with the keys, a 20 KB
// document, an empty one, and the user typing on while a slow model
// answers. Each case checks the whole document (read back through a copy
// of all of it), the user's clipboard, the focus and the words shown.
class AbiWord {
public:
    explicit AbiWord(RewriteRig& r) : r_(r) {}
    std::optional<std::string> open(const std::string& name, const std::string& text) {
        if (program_) r_.session.stop(*program_);
        const auto file = r_.session.home() / name;
        // No line feed after the last line: AbiWord makes one more, empty
        // paragraph of it, where Ctrl+End would put the caret.
        std::ofstream(file) << text;
        program_ = r_.session.start({"/usr/bin/abiword", file.string()});
        title_ = name;
        if (r_.session.run({testing::built("testing/tarnwick_xdo"), "wait-window", name, "90"}, 100s) != 0)
            return "no AbiWord window: " + r_.session.err(*program_).substr(0, 2000);
        if (!r_.activate(name) ||
            !eventually([&] { return r_.active_title().value_or("").find(name) != std::string::npos; }, 20s))
            return "AbiWord did not come to front";
        // A new AbiWord shows its window before its accessibility is up: the
        // user who presses is one who waited for the document, as the
        // daemon's own read of the focus sees it.
        if (!eventually([&] {
                auto read = testing::http_post_reply(r_.h.port, "/inline/read-fast", r_.h.home.token(), "{}");
                r_.last_focus_read = read ? std::to_string(read->status) + " " + read->body : "(no answer)";
                return read && read->status == 200;
            }, 60s))
            return "the daemon never saw AbiWord's focus: " + r_.last_focus_read;
        return std::nullopt;
    }
    const std::string& title() const { return title_; }
    // The whole document, through a copy of all of it; empty when AbiWord
    // copied nothing (it copies any text Ctrl+A selected).
    std::optional<std::string> document() {
        // A refused rewrite leaves its result on the clipboard for the user:
        // read before the program's copy came, that result passed for the
        // document. The wait below sees only the program's own copy.
        if (!r_.own_clipboard("the user's clip, before the read-back")) return std::nullopt;
        if (!r_.keys("Control_L+a") || !r_.keys("Control_L+c")) return std::nullopt;
        std::optional<std::string> got;
        const bool copied = eventually([&] { return (got = r_.clipboard()) && !got->starts_with("the user's"); }, 10s);
        (void)r_.keys("Control_L+End");
        if (!got) return std::nullopt;
        return copied ? std::string(trim(*got)) : std::string();
    }

private:
    RewriteRig& r_;
    std::optional<std::size_t> program_;
    std::string title_;
};

TEST(RewriteOfficeE2E, AbiWordSelectionLongAndEmptyDocumentsAndTypingOn) {
    if (auto why = skip_reason({"/usr/bin/abiword"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    AbiWord abi(r);
    const std::string three = kP1 + "\n" + kP2 + "\n" + kP3;
    std::string big;
    for (int i = 1; big.size() < 20 * 1024; ++i)
        big += "Entry " + std::to_string(i) + " of the log: the tide at the north pier stood at " +
               std::to_string(i % 7 + 1) + " metres.\n";
    big += "the last entry needs a line about the night shift";
    const std::string too_long =
        "This draft is too long for Tarnwick to replace safely. Select the part you want rewritten and try again.";
    struct Case {
        std::string name;
        std::string file, text;
        std::vector<std::string> keys;  // where the user puts the caret (or what they select), from the end
        bool selects = false;           // the keys select text: that text, exactly, is rewritten
        // The words of a refusal this shape may rightly get (the document
        // then as it was); none: the shape is rewritten.
        std::vector<std::string> refusals = {};
    } cases[] = {
        // The last two words (with the full stop) selected with the keys a
        // user would use.
        {"a selection of the last two words", "words.txt", three, {"Control_L+Shift_L+Left", "Control_L+Shift_L+Left"},
         true},
        // The text before the caret is longer than the keyboard read takes:
        // nothing could check the keys that would replace it. (The caret
        // stands at the start of the last line: a copy of the whole
        // document is then none of the texts the read copied, which the
        // daemon's watch for the read's late copies would take for one.)
        {"a 20 KB document, caret in its last line", "log.txt", big, {"Home"}, false, {too_long}},
        // Nothing to copy: the read cannot tell an empty document from a
        // failed read, and refuses.
        {"an empty document", "empty.txt", "", {}, false,
         {"Tarnwick couldn't read the text at your cursor, and the text it selected to read may still be selected. "
          "Click into the editor text before you type, then try again."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto why = abi.open(c.file, c.text);
            ASSERT_FALSE(why) << *why;
        }
        ASSERT_TRUE(r.keys("Control_L+End"));
        for (const auto& k : c.keys) ASSERT_TRUE(r.keys(k));
        std::string selected;
        if (c.selects) {
            // What the keys selected, as AbiWord copies it.
            ASSERT_TRUE(r.own_clipboard("before the selection's copy"));
            ASSERT_TRUE(r.keys("Control_L+c"));
            std::optional<std::string> got;
            ASSERT_TRUE(eventually([&] { return (got = r.clipboard()) && !got->starts_with("before the"); }, 10s));
            selected = std::string(trim(*got));
            ASSERT_FALSE(selected.empty());
            ASSERT_NE(c.text.find(selected), std::string::npos) << selected;
        }
        ASSERT_TRUE(r.own_clipboard("the user's clip"));
        auto p = press_once(r);
        ASSERT_TRUE(p) << tail(r.app_log());
        // The clipboard first (the read-back below copies): the user's again.
        EXPECT_TRUE(eventually([&] { return r.clipboard() == "the user's clip"; }, 10s))
            << r.clipboard().value_or("(nothing)");
        EXPECT_NE(r.active_title().value_or("").find(abi.title()), std::string::npos);
        const auto after = abi.document();
        ASSERT_TRUE(after);
        if (c.refusals.empty()) {
            ASSERT_TRUE(p->record.value("ok", false)) << p->record.dump() << tail(r.app_log());
            EXPECT_TRUE(p->said.empty()) << p->said.front();
            ASSERT_TRUE(p->ask);
            ASSERT_FALSE(p->ask->insert);
            if (c.selects) {
                EXPECT_EQ(trim(p->ask->slice), selected);
            }
            const auto want = rewritten(c.text, *p->ask);
            ASSERT_TRUE(want) << p->ask->slice;
            EXPECT_EQ(*after, trim(*want));
        } else {
            EXPECT_FALSE(p->record.value("ok", true)) << p->record.dump();
            ASSERT_EQ(p->said.size(), 1u) << p->record.dump();
            EXPECT_NE(std::find(c.refusals.begin(), c.refusals.end(), p->said[0]), c.refusals.end()) << p->said[0];
            EXPECT_EQ(*after, trim(c.text)) << tail(r.app_log());
        }
    }

    // The user types on at the end while a slow model answers: the typed
    // words stay. The keys the plan was made on no longer select the text
    // as read, so the document keeps what the user left and the user is
    // told the result is on the clipboard, or the rewrite lands around the
    // typed words.
    {
        SCOPED_TRACE("typing on while the model answers");
        {
            auto why = abi.open("typing.txt", three);
            ASSERT_FALSE(why) << *why;
        }
        ASSERT_TRUE(r.keys("Control_L+End"));
        ASSERT_TRUE(r.own_clipboard("the user's clip"));
        // AbiWord takes the typed keys before any the daemon sends later:
        // X hands a window its key events in order.
        auto p = press_once(r, [&] {
            for (const char* k : {"space", "o", "k"}) ASSERT_TRUE(r.keys(k));
        });
        ASSERT_TRUE(p) << tail(r.app_log());
        ASSERT_TRUE(p->ask);
        const std::string typed = three + " ok";
        const auto replaced = rewritten(typed, *p->ask);
        // A rewrite across the document's paragraphs is not written into
        // AbiWord (its keys' paste would take the formatting between them):
        // it waits on the clipboard, the document as the user left it.
        const bool kept = p->said.size() == 1 &&
                          (p->said[0] ==
                               "You kept typing while the rewrite was running, so Tarnwick left your draft alone. The "
                               "result is on your clipboard, ready to paste (Ctrl+V) wherever you want it." ||
                           p->said[0] == kAbiWordAcross);
        if (kept) {
            EXPECT_TRUE(eventually(
                [&] { return trim(r.clipboard().value_or("")) == testing::honest_rewrite_of(trim(p->ask->slice)); },
                10s))
                << r.clipboard().value_or("(nothing)");
        } else {
            EXPECT_TRUE(p->said.empty()) << p->said.front();
            EXPECT_TRUE(eventually([&] { return r.clipboard() == "the user's clip"; }, 10s));
        }
        EXPECT_NE(r.active_title().value_or("").find(abi.title()), std::string::npos);
        const auto after = abi.document();
        ASSERT_TRUE(after);
        EXPECT_EQ(*after, kept ? typed : replaced.value_or("(no single slice)")) << tail(r.app_log());
    }
}

// AbiWord with a document of tables, lists and bold words, opened from an
// .odt file, the caret put with the keys: its keys' plain paste over text
// across paragraphs would take the structure between them away (a table's
// cells became paragraphs, a list lost its bullets), so a rewrite replaces
// only the caret's paragraph or waits on the clipboard in words, the
// document as the user left it.
TEST(RewriteOfficeE2E, AbiWordKeepsItsTablesListsAndFormatting) {
    if (auto why = skip_reason({"/usr/bin/abiword", "/usr/bin/soffice"}); !why.empty()) GTEST_SKIP() << why;
    RewriteRig r;
    const auto odt = make_odt(r, "plan",
                              "<p>Dear <b>Mira</b>, thanks for the notes.</p><ul><li>the crane keys</li><li>two spare "
                              "ropes</li><li>the harbour map</li></ul><table border=\"1\"><tr><td>Monday</td><td>We "
                              "load the ferry.</td></tr><tr><td>Tuesday</td><td>The crane is booked for the cargo on "
                              "Tuesday.</td></tr></table><p>End of plan.</p>");
    ASSERT_TRUE(odt) << "Writer's converter made no .odt";
    std::optional<std::size_t> abi;
    const auto open = [&]() -> std::optional<std::string> {
        if (abi) r.session.stop(*abi);
        abi = r.session.start({"/usr/bin/abiword", odt->string()});
        if (r.session.run({testing::built("testing/tarnwick_xdo"), "wait-window", "plan.odt", "90"}, 100s) != 0)
            return "no AbiWord window: " + r.session.err(*abi).substr(0, 2000);
        if (!r.activate("plan.odt") ||
            !eventually([&] { return r.active_title().value_or("").find("plan.odt") != std::string::npos; }, 20s))
            return "AbiWord did not come to front";
        if (!eventually([&] {
                auto read = testing::http_post_reply(r.h.port, "/inline/read-fast", r.h.home.token(), "{}");
                r.last_focus_read = read ? std::to_string(read->status) + " " + read->body : "(no answer)";
                return read && read->status == 200;
            }, 60s))
            return "the daemon never saw AbiWord's focus: " + r.last_focus_read;
        return std::nullopt;
    };
    const auto document = [&]() -> std::optional<std::string> {
        if (!r.own_clipboard("the user's clip, before the read-back")) return std::nullopt;
        if (!r.keys("Control_L+a") || !r.keys("Control_L+c")) return std::nullopt;
        std::optional<std::string> got;
        const bool copied = eventually([&] { return (got = r.clipboard()) && !got->starts_with("the user's"); }, 60s);
        if (!copied || !got) return std::nullopt;
        return std::string(trim(*got));
    };
    struct Case {
        std::string name;
        std::vector<std::string> keys;  // where the user puts the caret
    } cases[] = {
        {"caret at the end of a table cell", {"Control_L+End", "Up", "End"}},
        {"caret at the end of the last bullet item", {"Control_L+End", "Up", "Up", "Up", "End"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto why = open();
            ASSERT_FALSE(why) << *why;
        }
        const auto before = document();
        ASSERT_TRUE(before);
        ASSERT_TRUE(r.keys("Escape"));  // the read-back's selection goes with the user's next key
        for (const auto& k : c.keys) ASSERT_TRUE(r.keys(k));
        ASSERT_TRUE(r.own_clipboard("the user's clip"));
        auto p = press_once(r);
        ASSERT_TRUE(p) << tail(r.app_log());
        const bool written = p->record.value("ok", false) && p->said.empty();
        if (written) {
            EXPECT_TRUE(eventually([&] { return r.clipboard() == "the user's clip"; }, 10s));
        } else {
            ASSERT_EQ(p->said.size(), 1u) << p->record.dump();
            EXPECT_EQ(p->said[0], kAbiWordAcross);
        }
        EXPECT_NE(r.active_title().value_or("").find("plan.odt"), std::string::npos);
        const auto after = document();
        ASSERT_TRUE(after);
        if (written) {
            // Only the caret's paragraph changed: every other line of the
            // document as it was.
            ASSERT_TRUE(p->ask);
            const std::string slice(trim(p->ask->slice));
            const auto last = slice.substr(slice.rfind('\n') == std::string::npos ? 0 : slice.rfind('\n') + 1);
            const auto want = [&] {
                const auto at = before->rfind(last);
                return at == std::string::npos ? std::string("(no such line)")
                                               : before->substr(0, at) + testing::honest_rewrite_of(last) +
                                                     before->substr(at + last.size());
            }();
            EXPECT_EQ(*after, want) << tail(r.app_log());
        } else {
            EXPECT_EQ(*after, *before) << tail(r.app_log());
        }
    }
}

}  // namespace
}  // namespace tarnwick::rewrite_office
