// A session that lets no program type or paste (a Wayland session, as the
// simulated desktop's Wayland profile gives it): the rewrite, the edit pad's
// result and dictation go into the field through its own editable text,
// read back to be sure, and a field that does not take them is told as a
// failure, never as a delivery.
#include <gtest/gtest.h>

#include <deque>

#include <nlohmann/json.hpp>

#include "platform/errors.h"

#include "daemon/inline/deliver.h"
#include "daemon/inline/inline_fixture.h"
#include "daemon/inline/read.h"
#include "daemon/inline/write.h"

namespace tarnwick::inline_windows {
namespace {

using json = nlohmann::json;
using testing::one_window;
using testing::SimInline;
using Profile = platform::sim::SimDesktop::SessionProfile;

const std::string kThreeParagraphs = "First paragraph stays.\n\nthe plan is fine\n\nLast paragraph stays too.";

json keyless_field(json extra) {
    json f{{"id", "draft"},  {"role", "text"},        {"name", "Draft"}, {"value", kThreeParagraphs},
           {"text", true},   {"text_edit", true},     {"framework", "GTK"},
           {"caret", 0},     {"rect", {10, 40, 500, 200}}};
    for (auto& [k, v] : extra.items()) {
        if (v.is_null()) f.erase(k);
        else f[k] = v;
    }
    return json{{"id", "root"}, {"role", "frame"}, {"name", "Notes"}, {"rect", {0, 0, 800, 600}}, {"children", {f}}};
}

using Adjust = std::function<void(platform::sim::SimDesktop&, platform::Services&)>;

// The middle paragraph's rewrite, read and delivered on a Wayland session.
struct KeylessRewrite {
    SimInline d;
    std::uint64_t target = 0;
    explicit KeylessRewrite(json extra, const Adjust& adjust = {})
        : d(one_window(keyless_field(std::move(extra)), "draft"), Profile::wayland, adjust) {
        auto f = read_focused_field(*d.rt, true, false);
        EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message);
        if (f) target = f->target_id.value_or(0);
    }
    IResult<DeliveryOutcome> deliver(const std::string& text, const std::string& mode = "cascade") {
        DeliverRequest r;
        r.text = text;
        r.fallback_text = text;
        r.target_id = target;
        r.expected_pid = 500;
        r.full_slice = "the plan is fine";
        r.slice_start_utf16 = 24;
        r.fallback_mode = mode;
        return deliver_to_target(*d.rt, r);
    }
};

TEST(WaylandProfile, WithholdsKeysClipboardAndTheWindowListButNotTheTree) {
    SimInline d(one_window(keyless_field(json::object()), "draft"), Profile::wayland);
    const auto s = d.rt->services();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->input);
    EXPECT_FALSE(s->clipboard);
    ASSERT_TRUE(s->desktop && s->automation);
    EXPECT_TRUE(s->desktop->top_level_windows().empty());
    EXPECT_TRUE(s->desktop->child_windows(100).empty());
    // The window in front and the focused field are still known.
    auto fg = s->desktop->foreground_window();
    ASSERT_TRUE(fg.has_value());
    EXPECT_EQ(*fg, 100u);
    auto f = read_focused_field(*d.rt, true, false);
    ASSERT_TRUE(f.has_value()) << f.error().message;
    EXPECT_EQ(f->value, kThreeParagraphs);
    // The same scene on X11 gives all of it.
    const auto x = d.sim->services();
    EXPECT_TRUE(x.input && x.clipboard);
    EXPECT_EQ(x.desktop->top_level_windows().size(), 2u);
}

TEST(KeylessDelivery, TheRewriteGoesInThroughTheFieldsEditableTextKeepingEveryParagraph) {
    // GTK and Qt fields take the edit (on X11 a Qt field gets the paste).
    // A text view of several lines changes only the characters that differ
    // (a range of its editable text); a one-line field takes its new value.
    for (const char* toolkit : {"GTK", "Qt"}) {
        for (const bool multi : {true, false}) {
            const char* mode = multi ? "cascade" : "select_all_paste";
            SCOPED_TRACE(std::string(toolkit) + " " + mode);
            KeylessRewrite k(json{{"framework", toolkit}, {"multi_line", multi}});
            auto out = k.deliver("The plan works for me.", mode);
            ASSERT_TRUE(out.has_value()) << out.error().message;
            EXPECT_EQ(out->method, "ax_silent");
            EXPECT_EQ(*k.d.sim->value_of("draft"),
                      "First paragraph stays.\n\nThe plan works for me.\n\nLast paragraph stays too.");
            EXPECT_TRUE(k.d.sim->injected_keys().empty());
            EXPECT_EQ(*k.d.sim->value_of("other_field"), "keep me");
        }
    }
}

TEST(KeylessDelivery, AFieldThatDoesNotTakeTheEditKeepsItsTextAndTheFailureIsSaid) {
    struct Case {
        const char* name;
        json extra;
        const char* detail;
    } cases[] = {
        // A browser's text area: every edit answers success, nothing changes.
        {"edits ignored", {{"ignore_edits", true}}, "ax_edit_unchanged"},
        {"no editable text", {{"text_edit", false}, {"framework", nullptr}}, "no_editable_text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeylessRewrite k(c.extra);
        auto out = k.deliver("The plan works for me.");
        ASSERT_FALSE(out.has_value()) << out->method;
        EXPECT_EQ(out.error().kind, "field_lost");
        EXPECT_EQ(out.error().detail.value_or(""), c.detail);
        // Said as it is: no clipboard holds the result on this session.
        EXPECT_NE(out.error().message.find("no clipboard"), std::string::npos) << out.error().message;
        EXPECT_EQ(*k.d.sim->value_of("draft"), kThreeParagraphs);
    }
}

// The desktop's typing (its remote-desktop portal), as the session gives
// it: the simulated desktop's keys, or keys whose permission the desktop
// does not give.
class DesktopTyping final : public platform::Input {
public:
    DesktopTyping(std::shared_ptr<platform::Input> keys, std::string refusal)
        : keys_(std::move(keys)), refusal_(std::move(refusal)) {}
    Result<void> ready() override {
        ++asked;
        if (!refusal_.empty()) return fail("no typing", refusal_);
        return {};
    }
    Result<std::size_t> send_input(std::span<const platform::KeyRecord> r) override {
        TW_TRY(ready());
        ++sent;
        if (after_send) after_send(sent);
        // The desktop takes the keys and no window gets them.
        if (dropped < drop_first) {
            ++dropped;
            return r.size();
        }
        if (!clock) return keys_->send_input(r);
        // A program that gets to each key a while after the desktop took it.
        for (const auto& k : r) {
            due_ = std::max(due_, clock->steady()) + lag;
            if (pause_after && queued_total_++ == *pause_after) due_ += pause;
            queued_.push_back({due_, k});
        }
        return r.size();
    }
    // The keys whose time came reach the field, until `shown_keys` did.
    void land_due() {
        while (!queued_.empty() && queued_.front().first <= clock->steady()) {
            if (shown_keys && landed >= *shown_keys) queued_.clear();
            else {
                const platform::KeyRecord k = queued_.front().second;
                (void)keys_->send_input(std::span(&k, 1));
                ++landed;
                queued_.pop_front();
            }
        }
    }
    bool is_key_down(platform::Key k) override { return keys_->is_key_down(k); }
    Result<std::uint32_t> last_input_tick() override { return keys_->last_input_tick(); }
    std::uint32_t tick_count() override { return keys_->tick_count(); }
    platform::ThreadId current_thread_id() override { return 0; }
    Result<void> watch_pointer(platform::PointerEventProc) override { return fail("none"); }
    void run_pointer_watch() override {}
    void unwatch_pointer() override {}
    Result<void> end_pointer_watch(platform::ThreadId) override { return fail("none"); }
    int asked = 0;
    // How many of the first sends reach no window, and how many did.
    int drop_first = 0;
    int dropped = 0;
    int sent = 0;
    // Runs as each send is taken, with the count of sends so far.
    std::function<void(int)> after_send;
    // With a clock, each key record reaches the field `lag` after the one
    // before it (see land_due), the one after the first `pause_after` of
    // them `pause` later still; at most `shown_keys` of them ever do.
    std::shared_ptr<ManualClock> clock;
    std::chrono::milliseconds lag{0};
    std::optional<std::size_t> pause_after;
    std::chrono::milliseconds pause{0};
    std::optional<std::size_t> shown_keys;
    std::size_t landed = 0;

private:
    std::shared_ptr<platform::Input> keys_;
    std::string refusal_;
    std::chrono::steady_clock::time_point due_{};
    std::size_t queued_total_ = 0;
    std::deque<std::pair<std::chrono::steady_clock::time_point, platform::KeyRecord>> queued_;
};

Adjust typing_that(std::shared_ptr<DesktopTyping>* made, std::string refusal = {}) {
    return [made, refusal](platform::sim::SimDesktop& sim, platform::Services& s) {
        *made = std::make_shared<DesktopTyping>(sim.services().input, refusal);
        s.desktop_typing = *made;
    };
}

// A browser's text area takes no edit of its own; where the desktop types
// for the program the slice is selected through the tree, checked, and the
// rewrite typed over it, every other paragraph kept. A field that takes its
// own edits never gets keys.
TEST(KeylessDelivery, WhereTheDesktopTypesAFieldThatIgnoresEditsGetsTheRewriteTyped) {
    // And a field whose text the tree offers read-only (Kate's text view,
    // Chromium's text area): typed as well, never told the desktop lets
    // nothing in.
    {
        SCOPED_TRACE("read-only text");
        std::shared_ptr<DesktopTyping> typing;
        KeylessRewrite k(json{{"text_edit", false}}, typing_that(&typing));
        auto out = k.deliver("The plan works for me.\nSee you then.");
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_EQ(out->method, "desktop_typing");
        EXPECT_EQ(*k.d.sim->value_of("draft"),
                  "First paragraph stays.\n\nThe plan works for me.\nSee you then.\n\nLast paragraph stays too.");
        EXPECT_GT(typing->asked, 0);
        EXPECT_EQ(*k.d.sim->value_of("other_field"), "keep me");
    }
    for (const bool ignores : {true, false}) {
        SCOPED_TRACE(ignores ? "edits ignored" : "edits taken");
        std::shared_ptr<DesktopTyping> typing;
        KeylessRewrite k(ignores ? json{{"ignore_edits", true}} : json::object(), typing_that(&typing));
        auto out = k.deliver("The plan works for me.\nSee you then.");
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_EQ(out->method, ignores ? "desktop_typing" : "ax_silent");
        EXPECT_EQ(*k.d.sim->value_of("draft"),
                  "First paragraph stays.\n\nThe plan works for me.\nSee you then.\n\nLast paragraph stays too.");
        EXPECT_EQ(k.d.sim->injected_keys().empty(), !ignores);
        EXPECT_EQ(typing->asked > 0, ignores);
        EXPECT_EQ(*k.d.sim->value_of("other_field"), "keep me");
    }
}

// Before the user's yes, after a no in the desktop's dialog, or once the
// desktop ended the typing, nothing is typed or selected, the field keeps
// its text, and the failure says why and what to do.
TEST(KeylessDelivery, WithoutTheDesktopsTypingTheFieldIsLeftAloneAndTheWayIsSaid) {
    struct Case {
        std::string_view refusal;
        const char* detail;
        const char* said;
    } cases[] = {
        {platform::errc::access_denied, "typing_not_allowed", "Inline rewrite page"},
        {platform::errc::session_ended, "typing_ended", "asks again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        std::shared_ptr<DesktopTyping> typing;
        KeylessRewrite k(json{{"ignore_edits", true}}, typing_that(&typing, std::string(c.refusal)));
        auto out = k.deliver("The plan works for me.");
        ASSERT_FALSE(out.has_value()) << out->method;
        EXPECT_EQ(out.error().kind, "field_lost");
        EXPECT_EQ(out.error().detail.value_or(""), c.detail);
        EXPECT_NE(out.error().message.find(c.said), std::string::npos) << out.error().message;
        EXPECT_EQ(*k.d.sim->value_of("draft"), kThreeParagraphs);
        EXPECT_TRUE(k.d.sim->injected_keys().empty());
        EXPECT_EQ(typing->asked, 1);
    }
}

// A desktop whose first key reaches no window (a seat that gains its
// keyboard with it): a Shift tap goes first and takes that loss, the first
// character is read back before the rest is typed, and a field that shows
// none of the keys keeps its text, said so. No key is typed twice.
TEST(KeylessDelivery, AFirstKeyTheDesktopPassesToNoWindowIsAShiftTapAndAFieldShowingNoneIsLeftAlone) {
    struct Case {
        int dropped;
        bool lands;
    } cases[] = {{1, true}, {2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dropped);
        std::shared_ptr<DesktopTyping> typing;
        KeylessRewrite k(json{{"ignore_edits", true}}, typing_that(&typing));
        typing->drop_first = c.dropped;
        auto out = k.deliver("The plan works for me.");
        EXPECT_EQ(typing->dropped, c.dropped);
        if (c.lands) {
            ASSERT_TRUE(out.has_value()) << out.error().message;
            EXPECT_EQ(out->method, "desktop_typing");
            EXPECT_EQ(*k.d.sim->value_of("draft"),
                      "First paragraph stays.\n\nThe plan works for me.\n\nLast paragraph stays too.");
            // The Shift tap (the one lost), the first character, then the rest.
            EXPECT_EQ(typing->sent, 3);
        } else {
            ASSERT_FALSE(out.has_value()) << out->method;
            EXPECT_EQ(out.error().detail.value_or(""), "typing_lost");
            EXPECT_NE(out.error().message.find("keeps its own text"), std::string::npos) << out.error().message;
            EXPECT_EQ(*k.d.sim->value_of("draft"), kThreeParagraphs);
            EXPECT_EQ(typing->sent, 2);
        }
    }
}

// The Shift tap that goes first is followed by a fresh look at the field:
// a selection that reads as gone for a moment (a browser busy with the
// key) is waited for and the rewrite goes in; one that stays gone leaves
// the field as it was, with no character typed over it.
TEST(KeylessDelivery, TheSelectionIsReadAgainAfterTheShiftTapAndTheFieldLeftAloneWithoutIt) {
    for (const bool back : {true, false}) {
        SCOPED_TRACE(back ? "selection back a moment later" : "selection gone");
        std::shared_ptr<DesktopTyping> typing;
        KeylessRewrite k(json{{"ignore_edits", true}}, typing_that(&typing));
        bool cleared = false;
        typing->after_send = [&](int n) {
            if (n != 1) return;
            ASSERT_TRUE(k.d.sim->set_caret("draft", 40).has_value());
            cleared = true;
        };
        *k.d.after_wait = [&] {
            if (back && cleared) (void)k.d.sim->set_caret("draft", 24, 16);
        };
        auto out = k.deliver("The plan works for me.");
        *k.d.after_wait = nullptr;
        ASSERT_TRUE(cleared);
        if (back) {
            ASSERT_TRUE(out.has_value()) << out.error().message;
            EXPECT_EQ(*k.d.sim->value_of("draft"),
                      "First paragraph stays.\n\nThe plan works for me.\n\nLast paragraph stays too.");
            EXPECT_EQ(typing->sent, 3);
        } else {
            ASSERT_FALSE(out.has_value()) << out->method;
            EXPECT_EQ(out.error().detail.value_or(""), "range_unverified");
            EXPECT_EQ(*k.d.sim->value_of("draft"), kThreeParagraphs);
            EXPECT_EQ(typing->sent, 1);
        }
    }
}

// A program that shows typed keys slowly (a browser on a loaded machine
// takes seconds over a long rewrite, went seconds without showing the next
// key before it showed the rest, or seconds before it showed the first) gets
// the whole rewrite, each key once, and is not told it failed; one whose
// field stops showing them midway is told to check it, once the typing's
// time is up.
TEST(KeylessDelivery, AFieldThatShowsTypedKeysSlowlyIsWaitedForWhileItsTextMoves) {
    const std::string rewrite = "The plan works for me, and Thursday afternoon suits the whole team well.";
    struct Case {
        std::chrono::milliseconds lag;
        std::optional<std::size_t> shown_keys;
        bool lands;
        std::optional<std::size_t> pause_after = std::nullopt;
        std::chrono::milliseconds pause = 0ms;
    } cases[] = {{5ms, std::nullopt, true},
                 {40ms, std::nullopt, true},
                 {40ms, 60, false},
                 {20ms, std::nullopt, true, 40, 5s},
                 {20ms, std::nullopt, true, 100, 20s},
                 {20ms, std::nullopt, true, 0, 3s},
                 {20ms, std::nullopt, true, 0, 30s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lag.count()) + " ms a key, paused " + std::to_string(c.pause.count()) + " ms");
        std::shared_ptr<DesktopTyping> typing;
        KeylessRewrite k(json{{"ignore_edits", true}}, typing_that(&typing));
        typing->clock = k.d.clock;
        typing->lag = c.lag;
        typing->pause_after = c.pause_after;
        typing->pause = c.pause;
        typing->shown_keys = c.shown_keys;
        *k.d.after_wait = [&typing] { typing->land_due(); };
        auto out = k.deliver(rewrite);
        if (c.lands) {
            ASSERT_TRUE(out.has_value()) << out.error().message;
            EXPECT_EQ(out->method, "desktop_typing");
            EXPECT_EQ(*k.d.sim->value_of("draft"),
                      "First paragraph stays.\n\n" + rewrite + "\n\nLast paragraph stays too.");
        } else {
            ASSERT_FALSE(out.has_value()) << out->method;
            EXPECT_EQ(out.error().detail.value_or(""), "typed_unverified");
            EXPECT_NE(out.error().message.find("check the text box"), std::string::npos) << out.error().message;
        }
        *k.d.after_wait = nullptr;
    }
}

TEST(KeylessDelivery, AFocusThatMovedToAnotherFieldLeavesBothAlone) {
    KeylessRewrite k(json::object());
    ASSERT_TRUE(k.d.sim->set_foreground(200).has_value());
    ASSERT_TRUE(k.d.sim->focus("other_field").has_value());
    auto out = k.deliver("The plan works for me.");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, "field_lost");
    EXPECT_EQ(*k.d.sim->value_of("draft"), kThreeParagraphs);
    EXPECT_EQ(*k.d.sim->value_of("other_field"), "keep me");
}

TEST(KeylessWrite, DictationAndThePasteAtTheCaretInsertThroughTheFieldAndAreReadBack) {
    // The caret after "First " with "paragraph" selected: the text replaces
    // the selection, the rest stays.
    for (const bool dictation : {true, false}) {
        SCOPED_TRACE(dictation ? "dictation" : "paste at cursor");
        SimInline d(one_window(keyless_field({{"caret", nullptr}, {"selection", {6, 9}}}), "draft"), Profile::wayland);
        WriteRequest r;
        r.text = "spoken words";
        r.expected_pid = 500;
        auto out = dictation ? paste_dictation(*d.rt, r) : paste_at_cursor(*d.rt, r);
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_EQ(*d.sim->value_of("draft"),
                  "First spoken words stays.\n\nthe plan is fine\n\nLast paragraph stays too.");
        EXPECT_TRUE(d.sim->injected_keys().empty());
    }
    // A field that answers success and changes nothing: a failure, said.
    SimInline ignoring(one_window(keyless_field({{"ignore_edits", true}}), "draft"), Profile::wayland);
    WriteRequest r;
    r.text = "spoken words";
    auto out = paste_dictation(*ignoring.rt, r);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, "field_lost");
    EXPECT_EQ(out.error().detail.value_or(""), "ax_edit_unchanged");
    EXPECT_EQ(*ignoring.sim->value_of("draft"), kThreeParagraphs);
    // Setting the value needs no key either.
    SimInline value(one_window(keyless_field(json::object()), "draft"), Profile::wayland);
    r.text = "all new";
    r.expected_pid = 500;
    ASSERT_TRUE(write_value(*value.rt, r).has_value());
    EXPECT_EQ(*value.sim->value_of("draft"), "all new");
}

}  // namespace
}  // namespace tarnwick::inline_windows
