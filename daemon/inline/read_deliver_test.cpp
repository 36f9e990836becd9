#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/inline/cancel.h"
#include "daemon/inline/clipboard_ops.h"
#include "daemon/inline/deliver.h"
#include "daemon/inline/inline_fixture.h"
#include "daemon/inline/process.h"
#include "daemon/inline/read.h"
#include "daemon/inline/write.h"
#include "daemon/a11y/a11y.h"
#include "platform/automation.h"

namespace tarnwick::inline_windows {
namespace {

using nlohmann::json;
using testing::one_window;
using testing::SimInline;
using namespace std::chrono_literals;

// "Hi 😀 there," CR LF "the plan is fine." CR LF "Bye": the emoji is two
// UTF-16 units, each line end two.
const std::string kDraft = "Hi \U0001F600 there,\r\nthe plan is fine.\r\nBye";
constexpr std::size_t kSliceAt = 14;  // UTF-16 offset of "the plan is fine."

json notes_field(json extra = json::object()) {
    json field{{"id", "draft"}, {"role", "entry"}, {"name", "Draft"}, {"value", kDraft}, {"text", true},
               {"rect", {10, 40, 500, 200}}, {"selection", {kSliceAt, 17}}};
    for (auto& [k, v] : extra.items()) {
        if (v.is_null()) field.erase(k);
        else field[k] = v;
    }
    return json{{"id", "root"}, {"role", "frame"}, {"name", "Notes"}, {"rect", {0, 0, 800, 600}},
                {"children", {{{"id", "label"}, {"role", "label"}, {"name", "Reply to Ann"}}, field}}};
}

std::vector<std::pair<platform::ClipboardFormat, std::string>> clip_formats(SimInline& d) {
    return clip::save(*d.sim->services().clipboard).formats;
}

TEST(InlineRead, ReadsTheFieldWithUtf16CaretSelectionAndTarget) {
    SimInline d(one_window(notes_field(), "draft"));
    auto f = read_focused_field(*d.rt, true, true);
    ASSERT_TRUE(f.has_value()) << f.error().message;
    EXPECT_EQ(f->value, kDraft);
    EXPECT_EQ(f->role, "TextField");
    EXPECT_EQ(f->app, "notes");
    EXPECT_EQ(f->aria_label, "Draft");
    EXPECT_EQ(f->selected_text, "the plan is fine.");
    EXPECT_EQ(f->selection_offset, kSliceAt);
    EXPECT_EQ(f->selection_length, 17u);
    EXPECT_EQ(f->pid, 500);
    EXPECT_EQ(f->frontmost_pid, 500);
    EXPECT_EQ(f->target_id, 1u);
    ASSERT_TRUE(f->elem_rect.has_value());
    EXPECT_EQ(f->elem_rect->w, 500);
    // The caret of a selection is placed at its first character (one
    // character wide, on the second line), not over the whole selection.
    ASSERT_TRUE(f->caret_rect.has_value());
    EXPECT_EQ(f->caret_rect->w, 8);
    EXPECT_EQ(f->caret_rect->y, f->elem_rect->y + 16);
    EXPECT_NE(f->local_context.find("Reply to Ann"), std::string::npos) << f->local_context;
    EXPECT_FALSE(f->keyboard_only);
    // The fast read: the same field, no target, no context.
    auto fast = read_focused_field(*d.rt, false, true);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(fast->value, kDraft);
    EXPECT_FALSE(fast->target_id.has_value());
    EXPECT_EQ(fast->local_context, "");
    EXPECT_FALSE(fast->selection_offset.has_value());
    const json j = api::record_to_json(field_reply(*fast));
    EXPECT_FALSE(j.contains("target_id"));
    EXPECT_FALSE(j.contains("bundle_id"));
    EXPECT_FALSE(j.contains("compose_header"));
}

// The read says whether the field's window is a web browser's, by the
// program the window belongs to.
// A whole read the program gave up on (it then asks again without the
// context walk) stops at its next step: no target of its own, nothing of
// the context walked beside the second read. Here the second read comes
// while the whole one waits for the focus to show.
TEST(InlineRead, AWholeReadStopsOnceTheFieldIsReadAgainWithoutItsContext) {
    SimInline d(one_window(notes_field(), "draft"));
    d.sim->fail_next("focused_element", "timeout");
    std::optional<IResult<FocusedField>> again;
    *d.after_wait = [&] {
        if (!again) again = read_focused_field(*d.rt, false, false, true);
    };
    auto whole = read_focused_field(*d.rt, true, true);
    *d.after_wait = nullptr;
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(again->has_value()) << again->error().message;
    EXPECT_EQ((*again)->value, kDraft);
    EXPECT_TRUE((*again)->target_id.has_value());
    ASSERT_FALSE(whole.has_value());
    EXPECT_NE(whole.error().message.find("read again"), std::string::npos) << whole.error().message;
    // Reads after it are whole again.
    auto next = read_focused_field(*d.rt, true, true);
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_TRUE(next->target_id.has_value());
}

TEST(InlineRead, TellsABrowsersWindowByItsProgram) {
    const struct {
        const char* image;
        bool browser;
    } cases[] = {{"/usr/lib/chromium/chromium", true}, {"/usr/lib/firefox-esr/firefox-esr", true},
                 {"/usr/bin/gedit", false}, {"/usr/bin/thunderbird", false}};
    for (const auto& c : cases) {
        SimInline d(one_window(notes_field(), "draft", c.image, "Draft"));
        auto f = read_focused_field(*d.rt, false, false);
        ASSERT_TRUE(f.has_value()) << c.image << ": " << f.error().message;
        EXPECT_EQ(f->browser_class, c.browser) << c.image << " read as " << f->app;
        EXPECT_EQ(field_reply(*f).browser_class, c.browser) << c.image;
    }
}

TEST(InlineRead, CaretAfterCrLfAndEmojiCountsUtf16Units) {
    SimInline d(one_window(notes_field({{"selection", nullptr}, {"caret", 33}}), "draft"));
    auto f = read_focused_field(*d.rt, true, false);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->selection_offset, 33u);  // "Bye", after the emoji (2 units) and two CR LF (2 each)
    EXPECT_EQ(f->selection_length, 0u);
}

TEST(InlineRead, RefusesAPasswordFieldBeforeReadingIt) {
    SimInline d(one_window(notes_field({{"password", true}}), "draft"));
    auto f = read_focused_field(*d.rt, true, true);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind, "password_field");
    EXPECT_EQ(f.error().message,
              "focused element is a password field — Tarnwick never reads or rewrites password fields");
    EXPECT_TRUE(d.rt->target_ids().empty());
}

TEST(InlineRead, NoFocusedElementAfterThreeTries) {
    SimInline d(one_window(notes_field(), "draft"));
    d.sim->fail_always("focused_element", "timeout");
    auto f = read_focused_field(*d.rt, true, true);
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(f.error().message.starts_with("no focused element: ")) << f.error().message;
    EXPECT_TRUE(f.error().kind.empty());
}

// On X11 a Chromium window has no child window per renderer: the page is
// drawn into the top-level window, whose program tells by its toolkit that
// it is Chromium. Until an assistive client asks, the focus inside shows
// as the bare window; the poke asks the window itself, the wake loop waits
// for the tree and the read is made again.
json x11_chromium_window(json page, bool chromium = true) {
    json scene = one_window(json{{"id", "root"},
                                 {"role", "frame"},
                                 {"name", "Chat - Chromium"},
                                 {"framework", chromium ? "Chromium" : "GTK"},
                                 {"children", std::move(page["children"])}},
                            "draft", "/usr/lib/chromium/chromium", "Chat - Chromium");
    scene["windows"][0]["a11y_asleep"] = true;
    scene["windows"][0]["wake_ms"] = 400;
    return scene;
}

TEST(InlineRead, WakesAnX11ChromiumWindowDrawnIntoItsTopLevelWindow) {
    json page = notes_field({{"framework", "Chromium"}});
    SimInline d(x11_chromium_window(page));
    auto first = read_focused_field(*d.rt, true, true);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->role, "frame");
    EXPECT_EQ(first->value, "");
    const auto woken = wake_and_reread(*d.rt, *first);
    EXPECT_EQ(woken.role, "TextField");
    EXPECT_EQ(woken.value, kDraft);
    ASSERT_TRUE(woken.target_id.has_value());
    EXPECT_EQ(d.rt->target_ids(), std::vector<std::uint64_t>{*woken.target_id});
}

TEST(InlineRead, AnX11WindowOfAnotherToolkitIsNeitherPokedNorWaitedFor) {
    SimInline d(x11_chromium_window(notes_field(), false));
    auto first = read_focused_field(*d.rt, true, true);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->role, "frame");
    const auto before = d.clock->now();
    const auto after = wake_and_reread(*d.rt, *first);
    // No poke woke the tree, no wait, no second read.
    EXPECT_EQ(after.role, "frame");
    EXPECT_EQ(after.target_id, first->target_id);
    EXPECT_EQ(d.clock->now(), before);
}

TEST(InlineRead, AProgramWithoutATreeIsNamedToTheUser) {
    json scene = one_window(notes_field(), "draft", "/usr/bin/xterm", "bash");
    SimInline d(scene);
    d.sim->fail_always("focused_element", "element_gone");
    auto f = read_focused_field(*d.rt, true, true);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message, unreadable_program_message("xterm"));
    EXPECT_EQ(f.error().message,
              "Tarnwick doesn't write into xterm: text written into a terminal runs as commands, so nothing was changed.");
    EXPECT_EQ(f.error().message.find("window"), std::string::npos);
    EXPECT_EQ(unreadable_program_message("featherpad"),
              "Tarnwick can't see the text in featherpad, so it didn't write anything. If featherpad was already open "
              "when Tarnwick started, restart it once and try again.");
    EXPECT_EQ(unreadable_program_message("unknown").find("unknown"), std::string::npos);
}

// A program started after Tarnwick had its accessibility switched on from
// its start: it is bringing its tree up, and a restart would not help.
TEST(InlineRead, AProgramStartedAfterTarnwickIsGivenAMomentNotARestart) {
    json scene = one_window(notes_field(), "draft", "/usr/bin/kate", "Kate");
    scene["processes"][0]["start_time"] = 20;
    scene["processes"].push_back({{"pid", static_cast<int>(::getpid())}, {"image", "/usr/bin/tarnwick_d"}, {"start_time", 15}});
    SimInline d(scene);
    d.sim->fail_always("focused_element", "element_gone");
    auto f = read_focused_field(*d.rt, true, true);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message,
              "Tarnwick can't see the text in kate yet, so it didn't write anything. kate is still switching on its "
              "accessibility, so wait a few seconds and try again.");
    EXPECT_EQ(f.error().message.find("restart"), std::string::npos);
}

// Kate's window: the boxes around the text view are marked focused with
// the view, the focus is reported on the outermost, and a side panel holds
// an editable search line. The view is found by following the focused
// children down: a search of the box's subtree sees two editable texts and
// cannot tell which one has the keys.
TEST(InlineRead, TheFocusOnTheBoxesAroundAQtTextViewReadsTheViewTheFocusedChildrenLeadTo) {
    const auto text = [](const std::string& id, const std::string& value, bool focused) {
        json v{{"id", id}, {"role", "text"}, {"name", ""}, {"value", value}, {"text", true}, {"multi_line", true},
               {"rect", {10, 40, 500, 200}}};
        if (focused) v["focused_state"] = true;
        return v;
    };
    const auto window = [&](bool view_focused) {
        json inner{{"id", "inner"}, {"role", "filler"}, {"focused_state", true},
                   {"children", json::array({text("view", "Dear Ann, the plan is fine.", view_focused)})}};
        json middle{{"id", "middle"}, {"role", "filler"}, {"focused_state", true}, {"children", json::array({inner})}};
        json side{{"id", "side"}, {"role", "panel"}, {"children", json::array({text("search", "plan", false)})}};
        json outer{{"id", "outer"}, {"accessible_id", "outer"}, {"role", "filler"}, {"children", json::array({side, middle})}};
        return json{{"id", "root"}, {"role", "frame"}, {"name", "kate-draft.txt - Kate"}, {"rect", {0, 0, 800, 600}},
                    {"children", json::array({outer})}};
    };
    {
        SimInline d(one_window(window(true), "outer", "/usr/bin/kate", "kate-draft.txt - Kate"));
        auto f = read_focused_field(*d.rt, true, true);
        ASSERT_TRUE(f.has_value()) << f.error().message;
        EXPECT_EQ(f->value, "Dear Ann, the plan is fine.");
        EXPECT_EQ(f->role, "TextArea");
        EXPECT_FALSE(f->keyboard_only);
    }
    // The focused boxes lead to no text holding the focus: the view is not
    // taken for the field.
    SimInline d(one_window(window(false), "outer", "/usr/bin/kate", "kate-draft.txt - Kate"));
    auto client = a11y::create_automation(*d.sim->services().automation);
    ASSERT_TRUE(client.has_value());
    auto focus = (*client)->focused_element();
    ASSERT_TRUE(focus && *focus);
    ASSERT_EQ(platform::as_string((*focus)->current(platform::ElementProperty::accessible_id)).value_or(""), "outer");
    EXPECT_EQ(a11y::focused_text_inside(**client, **focus), nullptr);
}

TEST(InlineRead, ATerminalOfThisDesktopIsRefusedBeforeItIsRead) {
    SimInline d(one_window(notes_field(), "draft", "/usr/bin/sakura", "bash"));
    auto f = read_focused_field(*d.rt, true, true);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message, unreadable_program_message("sakura"));
    EXPECT_TRUE(d.rt->target_ids().empty());
    EXPECT_TRUE(is_terminal_app("sakura"));
    EXPECT_FALSE(is_terminal_emulator_app("conhost"));
}

TEST(InlineRead, NineReadsPushOutTheFirstTarget) {
    SimInline d(one_window(notes_field(), "draft"));
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(read_focused_field(*d.rt, true, false).has_value());
    EXPECT_EQ(d.rt->target_ids(), (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    DeliverRequest r;
    r.text = "x";
    r.target_id = 1;
    auto out = deliver_to_target(*d.rt, r);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->method, "not_attempted");
}

// A terminal whose element names no process of its own (pid 0) is not
// refused by its program and is read as a text area without carriage
// returns; nothing is kept to deliver to.
TEST(InlineRead, TerminalGetsTextAreaAndNoCarriageReturns) {
    json field{{"id", "console"}, {"role", "label"}, {"name", "Console"}, {"value", "ab\r\nc"}, {"text", true},
               {"caret", 5}, {"pid", 0}};
    SimInline d(one_window(json{{"id", "root"}, {"role", "frame"}, {"name", "Term"}, {"children", {field}}},
                           "console", "/usr/bin/xterm", "Term"));
    auto f = read_focused_field(*d.rt, true, false);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->role, "TextArea");
    EXPECT_EQ(f->value, "ab\nc");
    EXPECT_EQ(f->selection_offset, 4u);
    EXPECT_FALSE(f->target_id.has_value()) << "no target is kept for an element of no known process";
}

// An office document's body may give only the paragraph at the caret as its
// value: the text before the caret is then found in the document's own text,
// which becomes the value, the caret inside it.
TEST(InlineRead, AnOfficeBodyIsReadAgainstItsDocumentText) {
    struct Case {
        const char* name;
        std::string value, document;
        int caret;
        std::string read_value;
        std::optional<std::uint64_t> offset;
        json fail = json::object();
    };
    const std::vector<Case> cases{
        {"the value holds the text before the caret", "Dear Ann, the plan", "Dear Ann, the plan", 4,
         "Dear Ann, the plan", 4u},
        {"the value is the caret's paragraph only", "Dear Ann, the plan", "Intro line.\nDear Ann, the plan", 16,
         "Intro line.\nDear Ann, the plan", 16u},
        {"a document whose text cannot be read", "Dear Ann, the plan", "Intro line.\nDear Ann, the plan", 16,
         "Dear Ann, the plan", std::nullopt, {{"text:document", "not_supported"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json field{{"id", "body"}, {"role", "entry"}, {"name", "Body"}, {"value", c.value},
                   {"text", c.document}, {"caret", c.caret}, {"rect", {0, 0, 600, 400}}, {"fail", c.fail}};
        SimInline d(one_window(json{{"id", "root"}, {"role", "frame"}, {"name", "Letter"}, {"children", {field}}},
                               "body", "/usr/bin/soffice", "Letter - LibreOffice Writer"));
        auto f = read_focused_field(*d.rt, true, false);
        ASSERT_TRUE(f.has_value()) << f.error().message;
        EXPECT_EQ(f->value, c.read_value);
        EXPECT_EQ(f->selection_offset, c.offset);
    }
}

// A Writer-like document: each paragraph its own text that takes edits.
// A selection within the focused paragraph is read there; one that runs on
// into the paragraph before or after it is refused in words, and nothing
// of the document or the clipboard is touched.
TEST(InlineRead, AnOfficeSelectionAcrossParagraphsIsRefusedAndTouchesNothing) {
    const std::vector<std::string> paras{"Dear Mira, thanks for the notes.", "The crane is booked for Tuesday.",
                                         "Let me know if that works."};
    struct Case {
        const char* name;
        std::vector<json> selections;  // per paragraph (start, length), null for none; the second is focused
        std::string selected;          // what is read, empty when refused
    };
    const json none;
    const std::vector<Case> cases{
        {"within the focused paragraph", {none, json{4, 5}, none}, "crane"},
        {"from the paragraph before", {json{11, 21}, json{0, 9}, none}, ""},
        {"on into the paragraph after", {none, json{4, 28}, json{0, 10}}, ""},
        {"the paragraph before's end, the caret at the focused one's start", {json{11, 21}, none, none}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json children = json::array();
        for (std::size_t i = 0; i < paras.size(); ++i) {
            json p{{"id", "p" + std::to_string(i)}, {"role", "paragraph"}, {"value", paras[i]}, {"text", true},
                   {"text_edit", true}, {"rect", {0, static_cast<int>(20 * i), 600, 20}}};
            if (!c.selections[i].is_null()) p["selection"] = c.selections[i];
            children.push_back(p);
        }
        json doc{{"id", "doc"}, {"role", "document text"}, {"name", "draft"}, {"children", children}};
        SimInline d(one_window(json{{"id", "root"}, {"role", "frame"}, {"name", "draft - LibreOffice Writer"},
                                    {"children", {doc}}},
                               "p1", "/usr/lib/libreoffice/program/soffice.bin", "draft - LibreOffice Writer"));
        auto f = read_focused_field(*d.rt, true, false);
        if (!c.selected.empty()) {
            ASSERT_TRUE(f.has_value()) << f.error().message;
            EXPECT_EQ(f->selected_text, c.selected);
            EXPECT_EQ(f->value, paras[1]);
        } else {
            ASSERT_FALSE(f.has_value());
            EXPECT_EQ(f.error().message,
                      "Tarnwick rewrites one paragraph at a time in this document, so your selection was left as it "
                      "was. Select text within one paragraph and try again.");
        }
        for (std::size_t i = 0; i < paras.size(); ++i)
            EXPECT_EQ(d.sim->value_of("p" + std::to_string(i)).value_or("(gone)"), paras[i]);
        EXPECT_EQ(d.clipboard(), "user clip");
    }
}

// A mail composer whose body is a web page in a page process of its own
// (Evolution's): the focus rests on the page's document, which takes no
// edits, and each block of the body is a text of its own, only the block
// with the caret reporting one. That block is the field; a selection over
// several blocks, or a body where no block holds the caret, is refused in
// words before anything of it is read.
TEST(InlineRead, APageEditorsBlockWithTheCaretIsTheFieldOrThePressIsRefused) {
    const std::vector<std::string> blocks{"Dear Mira,", "the crane is booked for tuesday.", "let me know"};
    struct Case {
        const char* name;
        std::vector<json> selections;  // per block (start, length), null for no caret
        std::string value, selected;   // what is read; empty value when refused
        std::optional<std::uint64_t> offset;
        std::string refusal;
    };
    const json none;
    const std::string across =
        "Tarnwick rewrites one paragraph at a time in this document, so your selection was left as it was. Select text "
        "within one paragraph and try again.";
    const std::string unchecked = "Evolution's editor lets Tarnwick read its text but not change it, so nothing was changed.";
    const std::vector<Case> cases{
        {"the caret at the end of the middle block", {none, json{32, 0}, none}, blocks[1], "", 32u, ""},
        {"a selection within the last block", {none, none, json{4, 7}}, blocks[2], "me know", std::nullopt, ""},
        {"a selection over two blocks", {none, json{10, 22}, json{0, 4}}, "", "", std::nullopt, across},
        {"no block holds the caret", {none, none, none}, "", "", std::nullopt, unchecked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json children = json::array();
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            json b{{"id", "b" + std::to_string(i)}, {"role", "section"}, {"pid", 700}, {"text", blocks[i]},
                   {"rect", {0, static_cast<int>(20 * i), 600, 20}}};
            if (c.selections[i].is_null()) b["no_selection"] = true;
            else b["selection"] = c.selections[i];
            children.push_back(b);
        }
        json doc{{"id", "doc"}, {"role", "document web"}, {"pid", 700}, {"focusable", true}, {"children", children}};
        auto scene = one_window(json{{"id", "root"}, {"role", "frame"}, {"name", "Harbour plan"}, {"children", {doc}}},
                                "doc", "/usr/bin/evolution", "Harbour plan");
        scene["processes"].push_back({{"pid", 700}, {"image", "/usr/libexec/webkit2gtk-4.1/WebKitWebProcess"},
                                      {"start_time", 11}});
        SimInline d(scene);
        auto f = read_focused_field(*d.rt, true, false);
        if (c.refusal.empty()) {
            ASSERT_TRUE(f.has_value()) << f.error().message;
            EXPECT_EQ(f->value, c.value);
            EXPECT_EQ(f->selected_text, c.selected);
            if (c.offset) {
                EXPECT_EQ(f->selection_offset, c.offset);
            }
            EXPECT_EQ(f->app, "evolution");
            EXPECT_TRUE(f->target_id.has_value());
            // Read again without the context walk (as after a slow read):
            // the same block, caret and a target of its own.
            auto lean = read_focused_field(*d.rt, false, false, true);
            ASSERT_TRUE(lean.has_value()) << lean.error().message;
            EXPECT_EQ(lean->value, f->value);
            EXPECT_EQ(lean->selected_text, f->selected_text);
            EXPECT_EQ(lean->selection_offset, f->selection_offset);
            EXPECT_EQ(lean->selection_length, f->selection_length);
            ASSERT_TRUE(lean->target_id.has_value());
            EXPECT_NE(lean->target_id, f->target_id);
        } else {
            ASSERT_FALSE(f.has_value());
            EXPECT_EQ(f.error().message, c.refusal);
            auto lean = read_focused_field(*d.rt, false, false, true);
            ASSERT_FALSE(lean.has_value());
            EXPECT_EQ(lean.error().message, c.refusal);
        }
        EXPECT_EQ(d.clipboard(), "user clip");
    }
}

// Notion's accessible selection runs its blocks into one line; the copy of
// the selection keeps them apart and is taken instead, unless it is too long
// or is only what the clipboard held before. The user's clipboard comes back.
TEST(InlineRead, ANotionSelectionTakesItsBlocksFromTheCopy) {
    const std::string blocks = "Block one\nBlock two\nBlock three";
    const std::string flat = "Block one Block two Block three";
    struct Case {
        const char* name;
        std::string app, title, value, document, clipboard, selected;
    };
    const std::vector<Case> cases{
        {"three blocks", "/usr/bin/notion", "Plan", blocks, flat, "user clip", blocks},
        {"a title that ends in Notion", "/usr/bin/browser", "Plan \u2013 Notion", blocks, flat, "user clip", blocks},
        {"Notion Mail is not Notion", "/usr/bin/browser", "Inbox - Notion Mail", blocks, flat, "user clip", flat},
        {"a copy the clipboard held already", "/usr/bin/notion", "Plan", blocks, flat, blocks, flat},
        {"a copy of more than 16000 characters", "/usr/bin/notion", "Plan",
         std::string(16001, 'a') + "\nb", std::string(16001, 'a') + " b", "user clip", std::string(16001, 'a') + " b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json field{{"id", "page"}, {"role", "entry"}, {"name", "Page"}, {"value", c.value}, {"text", c.document},
                   {"selection", {0, c.value.size()}}, {"rect", {0, 0, 600, 400}}};
        auto scene = one_window(json{{"id", "root"}, {"role", "frame"}, {"name", c.title}, {"children", {field}}},
                                "page", c.app, c.title);
        scene["clipboard"] = {{"text", c.clipboard}};
        SimInline d(scene);
        auto f = read_focused_field(*d.rt, true, false);
        ASSERT_TRUE(f.has_value()) << f.error().message;
        EXPECT_EQ(f->selected_text, c.selected);
        d.pass(std::chrono::seconds(5));
        EXPECT_EQ(d.clipboard(), c.clipboard);
    }
}

struct Delivery : ::testing::Test {
    SimInline d{one_window(notes_field(), "draft")};
    std::vector<std::pair<platform::ClipboardFormat, std::string>> before;
    std::uint64_t target = 0;

    void SetUp() override {
        before = clip_formats(d);
        ASSERT_EQ(before.size(), 3u);
        auto f = read_focused_field(*d.rt, true, false);
        ASSERT_TRUE(f.has_value());
        target = *f->target_id;
    }
    DeliverRequest request(std::string text) const {
        DeliverRequest r;
        r.text = std::move(text);
        r.target_id = target;
        r.expected_pid = 500;
        r.full_slice = "the plan is fine.";
        r.slice_start_utf16 = kSliceAt;
        r.fallback_mode = "cascade";
        r.readback = true;
        return r;
    }
};

// A page's editor that drops the line break before a last line the edit
// empties: the rewrite of that last paragraph keeps every line break above
// it, with the key and with the chord's fallback, and the clipboard comes
// back.
TEST(DeliveryLastLine, ThePasteOverTheLastParagraphKeepsTheLineBreaksAboveIt) {
    const std::string text = "Entry one of the log.\n\nthe last entry is open";
    SimInline d(one_window(notes_field({{"role", "document web"}, {"value", text}, {"selection", nullptr},
                                        {"caret", 45}, {"last_line_takes_break", true}}),
                           "draft"));
    const auto before = clip_formats(d);
    auto f = read_focused_field(*d.rt, true, false);
    ASSERT_TRUE(f.has_value());
    DeliverRequest r;
    r.text = r.fallback_text = "THE LAST ENTRY IS OPEN";
    r.target_id = *f->target_id;
    r.expected_pid = 500;
    r.full_slice = r.original_slice = "the last entry is open";
    r.slice_start_utf16 = 23;
    r.fallback_mode = "cascade";
    r.readback = true;
    auto out = deliver_to_target(*d.rt, r);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->method, "range_paste");
    EXPECT_EQ(*d.sim->value_of("draft"), "Entry one of the log.\n\nTHE LAST ENTRY IS OPEN");
    d.pass(2500ms);
    EXPECT_EQ(clip_formats(d), before);
}

TEST_F(Delivery, ReplacesExactlyTheSliceInTextThatChangedAroundItAndGivesTheClipboardBack) {
    ASSERT_TRUE(d.sim->set_value("draft", "PS: " + kDraft + "!").has_value());
    auto out = deliver_to_target(*d.rt, request("the plan works."));
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->method, "range_paste");
    EXPECT_EQ(*d.sim->value_of("draft"), "PS: Hi \U0001F600 there,\r\nthe plan works.\r\nBye!");
    EXPECT_EQ(out->field_after, *d.sim->value_of("draft"));
    EXPECT_GE(out->readback_ms, 350u);
    // The field showed the paste: the user's clipboard is theirs again at
    // once, not seconds later.
    EXPECT_EQ(clip_formats(d), before);
    d.pass(2500ms);
    EXPECT_EQ(clip_formats(d), before);
    EXPECT_EQ(*d.sim->value_of("other_field"), "keep me");
    // The target is consumed: a second delivery is handed back.
    auto again = deliver_to_target(*d.rt, request("x"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->method, "not_attempted");
}

// A field of a program whose toolkit takes edits of its text (GTK here):
// the rewrite goes in as the field's own edit, without a key or the
// clipboard. A one-line field takes its new value whole; a field of several
// lines changes only the characters that differ.
struct OwnEditField {
    // The emoji is one character but two UTF-16 units: the slice's offset
    // is 13 units, 12 characters.
    const std::string draft = "Hi \U0001F600 there, the plan is fine. Bye";
    SimInline d;
    std::vector<std::pair<platform::ClipboardFormat, std::string>> before;
    std::uint64_t target = 0;

    // `refuse`: the element's operation that fails ("" for none).
    // `stale_reads`: reads after a write that still give the old value.
    // `midway`: those reads give the first half of the new text (the field
    // caught while taking it).
    // `unanswered`: those reads fail instead (the program too busy to answer).
    explicit OwnEditField(const std::string& control, const std::string& refuse = "", int stale_reads = 0,
                          bool midway = false, bool unanswered = false)
        : d{one_window(notes_field({{"role", control},
                                    {"value", draft},
                                    {"framework", "GTK"},
                                    {"text_edit", true},
                                    {"selection", nullptr},
                                    {"caret", 0},
                                    {"stale_reads", stale_reads},
                                    {"stale_midway", midway},
                                    {"stale_unanswered", unanswered}}),
                       "draft")} {
        before = clip_formats(d);
        if (!refuse.empty()) {
            EXPECT_TRUE(d.sim->fail_element("draft", refuse, "access_denied").has_value());
        }
        auto f = read_focused_field(*d.rt, true, false);
        EXPECT_TRUE(f.has_value());
        if (f) target = f->target_id.value_or(0);
    }
    DeliverRequest request(std::string text) const {
        DeliverRequest r;
        r.text = text;
        r.fallback_text = std::move(text);
        r.target_id = target;
        r.expected_pid = 500;
        r.full_slice = "the plan is fine.";
        r.slice_start_utf16 = 13;
        r.fallback_mode = "select_all_paste";
        return r;
    }
};

TEST(OwnEditDelivery, TheFieldTakesTheRewriteAsItsOwnEditWithNoKeyAndNoClipboard) {
    for (const char* control : {"entry", "document web"}) {
        SCOPED_TRACE(control);
        OwnEditField e(control);
        // The user typed before the slice meanwhile: it is found again, at
        // its only place.
        ASSERT_TRUE(e.d.sim->set_value("draft", "PS: " + e.draft).has_value());
        auto out = deliver_to_target(*e.d.rt, e.request("the plan works."));
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_EQ(out->method, "ax_silent");
        EXPECT_EQ(*e.d.sim->value_of("draft"), "PS: Hi \U0001F600 there, the plan works. Bye");
        EXPECT_TRUE(e.d.sim->injected_keys().empty());
        EXPECT_EQ(clip_formats(e.d), e.before);
        // The caret stands after the new text, as after a paste (UTF-16 units).
        const auto caret = e.d.sim->caret_of("draft");
        ASSERT_TRUE(caret.has_value());
        EXPECT_EQ(caret->first, 4u + 13u + 15u);
        EXPECT_EQ(caret->second, 0u);
        EXPECT_EQ(*e.d.sim->value_of("other_field"), "keep me");
    }
}

TEST(OwnEditDelivery, AFieldThatRefusesTheEditOrAnAskNotToWriteThatWayGetsThePaste) {
    struct Case {
        const char* name;
        const char* control;
        std::string refuse;
        bool skip;
        const char* method;
    } cases[] = {
        {"one line refuses its value", "entry", "value:set", false, "range_paste"},
        {"several lines refuse the edit", "document web", "text:replace", false, "range_paste"},
        {"skip_ax_write", "entry", "", true, "range_paste"},
        // A one-line field is written through its value, never a range edit.
        {"one line without range edits", "entry", "text:replace", false, "ax_silent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnEditField e(c.control, c.refuse);
        auto r = e.request("the plan works.");
        r.skip_ax_write = c.skip;
        r.fallback_mode = "cascade";
        auto out = deliver_to_target(*e.d.rt, r);
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_EQ(out->method, c.method);
        EXPECT_EQ(*e.d.sim->value_of("draft"), "Hi \U0001F600 there, the plan works. Bye");
    }
}

// The field took its new value, but the first read after the write still
// gives the old text: the edit is found on the next read and nothing is
// written a second time, by paste or by the program's fallback.
TEST(OwnEditDelivery, AnEditThatShowsOnlyOnTheNextReadIsNeverWrittenAgain) {
    for (const char* mode : {"cascade", "select_all_paste"}) {
        SCOPED_TRACE(mode);
        OwnEditField e("entry", "", 1);
        auto r = e.request("the plan works.");
        r.fallback_mode = mode;
        auto out = deliver_to_target(*e.d.rt, r);
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_EQ(out->method, "ax_silent_late");
        EXPECT_EQ(*e.d.sim->value_of("draft"), "Hi \U0001F600 there, the plan works. Bye");
        EXPECT_TRUE(e.d.sim->injected_keys().empty());
        EXPECT_EQ(clip_formats(e.d), e.before);
    }
}

// The edit shows later still, after the checks that follow it began, or the
// field is read while it is between its old and its new text: the field
// that holds the rewrite is not put back, selected, pasted into or handed
// back for keys that would write it a second time.
TEST(OwnEditDelivery, AnEditThatShowsLaterStillIsFoundBeforeAnythingElseWrites) {
    for (int stale : {2, 3, 4, 5, 6}) {
      for (bool midway : {false, true}) {
        if (midway && stale > 4) continue;  // past the settle reads: a change of its own
        for (const char* mode : {"cascade", "select_all_paste", "caret_paste"}) {
            SCOPED_TRACE(std::string(mode) + " stale reads " + std::to_string(stale) + (midway ? " midway" : ""));
            OwnEditField e("entry", "", stale, midway);
            auto r = e.request("the plan works.");
            r.fallback_mode = mode;
            auto out = deliver_to_target(*e.d.rt, r);
            ASSERT_TRUE(out.has_value()) << out.error().message << " " << out.error().detail.value_or("");
            EXPECT_EQ(out->method, "ax_silent_late");
            EXPECT_EQ(*e.d.sim->value_of("draft"), "Hi \U0001F600 there, the plan works. Bye");
            EXPECT_TRUE(e.d.sim->injected_keys().empty());
            EXPECT_EQ(clip_formats(e.d), e.before);
        }
      }
    }
}

// The field took its new value and is then too busy to answer reads: for a
// moment (the edit is read late), or for longer than the delivery reads it.
// The edit stands: it is not put back, not pasted again, and the rewrite is
// not reported as a failure.
TEST(OwnEditDelivery, AnEditTheBusyFieldDoesNotReadBackStandsAndIsNotPutBack) {
    const struct {
        int unanswered;
        const char* method;
    } cases[] = {{2, "ax_silent_late"}, {5, "ax_silent_late"}, {6, "ax_silent"}, {9, "ax_silent"}};
    for (const auto& c : cases) {
        for (const char* mode : {"cascade", "select_all_paste"}) {
            SCOPED_TRACE(std::string(mode) + " unanswered reads " + std::to_string(c.unanswered));
            // (The value read goes unanswered, then the text read too.)
            OwnEditField e("entry", "", c.unanswered, false, true);
            auto r = e.request("the plan works.");
            r.fallback_mode = mode;
            auto out = deliver_to_target(*e.d.rt, r);
            ASSERT_TRUE(out.has_value()) << out.error().message << " " << out.error().detail.value_or("");
            EXPECT_EQ(out->method, c.method);
            EXPECT_EQ(*e.d.sim->value_of("draft"), "Hi \U0001F600 there, the plan works. Bye");
            EXPECT_TRUE(e.d.sim->injected_keys().empty());
            EXPECT_EQ(clip_formats(e.d), e.before);
        }
    }
}

constexpr std::string_view kOnClipboardIgnored =
    "inline deliver: the text box did not take the paste, so the result is on your clipboard, paste it where you want it";
constexpr std::string_view kOnClipboardMovedOn =
    "inline deliver: you moved on to another window before the rewrite finished, so the result is on your clipboard, "
    "paste it where you want it";

TEST_F(Delivery, AResultTheFieldIgnoredStaysOnTheClipboard) {
    auto r = request("the plan works.");
    r.fallback_mode = "";
    r.fallback_html = "<p>the plan works.</p>";
    // An editor that ignores pastes.
    SimInline ignoring(
        one_window(notes_field({{"ignore_paste", true}, {"selection", nullptr}, {"caret", 0}}), "draft"));
    auto f = read_focused_field(*ignoring.rt, true, false);
    ASSERT_TRUE(f.has_value());
    r.target_id = *f->target_id;
    auto out = deliver_to_target(*ignoring.rt, r);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, "field_lost");
    EXPECT_EQ(out.error().detail, "paste_unchanged");
    EXPECT_EQ(out.error().message, kOnClipboardIgnored);
    EXPECT_EQ(*ignoring.sim->value_of("draft"), kDraft);
    // Later restores do not take it back, and it is marked as this
    // program's, so the clipboard watcher does not take it for a copy of
    // the user's.
    ignoring.pass(5000ms);
    EXPECT_EQ(ignoring.clipboard(), "the plan works.");
    auto& cb = *ignoring.sim->services().clipboard;
    EXPECT_TRUE(cb.is_format_available(cb.register_format(platform::exclude_from_monitor_format)));
    const auto formats = clip_formats(ignoring);
    EXPECT_TRUE(std::any_of(formats.begin(), formats.end(),
                            [](const auto& f) { return f.second.find("<p>the plan works.</p>") != std::string::npos; }));

    // The cascade's keyboard fallback gives up the same way, each reason with
    // the result on the clipboard: nothing to select, too much to select,
    // the caret that will not go where it must, a second paste ignored.
    const std::string long_text = "Hi, " + std::string(2100, 'a');
    struct GiveUp {
        const char* detail;
        json field;
        std::size_t backspaces;
        std::string slice;
        std::size_t start;
        const char* fail_op;
    } give_ups[] = {
        {"keyboard_select_empty", {{"ignore_paste", true}, {"selection", nullptr}, {"caret", 0}}, 0, "the plan is fine.",
         kSliceAt, nullptr},
        {"keyboard_select_too_long", {{"ignore_paste", true}, {"value", long_text}, {"selection", nullptr}, {"caret", 0}},
         2100, std::string(2100, 'a'), 4, nullptr},
        // The slice is selected already, so only the caret placement of the
        // keyboard fallback selects.
        {"caret_unverified", {{"ignore_paste", true}}, 17, "the plan is fine.", kSliceAt, "text:select"},
        // Selected with keys, and the paste ignored once more.
        {"keyboard_paste_unchanged", {{"ignore_paste", true}, {"selection", nullptr}, {"caret", 0}}, 17,
         "the plan is fine.", kSliceAt, nullptr},
    };
    for (const auto& g : give_ups) {
        SCOPED_TRACE(g.detail);
        SimInline field(one_window(notes_field(g.field), "draft"));
        const std::string value = *field.sim->value_of("draft");
        auto f2 = read_focused_field(*field.rt, true, false);
        ASSERT_TRUE(f2.has_value());
        r.target_id = *f2->target_id;
        r.fallback_mode = "cascade";
        r.fallback_text = "the plan works, said Ann.";
        r.cascade_backspaces = g.backspaces;
        r.full_slice = g.slice;
        r.slice_start_utf16 = g.start;
        if (g.fail_op) field.sim->fail_always(g.fail_op, "access_denied");
        auto out2 = deliver_to_target(*field.rt, r);
        field.sim->clear_failures();
        ASSERT_FALSE(out2.has_value());
        EXPECT_EQ(out2.error().detail, g.detail);
        EXPECT_EQ(out2.error().message,
                  "inline deliver: the text box did not take the paste and the text could not be selected with keys, so "
                  "the result is on your clipboard, paste it where you want it");
        field.pass(5000ms);
        EXPECT_EQ(field.clipboard(), "the plan works, said Ann.");
        EXPECT_EQ(*field.sim->value_of("draft"), value);
    }
}

// The program pastes what stands on the clipboard when it reads it, which
// need not be the rewrite (a late answer to a copy of its own took its
// place): the delivery fails, what went in is taken out again, and the
// rewrite waits on the clipboard with words that say so.
TEST(DeliveryReadBack, APasteThatBroughtAnotherTextIsTakenOutAndSaid) {
    SimInline d(one_window(notes_field({{"pastes_instead", "Hi \U0001F600 there,"}}), "draft"));
    auto f = read_focused_field(*d.rt, true, false);
    ASSERT_TRUE(f.has_value());
    DeliverRequest r;
    r.text = "the plan works.";
    r.target_id = *f->target_id;
    r.expected_pid = 500;
    r.full_slice = "the plan is fine.";
    r.slice_start_utf16 = kSliceAt;
    r.fallback_mode = "cascade";
    auto out = deliver_to_target(*d.rt, r);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, "field_lost");
    EXPECT_EQ(out.error().detail, "paste_differs_restored");
    EXPECT_NE(out.error().message.find("is on your clipboard"), std::string::npos) << out.error().message;
    EXPECT_EQ(*d.sim->value_of("draft"), kDraft);
    d.pass(5000ms);
    EXPECT_EQ(d.clipboard(), "the plan works.");
    EXPECT_EQ(*d.sim->value_of("other_field"), "keep me");
}

TEST_F(Delivery, FocusInAnotherProgramIsNotTakenAwayFromIt) {
    // The user went on to work in the other program while the model wrote.
    ASSERT_TRUE(d.sim->focus("other_field").has_value());
    ASSERT_TRUE(d.sim->set_foreground(200).has_value());
    const auto keys_before = d.sim->injected_keys().size();
    auto out = deliver_to_target(*d.rt, request("the plan works."));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, "field_lost");
    EXPECT_EQ(out.error().detail, "focus_moved");
    EXPECT_EQ(out.error().message, kOnClipboardMovedOn);
    EXPECT_EQ(d.sim->injected_keys().size(), keys_before);
    EXPECT_EQ(*d.sim->value_of("other_field"), "keep me");
    EXPECT_EQ(*d.sim->value_of("draft"), kDraft);
    EXPECT_EQ(d.clipboard(), "the plan works.");
    // The focus stays where the user put it.
    EXPECT_EQ(d.sim->services().desktop->foreground_window().value_or(0), 200u);
    auto still = read_focused_field(*d.rt, false, false);
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(still->value, "keep me");
}

TEST_F(Delivery, FocusOnAnotherFieldOfTheSameWindowStaysThere) {
    ASSERT_TRUE(d.sim->add_element("root", json{{"id", "search"}, {"role", "entry"}, {"name", "Find"},
                                                 {"value", "plan"}, {"text", true}, {"rect", {10, 300, 200, 20}}})
                    .has_value());
    ASSERT_TRUE(d.sim->focus("search").has_value());
    auto out = deliver_to_target(*d.rt, request("the plan works."));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().detail, "focus_moved");
    EXPECT_EQ(*d.sim->value_of("search"), "plan");
    EXPECT_EQ(*d.sim->value_of("draft"), kDraft);
    EXPECT_EQ(d.clipboard(), "the plan works.");
    auto still = read_focused_field(*d.rt, false, false);
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(still->value, "plan");
}

TEST_F(Delivery, FocusLeftOnTheFieldsOwnWindowIsGivenBackToTheField) {
    // Focus rests on the window itself (not a text field): nobody is typing
    // elsewhere, and the field gets the focus back for the paste.
    ASSERT_TRUE(d.sim->focus("root").has_value());
    auto out = deliver_to_target(*d.rt, request("the plan works."));
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*d.sim->value_of("draft"), "Hi \U0001F600 there,\r\nthe plan works.\r\nBye");
}

TEST_F(Delivery, FocusMovingJustBeforeThePasteLeavesTheResultOnTheClipboard) {
    // The user clicks into the other application while the modifiers are released.
    ASSERT_TRUE(d.sim->move_focus_after_injected(1, "other_field").has_value());
    auto out = deliver_to_target(*d.rt, request("the plan works."));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().detail, "focus_moved");
    EXPECT_EQ(out.error().message, kOnClipboardMovedOn);
    EXPECT_EQ(*d.sim->value_of("other_field"), "keep me");
    EXPECT_EQ(*d.sim->value_of("draft"), kDraft);
    d.pass(5000ms);
    EXPECT_EQ(d.clipboard(), "the plan works.");
}

// Text read from a Gecko field carries a U+FEFF after each character outside
// the BMP; what goes on the clipboard for a paste is the text without it.
TEST(Clipboard, WhatIsPastedCarriesNoPaddingAfterCharactersOutsideTheBmp) {
    SimInline d(one_window(notes_field(), "draft"));
    const auto services = d.sim->services();
    auto& cb = *services.clipboard;
    ASSERT_TRUE(clip::write_text_and_html(cb, std::string("<div>ok \U0001F44D\uFEFF\U0001F3FD\uFEFF</div>"),
                                                          "ok \U0001F44D\uFEFF\U0001F3FD\uFEFF now"));
    EXPECT_EQ(d.clipboard(), "ok \U0001F44D\U0001F3FD now");
    const auto formats = clip::save(cb).formats;
    bool html_seen = false;
    for (const auto& [f, bytes] : formats) {
        if (bytes.find("<div>") == std::string::npos) continue;
        html_seen = true;
        EXPECT_EQ(bytes.find("\uFEFF"), std::string::npos);
        EXPECT_NE(bytes.find("ok \U0001F44D\U0001F3FD</div>"), std::string::npos) << bytes;
    }
    EXPECT_TRUE(html_seen);
}

TEST(DeliveryFailures, EachSaysWhyAndWritesNothing) {
    struct Case {
        const char* detail;
        const char* message;
        std::function<void(SimInline&)> meanwhile;  // what happened while the model wrote
        // The user kept typing: their words stay, the result waits on the
        // clipboard and the message says so.
        bool result_on_clipboard = false;
    } cases[] = {
        {"target_gone", "inline deliver: the text box is gone and no field with its name and text took its place",
         [](SimInline& d) { ASSERT_TRUE(d.sim->remove_element("draft").has_value()); }},
        {"slice_gone",
         "inline deliver: your draft changed while the rewrite was running, so the result is on your clipboard, paste "
         "it where you want it",
         [](SimInline& d) { ASSERT_TRUE(d.sim->set_value("draft", "Hi, all new text.").has_value()); }, true},
        {"refocus_refused", "inline deliver: the text box would not take focus back",
         [](SimInline& d) {
             ASSERT_TRUE(d.sim->focus("root").has_value());
             ASSERT_TRUE(d.sim->fail_element("draft", "set_focus", "access_denied").has_value());
         }},
        // The user typed on: the slice is still there but cannot be
        // selected; their words stay and the result waits on the clipboard.
        {"field_changed",
         "inline deliver: your draft changed while the rewrite was running, so the result is on your clipboard, paste "
         "it where you want it",
         [](SimInline& d) {
             ASSERT_TRUE(d.sim->set_value("draft", "PS: " + kDraft).has_value());
             d.sim->fail_always("text:select", "access_denied");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        SimInline d(one_window(notes_field(), "draft"));
        const auto before = clip_formats(d);
        auto f = read_focused_field(*d.rt, true, false);
        ASSERT_TRUE(f.has_value());
        c.meanwhile(d);
        const std::string value = d.sim->value_of("draft").value_or("<gone>");
        DeliverRequest r;
        r.text = "the plan works.";
        r.target_id = *f->target_id;
        r.expected_pid = 500;
        r.full_slice = "the plan is fine.";
        r.slice_start_utf16 = kSliceAt;
        r.fallback_mode = "cascade";
        auto out = deliver_to_target(*d.rt, r);
        d.sim->clear_failures();
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind, "field_lost");
        EXPECT_EQ(out.error().detail, c.detail);
        EXPECT_EQ(out.error().message, c.message);
        EXPECT_EQ(d.sim->value_of("draft").value_or("<gone>"), value);
        if (c.result_on_clipboard) {
            d.pass(5000ms);
            EXPECT_EQ(d.clipboard(), "the plan works.");
        } else {
            EXPECT_EQ(clip_formats(d), before);
        }
        // Each read allows one delivery: the target is gone after it.
        auto again = deliver_to_target(*d.rt, r);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->method, "not_attempted");
    }
}

// A field that takes so many characters and no more never keeps a cut-off
// rewrite: where its tree shows the limit nothing goes in; where it does
// not, the cut-off paste is taken out again with the old text put back. The
// field as it was, the result on the clipboard, the limit said.
TEST(DeliveryLimits, AFieldWithALengthLimitNeverKeepsACutOffRewrite) {
    const std::string line = "hi ann teh plan is fine";
    const std::string longer = "HI ANN, THE PLAN IS FINE AND WE ARE ALL SET";
    {
        SCOPED_TRACE("the limit in the tree");
        SimInline d(one_window(notes_field({{"value", line}, {"selection", nullptr}, {"caret", 23}, {"max_length", 30}}),
                               "draft"));
        d.sim->set_clipboard_text("copied by the user");
        auto f = read_focused_field(*d.rt, true, false);
        ASSERT_TRUE(f.has_value());
        DeliverRequest r;
        r.text = longer;
        r.target_id = *f->target_id;
        r.expected_pid = 500;
        r.full_slice = line;
        r.slice_start_utf16 = 0;
        r.fallback_mode = "select_all_paste";
        auto out = deliver_to_target(*d.rt, r);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().detail, "over_length_limit");
        EXPECT_NE(out.error().message.find("takes no more than 30 characters"), std::string::npos) << out.error().message;
        EXPECT_EQ(*d.sim->value_of("draft"), line);
        d.pass(5000ms);
        EXPECT_EQ(clip::read_text(*d.sim->services().clipboard), longer);
        // A rewrite that fits goes in.
        SimInline fits(one_window(notes_field({{"value", line}, {"selection", nullptr}, {"caret", 23}, {"max_length", 30}}),
                                  "draft"));
        auto g = read_focused_field(*fits.rt, true, false);
        ASSERT_TRUE(g.has_value());
        r.text = "HI ANN, THE PLAN IS FINE";
        r.target_id = *g->target_id;
        EXPECT_TRUE(deliver_to_target(*fits.rt, r).has_value());
    }
    {
        SCOPED_TRACE("a limit the tree does not show");
        SimInline d(one_window(notes_field({{"value", line}, {"selection", nullptr}, {"caret", 23}, {"max_length", 30},
                                            {"max_length_hidden", true}}),
                               "draft"));
        d.sim->set_clipboard_text("copied by the user");
        WriteRequest r;
        r.expected_pid = 500;
        r.pre_clear = true;
        r.expect_selection = line;
        r.replace_with = longer;
        auto out = type_paced(*d.rt, r);
        d.pass(5000ms);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().detail, "paste_cut");
        EXPECT_NE(out.error().message.find("takes no more than 30 characters"), std::string::npos) << out.error().message;
        EXPECT_EQ(*d.sim->value_of("draft"), line) << "the old text is back";
        EXPECT_EQ(clip::read_text(*d.sim->services().clipboard), longer) << "the result waits on the clipboard";
    }
}

TEST_F(Delivery, EscapeCancelsAnArmedWriteAndTheUsersBackspaceToo) {
    inline_cancel::arm(*d.rt);
    inline_cancel::WatchMemory m;
    inline_cancel::poll_once(*d.rt, m);
    d.sim->user_key(platform::Key::escape, true);
    d.sim->user_key(platform::Key::escape, false);
    inline_cancel::poll_once(*d.rt, m);
    auto out = deliver_to_target(*d.rt, request("the plan works."));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, "cancelled");
    EXPECT_TRUE(out.error().message.starts_with("user requested cancel before deliver (esc, ")) << out.error().message;
    EXPECT_EQ(*d.sim->value_of("draft"), kDraft);
    EXPECT_EQ(clip_formats(d), before);

    // A new arming clears the flag; the user's Backspace in the field cancels.
    inline_cancel::arm(*d.rt);
    auto f = read_focused_field(*d.rt, true, false);
    ASSERT_TRUE(f.has_value());
    inline_cancel::poll_once(*d.rt, m);
    EXPECT_FALSE(inline_cancel::is_requested(*d.rt));
    d.clock->advance(200ms);
    d.sim->user_key(platform::Key::backspace, true);
    d.sim->user_key(platform::Key::backspace, false);
    inline_cancel::poll_once(*d.rt, m);
    EXPECT_TRUE(inline_cancel::is_requested(*d.rt));
    EXPECT_EQ(d.rt->cancel().reason.load(), 2);
}

TEST_F(Delivery, TheDaemonsOwnBackspacesNeverCancel) {
    inline_cancel::arm(*d.rt);
    inline_cancel::WatchMemory m;
    inline_cancel::poll_once(*d.rt, m);
    {
        inline_cancel::SyntheticInput writing(*d.rt);
        d.sim->user_key(platform::Key::backspace, true);
        d.sim->user_key(platform::Key::backspace, false);
        inline_cancel::poll_once(*d.rt, m);
    }
    // Within 80 ms of the last synthetic input: still the daemon's.
    d.clock->advance(50ms);
    d.sim->user_key(platform::Key::backspace, true);
    d.sim->user_key(platform::Key::backspace, false);
    inline_cancel::poll_once(*d.rt, m);
    EXPECT_FALSE(inline_cancel::is_requested(*d.rt));
    // After 61 s an arming watches nothing.
    d.clock->advance(61s);
    d.sim->user_key(platform::Key::escape, true);
    inline_cancel::poll_once(*d.rt, m);
    EXPECT_FALSE(inline_cancel::is_requested(*d.rt));
}

TEST(WriteRoutes, TypingStopsWhenTheFocusMovesAway) {
    SimInline d(one_window(notes_field({{"value", ""}, {"selection", nullptr}, {"caret", 0}}), "draft"));
    ASSERT_TRUE(read_focused_field(*d.rt, true, false).has_value());
    // Ten characters go out (twenty records), then the user clicks elsewhere.
    ASSERT_TRUE(d.sim->move_focus_after_injected(19, "other_field").has_value());
    WriteRequest r;
    r.text = "0123456789abcdefghijklmnopqrstuvwxyz";
    r.expected_pid = 500;
    auto out = type_paced(*d.rt, r);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, "focus_changed");
    EXPECT_EQ(*d.sim->value_of("draft"), "0123456789");
    EXPECT_EQ(*d.sim->value_of("other_field"), "keep me");
    EXPECT_EQ(d.rt->cancel().in_flight.load(), 0);
}

// While the keys select the text and the program's copy of it is awaited,
// a background walk of windows (the capture's) waits before each call: a
// walk of the same program beside them kept a busy one from answering the
// keys and the copy in time. Looked at after every wait of the delivery,
// from a background thread of its own; once the delivery ends the walk goes
// on again.
TEST(WriteRoutes, BackgroundWalksWaitWhileTheKeysSelectAndTheCopyIsAwaited) {
    const std::string read = "Dear Mira, the cargo comes monday.";
    SimInline d(one_window(notes_field({{"value", read}, {"selection", nullptr}, {"caret", 34}, {"copy_lag_ms", 300}}),
                           "draft"));
    const auto walk_must_wait = [] {
        return std::async(std::launch::async, [] {
                   const platform::BackgroundReads background;
                   return platform::background_must_yield();
               }).get();
    };
    std::size_t waits = 0, walked_meanwhile = 0;
    *d.after_wait = [&] {
        ++waits;
        if (!walk_must_wait()) ++walked_meanwhile;
    };
    WriteRequest r;
    r.expected_pid = 500;
    r.backspace_count = 34;
    r.expect_selection = read;
    r.replace_with = "Dear Mira, the cargo comes on Monday.";
    const auto out = type_paced(*d.rt, r);
    *d.after_wait = nullptr;
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(*d.sim->value_of("draft"), r.replace_with);
    ASSERT_GT(waits, 0u);
    EXPECT_EQ(walked_meanwhile, 0u) << "of " << waits << " waits";
    EXPECT_FALSE(walk_must_wait());
}

TEST(WriteRoutes, ClearingKeysSelectTheTextAsReadAndPasteOverItOrLeaveTheFieldAlone) {
    // The plan was made on "Dear Mira, the cargo comes monday." with the
    // caret at its end: the paragraph is selected back from the caret,
    // copied, and replaced only when the selection holds it.
    const std::string read = "Dear Mira, the cargo comes monday.";
    struct Case {
        const char* name;
        std::string value;
        json caret;
        bool writer_keys;
        std::uint64_t left, back, forward;
        std::string expect;
        std::string after;  // the field afterwards; empty: as it was
        std::uint64_t copy_lag_ms = 0;  // how late the program's copy comes
        // Why the field was left alone, as the user is told.
        const char* why = "draft changed while the rewrite was running";
        // The program copies its lines a blank line apart (a page's editor
        // its paragraphs), where its tree has one line break between them.
        bool blocks_apart = false;
    } cases[] = {
        {"the field as read", read, json(34), false, 0, 34, 0, read, "Dear Mira, the cargo comes on Monday."},
        {"the caret in the middle, deletes after it", read, json(9), false, 0, 9, 25, read,
         "Dear Mira, the cargo comes on Monday."},
        {"trailing line feeds are stepped over", read + "\n\n", json(36), false, 2, 34, 0, read,
         "Dear Mira, the cargo comes on Monday.\n\n"},
        {"the user kept typing at the end", read + " Also", json(39), false, 0, 34, 0, read, ""},
        // Nobody typed: the words say what was found, not that the user typed.
        {"the caret is elsewhere than planned", read, json(20), false, 0, 34, 0, read, "", 0,
         "the keys selected was not the text that was read"},
        // The same paragraphs, copied a blank line apart: they are the text
        // as read, and are replaced.
        {"a page's editor copies its paragraphs a blank line apart", "Dear Mira,\nthe cargo comes monday.", json(34),
         false, 0, 34, 0, "Dear Mira,\nthe cargo comes monday.", "Dear Mira, the cargo comes on Monday.", 0,
         "", true},
        // Words typed into the middle while the rewrite ran still differ.
        {"a page's editor the user typed into", "Dear Mira,\nthe big cargo comes monday.", json(38), false, 0, 34, 0,
         "Dear Mira,\nthe cargo comes monday.", "", 0, "the keys selected was not the text that was read", true},
        // The plan never relies on how a program collapses a selection.
        {"a program whose arrows move from the moving end", read, json(9), true, 0, 9, 25, read,
         "Dear Mira, the cargo comes on Monday."},
        // A busy program copies the keys' selection well after the key.
        {"a busy program's copy comes late", read, json(34), false, 0, 34, 0, read,
         "Dear Mira, the cargo comes on Monday.", 1500},
        // No copy within the wait: nothing was checked, and nobody typed.
        {"a program whose copy never comes in time", read, json(34), false, 0, 34, 0, read, "", 60000,
         "could not be read to check it"},
        // Its copy of the keys' selection comes once the wait is over, and
        // the result stays what the clipboard holds for the user.
        {"a program whose copy comes after the wait", read, json(34), false, 0, 34, 0, read, "", 6000,
         "could not be read to check it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimInline d(one_window(notes_field({{"value", c.value}, {"selection", nullptr}, {"caret", c.caret},
                                            {"arrows_from_active_end", c.writer_keys},
                                            {"copy_lag_ms", c.copy_lag_ms}, {"copies_blocks_apart", c.blocks_apart}}),
                               "draft"));
        d.sim->set_clipboard_text("copied by the user");
        WriteRequest r;
        r.expected_pid = 500;
        r.left_arrow_count = c.left;
        r.backspace_count = c.back;
        r.forward_delete_count = c.forward;
        r.expect_selection = c.expect;
        r.replace_with = "Dear Mira, the cargo comes on Monday.";
        auto out = type_paced(*d.rt, r);
        d.pass(5000ms);
        if (!c.after.empty()) {
            ASSERT_TRUE(out.has_value()) << out.error().message;
            EXPECT_EQ(*d.sim->value_of("draft"), c.after);
            EXPECT_EQ(clip::read_text(*d.sim->services().clipboard), "copied by the user");
        } else {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().kind, "field_lost");
            EXPECT_NE(out.error().message.find(c.why), std::string::npos) << out.error().message;
            EXPECT_EQ(*d.sim->value_of("draft"), c.value) << "the field keeps its text";
            EXPECT_EQ(clip::read_text(*d.sim->services().clipboard), r.replace_with) << "the result waits on the clipboard";
            // Nothing the keys selected is left for the user's next key to replace.
            const auto where = d.sim->caret_of("draft");
            ASSERT_TRUE(where);
            EXPECT_EQ(where->second, 0u) << "selection left at " << where->first;
        }
    }
    // Without the text as read, no clearing key is sent at all.
    SimInline d(one_window(notes_field({{"value", read}, {"selection", nullptr}, {"caret", 34}}), "draft"));
    WriteRequest r;
    r.expected_pid = 500;
    r.backspace_count = 34;
    r.text = "x";
    ASSERT_FALSE(type_paced(*d.rt, r).has_value());
    EXPECT_EQ(*d.sim->value_of("draft"), read);
    EXPECT_TRUE(d.sim->injected_keys().empty());
    // A text read as blank leaves nothing to check the keys' selection
    // against: no key, and words that do not say the user typed.
    SimInline blank(one_window(notes_field({{"value", read}, {"selection", nullptr}, {"caret", 34}}), "draft"));
    r.expect_selection = "\n";
    r.replace_with = "Dear Mira, the cargo comes on Monday.";
    auto out = type_paced(*blank.rt, r);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, "field_lost");
    EXPECT_NE(out.error().message.find("could not be read to check it"), std::string::npos) << out.error().message;
    EXPECT_EQ(*blank.sim->value_of("draft"), read);
    EXPECT_TRUE(blank.sim->injected_keys().empty());
}

// AbiWord keeps its tables, lists and paragraph formatting in the breaks
// between paragraphs, which a plain paste over keys that select across a
// break takes away: the keys select only the changed end of the text, and
// a change that reaches over a break is not written at all.
TEST(WriteRoutes, AbiWordsKeysNeverSelectAcrossAParagraphBreak) {
    const std::string doc = "Plan\nMonday\tWe load the ferry.\nthe crane keys";
    struct Case {
        const char* name;
        std::string with;
        std::string after;  // empty: the document as it was, the result on the clipboard
    } cases[] = {
        {"only the last paragraph changed", "Plan\nMonday\tWe load the ferry.\nTHE CRANE KEYS",
         "Plan\nMonday\tWe load the ferry.\nTHE CRANE KEYS"},
        {"a change across the breaks", "PLAN\nMONDAY\tWE LOAD THE FERRY.\nTHE CRANE KEYS", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimInline d(one_window(notes_field({{"value", doc}, {"selection", nullptr}, {"caret", 45}}), "draft",
                               "/usr/bin/abiword", "plan.odt - AbiWord"));
        d.sim->set_clipboard_text("copied by the user");
        WriteRequest r;
        r.expected_pid = 500;
        r.backspace_count = 45;
        r.expect_selection = doc;
        r.replace_with = c.with;
        auto out = type_paced(*d.rt, r);
        d.pass(5000ms);
        if (!c.after.empty()) {
            ASSERT_TRUE(out.has_value()) << out.error().message;
            EXPECT_EQ(*d.sim->value_of("draft"), c.after);
            EXPECT_EQ(clip::read_text(*d.sim->services().clipboard), "copied by the user");
        } else {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().kind, "field_lost");
            EXPECT_NE(out.error().message.find("would lose the tables, lists or formatting"), std::string::npos)
                << out.error().message;
            EXPECT_EQ(*d.sim->value_of("draft"), doc);
            EXPECT_EQ(clip::read_text(*d.sim->services().clipboard), c.with);
            EXPECT_TRUE(d.sim->injected_keys().empty()) << "no key was sent";
        }
    }
}

TEST(WriteRoutes, APasteOverTheUsersSelectionReplacesItOnlyWhileItHoldsTheTextAsRead) {
    // The user selected "comes monday." in a field read with keys; the
    // selection as it stands is copied at delivery and pasted over only
    // when it still holds those words.
    const std::string read = "Dear Mira, the cargo comes monday.";
    struct Case {
        const char* name;
        std::string value;
        json selection;  // start, length
        json caret;
        std::string after;  // the field afterwards; empty: as it was
    } cases[] = {
        {"the selection as read", read, json::array({21, 13}), nullptr, "Dear Mira, the cargo comes on Monday."},
        {"other words selected since", read, json::array({0, 4}), nullptr, ""},
        {"the user typed over the selection", "Dear Mira, the cargo ok", nullptr, json(23), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimInline d(one_window(notes_field({{"value", c.value}, {"selection", c.selection}, {"caret", c.caret}}), "draft"));
        d.sim->set_clipboard_text("copied by the user");
        const auto where = d.sim->caret_of("draft");
        ASSERT_TRUE(where);
        WriteRequest r;
        r.expected_pid = 500;
        r.selection_in_place = true;
        r.expect_selection = "comes monday.";
        r.replace_with = "comes on Monday.";
        auto out = type_paced(*d.rt, r);
        d.pass(5000ms);
        // No key that selects, moves or deletes: the copy and the paste
        // only (and releases of modifiers the user may hold).
        for (const auto& k : d.sim->injected_keys())
            EXPECT_TRUE(k.up || k.key == platform::Key::control || k.key == platform::Key::c || k.key == platform::Key::v)
                << "key " << static_cast<int>(k.key);
        if (!c.after.empty()) {
            ASSERT_TRUE(out.has_value()) << out.error().message;
            EXPECT_EQ(*d.sim->value_of("draft"), c.after);
            EXPECT_EQ(clip::read_text(*d.sim->services().clipboard), "copied by the user");
        } else {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().kind, "field_lost");
            EXPECT_NE(out.error().message.find("draft changed while the rewrite was running"), std::string::npos);
            EXPECT_EQ(*d.sim->value_of("draft"), c.value) << "the field keeps its text";
            EXPECT_EQ(d.sim->caret_of("draft").value(), *where) << "the user's selection stays as they left it";
            EXPECT_EQ(clip::read_text(*d.sim->services().clipboard), r.replace_with) << "the result waits on the clipboard";
        }
    }
}

// A code editor that copies its caret's line with nothing selected answers
// the check of "the user's selection" with that line: nothing is pasted
// beside it; a selection that does end in a line break is still replaced.
TEST(WriteRoutes, AnEditorsCopyOfItsLineIsNoSelectionToPasteOver) {
    const std::string value = "first line\nlet me know soon\nlast line";
    struct Case {
        const char* name;
        json selection;  // start, length
        json caret;
        std::string after;  // empty: as it was
    } cases[] = {
        {"nothing selected, the caret in the line", nullptr, json(15), ""},
        {"the line and its break selected", json::array({11, 17}), nullptr, "first line\nLET ME KNOW SOON\nlast line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimInline d(one_window(notes_field({{"value", value}, {"selection", c.selection}, {"caret", c.caret},
                                            {"multi_line", true}, {"copies_line_unselected", true}}),
                               "draft"));
        d.sim->set_clipboard_text("copied by the user");
        WriteRequest r;
        r.expected_pid = 500;
        r.selection_in_place = true;
        r.expect_selection = "let me know soon\n";
        r.replace_with = "LET ME KNOW SOON\n";
        auto out = type_paced(*d.rt, r);
        d.pass(5000ms);
        if (!c.after.empty()) {
            ASSERT_TRUE(out.has_value()) << out.error().message;
            EXPECT_EQ(*d.sim->value_of("draft"), c.after);
        } else {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().detail, "selection_none");
            EXPECT_EQ(*d.sim->value_of("draft"), value) << "nothing went in beside the line";
            EXPECT_EQ(d.sim->caret_of("draft").value(), (std::pair<std::size_t, std::size_t>{15, 0}));
            EXPECT_EQ(clip::read_text(*d.sim->services().clipboard), r.replace_with);
        }
    }
}

TEST(WriteRoutes, APasteAtTheCursorTheFieldIgnoresStaysOnTheClipboard) {
    struct Case {
        const char* name;
        json field;
        bool taken;
    } cases[] = {
        {"a field that takes it", {{"value", "old text"}, {"selection", nullptr}, {"caret", 8}}, true},
        {"a field that ignores it", {{"value", "old text"}, {"selection", nullptr}, {"caret", 8}, {"ignore_paste", true}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimInline d(one_window(notes_field(c.field), "draft"));
        const auto before = clip_formats(d);
        WriteRequest r;
        r.text = " and more";
        r.expected_pid = 500;
        auto out = paste_at_cursor(*d.rt, r);
        d.pass(5000ms);
        if (c.taken) {
            ASSERT_TRUE(out.has_value()) << out.error().message;
            EXPECT_EQ(*d.sim->value_of("draft"), "old text and more");
            EXPECT_EQ(clip_formats(d), before);
        } else {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().kind, "field_lost");
            EXPECT_EQ(out.error().detail, "paste_unchanged");
            EXPECT_EQ(out.error().message, kOnClipboardIgnored);
            EXPECT_EQ(*d.sim->value_of("draft"), "old text");
            EXPECT_EQ(d.clipboard(), " and more");
        }
    }
}

TEST(WriteRoutes, ARestoreStandsDownWhenTheUserCopiedMeanwhile) {
    SimInline d(one_window(notes_field({{"value", ""}, {"selection", nullptr}, {"caret", 0}}), "draft"));
    WriteRequest r;
    r.text = "dictated";
    ASSERT_TRUE(paste_dictation(*d.rt, r).has_value());
    EXPECT_EQ(*d.sim->value_of("draft"), "dictated");
    d.sim->set_clipboard_text("copied by the user");
    d.pass(2500ms);
    EXPECT_EQ(d.clipboard(), "copied by the user");
}

TEST(WriteRoutes, RecoverPromptCopiesTheLineBeforeTheCaretAndKeepsTheClipboard) {
    SimInline d(one_window(
        notes_field({{"value", "first line\nrewrite this politely"}, {"selection", nullptr}, {"caret", 32}}), "draft"));
    const auto before = clip_formats(d);
    auto p = recover_prompt(*d.rt, 500, "");
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(*p, "rewrite this politely");
    EXPECT_EQ(d.sim->caret_of("draft")->second, 21u);  // the prompt stays selected for the delivery
    EXPECT_EQ(clip_formats(d), before);
    const auto keys = d.sim->injected_keys().size();
    auto gmail = recover_prompt(*d.rt, 500, "GMAIL");
    ASSERT_TRUE(gmail.has_value());
    EXPECT_EQ(*gmail, "");
    EXPECT_EQ(d.sim->injected_keys().size(), keys);
    // Another application in front: refused before any key.
    ASSERT_TRUE(d.sim->set_foreground(200).has_value());
    ASSERT_TRUE(d.sim->focus("other_field").has_value());
    auto refused = recover_prompt(*d.rt, 500, "");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, "focus_changed");
    EXPECT_EQ(d.sim->injected_keys().size(), keys);
}

TEST(WriteRoutes, SelectRangeMovesByCharacters) {
    SimInline d(one_window(notes_field({{"value", "hello world"}, {"selection", nullptr}, {"caret", 0}}), "draft"));
    WriteRequest r;
    r.start_utf16 = 6;
    r.length_utf16 = 5;
    ASSERT_TRUE(select_range(*d.rt, r).has_value());
    EXPECT_EQ(d.sim->caret_of("draft")->second, 5u);
    EXPECT_EQ(a11y::selection_text(*(*(*d.sim->services().automation->create_automation({}))->focused_element())), "world");
}

// The cancel error names the key (or Esc held down while nothing latched)
// and how soon after arming the user reacted, in four buckets.
TEST(CancelError, ReasonGapAndBucket) {
    struct Case {
        bool latched;
        std::uint8_t key;  // 1 Esc, 2 Backspace
        std::int64_t arm, at, now;  // ms after the clock's start
        const char* detail;
        const char* message;
    } cases[] = {
        {true, 2, 1000, 3500, 0, "backspace:1-3s", "user requested cancel before type (backspace, 2500 ms after arm)"},
        {true, 1, 1000, 1999, 0, "esc:lt1s", "user requested cancel before type (esc, 999 ms after arm)"},
        {true, 1, 1000, 3999, 0, "esc:1-3s", "user requested cancel before type (esc, 2999 ms after arm)"},
        {true, 1, 1000, 4000, 0, "esc:3-10s", "user requested cancel before type (esc, 3000 ms after arm)"},
        {true, 1, 1000, 10999, 0, "esc:3-10s", "user requested cancel before type (esc, 9999 ms after arm)"},
        // A cancel stamped before the arming counts as an instant one.
        {true, 1, 5000, 1000, 0, "esc:lt1s", "user requested cancel before type (esc, 0 ms after arm)"},
        // Nothing latched (Esc held down while typing): the gap runs to now.
        {false, 0, 1000, 0, 11000, "esc_held:gt10s", "user requested cancel before type (esc_held, 10000 ms after arm)"},
    };
    for (const auto& c : cases) {
        SimInline d(one_window(notes_field(), "draft"));
        const std::int64_t t0 = d.rt->wall_ms();
        auto& cancel = d.rt->cancel();
        cancel.armed_at_ms = t0 + c.arm;
        cancel.cancelled = c.latched;
        cancel.reason = c.key;
        cancel.cancelled_at_ms = t0 + c.at;
        d.clock->advance(std::chrono::milliseconds(c.now));
        auto e = inline_cancel::cancel_error(*d.rt, "before type");
        EXPECT_EQ(e.kind, "cancelled");
        EXPECT_EQ(e.detail, std::optional<std::string>(c.detail));
        EXPECT_EQ(e.message, c.message);
    }
}

}  // namespace
}  // namespace tarnwick::inline_windows
