#include "gui/client/latency.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::client {
namespace {

using namespace std::chrono_literals;

TEST(PhaseLatency, SummaryLine) {
    PhaseTimer t;
    EXPECT_EQ(latency_line(t, "rewrite", t.start), "inline latency [rewrite] total_ms=0 | cumulative:  | deltas: ");
    t.marks = {{"read", 120ms}, {"llm", 450ms}, {"late", 400ms}};
    EXPECT_EQ(latency_line(t, "rewrite", t.start + 500ms),
              "inline latency [rewrite] total_ms=500 | cumulative: read=120 llm=450 late=400 | deltas: read+=120 "
              "llm+=330 late+=0");
    EXPECT_EQ(latency_line(t, "x", t.start - 1s).find("total_ms=0"), 19u);
}

}  // namespace
}  // namespace tarnwick::gui::client
