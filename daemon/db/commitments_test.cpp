#include "daemon/db/commitments.h"

#include <gtest/gtest.h>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::db {
namespace {

using testing::exec;
using testing::TempDir;

class Commitments : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = open_database(dir / "data", {});
        ASSERT_TRUE(d.has_value()) << d.error().to_string();
        db = *d;
        run("INSERT INTO snapshots (snapshot_id, captured_at, last_seen_at, app, window_title, content, url) "
            "VALUES ('s', 1, 1, 'a', 'w', 'c', 'https://mail.example/inbox/1')");
    }
    void run(const std::string& sql) {
        db->write([&](Connection& c) {
            exec(c, sql);
            return 0;
        });
    }
    void commitment(const std::string& title, const std::string& participants, std::int64_t observed_at,
                    const std::string& evidence = "e") {
        db->write([&](Connection& c) {
            auto st = c.prepare(
                "INSERT INTO attention_items (item_id, kind, title, participants, summary, evidence, status, "
                "source_snapshot_id, observed_at, updated_at) VALUES (?1, 'commitment', ?2, ?3, '', ?4, 'active', "
                "'s', ?5, ?5)");
            EXPECT_TRUE(st->bind_all("c" + std::to_string(++items), title, participants, evidence, observed_at));
            EXPECT_TRUE(st->run().has_value());
            return 0;
        });
    }
    SelfNames self(const identity::UserIdentity& me = {}) {
        return db->read([&](Connection& c) {
            auto r = infer_self_names(c, me);
            EXPECT_TRUE(r.has_value());
            return r ? *r : SelfNames{};
        });
    }
    std::optional<CommitmentMatch> by_title(const std::string& title, const std::string& participants,
                                            std::int64_t at) {
        return db->read([&](Connection& c) {
            auto r = find_recent_commitment(c, title, participants, at, {});
            EXPECT_TRUE(r.has_value());
            return r ? *r : std::nullopt;
        });
    }

    TempDir dir;
    std::shared_ptr<Db> db;
    int items = 0;
};

TEST_F(Commitments, ANameInMoreThanHalfOfAtLeastSixCommitmentsIsTheUsers) {
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        SelfNames expected;
    };
    const Case cases[] = {
        {"five rows infer nothing", {"Kim Lee", "Kim Lee", "Kim Lee", "Kim Lee", "Kim Lee"}, {}},
        {"four of six", {"Kim Lee, Ola", "Kim Lee", "kim lee; Per", "Kim  Lee", "Ola", "Per"}, {"kim lee"}},
        {"three of six is not more than half", {"Kim", "Kim", "Kim", "Ola", "Per", "Eva"}, {}},
        {"a name counts once per row", {"Kim, Kim", "Kim; kim", "Kim", "Ola", "Per", "Eva"}, {}},
        {"rows naming nobody are not counted", {"Kim", "Kim", "Kim", "Kim", "", "", "", "", "Ola"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run("DELETE FROM attention_items");
        int t = 100;
        for (const auto& p : c.rows) commitment("title", p, ++t);
        EXPECT_EQ(self(), c.expected);
    }
    // The identity's names are folded and always added.
    EXPECT_EQ(self({{"Ada  LOVELACE", "", "!!"}, {}}), (SelfNames{"ada lovelace"}));
}

TEST_F(Commitments, OnlyTheLast200CommitmentsCount) {
    // 150 old ones name Kim; the 200 newest name Kim in 99 only.
    int t = 0;
    for (int i = 0; i < 150; ++i) commitment("old", "Kim", ++t);
    for (int i = 0; i < 200; ++i) commitment("new", i < 99 ? "Kim" : (i % 2 ? "Ola" : "Per"), ++t);
    EXPECT_EQ(self(), SelfNames{});
}

TEST(CommitmentText, CounterpartiesAgreeWhenTheOtherPartyIsTheSame) {
    const SelfNames self{"ada lovelace"};
    struct Case {
        const char* a;
        const char* b;
        bool agree;
    };
    const Case cases[] = {
        {"me, Ada Lovelace", "Bob Smith", true},  // only the user: nobody to compare
        {"Ada", "Bob", true},                     // the user's first name alone is the user
        {"Ada Lovelace Byron, Bob", "Carl", false},  // a fuller form of the user is the user too
        {"Bob", "Bob Smith", true},
        {"Bob Smith", "bob", true},
        {"Bob", "Carl", false},
        {"Bob, Carl", "Carl", true},
        {"Carl", "Bob; Carl", true},
        {"Bob, Carl", "Carl, Dan", false},
        {"jag, du, Bob", "mig; myself; you; i", true},
        {"", "Bob", true},
    };
    for (const auto& c : cases) EXPECT_EQ(counterparties_agree(c.a, c.b, self), c.agree) << c.a << " | " << c.b;
}

TEST(CommitmentText, TitlesMatchByWordsAndNeverAcrossNumbers) {
    struct Case {
        const char* a;
        const char* b;
        bool match;
    };
    const Case cases[] = {
        // Three of five distinct words shared: Jaccard 0.6.
        {"send the signed report", "send the report draft", true},
        {"send quarterly report", "send quarterly budget numbers", false},  // 2 of 5
        {"send invoice 1042 to Kim", "send invoice 1043 to Kim", false},
        {"send invoice 1042 to Kim", "Send invoice 1042 to Kim please", true},
        {"send invoice 1042 to Kim", "send invoice to Kim", true},  // one side names no number
        // Words mixing letters and digits are not numbers: only the word
        // overlap decides (3 of 5).
        {"review the q3 plan", "review the q4 plan", true},
        {"review the 3 plan", "review the 4 plan", false},
        {"review the q3 plan", "review q3 plan", true},  // one inside the other
        {"call Kim", "call Kim", false},  // two words never match by words
        {"", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(titles_match(c.a, c.b), c.match) << c.a << " | " << c.b;
    EXPECT_EQ(number_words({"1042", "q3", "7", "x"}), (std::set<std::string>{"1042", "7"}));
}

TEST_F(Commitments, TheTitleLookupLooksBackSevenDaysInclusive) {
    const std::int64_t at = 2'000'000;
    commitment("call Kim", "Kim", at - 604801);
    commitment("  CALL kim ", "Kim Park", at - 604800);
    commitment("send the signed contract", "Ola", at - 10);
    auto hit = by_title("Call Kim", "Kim", at);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(*hit, (CommitmentMatch{"c2", "  CALL kim ", "Kim Park"}));
    EXPECT_FALSE(by_title("Call Kim", "Kim", at + 1).has_value());  // c2 is now 604801 s old
    EXPECT_FALSE(by_title("Call Kim", "Kim", at - 604802).has_value());  // c1 lies ahead of that time
    // Words, not only the exact text, and the other party must agree.
    EXPECT_EQ(by_title("send signed contract", "ola", at)->item_id, "c3");
    EXPECT_FALSE(by_title("send signed contract", "Per", at).has_value());
}

TEST_F(Commitments, TheEvidenceLookupLooksBackTwoDays) {
    const std::int64_t at = 3'000'000;
    const std::string quote = "I will send you the signed contract by Friday afternoon";
    commitment("contract", "Ola", at - 172801, quote);
    commitment("contract again", "Ola", at - 172800, quote);
    auto find = [&](const std::string& evidence, const std::string& participants, std::int64_t when) {
        return db->read([&](Connection& c) {
            auto r = find_commitment_by_evidence(c, evidence, participants, "https://mail.example/inbox/2", when);
            EXPECT_TRUE(r.has_value());
            return r ? *r : std::nullopt;
        });
    };
    auto hit = find("i will send you the SIGNED contract, by friday afternoon!", "Ola", at);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->item_id, "c2");
    EXPECT_FALSE(find(quote, "Ola", at + 1).has_value());
    EXPECT_FALSE(find("a different promise about the invoice", "Ola", at).has_value());
}


TEST_F(Commitments, OneCommitmentIsReadByItsIdOnceObservedWithItsSnapshotsAddress) {
    commitment("Send the deck", "Ann", 100);  // c1, from the mail snapshot
    run("INSERT INTO attention_items (item_id, kind, title, participants, summary, evidence, status, "
        "source_snapshot_id, observed_at, updated_at) VALUES "
        "('ev', 'event', 'Sync', 'Bo', '', 'e', 'active', 's', 50, 50)");
    struct Case {
        const char* id;
        std::int64_t at;
        std::optional<CommitmentMatch> match;
    };
    const Case cases[] = {
        {"c1", 100, CommitmentMatch{"c1", "Send the deck", "Ann"}},
        {"c1", 99, std::nullopt},  // observed after
        {"ev", 100, std::nullopt},  // not a commitment
        {"none", 100, std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.id) + "@" + std::to_string(k.at));
        auto seen = db->read([&](Connection& c) { return commitment_observed_by(c, k.id, k.at); });
        ASSERT_TRUE(seen.has_value()) << seen.error().to_string();
        ASSERT_EQ(seen->has_value(), k.match.has_value());
        if (!k.match) continue;
        EXPECT_EQ((*seen)->match, *k.match);
        EXPECT_EQ((*seen)->source_url, "https://mail.example/inbox/1");
    }
}

}  // namespace
}  // namespace tarnwick::db
