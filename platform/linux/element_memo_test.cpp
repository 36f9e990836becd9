#include "platform/linux/element_memo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform::linux_backend {
namespace {

// A reference to an element, counted as the accessibility library counts
// them: when the last one goes, the library reports at once that the
// element's parent lost a child.
struct Node {
    static inline int alive = 0;
    std::function<void()> on_last;
    Node() { ++alive; }
    ~Node() {
        --alive;
        if (on_last) on_last();
    }
};
using Element = std::shared_ptr<Node>;

struct Known {
    std::optional<int> info;
    std::optional<std::vector<Element>> children;
    std::optional<std::string> text;
};
using Memo = ElementMemo<Known>;

// A drop that lets go of the last reference to an element runs a nested
// drop while it is under way: each element is released once, and the
// table is whole and usable after both.
TEST(ElementMemo, AReleaseThatDropsAgainLeavesTheTableWhole) {
    struct Case {
        const char* what;
        std::string holder;  // whose children hold the element
        std::string outer;   // the drop under way ("" = everything)
        Memo::Drop outer_what;
        std::string nested;  // the drop its release makes
        Memo::Drop nested_what;
    };
    const Case cases[] = {
        {"everything, then everything again", "bus|/child", "", Memo::Drop::all, "", Memo::Drop::all},
        {"everything, then a parent's children", "bus|/child", "", Memo::Drop::all, "bus|/parent", Memo::Drop::children},
        {"an element, then everything", "bus|/child", "bus|/child", Memo::Drop::all, "", Memo::Drop::all},
        {"an element, then its parent", "bus|/child", "bus|/child", Memo::Drop::all, "bus|/parent", Memo::Drop::all},
        {"a parent's children, then the parent", "bus|/parent", "bus|/parent", Memo::Drop::children, "bus|/parent",
         Memo::Drop::all},
        {"a parent's children, then everything", "bus|/parent", "bus|/parent", Memo::Drop::children, "",
         Memo::Drop::all},
    };
    for (const auto& c : cases) {
        {
            Memo memo;
            int nested = 0;
            const auto start = memo.drops();
            for (const char* key : {"bus|/parent", "bus|/child"})
                memo.keep(key, start, [&](Known& k) {
                    k.info = 1;
                    k.children.emplace(3, std::make_shared<Node>());
                    k.text = "text";
                });
            auto element = std::make_shared<Node>();
            element->on_last = [&] {
                ++nested;
                memo.drop(c.nested, c.nested_what);
            };
            memo.keep(c.holder, start, [&](Known& k) { k.children->push_back(element); });
            element.reset();  // the table holds the last reference

            memo.drop(c.outer, c.outer_what);
            EXPECT_EQ(nested, 1) << c.what;
            EXPECT_EQ(memo.drops(), start + 2) << c.what;
            memo.keep("bus|/other", memo.drops(), [](Known& k) { k.text = "kept"; });
            ASSERT_NE(memo.find("bus|/other"), nullptr) << c.what;
            EXPECT_EQ(memo.find("bus|/other")->text, "kept") << c.what;
        }
        EXPECT_EQ(Node::alive, 0) << c.what;
    }
}

TEST(ElementMemo, AReadingAcrossADropIsNotKept) {
    Memo memo;
    const auto before = memo.drops();
    memo.drop("bus|/a", Memo::Drop::text);
    memo.keep("bus|/a", before, [](Known& k) { k.text = "stale"; });
    memo.keep("bus|/b", before, [](Known& k) { k.text = "fresh"; });
    EXPECT_EQ(memo.find("bus|/a"), nullptr);
    ASSERT_NE(memo.find("bus|/b"), nullptr);
    memo.drop("", Memo::Drop::all);
    memo.keep("bus|/b", before, [](Known& k) { k.text = "stale"; });
    EXPECT_EQ(memo.find("bus|/b"), nullptr) << "a drop of everything counts for every element";
}

// A program that never reports a change (a lost notice) leaves nothing
// standing for longer than kKeptFor: the element is then asked again, and a
// reading after that starts its entry anew, without the old parts.
TEST(ElementMemo, NothingIsTakenAsReadForLongerThanItsTime) {
    Memo memo;
    auto now = Memo::Clock::now();
    memo.set_clock([&] { return now; });
    memo.keep("bus|/page", memo.drops(), [](Known& k) {
        k.text = "Channel Soundings";
        k.info = 1;
    });
    now += Memo::kKeptFor - std::chrono::seconds(1);
    memo.keep("bus|/page", memo.drops(), [](Known& k) { k.info = 2; });
    ASSERT_NE(memo.find("bus|/page"), nullptr);
    EXPECT_EQ(memo.find("bus|/page")->text, "Channel Soundings") << "a later reading does not make the old parts young";
    now += std::chrono::seconds(2);
    EXPECT_EQ(memo.find("bus|/page"), nullptr);
    memo.keep("bus|/page", memo.drops(), [](Known& k) { k.info = 3; });
    ASSERT_NE(memo.find("bus|/page"), nullptr);
    EXPECT_EQ(memo.find("bus|/page")->info, 3);
    EXPECT_FALSE(memo.find("bus|/page")->text.has_value()) << "the stale text went with its time";
}

// While the element's program reports no element or text coming or going
// (typing aside), what was read of it stands up to kKeptQuietFor; such a
// change reported since it was kept brings back kKeptFor. Whatever stands
// is the reading itself.
TEST(ElementMemo, AProgramReportingOnlyTypingKeepsItsElementsLonger) {
    using std::chrono::seconds;
    struct Case {
        const char* what;
        seconds age;
        bool changed_since;
        bool stands;
    } cases[] = {
        {"young, quiet", Memo::kKeptFor - seconds(1), false, true},
        {"young, changed", Memo::kKeptFor - seconds(1), true, true},
        {"past kKeptFor, quiet", Memo::kKeptFor + seconds(1), false, true},
        {"past kKeptFor, changed", Memo::kKeptFor + seconds(1), true, false},
        {"past kKeptQuietFor, quiet", Memo::kKeptQuietFor + seconds(1), false, false},
    };
    for (const auto& c : cases) {
        Memo memo;
        auto now = Memo::Clock::now();
        std::uint64_t changes = 7;
        memo.set_clock([&] { return now; });
        memo.set_changes([&](const std::string& key) { return key.starts_with("bus|") ? changes : 0; });
        memo.keep("bus|/editor", memo.drops(), [](Known& k) { k.text = "tide gauge"; });
        memo.keep("other|/list", memo.drops(), [](Known& k) { k.text = "pier seven"; });
        now += c.age;
        if (c.changed_since) ++changes;
        const Known* k = memo.find("bus|/editor");
        EXPECT_EQ(k != nullptr, c.stands) << c.what;
        if (k) {
            EXPECT_EQ(k->text, "tide gauge") << c.what;
        }
        // The other program's count did not move: its element follows the age alone.
        EXPECT_EQ(memo.find("other|/list") != nullptr, c.age <= Memo::kKeptQuietFor) << c.what;
        // A reading after its time starts the entry anew from the count then.
        if (!c.stands) {
            memo.keep("bus|/editor", memo.drops(), [](Known& k) { k.info = 4; });
            now += Memo::kKeptFor + seconds(1);
            ASSERT_NE(memo.find("bus|/editor"), nullptr) << c.what;
            EXPECT_FALSE(memo.find("bus|/editor")->text.has_value()) << c.what;
        }
    }
}

}  // namespace
}  // namespace tarnwick::platform::linux_backend
