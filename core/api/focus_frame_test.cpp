#include "core/api/focus_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace tarnwick::api {
namespace {

using nlohmann::json;

TEST(FocusFrameRecord, WrittenWithTheKeysOfWhatIsKnown) {
    FocusFrame full;
    full.pid = 42;
    full.elem_rect = ScreenRect{1, 2, 300, 40};
    full.caret_rect = ScreenRect{5, 6, 1, 18};
    full.app = "gedit";
    full.role = "TextArea";
    full.password = true;
    full.descriptor = "Body";
    full.domain = "example.org";
    full.char_count = 12;
    full.caret_at_end = false;
    full.editable = true;
    full.browser_chrome = false;
    full.anchor_rect = ScreenRect{0, 2, 320, 40};
    FocusFrame bare;
    bare.pid = 7;
    bare.caret_rect = ScreenRect{std::numeric_limits<double>::quiet_NaN(), 1, std::numeric_limits<double>::infinity(), 2};
    struct Case {
        const char* name;
        FocusFrame frame;
        const char* wire;
    };
    const Case cases[] = {
        {"empty frame", FocusFrame{}, R"({"caret_rect":null,"elem_rect":null,"pid":0})"},
        {"every key",
         full,
         R"({"anchor_rect":{"h":40.0,"w":320.0,"x":0.0,"y":2.0},"app":"gedit","browser_chrome":false,)"
         R"("caret_at_end":false,"caret_rect":{"h":18.0,"w":1.0,"x":5.0,"y":6.0},"char_count":12,)"
         R"("descriptor":"Body","domain":"example.org","editable":true,"elem_rect":{"h":40.0,"w":300.0,"x":1.0,"y":2.0},)"
         R"("password":true,"pid":42,"role":"TextArea"})"},
        {"coordinates that are no numbers", bare, R"({"caret_rect":{"h":2.0,"w":null,"x":null,"y":1.0},"elem_rect":null,"pid":7})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(focus_frame_json(c.frame).dump(), c.wire) << c.name;
        // What is written reads back as the same frame, unless a
        // coordinate was lost on the way.
        if (!c.frame.caret_rect || std::isfinite(c.frame.caret_rect->w)) {
            EXPECT_EQ(read_focus_frame(json::parse(c.wire)), c.frame) << c.name;
        }
    }
}

TEST(FocusFrameRecord, ReadingTakesTheDefaultForWhatIsMissingOrMistyped) {
    struct Case {
        const char* name;
        const char* wire;
        FocusFrame want;
    };
    FocusFrame pid_only;
    pid_only.pid = 9;
    FocusFrame counted;
    counted.char_count = -3;
    FocusFrame rect;
    rect.elem_rect = ScreenRect{1, 2, 3, 4};
    const Case cases[] = {
        {"not an object", "[1,2]", FocusFrame{}},
        {"pid as text", R"({"pid":"9"})", FocusFrame{}},
        {"pid beyond 64 bits", R"({"pid":18446744073709551615})", FocusFrame{}},
        {"pid", R"({"pid":9,"app":7,"role":null,"caret_at_end":"yes","browser_chrome":1})", pid_only},
        {"char count as a fraction", R"({"char_count":2.5})", FocusFrame{}},
        {"negative char count kept", R"({"char_count":-3})", counted},
        {"rect with a missing side", R"({"elem_rect":{"x":1,"y":2,"w":3}})", FocusFrame{}},
        {"rect with a text side", R"({"elem_rect":{"x":1,"y":2,"w":3,"h":"4"}})", FocusFrame{}},
        {"rect", R"({"elem_rect":{"x":1,"y":2,"w":3,"h":4},"caret_rect":null})", rect},
    };
    for (const auto& c : cases) EXPECT_EQ(read_focus_frame(json::parse(c.wire)), c.want) << c.name;
}

}  // namespace
}  // namespace tarnwick::api
