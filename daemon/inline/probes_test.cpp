// The delivery's questions about the window in front: which pages it shows,
// where the read field is when its element died, and whether the focus is
// in the field.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/inline/clipboard_ops.h"
#include "daemon/inline/deliver.h"
#include "daemon/inline/inline_fixture.h"
#include "daemon/a11y/a11y.h"

namespace tarnwick::inline_windows {
namespace {

using nlohmann::json;
using testing::one_window;
using testing::SimInline;
namespace pf = platform;

json window_of(json children) {
    return json{{"id", "root"}, {"role", "frame"}, {"name", "Browser"}, {"rect", {0, 0, 800, 600}},
                {"children", std::move(children)}};
}

json document(const std::string& id, json value, bool offscreen = false) {
    json d{{"id", id}, {"role", "document web"}, {"name", id}, {"rect", {0, 40, 800, 560}}, {"offscreen", offscreen}};
    if (!value.is_null()) d["value"] = std::move(value);
    return d;
}

std::shared_ptr<pf::Automation> automation(SimInline& d) {
    auto c = a11y::create_automation(*d.sim->services().automation);
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
}

pf::ElementPtr by_id(pf::Automation& client, const std::string& automation_id) {
    auto root = client.element_from_window(100);
    if (!root || !*root) return nullptr;
    auto e = client.find_first(**root, pf::TreeScope::descendants,
                               pf::Condition::equals(pf::ElementProperty::accessible_id, automation_id));
    return e ? *e : nullptr;
}

TEST(DeliveryProbes, ThePagesInFrontAreTheDocumentsAtOneLevelOnScreenWithAWebAddress) {
    std::vector<json> nine;
    for (int i = 1; i <= 9; ++i) nine.push_back(document("tab" + std::to_string(i), "https://site" + std::to_string(i) + ".example/"));
    // Sixteen pages without an address, then one with: the scan gives up first.
    std::vector<json> seventeen;
    for (int i = 1; i <= 16; ++i) seventeen.push_back(document("blank" + std::to_string(i), "about:blank"));
    seventeen.push_back(document("late", "https://late.example/"));
    // Fifteen: the walk ends on its own before the limit.
    std::vector<json> fifteen(seventeen.begin() + 2, seventeen.end());
    struct Case {
        const char* name;
        json children;
        std::vector<std::string> pages;
    } cases[] = {
        {"one tab, its address trimmed", json::array({document("tab", "  https://a.example/x  ")}), {"https://a.example/x"}},
        {"a background tab and a blank page give no address",
         json::array({document("bg", "https://hidden.example/", true), document("blank", "about:blank"),
                      document("empty", ""), document("front", "http://front.example/p")}),
         {"http://front.example/p"}},
        {"the scan stops at eight addresses", json(nine),
         {"https://site1.example/", "https://site2.example/", "https://site3.example/", "https://site4.example/",
          "https://site5.example/", "https://site6.example/", "https://site7.example/", "https://site8.example/"}},
        {"sixteen visited without eight addresses is no signal", json(seventeen), {}},
        {"fifteen visited and the walk ends: a signal", json(fifteen), {"https://late.example/"}},
        {"a document inside a document is not a page of the window",
         json::array({json{{"id", "outer"}, {"role", "document web"}, {"name", "outer"}, {"value", "https://outer.example/"},
                           {"rect", {0, 40, 800, 560}},
                           {"children", json::array({document("inner", "https://frame.example/")})}}}),
         {"https://outer.example/"}},
        {"tabs each in a frame of their own are pages of one level, their frames' documents are not",
         json::array({json{{"id", "tab1"}, {"role", "internal frame"}, {"name", ""}, {"rect", {0, 40, 800, 560}},
                           {"children", json::array({document("bg", "https://hidden.example/", true)})}},
                      json{{"id", "tab2"}, {"role", "internal frame"}, {"name", ""}, {"rect", {0, 40, 800, 560}},
                           {"children", json::array({json{{"id", "front"}, {"role", "document web"}, {"name", "front"},
                                                          {"value", "https://front.example/"},
                                                          {"rect", {0, 40, 800, 560}},
                                                          {"children", json::array({document(
                                                                           "ad", "https://ads.example/")})}}})}},
                      json{{"id", "tab3"}, {"role", "internal frame"}, {"name", ""}, {"rect", {0, 40, 800, 560}},
                           {"children", json::array({document("third", "https://third.example/")})}}}),
         {"https://front.example/", "https://third.example/"}},
        {"no document at all", json::array({json{{"id", "edit"}, {"role", "entry"}, {"name", "Search"}}}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimInline d(one_window(window_of(c.children), "root"));
        auto client = automation(d);
        ASSERT_TRUE(client);
        EXPECT_EQ(list_pages_in_front(*d.rt, *client), c.pages);
    }
}

TEST(DeliveryProbes, TheFieldIsFoundAgainOnlyWhenExactlyOneFieldHasItsNameTextAndProcess) {
    const auto edit = [](const std::string& id, const std::string& name, const std::string& value, json extra = {}) {
        json e{{"id", id}, {"accessible_id", id}, {"role", "entry"}, {"name", name}, {"value", value},
               {"text", true}, {"rect", {10, 40, 500, 20}}};
        if (extra.is_object())
            for (auto& [k, v] : extra.items()) e[k] = v;
        return e;
    };
    struct Case {
        const char* name;
        json children;
        RetainedTarget target;
        std::string found;  // the automation id, empty for none
    } cases[] = {
        {"one field with the name and the text", json::array({edit("a", "Reply", "Hi Ann"), edit("b", "Reply", "other")}),
         {0, "Reply", "Hi Ann", "", nullptr, 500, true}, "a"},
        {"carriage returns do not count", json::array({edit("a", "Reply", "Hi\r\nAnn")}),
         {0, "Reply", "Hi\nAnn", "", nullptr, 500, true}, "a"},
        {"two fields alike are ambiguous", json::array({edit("a", "Reply", "Hi Ann"), edit("b", "Reply", "Hi Ann")}),
         {0, "Reply", "Hi Ann", "", nullptr, 500, true}, ""},
        {"an empty name is searched for too", json::array({edit("a", "", "Hi Ann"), edit("b", "Reply", "Hi Ann")}),
         {0, "", "Hi Ann", "", nullptr, 500, true}, "a"},
        {"a field of another process", json::array({edit("a", "Reply", "Hi Ann", {{"pid", 600}})}),
         {0, "Reply", "Hi Ann", "", nullptr, 500, true}, ""},
        {"a button with the same name and text",
         json::array({edit("a", "Reply", "Hi Ann", {{"role", "push button"}})}),
         {0, "Reply", "Hi Ann", "", nullptr, 500, true}, ""},
        {"no name and no text", json::array({edit("a", "", "")}), {0, "  ", " ", "", nullptr, 500, true}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimInline d(one_window(window_of(c.children), "root"));
        auto client = automation(d);
        ASSERT_TRUE(client);
        const auto found = refind_field(*d.rt, *client, c.target);
        if (c.found.empty()) {
            EXPECT_FALSE(found);
            continue;
        }
        ASSERT_TRUE(found);
        auto want = by_id(*client, c.found);
        ASSERT_TRUE(want);
        auto same = client->compare_elements(*found, *want);
        EXPECT_TRUE(same && *same);
    }
}

TEST(DeliveryProbes, TheFocusIsInTheFieldOnItOrUpToSixLevelsBelowIt) {
    // The field, and a chain of seven elements below it.
    json chain = json{{"id", "l7"}, {"accessible_id", "l7"}, {"role", "label"}, {"name", "l7"}};
    for (int level = 6; level >= 1; --level) {
        const std::string id = "l" + std::to_string(level);
        chain = json{{"id", id}, {"accessible_id", id}, {"role", "section"}, {"name", id},
                     {"children", json::array({chain})}};
    }
    json field{{"id", "box"},   {"accessible_id", "box"}, {"role", "document web"}, {"name", "Message"},
               {"value", "Hi"}, {"text", true},           {"children", json::array({chain})}};
    SimInline d(one_window(window_of(json::array({field, json{{"id", "side"}, {"accessible_id", "side"},
                                                               {"role", "entry"}, {"name", "Search"}}})),
                           "box"));
    auto client = automation(d);
    ASSERT_TRUE(client);
    auto box = by_id(*client, "box");
    ASSERT_TRUE(box);
    auto box_again = by_id(*client, "box");
    ASSERT_TRUE(box_again);
    EXPECT_TRUE(focus_within_target(*client, *box_again, *box));  // compared by the tree, not by pointer
    for (int level = 1; level <= 7; ++level) {
        SCOPED_TRACE(level);
        auto focused = by_id(*client, "l" + std::to_string(level));
        ASSERT_TRUE(focused);
        EXPECT_EQ(focus_within_target(*client, *focused, *box), level <= 6);
    }
    auto side = by_id(*client, "side");
    ASSERT_TRUE(side);
    EXPECT_FALSE(focus_within_target(*client, *side, *box));
}

// What Chromium and Firefox show of a page's editor: a <br>-lined one is one
// text (Chromium lists its pieces of text and line breaks as children), a
// <div>-lined one has a section for each line. Only the second takes lines
// as <div> lines; the first takes the plain text.
TEST(DeliveryProbes, APageEditorsLinesAreBlocksWhenEachIsAnObjectOfItsOwn) {
    const auto field = [](const std::string& id, json children) {
        json f{{"id", id}, {"accessible_id", id}, {"role", "entry"}, {"name", id}, {"value", "a\nb"}, {"text", true}};
        if (!children.empty()) f["children"] = std::move(children);
        return f;
    };
    const auto node = [](const std::string& role, const std::string& name) {
        return json{{"role", role}, {"name", name}};
    };
    SimInline d(one_window(
        window_of(json::array({field("flat", json::array()),
                               field("pieces", json::array({node("static", "a"), node("static", "\n"), node("static", "b")})),
                               field("divs", json::array({node("static", "a"), node("section", "b")})),
                               field("quote", json::array({node("block quote", "b")}))})),
        "flat"));
    auto client = automation(d);
    ASSERT_TRUE(client);
    for (auto [id, blocks] : {std::pair{"flat", false}, {"pieces", false}, {"divs", true}, {"quote", true}}) {
        SCOPED_TRACE(id);
        auto e = by_id(*client, id);
        ASSERT_TRUE(e);
        EXPECT_EQ(lines_are_blocks(*client, *e), blocks);
    }
}

TEST(DeliveryProbes, LinesGoToAPageEditorAsItsDivLines) {
    EXPECT_EQ(block_lines_html("Hi Ana,\n\nSee **you** <soon> & then.", false),
              "<div>Hi Ana,</div><div><br></div><div>See **you** &lt;soon&gt; &amp; then.</div>");
    // Chromium merges the fragment's first block into the one the
    // selection starts in: the first line goes as text.
    EXPECT_EQ(block_lines_html("Hi Ana,\r\n\r\nSee you.", true), "Hi Ana,<div><br></div><div>See you.</div>");
    EXPECT_EQ(block_lines_html("\nSee you.", true), "<div><br></div><div>See you.</div>");
    EXPECT_EQ(block_lines_html("See you.", false), std::nullopt);
    EXPECT_EQ(block_lines_html(" \n ", false), std::nullopt);
}

// Kate's window as its accessibility shows it: the boxes around the text
// view are marked focused as well as the view, and the focus is reported on
// the outermost box. The focus is in the view when the view itself holds
// the focused state inside that box; a text beside it that does not is no
// place for keys.
TEST(DeliveryProbes, AFocusOnTheBoxesAroundAQtTextViewIsTheFocusInTheViewWhenTheViewHoldsIt) {
    const auto view = [](const std::string& id, bool focused) {
        json v{{"id", id}, {"accessible_id", id}, {"role", "text"}, {"name", ""}, {"value", "hello there"}, {"text", true}};
        if (focused) v["focused_state"] = true;
        return v;
    };
    json inner{{"id", "inner"}, {"accessible_id", "inner"}, {"role", "filler"}, {"focused_state", true},
               {"children", json::array({view("view", true)})}};
    json layered{{"id", "layered"}, {"role", "layered pane"}, {"children", json::array({inner})}};
    json middle{{"id", "middle"}, {"role", "filler"}, {"children", json::array({layered})}};
    json split{{"id", "split"}, {"role", "split pane"}, {"children", json::array({middle, view("side", false)})}};
    json outer{{"id", "outer"}, {"accessible_id", "outer"}, {"role", "filler"}, {"children", json::array({split})}};
    SimInline d(one_window(window_of(json::array({outer})), "outer"));
    auto client = automation(d);
    ASSERT_TRUE(client);
    auto box = by_id(*client, "outer"), in_view = by_id(*client, "view"), side = by_id(*client, "side");
    ASSERT_TRUE(box && in_view && side);
    EXPECT_TRUE(focus_within_target(*client, *box, *in_view));
    EXPECT_FALSE(focus_within_target(*client, *box, *side));
    // The same boxes with the view not holding the focus.
    inner["children"] = json::array({view("view", false)});
    layered["children"] = json::array({inner});
    middle["children"] = json::array({layered});
    split["children"] = json::array({middle});
    outer["children"] = json::array({split});
    SimInline unfocused(one_window(window_of(json::array({outer})), "outer"));
    auto c2 = automation(unfocused);
    ASSERT_TRUE(c2);
    auto box2 = by_id(*c2, "outer"), view2 = by_id(*c2, "view");
    ASSERT_TRUE(box2 && view2);
    EXPECT_FALSE(focus_within_target(*c2, *box2, *view2));
}


// The sim's clipboard, counting the reads of "another program" as a test
// sets them (none when the clipboard is one that cannot count them).
class CountingClipboard final : public pf::Clipboard {
public:
    CountingClipboard(std::shared_ptr<pf::Clipboard> inner, bool counts) : inner_(std::move(inner)), counts_(counts) {}
    std::uint32_t sequence_number() override { return inner_->sequence_number(); }
    void notify_changes(std::function<void()> changed) override { inner_->notify_changes(std::move(changed)); }
    pf::ClipboardFormat register_format(std::string_view name) override { return inner_->register_format(name); }
    bool is_format_available(pf::ClipboardFormat format) override { return inner_->is_format_available(format); }
    Result<std::unique_ptr<pf::ClipboardSession>> open() override { return inner_->open(); }
    std::optional<std::uint64_t> reads_by_others() override {
        if (!counts_) return std::nullopt;
        return reads.load();
    }
    std::atomic<std::uint64_t> reads{0};

private:
    std::shared_ptr<pf::Clipboard> inner_;
    bool counts_;
};

// After a paste the field is watched 2.47 s; a program that has not read
// the clipboard by then is waited for (a busy page reads a paste late and
// still takes it), and once it reads, the field is watched as long again
// from its read.
// A program that read at once and showed nothing, one that never reads,
// and a clipboard that cannot count reads end the watch as before.
TEST(DeliveryProbes, APasteTheProgramReadsLateIsWaitedFor) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool counts;
        std::optional<std::chrono::milliseconds> read_at, shown_at;  // after the paste key
        bool changed;
        // How long the watch took (it looks 0 to 500 ms apart).
        std::chrono::milliseconds watched_at_least, watched_at_most;
    } cases[] = {
        {"read at once, shown at once", true, 10ms, 30ms, true, 0ms, 100ms},
        {"read at 3 s, shown at 4 s", true, 3000ms, 4000ms, true, 4000ms, 4500ms},
        {"read at 7 s, shown 2 s later", true, 7000ms, 9000ms, true, 9000ms, 9500ms},
        {"read at 2 s, shown 2 s later", true, 2000ms, 4000ms, true, 4000ms, 4100ms},
        {"read at once, never shown", true, 10ms, std::nullopt, false, 2400ms, 2600ms},
        {"read at 3 s, never shown", true, 3000ms, std::nullopt, false, 5400ms, 5700ms},
        {"never read", true, std::nullopt, std::nullopt, false, 10400ms, 10700ms},
        {"shown at 4 s by a clipboard that cannot count reads", false, std::nullopt, 4000ms, false, 2400ms, 2600ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimInline d(one_window(window_of(json::array({json{{"id", "draft"}, {"accessible_id", "draft"}, {"role", "entry"},
                                                           {"name", "Draft"}, {"value", "hi ann"}, {"text", true},
                                                           {"rect", {0, 0, 300, 20}}}})),
                               "draft"));
        auto services = d.sim->services();
        auto counting = std::make_shared<CountingClipboard>(services.clipboard, c.counts);
        services.clipboard = counting;
        const auto t0 = d.clock->steady();
        bool shown = false;
        auto rt = std::make_shared<Runtime>();
        auto clock = d.clock;
        auto sim = d.sim;
        // The program, as the clock passes: it reads, then shows the paste.
        rt->attach(services, clock,
                   [&, clock, sim](std::chrono::milliseconds ms) {
                       clock->advance(ms);
                       const auto at = clock->steady() - t0;
                       if (c.read_at && at >= *c.read_at && counting->reads == 0) counting->reads = 1;
                       if (c.shown_at && at >= *c.shown_at && !shown) {
                           shown = true;
                           (void)sim->set_value("draft", "HI ANN");
                       }
                   },
                   false);
        auto client = automation(d);
        ASSERT_TRUE(client);
        auto e = by_id(*client, "draft");
        ASSERT_TRUE(e);
        ClipboardSnapshot snap;
        snap.reads_at_paste = counting->reads_by_others();
        EXPECT_EQ(field_changed(*rt, *e, "hi ann", &snap), c.changed);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady() - t0);
        EXPECT_GE(took, c.watched_at_least);
        EXPECT_LE(took, c.watched_at_most);
        rt->shutdown();
    }
}

// The user's clipboard after a paste: where the caller watches the field
// it comes back only when the caller says (restore_now) or at the deadline,
// whatever the program reads; elsewhere once the program stopped reading
// for a moment (it reads a paste's text more than once) but no later than
// `read_limit` after the first read, or at the deadline when it never reads.
TEST(DeliveryProbes, TheUsersClipboardComesBackOnlyOnceThePastingProgramIsDone) {
    using namespace std::chrono_literals;
    const auto reads_every = [](std::chrono::milliseconds step, std::chrono::milliseconds from,
                                std::chrono::milliseconds to) {
        std::vector<std::chrono::milliseconds> at;
        for (auto t = from; t <= to; t += step) at.push_back(t);
        return at;
    };
    struct Case {
        const char* name;
        clip::FieldWatch watched;
        std::vector<std::chrono::milliseconds> reads;  // after the key
        std::chrono::milliseconds not_back_at, back_at;
    } cases[] = {
        {"one read", clip::FieldWatch::none, {10ms}, 120ms, 200ms},
        {"a second read 100 ms after the first", clip::FieldWatch::none, {10ms, 110ms}, 200ms, 280ms},
        {"never read", clip::FieldWatch::none, {}, 8960ms, 9000ms},
        // Something else polls the clipboard on and on (a clipboard manager,
        // a test's reader): the user's copy is back within half a second.
        {"reads that never stop", clip::FieldWatch::none, reads_every(50ms, 10ms, 3000ms), 440ms, 520ms},
        {"read while the caller watches", clip::FieldWatch::by_caller, {10ms, 400ms}, 8960ms, 9000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimInline d(one_window(window_of(json::array({json{{"id", "draft"}, {"role", "entry"}, {"name", "Draft"},
                                                           {"value", "hi"}, {"text", true}, {"rect", {0, 0, 300, 20}}}})),
                               "draft"));
        auto services = d.sim->services();
        auto counting = std::make_shared<CountingClipboard>(services.clipboard, true);
        services.clipboard = counting;
        auto rt = std::make_shared<Runtime>();
        rt->attach(services, d.clock, [clock = d.clock](std::chrono::milliseconds ms) { clock->advance(ms); }, false);
        ASSERT_TRUE(clip::write_text_and_html(*counting, std::nullopt, "the user's copy"));
        auto snap = clip::paste_text(*rt, "the rewrite", std::nullopt, 0, c.watched);
        ASSERT_TRUE(snap.has_value());
        ASSERT_EQ(clip::read_text(*counting), "the rewrite");
        const auto key = d.clock->steady();
        std::size_t next = 0;
        const auto at = [&](std::chrono::milliseconds t) {
            while (d.clock->steady() - key < t) {
                d.clock->advance(10ms);
                while (next < c.reads.size() && d.clock->steady() - key >= c.reads[next]) {
                    ++counting->reads;
                    ++next;
                }
                rt->run_due_restores();
            }
            return clip::read_text(*counting);
        };
        EXPECT_EQ(at(c.not_back_at), "the rewrite");
        EXPECT_EQ(at(c.back_at), "the user's copy");
        rt->shutdown();
    }
}

}  // namespace
}  // namespace tarnwick::inline_windows
