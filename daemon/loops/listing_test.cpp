#include "daemon/loops/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/db/sqlite.h"
#include "daemon/loops/test_support.h"
#include "daemon/work/text_match.h"

namespace tarnwick::loops {
namespace {

constexpr std::int64_t kListingNow = 2'000'000'000;
constexpr std::int64_t kListingDay = 86400;
const std::string kMail = std::string(kWebmailPrefix) + "0/";

TEST(Webmail, AccountPrefixMessageIdsAndSearchLinks) {
    EXPECT_EQ(webmail_account_prefix(kMail + "#inbox"), kMail);
    EXPECT_FALSE(webmail_account_prefix(std::string(kWebmailPrefix) + "x/#inbox").has_value());
    EXPECT_EQ(webmail_message_id(kMail + "#inbox/FMfcgzQXJWDsKmvNnpTq"), "FMfcgzQXJWDsKmvNnpTq");
    EXPECT_FALSE(webmail_message_id(kMail + "#inbox").has_value());
    EXPECT_FALSE(webmail_message_id(kMail + "#inbox/short").has_value());

    EXPECT_EQ(link_words("Can you send the Q3 budget numbers by Friday"),
              (std::vector<std::string>{"numbers", "budget", "friday", "send"}));
    EXPECT_EQ(webmail_search_link(kMail, "Can you send the Q3 budget numbers by Friday"),
              kMail + "#search/numbers+budget+friday+send");
    EXPECT_EQ(webmail_search_link(kMail, "ok 12345"), kMail + "#search/%22ok+12345%22");
    EXPECT_FALSE(webmail_search_link(kMail, " !! ").has_value());
}

class Listing : public testing::LoopDb {
protected:
    std::vector<std::string> ids() {
        Hooks h;
        auto r = db_->read([&](db::Connection& c) { return list_loops_with_evidence(c, h, kListingNow); });
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        std::vector<std::string> out;
        for (const auto& l : r.value_or(std::vector<LoopRecord>{})) out.push_back(l.loop_id);
        return out;
    }
};

TEST_F(Listing, FreshAdmittedLoopsDueSoonFirstWithTheUsersSettings) {
    add_snapshot("s", "evidence text here", kListingNow - kListingDay);
    const std::string ev = R"(["s"])";
    add_loop({.loop_id = "recent", .last_seen_at = kListingNow - 10, .evidence_snapshot_ids = ev});
    add_loop({.loop_id = "due-later", .due_at = kListingNow + 2 * kListingDay, .last_seen_at = kListingNow - 100, .evidence_snapshot_ids = ev});
    add_loop({.loop_id = "due-soon", .due_at = kListingNow + kListingDay, .last_seen_at = kListingNow - 200, .evidence_snapshot_ids = ev});
    add_loop({.loop_id = "stale", .last_seen_at = kListingNow - 3 * kListingDay - 1, .evidence_snapshot_ids = ev});
    add_loop({.loop_id = "no-evidence", .last_seen_at = kListingNow - 5});
    add_loop({.loop_id = "users", .source_kind = "user", .last_seen_at = kListingNow - 300});
    add_loop({.loop_id = "same-day", .source_kind = "task_same_day", .last_seen_at = kListingNow - 400, .evidence_snapshot_ids = ev});
    add_loop({.loop_id = "deferred", .last_seen_at = kListingNow - 1, .evidence_snapshot_ids = ev});
    sql("INSERT INTO meta(key,value) VALUES ('work_settings:deferred', '{\"deferred_until\":" + std::to_string(kListingNow + 60) +
        "}'), ('work_settings:users', '{\"priority\":3}'), ('work_settings:due-later', '{\"due_cleared\":true}')");
    EXPECT_EQ(ids(), (std::vector<std::string>{"due-soon", "users", "same-day", "recent", "due-later"}));
    // Once the deferral has passed the loop is listed again.
    sql("UPDATE meta SET value = '{\"deferred_until\":1}' WHERE key = 'work_settings:deferred'");
    EXPECT_EQ(ids().size(), 6u);
}

}  // namespace
}  // namespace tarnwick::loops
