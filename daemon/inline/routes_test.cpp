#include "daemon/inline/routes.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "core/api/inline_requests.h"
#include "core/api/typed_record.h"
#include "daemon/inline/clipboard_ops.h"
#include "daemon/inline/inline_fixture.h"
#include "daemon/runtime/state.h"
#include "daemon/server/reply.h"
#include "testing/test_routes.h"

namespace tarnwick::inline_windows {
namespace {

using nlohmann::json;
using testing::one_window;
using testing::SimInline;
using namespace std::chrono_literals;

json field_tree(bool password = false) {
    json field{{"id", "draft"}, {"role", "entry"}, {"name", "Draft"}, {"value", "Dear Ann, thanks a lot."},
               {"text", true}, {"rect", {10, 40, 500, 200}}, {"selection", {10, 12}}, {"password", password}};
    return json{{"id", "root"}, {"role", "frame"}, {"name", "Notes"}, {"children", {field}}};
}

struct InlineRoutes : ::testing::Test {
    std::unique_ptr<SimInline> d;
    server::RouteTable table;
    server::RouteContext ctx;

    void open(json scene) {
        d = std::make_unique<SimInline>(std::move(scene));
        ASSERT_TRUE(register_routes(table, d->rt).has_value());
        ctx.app = state::AppState::restore(state::StateSettings{});
    }
    server::RouteResult post(std::string_view path, std::string_view body) {
        return tarnwick::testing::route_post(table, path, body, ctx);
    }
};

TEST_F(InlineRoutes, ReadThenDeliverThroughTheRoutes) {
    open(one_window(field_tree(), "draft"));
    const auto before = clip::save(*d->sim->services().clipboard).formats;
    // A body that is not JSON at all is the caller's mistake; options it
    // does not know, or of another type, are let be.
    {
        auto refused = post("/inline/read", "not json");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().status(), 400);
    }
    for (std::string_view body : {"", "{\"with_local_context\": \"no\"}"}) {
        auto r = post("/inline/read", body);
        ASSERT_TRUE(r.has_value()) << body;
        EXPECT_TRUE(r->contains("target_id")) << body;
        EXPECT_EQ((*r)["refine_state"], "cold");
    }
    auto r = post("/inline/read", "{}");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ((*r)["value"], "Dear Ann, thanks a lot.");
    EXPECT_EQ((*r)["selected_text"], "thanks a lot");
    EXPECT_EQ((*r)["selection_offset"], 10);
    EXPECT_EQ((*r)["selection_length"], 12);
    EXPECT_EQ((*r)["capture_excluded"], false);
    EXPECT_TRUE(r->contains("ax_ms"));
    EXPECT_TRUE(r->contains("elem_rect"));
    const auto id = (*r)["target_id"].get<std::uint64_t>();

    // The read taken again without the context walk (after a slow one)
    // holds a target and the caret all the same: the result is written
    // through the field's text, not by keys chosen blind.
    auto skipped = post("/inline/read", "{\"with_local_context\": false}");
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ((*skipped)["refine_state"], "skipped");
    EXPECT_FALSE(skipped->contains("elem_rect"));
    EXPECT_EQ((*skipped)["selection_offset"], 10);
    EXPECT_EQ((*skipped)["selection_length"], 12);
    ASSERT_TRUE(skipped->contains("target_id"));
    EXPECT_NE((*skipped)["target_id"], id);

    auto frame = post("/inline/target-frame", json{{"target_id", id}}.dump());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ((*frame)["alive"], true);
    EXPECT_EQ((*frame)["visible"], true);

    auto bad = post("/inline/deliver", "{\"target_id\": 1}");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message.find("text"), std::string::npos) << bad.error().message;

    auto out = post("/inline/deliver", json{{"text", "many thanks"},
                                            {"target_id", id},
                                            {"expected_pid", 500},
                                            {"full_slice", "thanks a lot"},
                                            {"slice_start_utf16", 10},
                                            {"fallback_mode", "cascade"},
                                            {"readback", true}}
                                           .dump());
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ((*out)["ok"], true);
    EXPECT_EQ((*out)["method"], "range_paste");
    EXPECT_EQ((*out)["field_after"], "Dear Ann, many thanks.");
    EXPECT_FALSE(out->contains("fallback_reason"));
    d->pass(2500ms);
    EXPECT_EQ(clip::save(*d->sim->services().clipboard).formats, before);

    auto gone = post("/inline/deliver", json{{"text", "x"}, {"target_id", id}}.dump());
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(*gone, (json{{"ok", true}, {"method", "not_attempted"}, {"field_after", nullptr}, {"readback_ms", 0}}));
}

// The caller's leave to reuse a context read moments ago changes nothing:
// the field is read afresh, so the reply is the same whichever it sends
// (but for the new target and the timings of each read).
TEST_F(InlineRoutes, AReadThatMayReuseAContextGivesTheSameReplyAsAFreshOne) {
    open(one_window(field_tree(), "draft"));
    auto read = [&](const api::FieldReadOptions& o) {
        auto r = post("/inline/read", api::record_to_json(o).dump());
        EXPECT_TRUE(r.has_value()) << r.error().message;
        json got = r.value_or(json::object());
        for (const char* varies : {"target_id", "ax_ms", "refine_ms"}) {
            EXPECT_TRUE(got.contains(varies)) << varies;
            got.erase(varies);
        }
        return got;
    };
    for (bool with_local_context : {true, false}) {
        SCOPED_TRACE(with_local_context);
        const json fresh = read({.with_local_context = with_local_context, .allow_cached_context = false});
        EXPECT_EQ(fresh["value"], "Dear Ann, thanks a lot.");
        EXPECT_EQ(read({.with_local_context = with_local_context, .allow_cached_context = true}), fresh);
    }
    EXPECT_FALSE(api::FieldReadOptions{}.allow_cached_context);
}

TEST_F(InlineRoutes, TheRefinerCleansBothContextTextsOfTheSurface) {
    open(one_window(field_tree(), "draft"));
    std::vector<std::string> seen;
    d->rt->set_refiner([&](const std::string& app, const std::optional<std::string>& domain, const std::string& local,
                           const std::string& context) -> std::optional<Refined> {
        seen.push_back(app + "|" + domain.value_or("-"));
        if (local.empty()) return std::nullopt;
        return Refined{"refined local", "refined " + context, "stale"};
    });
    auto r = post("/inline/read", "{}");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ((*r)["refine_state"], "stale");
    EXPECT_EQ((*r)["local_context"], "refined local");
    EXPECT_TRUE((*r)["context"].get<std::string>().starts_with("refined "));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (*r)["app"].get<std::string>() + "|-");
    // A read without context is never refined.
    auto fast = post("/inline/read", "{\"with_local_context\": false}");
    EXPECT_EQ((*fast)["refine_state"], "skipped");
    EXPECT_EQ(seen.size(), 1u);
}

// A refinement that is slow or fails never holds up or spoils the read: it
// answers with the texts as read and says why.
TEST_F(InlineRoutes, ASlowOrFailingRefinementLeavesTheTextsAsRead) {
    open(one_window(field_tree(), "draft"));
    BlockingPool pool(2);
    ctx.blocking = &pool;
    auto plain = post("/inline/read", "{}");
    ASSERT_TRUE(plain.has_value()) << plain.error().message;

    // Held until the read has answered, so it cannot finish in time.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    d->rt->set_refiner([released](const std::string&, const std::optional<std::string>&, const std::string&,
                                  const std::string&) -> std::optional<Refined> {
        released.wait();
        return Refined{"late local", "late context", "fresh"};
    });
    auto slow = post("/inline/read", "{}");
    release->set_value();
    ASSERT_TRUE(slow.has_value()) << slow.error().message;
    EXPECT_EQ((*slow)["refine_state"], "timeout");
    EXPECT_EQ((*slow)["local_context"], (*plain)["local_context"]);
    EXPECT_EQ((*slow)["context"], (*plain)["context"]);

    struct Case {
        const char* name;
        Refiner refiner;
    } failing[] = {
        {"no answer", [](const std::string&, const std::optional<std::string>&, const std::string&,
                         const std::string&) -> std::optional<Refined> { return std::nullopt; }},
        {"throws", [](const std::string&, const std::optional<std::string>&, const std::string&,
                      const std::string&) -> std::optional<Refined> { throw std::runtime_error("dictionary gone"); }},
    };
    for (auto& c : failing) {
        d->rt->set_refiner(c.refiner);
        auto r = post("/inline/read", "{}");
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ((*r)["refine_state"], "error") << c.name;
        EXPECT_EQ((*r)["local_context"], (*plain)["local_context"]) << c.name;
    }
    pool.join();
}

TEST_F(InlineRoutes, PasswordFieldIsRefusedWithItsKind) {
    open(one_window(field_tree(true), "draft"));
    auto r = post("/inline/read", "{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, "password_field");
    const std::string reply = server::format_route_error(r.error());
    EXPECT_NE(reply.find("\"kind\":\"password_field\""), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Dear Ann"), std::string::npos);
    auto rich = post("/inline/focus-rich", "");
    ASSERT_TRUE(rich.has_value());
    EXPECT_FALSE(rich->contains("value"));
    EXPECT_EQ((*rich)["is_editor"], false);
    auto frame = post("/inline/focus-frame", "{\"identity\": true}");
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ((*frame)["password"], true);
}

// The field's rich description as the daemon has always written it; a
// field it may not read (a password field, or no desktop to ask) is
// described by its role alone.
TEST_F(InlineRoutes, FocusRichRepliesKeepTheirBytes) {
    // `selection`: its start and length.
    const auto plain_field = [](json selection) {
        json field{{"id", "draft"}, {"role", "entry"}, {"name", "Draft"}, {"value", "Dear Ann"},
                   {"text", true}, {"rect", {10, 40, 500, 200}}};
        if (!selection.is_null()) field["selection"] = selection;
        return json{{"id", "root"}, {"role", "frame"}, {"name", "Notes"}, {"children", {field}}};
    };
    struct Case {
        const char* name;
        json scene;
        const char* want;
    };
    const Case cases[] = {
        {"a selection", one_window(plain_field(json::array({5, 3})), "draft"),
         R"({"app":"notes","aria_label":"Draft","axidentifier":"","field_label":"","is_editor":true,)"
         R"("local_context":"","pid":500,"role":"TextField","selected_text":"Ann","selection_length":null,)"
         R"("selection_offset":null,"value":"Dear Ann"})"},
        {"a caret", one_window(plain_field(json::array({3, 0})), "draft"),
         R"({"app":"notes","aria_label":"Draft","axidentifier":"","field_label":"","is_editor":true,)"
         R"("local_context":"","pid":500,"role":"TextField","selected_text":"","selection_length":0,)"
         R"("selection_offset":null,"value":"Dear Ann"})"},
        {"a password field", one_window(field_tree(true), "draft"),
         R"({"app":"","is_editor":false,"pid":500,"role":"TextField"})"},
    };
    for (const auto& c : cases) {
        table = server::RouteTable{};
        open(c.scene);
        auto rich = post("/inline/focus-rich", "");
        ASSERT_TRUE(rich.has_value()) << c.name;
        EXPECT_EQ(rich->dump(), c.want) << c.name;
    }
}

TEST_F(InlineRoutes, ReleaseFocusAndWriteRoutes) {
    open(one_window(field_tree(), "draft"));
    auto r = post("/inline/read", "{}");
    ASSERT_TRUE(r.has_value());
    const auto id = (*r)["target_id"].get<std::uint64_t>();
    for (int i = 0; i < 2; ++i) {
        auto rel = post("/inline/target-release", json{{"target_id", id}}.dump());
        ASSERT_TRUE(rel.has_value());
        EXPECT_EQ(*rel, json({{"ok", true}}));
    }
    EXPECT_TRUE(d->rt->target_ids().empty());
    auto frame = post("/inline/target-frame", json{{"target_id", id}}.dump());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ((*frame)["alive"], false);

    auto focus = post("/inline/dictation-focus", "");
    ASSERT_TRUE(focus.has_value());
    EXPECT_EQ((*focus)["role"], "TextField");
    EXPECT_EQ((*focus)["pid"], 500);
    ASSERT_TRUE((*focus)["dictation_target_token"].is_string());
    EXPECT_EQ((*focus)["dictation_target_token"].get<std::string>().size(), 64u);

    auto rich = post("/inline/focus-rich", "");
    ASSERT_TRUE(rich.has_value());
    EXPECT_EQ((*rich)["value"], "Dear Ann, thanks a lot.");
    EXPECT_EQ((*rich)["is_editor"], true);
    EXPECT_EQ((*rich)["app"], "notes");

    auto missing = post("/inline/type", "{}");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find("missing field `text`"), std::string::npos) << missing.error().message;
    auto wrong = post("/inline/type", "{\"text\": \"x\", \"char_delay_ms\": \"many\"}");
    ASSERT_FALSE(wrong.has_value());

    ASSERT_TRUE(post("/inline/write", "{\"text\": \"replaced\", \"expected_pid\": 500}").has_value());
    EXPECT_EQ(*d->sim->value_of("draft"), "replaced");
    ASSERT_TRUE(post("/inline/type-burst", "{\"text\": \"!\"}").has_value());
    EXPECT_EQ(*d->sim->value_of("draft"), "replaced!");
}

}  // namespace
}  // namespace tarnwick::inline_windows

namespace tarnwick::inline_windows {
namespace {

TEST_F(InlineRoutes, FocusFrameWidensAComboBoxAnchorOverItsIcon) {
    json combo{{"id", "combo"},
               {"role", "combo box"},
               {"rect", {90, 10, 320, 30}},
               {"children",
                {{{"id", "icon"}, {"role", "push button"}, {"name", "Search"}, {"rect", {94, 15, 16, 16}}},
                 {{"id", "query"}, {"role", "entry"}, {"name", "Search mail"}, {"value", ""}, {"text", true},
                  {"rect", {120, 10, 280, 30}}}}}};
    open(one_window(json{{"id", "root"}, {"role", "frame"}, {"name", "Mail"}, {"children", {combo}}}, "query"));
    auto frame = post("/inline/focus-frame", "{\"identity\": true}");
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ((*frame)["role"], "TextField");
    EXPECT_EQ((*frame)["anchor_rect"], (json{{"x", 90.0}, {"y", 10.0}, {"w", 310.0}, {"h", 30.0}}));
    EXPECT_EQ((*frame)["char_count"], 0);
    // A plain edit field has no anchor.
    auto plain = post("/inline/focus-frame", "{\"pid\": 500}");
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->contains("anchor_rect"));
}

// A composer's recipient line: the "To" label stands right in front of the
// one-line field, and the quib beside the field goes in front of the label.
TEST_F(InlineRoutes, FocusFrameWidensAOneLineFieldsAnchorOverItsLabel) {
    json row{{"id", "row"},
             {"role", "panel"},
             {"rect", {10, 40, 600, 28}},
             {"children",
              {{{"id", "to-label"}, {"role", "label"}, {"name", "To"}, {"rect", {16, 46, 30, 16}}},
               {{"id", "to"}, {"role", "entry"}, {"name", "To"}, {"value", ""}, {"text", true},
                {"rect", {54, 40, 520, 28}}}}}};
    open(one_window(json{{"id", "root"}, {"role", "frame"}, {"name", "Write"}, {"children", {row}}}, "to"));
    auto frame = post("/inline/focus-frame", "{\"identity\": true}");
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ((*frame)["anchor_rect"], (json{{"x", 10.0}, {"y", 40.0}, {"w", 564.0}, {"h", 28.0}}));
}

// A tall editor keeps its own edge: what stands beside it is no label.
TEST_F(InlineRoutes, FocusFrameKeepsATallEditorsEdge) {
    json body{{"id", "body"}, {"role", "entry"}, {"name", "Message body"}, {"value", ""}, {"text", true},
              {"rect", {54, 80, 560, 300}}};
    json side{{"id", "side"}, {"role", "panel"}, {"rect", {10, 80, 600, 300}},
              {"children", {{{"id", "list"}, {"role", "list"}, {"rect", {10, 80, 40, 300}}}, body}}};
    open(one_window(json{{"id", "root"}, {"role", "frame"}, {"name", "Write"}, {"children", {side}}}, "body"));
    auto tall = post("/inline/focus-frame", "{\"identity\": true}");
    ASSERT_TRUE(tall.has_value());
    EXPECT_FALSE(tall->contains("anchor_rect")) << tall->dump();
}

// Decoding failures through the routes: the caller's mistake (400), with
// the "invalid body: " prefix on every route but the dictation paste.
TEST_F(InlineRoutes, BodiesThatDoNotDecodeAreRefusedWithTheRouteRecordsMessage) {
    open(one_window(field_tree(), "draft"));
    struct Case {
        const char* path;
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        {"/inline/select-range", R"({"start_utf16": 3})", "invalid body: missing field `length_utf16` (line 1, column 18)"},
        {"/inline/paste-dictation", "[]", "invalid length 0, expected record Req with 2 elements (line 1, column 2)"},
        {"/inline/paste-dictation", R"({"text":"w","target_token":3})",
         "invalid type: integer `3`, expected a string (line 1, column 28)"},
        {"/inline/type", "[]", "invalid body: invalid length 0, expected record Req with 18 elements (line 1, column 2)"},
        {"/inline/replace-after-mention", "[]", "invalid body: invalid length 0, expected record Req with 3 elements (line 1, column 2)"},
        {"/inline/deliver", "[7]",
         "invalid body: invalid length 1, expected record DeliverToTargetRequest with 20 elements (line 1, column 3)"},
        {"/inline/deliver", "{}", "invalid body: missing field `target_id` (line 1, column 2)"},
    };
    for (const auto& c : cases) {
        auto r = post(c.path, c.body);
        ASSERT_FALSE(r.has_value()) << c.path << " " << c.body;
        EXPECT_EQ(r.error().message, c.message) << c.path << " " << c.body;
        EXPECT_EQ(r.error().client_status, 400) << c.path << " " << c.body;
    }
    // Positional bodies in the records' own order reach the field.
    ASSERT_TRUE(post("/inline/replace-after-mention", R"(["Dear Bob", 500, 0])").has_value());
    EXPECT_EQ(*d->sim->value_of("draft"), "DDear Bob");
    ASSERT_TRUE(post("/inline/select-range", "[0, 5, 500]").has_value());
    ASSERT_TRUE(post("/inline/type-burst", R"(["Hey!", 500])").has_value());
    EXPECT_EQ(*d->sim->value_of("draft"), "Hey! Bob");
}

TEST_F(InlineRoutes, AWindowTheCaptureLeavesOutAnswersTheEmptyFocusFrame) {
    open(one_window(field_tree(), "draft"));
    const json empty = json::parse(R"({"caret_rect":null,"elem_rect":null,"pid":0})");
    auto seen = post("/inline/focus-frame", "{\"identity\": true}");
    ASSERT_TRUE(seen.has_value());
    ASSERT_EQ((*seen)["pid"], 500);
    const std::string app = (*seen)["app"].get<std::string>();
    struct Case {
        const char* name;
        std::vector<blacklist::BlacklistRule> rules;
        std::string body;
        bool empty;
    };
    const Case cases[] = {
        {"excluded app, identity", {{"app", app}}, "{\"identity\": true}", true},
        {"excluded title, identity", {{"title_contains", "Notes"}}, "[0, true]", true},
        {"excluded app, no identity", {{"app", app}}, "{}", false},
        {"other app excluded", {{"app", "somethingelse"}}, "{\"identity\": true}", false},
    };
    for (const auto& c : cases) {
        ctx.app->set_blacklist_rules(c.rules);
        auto r = post("/inline/focus-frame", c.body);
        ASSERT_TRUE(r.has_value()) << c.name;
        if (c.empty) {
            EXPECT_EQ(*r, empty) << c.name;
        } else {
            EXPECT_EQ((*r)["pid"], 500) << c.name;
            EXPECT_TRUE((*r)["elem_rect"].is_object()) << c.name;
            EXPECT_FALSE(r->contains("capture_excluded")) << c.name;
        }
    }
}

// A browser's frame says whether the field is the browser's own (outside
// every page) and names the domain of the page a field belongs to; other
// programs' frames carry neither.
TEST_F(InlineRoutes, ABrowsersFocusFrameNamesThePagesDomainOrItsOwnControls) {
    auto scene = [](const char* page_address) {
        json prompt{{"id", "prompt"}, {"role", "entry"}, {"name", "Message"}, {"value", ""}, {"text", true},
                    {"rect", {100, 400, 500, 40}}};
        json page{{"id", "page"}, {"role", "document web"}, {"name", "Chat"}, {"value", page_address},
                  {"rect", {0, 60, 800, 540}}, {"children", {prompt}}};
        json address{{"id", "address"}, {"role", "entry"}, {"name", "Address and search bar"},
                     {"value", "chatgpt.com"}, {"text", true}, {"rect", {100, 10, 500, 30}}};
        return json{{"id", "root"}, {"role", "frame"}, {"name", "Chat"}, {"children", {address, page}}};
    };
    const std::string chromium = "/usr/bin/chrome";
    struct Case {
        const char* name;
        const char* page_address;
        const char* focus;
        std::string image;
        json browser_chrome;  // null: left out
        json domain;          // null: left out
    };
    const Case cases[] = {
        {"a page's field", "https://www.chatgpt.com/c/12?x=1", "prompt", chromium, false, "chatgpt.com"},
        {"the address bar", "https://www.chatgpt.com/c/12?x=1", "address", chromium, true, nullptr},
        {"a page without a web address", "about:blank", "prompt", chromium, false, nullptr},
        {"not a browser", "https://www.chatgpt.com/c/12?x=1", "prompt", "/usr/bin/notes", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        table = server::RouteTable();  // the routes of this case's desktop
        open(one_window(scene(c.page_address), c.focus, c.image, "Chat"));
        auto r = post("/inline/focus-frame", "{\"identity\": true}");
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ((*r)["pid"], 500) << c.name;
        EXPECT_EQ((*r)["role"], "TextField") << c.name;
        EXPECT_EQ(r->value("browser_chrome", json()), c.browser_chrome) << c.name << " " << r->dump();
        EXPECT_EQ(r->value("domain", json()), c.domain) << c.name << " " << r->dump();
        // The frame without identity names no program and so carries neither.
        auto plain = post("/inline/focus-frame", "{}");
        ASSERT_TRUE(plain.has_value()) << c.name;
        EXPECT_FALSE(plain->contains("browser_chrome") || plain->contains("domain")) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick::inline_windows
