#include "daemon/loops/promises.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/loops/test_support.h"

namespace tarnwick::loops {
namespace {

using nlohmann::json;

class Promises : public testing::LoopDb {
protected:
    Result<std::vector<PromiseView>> listed() {
        return db_->read([](db::Connection& c) { return list_open_promises(c, "", false); });
    }
};

// The promise document is read as one: the defaults of what it leaves out
// are filled in, and a document with an owner the promise record does not
// know fails the whole listing.
TEST_F(Promises, TheListingDecodesEachPromiseDocumentOrFailsWhole) {
    testing::LoopRow a;
    a.loop_id = "a";
    a.promise_json = R"({"owner":"other","progress":"halfway"})";
    add_loop(a);
    auto got = listed();
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), 1u);
    const auto doc = json::parse((*got)[0].state_json);
    EXPECT_EQ(doc["owner"], "other");
    EXPECT_EQ(doc["progress"], "halfway");
    EXPECT_EQ(doc["revision"], 0);
    EXPECT_EQ(doc["evidence"], json::array());

    testing::LoopRow b;
    b.loop_id = "b";
    b.promise_json = R"({"owner":"boss"})";
    add_loop(b);
    auto bad = listed();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("conversion error in column 7: ", 0), 0u) << bad.error().message();
}

// Before a prompt: at most `maximum` promises; progress, next step and the
// draft cut at 600, 500 and 1800 characters (the draft with its note); the
// first and the two newest evidence entries, each quote cut at 400 with an
// ellipsis.
TEST(PromiseClip, CutsEachFieldAndKeepsThreeEvidenceEntries) {
    json state = {{"progress", std::string(700, 'p')},
                  {"next_step", std::string(500, 'n')},
                  {"draft", std::string(1900, 'd')},
                  {"evidence", json::array()}};
    for (int i = 0; i < 5; ++i)
        state["evidence"].push_back({{"quote", std::string(i == 4 ? 450 : 10, static_cast<char>('a' + i))}});
    std::vector<PromiseView> views(3);
    for (auto& v : views) v.state_json = state.dump();
    auto clipped = db::clip_promise_records(views, 2);
    ASSERT_EQ(clipped.size(), 2u);
    const auto got = json::parse(clipped[0].state_json);
    EXPECT_EQ(got["progress"], std::string(600, 'p'));
    EXPECT_EQ(got["next_step"], std::string(500, 'n'));
    EXPECT_EQ(got["draft"], std::string(1800, 'd') +
                                "\n[Draft excerpt; use the source context to prepare the complete reply.]");
    ASSERT_EQ(got["evidence"].size(), 3u);
    EXPECT_EQ(got["evidence"][0]["quote"], std::string(10, 'a'));
    EXPECT_EQ(got["evidence"][1]["quote"], std::string(10, 'd'));
    EXPECT_EQ(got["evidence"][2]["quote"], std::string(400, 'e') + "\u2026");
}

}  // namespace
}  // namespace tarnwick::loops
