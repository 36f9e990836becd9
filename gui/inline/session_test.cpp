#include "gui/inline/session.h"

#include <thread>

#include <gtest/gtest.h>

#include "gui/client/latency.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

using namespace std::chrono_literals;

TEST(SessionRegistry, OneSessionAtATimeLooksForItsField) {
    auto reg = std::make_shared<SessionRegistry>();
    auto first = reg->acquire();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->number(), 1u);
    // Refused while the first has not bound its field.
    EXPECT_FALSE(reg->acquire());
    EXPECT_TRUE(reg->bind_field(first->number(), "field-a", 10));
    // Once it has (it waits for the model), a second session is admitted;
    // it cannot bind the same field.
    auto second = reg->acquire();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->number(), 2u);
    EXPECT_FALSE(reg->acquire());  // the second still looks for its field
    EXPECT_FALSE(reg->bind_field(second->number(), "field-a", 10));
    EXPECT_TRUE(reg->bind_field(second->number(), "field-b", 10));
    // A cancelled session still winding down does not block the next one.
    auto third = reg->acquire();
    ASSERT_TRUE(third);
    reg->cancel(third->number());
    EXPECT_FALSE(reg->bind_field(third->number(), "field-c", 10));  // cancelled
    auto fourth = reg->acquire();
    ASSERT_TRUE(fourth);
    EXPECT_EQ(reg->size(), 4u);
    EXPECT_TRUE(reg->bind_field(fourth->number(), "field-c", 10));
    EXPECT_FALSE(reg->acquire());  // four entries
    first->release();
    third.reset();
    EXPECT_TRUE(reg->bind_field(second->number(), "field-b", 10));
    second.reset();
    fourth.reset();
    EXPECT_EQ(reg->size(), 0u);
}

TEST(SessionRegistry, FourEntriesEvenCancelledBlockTheFifth) {
    auto reg = std::make_shared<SessionRegistry>();
    std::vector<SessionSlot> held;
    for (int i = 0; i < 4; ++i) {
        auto s = reg->acquire();
        ASSERT_TRUE(s);
        reg->cancel(s->number());
        held.push_back(std::move(*s));
    }
    EXPECT_FALSE(reg->acquire());
    held.pop_back();
    EXPECT_TRUE(reg->acquire());
}

TEST(CancelState, ReleaseWakesWaiters) {
    auto reg = std::make_shared<SessionRegistry>();
    auto slot = reg->acquire();
    auto cancel = slot->cancel();
    EXPECT_FALSE(cancel->wait_for(1ms));
    std::thread t([&] { slot.reset(); });
    EXPECT_TRUE(cancel->wait_for(10s));
    t.join();
    EXPECT_TRUE(cancel->cancelled());
}

TEST(CancelState, ALinkStopsItsSourceOnCancelAndNotAfterItEnds) {
    auto cancel = std::make_shared<CancelState>();
    std::stop_source linked, ended;
    auto keep = CancelState::link(cancel, linked);
    { auto gone = CancelState::link(cancel, ended); }
    EXPECT_FALSE(linked.stop_requested());
    cancel->cancel();
    EXPECT_TRUE(linked.stop_requested());
    EXPECT_FALSE(ended.stop_requested());
    // Linked after the cancel: stopped at once.
    std::stop_source late;
    auto after = CancelState::link(cancel, late);
    EXPECT_TRUE(late.stop_requested());
}

TEST(SupersedeToken, RegistersOnlyBeforeSupersede) {
    SupersedeToken token;
    EXPECT_TRUE(token.register_session(3));
    EXPECT_EQ(token.supersede(), std::optional<std::uint64_t>(3));
    EXPECT_FALSE(token.register_session(4));
    CaretOverlaySlot slot;
    EXPECT_FALSE(slot.take());
    slot.put({7, std::chrono::steady_clock::now()});
    EXPECT_EQ(slot.take()->overlay, 7u);
    EXPECT_FALSE(slot.take());
}

TEST(PhaseTimer, FirstMarkWinsAndMarkAtKeepsOrder) {
    client::PhaseTimer t;
    t.start = std::chrono::steady_clock::now();
    t.mark_at("a", t.start + 10ms);
    t.mark_at("c", t.start + 30ms);
    t.mark_at("b", t.start + 20ms);
    t.mark_at("b", t.start + 5ms);
    t.mark_at("early", t.start - 5ms);
    t.mark_at("c2", t.start + 30ms);
    ASSERT_EQ(t.marks.size(), 5u);
    EXPECT_EQ(t.marks[0].first, "early");
    EXPECT_EQ(t.marks[0].second, 0ns);
    EXPECT_EQ(t.marks[2].first, "b");
    EXPECT_EQ(t.marks[4].first, "c2");
    t.mark("a");
    EXPECT_EQ(t.marks.size(), 5u);
    EXPECT_EQ(*t.at("a"), 10ms);
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite
