// Reads of a field beyond its accessible value: the keyboard read of a field
// that shows its text only to keys and the clipboard, and the compose
// window's own fields (recipients, subject) around a message box.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/inline/clipboard_ops.h"
#include "daemon/inline/inline_fixture.h"
#include "daemon/inline/read.h"
#include "daemon/a11y/a11y.h"

namespace tarnwick::inline_windows {
namespace {

using nlohmann::json;
using testing::one_window;
using testing::SimInline;
namespace pf = platform;

json compose_window(json children) {
    return json{{"id", "root"}, {"role", "frame"}, {"name", "Compose"}, {"rect", {0, 0, 800, 600}},
                {"children", std::move(children)}};
}

std::vector<std::pair<pf::ClipboardFormat, std::string>> clipboard_now(SimInline& d) {
    return clip::save(*d.sim->services().clipboard).formats;
}

TEST(KeyboardRead, TheSelectionOrTheTextBeforeTheCaretThroughTheClipboard) {
    struct Case {
        const char* name;
        json selection;  // [start, length] in UTF-16 units, or a caret
        std::string selected, value;
        std::optional<std::uint64_t> caret;
    } cases[] = {
        {"a selection is copied as it is", json::array({6, 5}), "world", "", std::nullopt},
        {"the text up to the caret", json(5), "", "Hello", 5u},
        {"an emoji counts two units", json(8), "", "Hi \U0001F600 th", 8u},
        {"a caret at the start reads the text after it", json(0), "", "Hello world", 0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json field{{"id", "term"}, {"role", "entry"}, {"name", "Input"}, {"text", true},
                   {"rect", {0, 0, 400, 20}}};
        field["value"] = std::string(c.name).starts_with("an emoji") ? "Hi \U0001F600 there" : "Hello world";
        if (c.selection.is_array()) field["selection"] = c.selection;
        else field["caret"] = c.selection;
        SimInline d(one_window(compose_window(json::array({field})), "term"));
        const auto before = clipboard_now(d);
        const auto r = keyboard_read(*d.rt);
        EXPECT_EQ(r.selected, c.selected);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.caret, c.caret);
        if (c.caret) {
            EXPECT_EQ(r.selection_length, 0u);
            // The caret stands where it stood, with nothing selected.
            const auto caret = d.sim->caret_of("term");
            ASSERT_TRUE(caret.has_value());
            EXPECT_EQ(caret->first, *c.caret);
            EXPECT_EQ(caret->second, 0u);
        }
        // The user's clipboard comes back once the read is done.
        d.pass(std::chrono::seconds(5));
        EXPECT_EQ(clipboard_now(d), before);
    }
}

TEST(KeyboardRead, ACaretThatDoesNotComeBackFailsTheReadAndIsPutBack) {
    // Writer's Right after a backward selection lands one character after
    // the selection's start, not back at the caret: a read that took the
    // caret to be after the copied text would rewrite from the wrong place.
    struct Case {
        const char* name;
        std::string value;
        json caret;
        bool writer_keys;
        std::string read_value;
        bool fails;
    } cases[] = {
        {"Writer's collapse, caret mid text", "Dear Mira, thanks.", json(10), true, "", true},
        {"Writer's collapse, caret at the start", "Dear Mira", json(0), true, "", true},
        {"an editor that collapses to the caret", "Dear Mira, thanks.", json(10), false, "Dear Mira,", false},
        {"an empty field reads empty", "", json(0), true, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json field{{"id", "doc"}, {"role", "entry"}, {"name", "Document"}, {"text", true},
                   {"rect", {0, 0, 400, 20}}, {"value", c.value}, {"caret", c.caret},
                   {"arrows_from_active_end", c.writer_keys}};
        SimInline d(one_window(compose_window(json::array({field})), "doc"));
        const auto before = clipboard_now(d);
        const auto r = keyboard_read(*d.rt);
        EXPECT_EQ(r.failed.has_value(), c.fails);
        EXPECT_EQ(r.value, c.read_value);
        // The field's text is as it was, whatever the read found.
        EXPECT_EQ(d.sim->value_of("doc"), c.value);
        const auto caret = d.sim->caret_of("doc");
        ASSERT_TRUE(caret.has_value());
        EXPECT_EQ(caret->second, 0u) << "nothing is left selected";
        // A read that failed put the caret back where the user left it.
        EXPECT_EQ(caret->first, c.caret.get<std::size_t>());
        // A read that gives a caret gives the one the field has.
        if (!r.failed) {
            ASSERT_TRUE(r.caret.has_value());
            EXPECT_EQ(caret->first, *r.caret);
        }
        d.pass(std::chrono::seconds(5));
        EXPECT_EQ(clipboard_now(d), before);
    }
}

// Keys of the read selected text and the copy never came: no key goes to
// collapse a selection nobody saw, and the read fails in words that say a
// selection may stand, unless the field itself reads as empty.
TEST(KeyboardRead, ACopyThatNeverComesLeavesTheFieldAloneAndSaysSo) {
    constexpr std::uint64_t never = 600000;
    struct Case {
        const char* name;
        json field;
        bool fails;
        std::uint64_t selected;  // what stands selected afterwards
    } cases[] = {
        {"no copy answered, no text to tell an empty field",
         {{"value", "Hello world"}, {"caret", 5}, {"copy_lag_ms", never}}, true, 6},
        {"the check's copy is not answered",
         {{"value", "Hello world"}, {"caret", 5}, {"text", true}, {"copy_lags_ms", json::array({0, never, never})}},
         true, 5},
        {"a field that reads empty is empty", {{"value", ""}, {"caret", 0}, {"text", true}, {"copy_lag_ms", never}}, false,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json field{{"id", "doc"}, {"role", "entry"}, {"name", "Document"}, {"rect", {0, 0, 400, 20}}};
        field.update(c.field);
        SimInline d(one_window(compose_window(json::array({field})), "doc"));
        const auto before = clipboard_now(d);
        const auto r = keyboard_read(*d.rt);
        ASSERT_EQ(r.failed.has_value(), c.fails);
        if (c.fails) {
            EXPECT_NE(r.failed->find("may still be selected"), std::string::npos) << *r.failed;
        }
        EXPECT_EQ(r.value, "");
        EXPECT_EQ(*d.sim->value_of("doc"), c.field["value"].get<std::string>());
        const auto caret = d.sim->caret_of("doc");
        ASSERT_TRUE(caret.has_value());
        EXPECT_EQ(caret->second, c.selected);
        d.pass(std::chrono::seconds(5));
        EXPECT_EQ(clipboard_now(d), before);
    }
}

// A busy program answers one of the read's copies after the read stopped
// waiting for it and gave the user's clipboard back: the answer is taken
// off again when it comes, and a copy anybody makes is left where it is.
TEST(KeyboardRead, ACopyAnsweredAfterTheReadLeavesTheUsersClipboard) {
    enum class Then { nothing, user_copies_before, user_copies_after };
    struct Case {
        const char* name;
        Then then;
        std::string clipboard;  // what the clipboard holds in the end
    } cases[] = {
        {"the late answer is taken off", Then::nothing, "user clip"},
        {"a copy the user made meanwhile is what comes back", Then::user_copies_before, "the user's later copy"},
        {"the same words copied elsewhere afterwards stay", Then::user_copies_after, "Hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The check's first copy goes unanswered for longer than the read
        // waits; the second one gets that late answer, and its own comes
        // after the read is done.
        json field{{"id", "doc"},   {"role", "entry"}, {"name", "Document"}, {"text", true},
                   {"rect", {0, 0, 400, 20}}, {"value", "Hello world"}, {"caret", 5},
                   {"copy_lags_ms", json::array({0, 1200, 1200})}};
        SimInline d(one_window(compose_window(json::array({field})), "doc"));
        const auto r = keyboard_read(*d.rt);
        ASSERT_FALSE(r.failed.has_value()) << *r.failed;
        EXPECT_EQ(r.value, "Hello");
        EXPECT_EQ(r.caret, 5u);
        if (c.then == Then::user_copies_before) d.sim->set_clipboard_text("the user's later copy");
        d.pass(std::chrono::milliseconds(100));
        d.pass(std::chrono::seconds(5));
        if (c.then == Then::user_copies_after) d.sim->set_clipboard_text("Hello");
        d.pass(std::chrono::seconds(5));
        EXPECT_EQ(d.clipboard(), c.clipboard);
        EXPECT_EQ(*d.sim->value_of("doc"), "Hello world");
        const auto caret = d.sim->caret_of("doc");
        ASSERT_TRUE(caret.has_value());
        EXPECT_EQ(caret->first, 5u);
        EXPECT_EQ(caret->second, 0u);
    }
}

// A busy program answers a copy after the copy stopped waiting, and the
// answer lands on the clipboard after the rewrite was written there: the
// paste key goes only once the clipboard holds the rewrite again, so the
// field never gets the late answer in its place.
TEST(LateCopy, ThePasteKeyGoesOnlyWhileTheClipboardHoldsTheText) {
    json field{{"id", "area"}, {"role", "entry"}, {"name", "Message"}, {"text", true}, {"rect", {0, 0, 400, 20}},
               {"value", "Hello world"}, {"selection", json::array({6, 5})}, {"copy_lag_ms", 850}};
    SimInline d(one_window(compose_window(json::array({field})), "area"));
    d.sim->set_clipboard_text("the user's copy");
    const auto saved = clip::save(*d.sim->services().clipboard);
    EXPECT_FALSE(clip::copy_selection_any_length(*d.rt, saved, std::chrono::milliseconds(800)).has_value());
    auto snap = clip::paste_text(*d.rt, "planet", std::nullopt, 0, clip::FieldWatch::none);
    ASSERT_TRUE(snap.has_value());
    auto value = d.sim->value_of("area");
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    EXPECT_EQ(*value, "Hello planet");
}

TEST(ComposeHeader, TheComposeWindowsOwnFieldsAroundAMessageBox) {
    const auto edit = [](const std::string& id, const std::string& name, const std::string& value) {
        return json{{"id", id},        {"accessible_id", id}, {"role", "entry"}, {"name", name},
                    {"value", value},  {"text", true},        {"rect", {10, 40, 500, 20}}};
    };
    const json body = edit("body", "Message Body", "Hi Ann, the plan");
    const json compose = json::array({json{{"id", "form"},
                                           {"role", "section"},
                                           {"name", "New message"},
                                           {"children", json::array({edit("to", "To", "  ana@example.com "),
                                                                     edit("cc", "Cc", ""),
                                                                     edit("subject", "Subject", "The plan"),
                                                                     edit("notes", "Notes", "two\nlines"),
                                                                     edit("nolabel", "", "value without a label"),
                                                                     edit("again", "To", "ana@example.com"), body})}}});
    struct Case {
        const char* name;
        std::string field_name, url;
        std::vector<std::pair<std::string, std::string>> header;
    } cases[] = {
        {"a message box gets the filled fields, trimmed, once each", "Message Body", "",
         {{"To", "ana@example.com"}, {"Subject", "The plan"}}},
        {"a reply box too", "Reply to Ann", "", {{"To", "ana@example.com"}, {"Subject", "The plan"}}},
        {"a box that is no message box gets none", "Search mail", "", {}},
        {"a document of Google Docs gets none", "Message Body", "https://docs.google.com/document/d/1/edit", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimInline d(one_window(compose_window(compose), "body"));
        auto client = a11y::create_automation(*d.sim->services().automation);
        ASSERT_TRUE(client.has_value());
        auto root = (*client)->element_from_window(100);
        ASSERT_TRUE(root && *root);
        auto focused = (*client)->find_first(**root, pf::TreeScope::descendants,
                                             pf::Condition::equals(pf::ElementProperty::accessible_id, std::string("body")));
        ASSERT_TRUE(focused && *focused);
        EXPECT_EQ(read_compose_header(*d.rt, **client, **focused, c.field_name, c.url, ""), c.header);
    }
}

TEST(ComposeHeader, LinkedInKeepsNoSearchBox) {
    const auto edit = [](const std::string& id, const std::string& name, const std::string& value) {
        return json{{"id", id},       {"accessible_id", id}, {"role", "entry"}, {"name", name},
                    {"value", value}, {"text", true},        {"rect", {10, 40, 500, 20}}};
    };
    const json page = json::array({json{{"id", "page"},
                                        {"role", "section"},
                                        {"name", "Messaging"},
                                        {"children", json::array({edit("search", "Search messages", "ann"),
                                                                  edit("to", "Type a name", "Ann Lee"),
                                                                  edit("box", "Write a message", "Hi Ann")})}}});
    SimInline d(one_window(compose_window(page), "box"));
    auto client = a11y::create_automation(*d.sim->services().automation);
    ASSERT_TRUE(client.has_value());
    auto root = (*client)->element_from_window(100);
    ASSERT_TRUE(root && *root);
    auto focused = (*client)->find_first(**root, pf::TreeScope::descendants,
                                         pf::Condition::equals(pf::ElementProperty::accessible_id, std::string("box")));
    ASSERT_TRUE(focused && *focused);
    // Any field name counts on LinkedIn; its search boxes do not.
    EXPECT_EQ(read_compose_header(*d.rt, **client, **focused, "Write a message", "https://www.linkedin.com/messaging/", ""),
              (std::vector<std::pair<std::string, std::string>>{{"Type a name", "Ann Lee"}}));
}

}  // namespace
}  // namespace tarnwick::inline_windows
