#include "gui/client/inline_calls.h"

#include <gtest/gtest.h>

#include "core/api/body_decode.h"
#include "core/api/routes.h"
#include "core/api/test_records.h"
#include "testing/fake_daemon.h"

namespace tarnwick::gui::client {
namespace {

using nlohmann::json;
using tarnwick::testing::DaemonReply;
using tarnwick::testing::FakeDaemon;

TEST(InlineCalls, RepliesAreReadLeniently) {
    auto f = read_focused_field(json::parse(R"({"selection_offset":-3,"selection_length":3.0,"pid":"12","app":"Mail",
        "value":7,"is_editor":true,"compose_header":[["To"," ada@x.io "],[" ","x"],["a"],"s",["Cc","b@y.io","z"]]})"));
    EXPECT_EQ(f.selection_offset, -3);
    EXPECT_FALSE(f.selection_length);
    EXPECT_EQ(f.pid, 0);
    EXPECT_EQ(f.app, "Mail");
    EXPECT_EQ(f.value, "");
    EXPECT_TRUE(f.is_editor);
    ASSERT_EQ(f.compose_header.size(), 2u);
    EXPECT_EQ(f.compose_header[0], std::make_pair(std::string("To"), std::string("ada@x.io")));
    EXPECT_EQ(f.compose_header[1], std::make_pair(std::string("Cc"), std::string("b@y.io")));

    auto r = read_inline_read(json::parse(R"({"target_id":-1,"elem_rect":{"x":10,"y":20.5}})"));
    EXPECT_FALSE(r.target_id);
    EXPECT_EQ(r.elem_rect, (FieldRect{10, 20.5, 0, 0}));
    EXPECT_FALSE(r.caret_rect);
    EXPECT_FALSE(read_inline_read(json::parse(R"({"target_id":2.5})")).target_id);
    EXPECT_EQ(read_inline_read(json::parse(R"({"target_id":9})")).target_id, 9u);
    // The full read gives its timings; the quick read has none. Both keep
    // the header lines that have a label and a value, trimmed.
    const char* read_body = R"({"ax_ms":12,"refine_ms":3,"capture_excluded":true,"selection_offset":4,"lines_are_blocks":true,
        "compose_header":[["To"," ada@x.io "],[" ","x"],["a"],"s",["Cc","b@y.io","z"]]})";
    for (const auto& [full, got] : {std::pair{true, read_inline_read(json::parse(read_body))},
                                    std::pair{false, read_inline_read_fast(json::parse(read_body))}}) {
        SCOPED_TRACE(full);
        EXPECT_EQ(got.ax_ms, full ? std::optional<std::uint64_t>(12) : std::nullopt);
        EXPECT_EQ(got.refine_ms, full ? std::optional<std::uint64_t>(3) : std::nullopt);
        EXPECT_TRUE(got.field.capture_excluded);
        EXPECT_EQ(got.field.selection_offset, 4);
        EXPECT_EQ(got.field.compose_header, f.compose_header);
        EXPECT_TRUE(got.field.lines_are_blocks);
    }
    EXPECT_FALSE(r.field.lines_are_blocks);

    auto t = read_target_frame(json::parse(R"({"alive":true,"caret_rect":null})"));
    EXPECT_TRUE(t.alive);
    EXPECT_FALSE(t.visible);
    EXPECT_FALSE(t.caret_rect || t.elem_rect);
    // A rectangle's coordinate that is null or no number counts as 0; a
    // rectangle that is no object is none.
    auto odd = read_target_frame(
        json::parse(R"({"alive":"yes","visible":true,"elem_rect":{"x":null,"y":"2","w":30,"h":4.5},"caret_rect":[1]})"));
    EXPECT_FALSE(odd.alive);
    EXPECT_TRUE(odd.visible);
    EXPECT_EQ(odd.elem_rect, (FieldRect{0, 0, 30, 4.5}));
    EXPECT_FALSE(odd.caret_rect);
    EXPECT_FALSE(read_target_frame(json::parse("[]")).alive);
}

TEST(InlineCalls, RoutesBodiesAndReleases) {
    FakeDaemon daemon{"t"};
    daemon.on_unmatched(DaemonReply{200, "{}"});
    // The read as the daemon writes it (the test below checks it could).
    daemon.on("/inline/read", DaemonReply{200, R"({"app":"Mail","aria_label":"","axidentifier":"","browser_class":false,
        "caret_above_body":false,"caret_rect":{"h":4,"w":3,"x":1,"y":2},"context":"","field_label":"","frontmost_pid":12,
        "keyboard_only":false,"local_context":"","pid":12,"role":"TextArea","selected_text":"","selection_length":null,
        "selection_offset":null,"target_id":7,"url":"","value":"","window_title":"Draft","capture_excluded":false,
        "ax_ms":3,"refine_ms":0,"refine_state":"cold"})"});
    daemon.on("/inline/target-release", DaemonReply{200, R"({"ok":true})"});
    daemon.on("/inline/dictation-focus",
              DaemonReply{200, R"({"app":"","dictation_target_token":"tok","frontmost_pid":0,"password":true,"pid":7,)"
                               R"("role":"TextField","subrole":""})"});
    daemon.on("/inline/type", DaemonReply{409, R"({"error":"focus moved","kind":"focus_changed"})"});
    auto c = *build_client_with_token(daemon.port(), "t");

    auto read = read_inline_field(c, true, false);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->target_id, 7u);
    EXPECT_EQ(read->caret_rect, (FieldRect{1, 2, 3, 4}));
    EXPECT_EQ(json::parse(daemon.requests_to("/inline/read")[0].body),
              json::parse(R"({"with_local_context":true,"allow_cached_context":false})"));
    auto d = focus_dictation_target(c);
    EXPECT_TRUE(d->password);
    EXPECT_EQ(d->dictation_target_token, "tok");
    auto typed = type_text(c, TypeRequest{"hi"});
    ASSERT_FALSE(typed);
    ASSERT_TRUE(typed.error().daemon);
    EXPECT_EQ(typed.error().daemon->kind, InlineErrorKind::FocusChanged);
    // The body names every field of its record; no selection to expect goes
    // out as null.
    const auto sent = json::parse(daemon.requests_to("/inline/type")[0].body);
    EXPECT_EQ(sent.size(), api::records::type_text().fields.size());
    EXPECT_TRUE(sent.at("expect_selection").is_null());

    Workers workers("test");
    std::optional<std::uint64_t> none;
    release_target_in_background(workers, none, c);
    std::optional<std::uint64_t> held = 7;
    release_target_if_replaced(workers, held, c, 7);  // same id: nothing
    release_target_if_replaced(workers, held, c, 8);  // replaced: release 7, holder kept
    EXPECT_EQ(held, 7u);
    release_target_in_background(workers, held, c);
    EXPECT_FALSE(held);
    ASSERT_TRUE(daemon.wait_for("/inline/target-release", 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(daemon.requests_to("/inline/target-release").size(), 2u);
    EXPECT_EQ(json::parse(daemon.requests_to("/inline/target-release")[0].body)["target_id"], 7);
    // The typing and the two releases.
    EXPECT_EQ(api::test::expect_bodies_fit_their_records(daemon.requests()), 3u);
    // The focus, the read and the two releases were answered as the daemon
    // answers.
    EXPECT_EQ(api::test::expect_replies_fit_their_records(daemon.requests()), 4u);
}

TEST(InlineCalls, OverlayAnchorAndPlaceholders) {
    const FieldRect elem{100, 100, 200, 30};
    EXPECT_EQ(overlay_anchor(elem, FieldRect{80, 140, 1, 1}, false)->kind, OverlayAnchor::Kind::Caret);
    auto field = overlay_anchor(elem, FieldRect{70, 140, 1, 1}, true);
    EXPECT_EQ(field->kind, OverlayAnchor::Kind::Field);
    EXPECT_TRUE(field->caret_at_end);
    EXPECT_FALSE(overlay_anchor(std::nullopt, std::nullopt, false));

    using namespace placeholder;
    EXPECT_TRUE(is_compose_placeholder("  PRESS / FOR HELP ME WRITE "));
    EXPECT_EQ(strip_placeholder_first_line("Press / for help me write\r\n\r\nHi Ada"), "Hi Ada");
    EXPECT_FALSE(strip_placeholder_first_line("Hi\nPress / for help me write"));
    EXPECT_FALSE(strip_placeholder_first_line("\nPress / for help me write"));
    EXPECT_TRUE(is_only_invisible("\u200B "));
    for (const char* no : {" ", "", "\u200Ba"}) EXPECT_FALSE(is_only_invisible(no)) << no;
    EXPECT_TRUE(is_ai_tip_placeholder("Tip: hit Cmd+J for AI"));
    EXPECT_FALSE(is_ai_tip_placeholder("tip: hit ctrl+j for ai"));
}

}  // namespace
}  // namespace tarnwick::gui::client
