// The field after a paste at the caret and after each line of a line-by-line
// paste: where it does not hold what was planned, no other key follows, the
// user is told, and the result waits on the clipboard.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/inline/deliver.h"
#include "daemon/inline/inline_fixture.h"
#include "daemon/inline/read.h"
#include "daemon/inline/write.h"

namespace tarnwick::inline_windows {
namespace {

using nlohmann::json;
using testing::one_window;
using testing::SimInline;
namespace pf = platform;
using namespace std::chrono_literals;

json paste_check_scene(json field) {
    json f{{"id", "draft"}, {"role", "entry"}, {"name", "Draft"}, {"text", true}, {"rect", {10, 40, 500, 200}}};
    f.update(field);
    return json{{"id", "root"}, {"role", "frame"}, {"name", "Notes"}, {"rect", {0, 0, 800, 600}},
                {"children", json::array({f})}};
}

std::size_t paste_keys(SimInline& d) {
    const auto keys = d.sim->injected_keys();
    return static_cast<std::size_t>(std::count(keys.begin(), keys.end(), pf::KeyRecord::press(pf::Key::v)));
}

TEST(PasteCheck, APasteAtTheCaretThatBroughtAnotherTextIsLeftAndSaid) {
    struct Case {
        const char* name;
        json field;
        std::string value;
    } cases[] = {
        {"the field holds the text", {{"value", "old text"}, {"caret", 8}}, "old text and more"},
        {"the program pasted another text",
         {{"value", "old text"}, {"caret", 8}, {"pastes_instead", " and other words"}},
         "old text and other words"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimInline d(one_window(paste_check_scene(c.field), "draft"));
        WriteRequest r;
        r.text = " and more";
        r.expected_pid = 500;
        const auto out = paste_at_cursor(*d.rt, r);
        d.pass(5000ms);
        EXPECT_EQ(*d.sim->value_of("draft"), c.value);
        EXPECT_EQ(paste_keys(d), 1u) << "no second key";
        if (c.field.contains("pastes_instead")) {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().kind, "field_lost");
            EXPECT_EQ(out.error().detail, "paste_differs");
            EXPECT_EQ(out.error().message, kPasteDiffers);
            EXPECT_EQ(d.clipboard(), " and more");
        } else {
            ASSERT_TRUE(out.has_value()) << out.error().message;
            EXPECT_EQ(d.clipboard(), "user clip");
        }
    }
}

// A page's editor takes a rewrite of several lines one line at a time; a
// line that went in as another text stops it there.
TEST(PasteCheck, ALineThatWentInAsAnotherTextStopsTheLineByLinePaste) {
    const std::string draft = "Dear Ann,\nthe plan is fine.\nsee you soon.\nBye";
    struct Case {
        const char* name;
        json field;
        std::string value;
        std::size_t pastes;
    } cases[] = {
        {"every line goes in", json::object(), "Dear Ann,\nthe plan works.\nsee you Friday.\nBye", 2},
        // Lines go in from the last one up: the first one pasted brought
        // another text, and the line above it is left as it was.
        {"a line brought another text", {{"pastes_instead", "something else"}},
         "Dear Ann,\nthe plan is fine.\nsomething else\nBye", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json field{{"value", draft}, {"caret", 0}, {"framework", "Chromium"}};
        field.update(c.field);
        SimInline d(one_window(paste_check_scene(field), "draft"));
        auto f = read_focused_field(*d.rt, true, false);
        ASSERT_TRUE(f.has_value()) << f.error().message;
        ASSERT_TRUE(f->target_id.has_value());
        DeliverRequest r;
        r.text = "the plan works.\nsee you Friday.";
        r.target_id = *f->target_id;
        r.expected_pid = 500;
        r.full_slice = "the plan is fine.\nsee you soon.";
        r.slice_start_utf16 = 10;
        r.fallback_mode = "cascade";
        r.skip_ax_write = true;
        const auto out = deliver_to_target(*d.rt, r);
        d.pass(5000ms);
        EXPECT_EQ(*d.sim->value_of("draft"), c.value);
        EXPECT_EQ(paste_keys(d), c.pastes);
        if (c.pastes == 2) {
            ASSERT_TRUE(out.has_value()) << out.error().message;
            EXPECT_EQ(out->method, "range_paste");
            EXPECT_EQ(d.clipboard(), "user clip");
        } else {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().kind, "field_lost");
            EXPECT_EQ(out.error().detail, "line_paste_differs");
            EXPECT_EQ(out.error().message, kPasteDiffers);
            EXPECT_EQ(d.clipboard(), "the plan works.\nsee you Friday.");
        }
    }
}

// A page's editor whose last line is pasted over keeps that line's first
// character through the paste and removes it after, selected through the
// tree. The page's own caret move at the paste's end can come after that
// selection and take it away: the character is selected again once the
// field was read again, and only a selection that reads back as it gets
// the key that removes it.
TEST(PasteCheck, AKeptCharacterWhoseSelectionThePageTookAwayIsSelectedAgain) {
    const std::string draft = "Dear Ann,\nthe plan is fine.";
    struct Case {
        const char* name;
        std::uint32_t late;  // selections the page takes away after the paste
        bool lands;
    } cases[] = {
        {"the selection stays", 0, true},
        {"the page took the first selection away", 1, true},
        {"the page takes every selection away", 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json field{{"value", draft},         {"caret", 27},           {"framework", "Gecko"},
                   {"last_line_takes_break", true}, {"paste_caret_late", c.late}};
        SimInline d(one_window(paste_check_scene(field), "draft"));
        auto f = read_focused_field(*d.rt, true, false);
        ASSERT_TRUE(f.has_value()) << f.error().message;
        ASSERT_TRUE(f->target_id.has_value());
        DeliverRequest r;
        r.text = "the plan works.";
        r.target_id = *f->target_id;
        r.expected_pid = 500;
        r.full_slice = "the plan is fine.";
        r.slice_start_utf16 = 10;
        r.fallback_mode = "cascade";
        r.skip_ax_write = true;
        const auto out = deliver_to_target(*d.rt, r);
        d.pass(5000ms);
        EXPECT_EQ(paste_keys(d), 1u);
        EXPECT_EQ(d.clipboard(), "user clip");
        if (c.lands) {
            ASSERT_TRUE(out.has_value()) << out.error().message;
            EXPECT_EQ(*d.sim->value_of("draft"), "Dear Ann,\nthe plan works.");
        } else {
            // The field holds the rewrite with the kept character before
            // it, no key went to remove it, and the words say so.
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().detail, "kept_char_unselected");
            EXPECT_EQ(*d.sim->value_of("draft"), "Dear Ann,\ntthe plan works.");
            const auto keys = d.sim->injected_keys();
            EXPECT_EQ(std::count(keys.begin(), keys.end(), pf::KeyRecord::press(pf::Key::backspace)), 0);
        }
    }
}

}  // namespace
}  // namespace tarnwick::inline_windows
