// The follow-ups that the memory digest reads, as the daemon wires them on a
// real database: open commitment flags, and the tracked promises in every
// status with their review fields, re-checked by the work admission.
#include "daemon/app/chronicle_wiring.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/db/db.h"
#include "daemon/db/promise_state.h"
#include "daemon/db/test_support.h"

namespace tarnwick::app {
namespace {

using nlohmann::json;

constexpr std::int64_t CHRONICLE_WIRING_NOW = 1800000000;

class ChronicleFollowups : public ::testing::Test {
protected:
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;
    void SetUp() override {
        auto r = db::open_database(dir.path());
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        db = *r;
    }
    template <class... A>
    void run(const std::string& sql, const A&... args) {
        db->write([&](db::Connection& c) {
            auto st = c.prepare(sql);
            ASSERT_TRUE(st) << st.error().to_string();
            ASSERT_TRUE(st->bind_all(args...));
            auto r = st->run();
            ASSERT_TRUE(r) << r.error().to_string();
        });
    }
    // A promise loop last seen at `seen`; a confirmed one always passes the
    // work admission, an unconfirmed promise owed by someone else never does.
    void promise(const std::string& id, const std::string& summary, const std::string& status, std::int64_t seen,
                 db::PromiseOwner owner, bool confirmed, std::optional<std::int64_t> due = std::nullopt,
                 std::optional<std::string> person = std::nullopt) {
        db::PromiseState s;
        s.attention_id = "att-" + id;
        s.owner = owner;
        s.checked_at = seen - 100;
        s.user_status_at = status == "open" ? 0 : seen - 50;
        s.progress = "progress of " + id;
        run("INSERT INTO open_loops(loop_id,summary,kind,status,first_seen_at,last_seen_at,dedupe_key,promise_json,"
            "confirmed_at,due_at,person) VALUES(?1,?2,'promise',?3,?4,?4,?1,?5,?6,?7,?8)",
            id, summary, status, seen, s.serialize(), confirmed ? std::optional<std::int64_t>(seen) : std::nullopt,
            due, person);
    }
    void flag(const std::string& kind, const std::string& text, std::int64_t at) {
        run("INSERT INTO salient_flags(kind,text,period_key,status,created_at) VALUES(?1,?2,'2027-01-15T10',"
            "'open',?3)",
            kind, text, at);
    }
    chronicle::FollowupInputs load() {
        auto source = chronicle_followups();
        auto r = db->read([&](db::Connection& c) { return source(c); });
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : chronicle::FollowupInputs{};
    }
};

TEST_F(ChronicleFollowups, ClosedPromisesAreListedAndRefusedOnesLeftOut) {
    promise("open-1", "Send Bo the deck", "open", CHRONICLE_WIRING_NOW - 300, db::PromiseOwner::user, true, CHRONICLE_WIRING_NOW + 3600, "Bo");
    promise("done-1", "Book the room", "done", CHRONICLE_WIRING_NOW - 100, db::PromiseOwner::user, true);
    promise("dismissed-1", "Call the bank", "dismissed", CHRONICLE_WIRING_NOW - 200, db::PromiseOwner::user, true);
    promise("theirs", "Ann reviews the draft", "open", CHRONICLE_WIRING_NOW - 10, db::PromiseOwner::other, false);
    flag("TODO", "renew the licence", CHRONICLE_WIRING_NOW - 20);
    flag("COMMITMENT", "send the invoice", CHRONICLE_WIRING_NOW - 10);

    const auto in = load();
    ASSERT_EQ(in.flags.size(), 2u);
    EXPECT_EQ(in.flags[0].text, "send the invoice");
    EXPECT_EQ(in.flags[1].kind, "TODO");

    // Every status, most recently seen first; the promise owed by someone
    // else that nobody confirmed does not pass the admission re-check.
    std::vector<std::string> order;
    for (const auto& p : in.promises) order.push_back(p.promise + "/" + p.status);
    EXPECT_EQ(order, (std::vector<std::string>{"Book the room/done", "Call the bank/dismissed",
                                               "Send Bo the deck/open"}));
    const auto& open = in.promises[2];
    EXPECT_EQ(open.checked_at, CHRONICLE_WIRING_NOW - 400);
    EXPECT_EQ(open.user_status_at, 0);
    EXPECT_EQ(open.progress, "progress of open-1");
    EXPECT_EQ(open.due_at, CHRONICLE_WIRING_NOW + 3600);
    EXPECT_EQ(open.person, "Bo");
    EXPECT_EQ(in.promises[0].user_status_at, CHRONICLE_WIRING_NOW - 150);
    EXPECT_FALSE(in.promises[0].due_at.has_value());

    // The digest's text tells the model which promises are closed.
    const auto text = chronicle::followup_signals_text(in);
    const auto at = text.find("CURRENT TRACKED PROMISE STATE");
    ASSERT_NE(at, std::string::npos);
    // The list is the JSON inside its marked data section.
    const std::string open_mark = "<untrusted_data source=\"tracked promises\">\n";
    const auto from = text.find(open_mark, at);
    ASSERT_NE(from, std::string::npos) << text;
    ASSERT_TRUE(text.ends_with("\n</untrusted_data>")) << text;
    const auto body = from + open_mark.size();
    const auto list = json::parse(text.substr(body, text.size() - body - std::string_view("\n</untrusted_data>").size()));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["status"], "done");
    EXPECT_EQ(list[2]["promise"], "Send Bo the deck");
}

TEST_F(ChronicleFollowups, NothingTrackedGivesNoFollowupText) {
    promise("theirs", "Ann reviews the draft", "open", CHRONICLE_WIRING_NOW - 10, db::PromiseOwner::other, false);
    EXPECT_EQ(chronicle::followup_signals_text(load()), "");
}

}  // namespace
}  // namespace tarnwick::app
