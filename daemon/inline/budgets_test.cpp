// The keyboard selection fallback of the delivery, and the time budgets of
// the read: the focused-element retries, the ancestor walk's per-level
// limit, and the whole-window capture that a fresh or stale captured frame
// stands in for.
#include <gtest/gtest.h>

#include "base/blocking.h"

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "daemon/inline/clipboard_ops.h"
#include "daemon/inline/deliver.h"
#include "daemon/inline/inline_fixture.h"
#include "daemon/inline/read.h"
#include "testing/eventually.h"

namespace tarnwick::inline_windows {
namespace {

using nlohmann::json;
using testing::one_window;
using testing::SimInline;
using namespace std::chrono_literals;

json window_with(json field, json extra_children = json::array()) {
    json children = std::move(extra_children);
    children.push_back(std::move(field));
    return json{{"id", "root"}, {"role", "frame"}, {"name", "Notes"}, {"children", children}};
}

json field(std::string value, json extra = json::object()) {
    json f{{"id", "draft"}, {"role", "entry"}, {"name", "Draft"}, {"value", std::move(value)}, {"text", true},
           {"rect", {10, 40, 500, 200}}};
    for (auto& [k, v] : extra.items()) f[k] = v;
    return f;
}

TEST(KeyboardFallback, SelectsTheSliceWithKeysWhenTheRangePasteIsIgnored) {
    const std::string text = "Hello team,\r\nthe plan is fine.";
    SimInline d(one_window(window_with(field(text, {{"ignore_pastes", 1}, {"caret", 0}})), "draft"));
    const auto before = clip::save(*d.sim->services().clipboard).formats;
    auto f = read_focused_field(*d.rt, true, false);
    ASSERT_TRUE(f.has_value());
    DeliverRequest r;
    r.text = "the plan works.";
    r.target_id = *f->target_id;
    r.expected_pid = 500;
    r.full_slice = "the plan is fine.";
    r.slice_start_utf16 = 13;
    r.fallback_mode = "cascade";
    r.cascade_backspaces = 17;
    auto out = deliver_to_target(*d.rt, r);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->method, "range_keyboard_select_paste");
    EXPECT_EQ(out->fallback_reason, "paste_unchanged");
    EXPECT_EQ(*d.sim->value_of("draft"), "Hello team,\r\nthe plan works.");
    d.pass(2500ms);
    EXPECT_EQ(clip::save(*d.sim->services().clipboard).formats, before);
}

TEST(KeyboardFallback, ASliceAtTheTopIsSelectedToTheStartOfTheField) {
    SimInline d(one_window(window_with(field("abc def", {{"ignore_pastes", 1}, {"caret", 7}})), "draft"));
    auto f = read_focused_field(*d.rt, true, false);
    ASSERT_TRUE(f.has_value());
    DeliverRequest r;
    r.text = "xyz";
    r.target_id = *f->target_id;
    r.expected_pid = 500;
    r.full_slice = "abc";
    r.slice_start_utf16 = 0;
    r.fallback_mode = "cascade";
    r.cascade_backspaces = 3;
    auto out = deliver_to_target(*d.rt, r);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->method, "range_select_to_top_paste");
    EXPECT_EQ(*d.sim->value_of("draft"), "xyz def");
}

TEST(ReadBudgets, FocusedElementRetriesWaitAtMost550Ms) {
    SimInline d(one_window(window_with(field("x")), "draft"));
    d.sim->fail_always("focused_element", "not_found");
    const auto t0 = d.clock->steady();
    ASSERT_FALSE(read_focused_field(*d.rt, false, false).has_value());
    EXPECT_EQ(d.clock->steady() - t0, 550ms);
}

TEST(ReadBudgets, TheAncestorWalkStopsAfterASlowLevel) {
    // The composer's group answers slowly (1.3 s for its subtree): the walk
    // keeps that level and does not climb to the window.
    json group{{"id", "group"}, {"role", "section"}, {"cost_ms", 1300},
               {"children", {{{"id", "msg"}, {"role", "label"}, {"name", "Hello from Bob"}}, field("")}}};
    json root{{"id", "root"}, {"role", "frame"}, {"name", "Chat"},
              {"children", {{{"id", "far"}, {"role", "label"}, {"name", "Far away panel"}}, group}}};
    SimInline d(one_window(root, "draft"));
    auto f = read_focused_field(*d.rt, true, false);
    ASSERT_TRUE(f.has_value());
    EXPECT_NE(f->local_context.find("Hello from Bob"), std::string::npos) << f->local_context;
    EXPECT_EQ(f->local_context.find("Far away panel"), std::string::npos) << f->local_context;

    // Without the slow level the walk climbs on to the window.
    group.erase("cost_ms");
    json fast_root = root;
    fast_root["children"][1] = group;
    SimInline quick(one_window(fast_root, "draft"));
    auto g = read_focused_field(*quick.rt, true, false);
    ASSERT_TRUE(g.has_value());
    EXPECT_NE(g->local_context.find("Far away panel"), std::string::npos) << g->local_context;
}

struct FrameSources {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int captures = 0;
    int captures_ended = 0;
    std::optional<FrameView> recent, stale;

    // The sources hold the state alive for a capture that ends late.
    static ContextSources sources(std::shared_ptr<FrameSources> self, bool slow, BlockingPool& pool) {
        ContextSources s;
        s.pool = &pool;
        s.recent_frame = [self](std::chrono::seconds age) -> std::optional<FrameView> {
            std::lock_guard lk(self->mu);
            return age.count() <= 20 ? self->recent : self->stale;
        };
        s.capture_frame_now = [self, slow]() -> Result<FrameView> {
            std::unique_lock lk(self->mu);
            ++self->captures;
            if (slow) (void)self->cv.wait_for(lk, ::tarnwick::testing::kDaemonPatience, [&] { return self->release; });
            ++self->captures_ended;
            self->cv.notify_all();
            return FrameView{"notes", std::nullopt, "live window text", {}};
        };
        return s;
    }
    void finish() {
        std::lock_guard lk(mu);
        release = true;
        cv.notify_all();
    }
};

TEST(ReadBudgets, AFreshFrameOfThePageStandsInForTheLiveCapture) {
    BlockingPool pool(2);
    SimInline d(one_window(window_with(field("hello")), "draft"));
    auto src = std::make_shared<FrameSources>();
    src->recent = FrameView{"Notes", std::nullopt, "cached window text", {}};
    d.rt->set_context_sources(FrameSources::sources(src, false, pool));
    auto f = read_focused_field(*d.rt, true, false);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->context, "cached window text");
    EXPECT_EQ(src->captures, 0);
    // No fresh frame: the live capture within its budget.
    src->recent.reset();
    auto g = read_focused_field(*d.rt, true, false);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->context, "live window text");
    EXPECT_EQ(src->captures, 1);
}

TEST(ReadBudgets, ALiveCaptureOverBudgetFallsBackToAStaleFrameOfThePage) {
    BlockingPool pool(2);
    SimInline d(one_window(window_with(field("hello")), "draft"));
    auto src = std::make_shared<FrameSources>();
    src->stale = FrameView{"notes", std::nullopt, "stale window text", {}};
    d.rt->set_context_sources(FrameSources::sources(src, true, pool));
    // The capture blocks until the test lets it end: the read answers from
    // the stale frame while the live capture is still running.
    auto f = read_focused_field(*d.rt, true, false);
    {
        std::lock_guard lk(src->mu);
        EXPECT_EQ(src->captures, 1);
        EXPECT_EQ(src->captures_ended, 0);
    }
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->context, "stale window text");
    // The late capture ends on its own thread.
    src->finish();
    std::unique_lock lk(src->mu);
    ASSERT_TRUE(src->cv.wait_for(lk, ::tarnwick::testing::kDaemonPatience, [&] { return src->captures_ended == 1; }));
}

TEST(ReadBudgets, NoLiveCaptureStartsOnceTheDaemonIsShuttingDown) {
    // The pool is closed at shut-down: the read answers from the stale frame
    // of the page and no capture outlives the daemon.
    BlockingPool pool(2);
    ASSERT_EQ(pool.close(std::chrono::milliseconds(0)), 0u);
    SimInline d(one_window(window_with(field("hello")), "draft"));
    auto src = std::make_shared<FrameSources>();
    src->stale = FrameView{"notes", std::nullopt, "stale window text", {}};
    d.rt->set_context_sources(FrameSources::sources(src, true, pool));
    auto f = read_focused_field(*d.rt, true, false);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->context, "stale window text");
    EXPECT_EQ(src->captures, 0);
}

}  // namespace
}  // namespace tarnwick::inline_windows
