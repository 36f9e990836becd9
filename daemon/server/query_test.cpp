#include "daemon/server/query.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/server/clients.h"
#include "daemon/server/http_request.h"

namespace tarnwick::server {
namespace {

TEST(Query, ParsesAndDecodes) {
    struct Case {
        const char* query;
        QueryMap expected;
    } cases[] = {
        {"a=1&a=2", {{"a", "2"}}},
        {"include_closed&x=1", {{"x", "1"}}},
        {"q=a+b%20c", {{"q", "a b c"}}},
        {"q=caf%C3%A9&limit=5&flag", {{"q", "café"}, {"limit", "5"}}},
        {"k=a=b&&=empty", {{"k", "a=b"}, {"", "empty"}}},
        {"p=100%&r=%zz%4", {{"p", "100%"}, {"r", "%zz%4"}}},
        {"bad=%FF%FE", {{"bad", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_query(c.query), c.expected) << c.query;
}

TEST(Query, NumbersAndFlagsFallBackInsteadOfFailing) {
    QueryMap q = parse_query("a=0&b=999&c=-3&d=%2B7&e=abc&f=&g=18446744073709551616&h=-9223372036854775808");
    // /events/recent reads limit with default 12 and limits 1 to 50.
    EXPECT_EQ(query_u64_clamped(q, "a", 12, 1, 50), 1u);
    EXPECT_EQ(query_u64_clamped(q, "b", 12, 1, 50), 50u);
    EXPECT_EQ(query_u64_clamped(q, "c", 12, 1, 50), 12u);
    EXPECT_EQ(query_u64_clamped(q, "d", 12, 1, 50), 7u);
    EXPECT_EQ(query_u64_clamped(q, "missing", 12, 1, 50), 12u);
    EXPECT_EQ(query_u64(query_text(q, "e")), std::nullopt);
    EXPECT_EQ(query_u64(query_text(q, "f")), std::nullopt);
    EXPECT_EQ(query_u64(query_text(q, "g")), std::nullopt);
    EXPECT_EQ(query_i64(query_text(q, "c")), -3);
    EXPECT_EQ(query_i64(query_text(q, "h")), INT64_MIN);
    EXPECT_EQ(query_i64(std::string_view("-")), std::nullopt);

    QueryMap f = parse_query("t1=true&t2=1&t3=True&t4=yes&n1=FALSE&n2=0&n3=no");
    EXPECT_TRUE(query_flag(query_text(f, "t1")));
    EXPECT_TRUE(query_flag(query_text(f, "t2")));
    EXPECT_FALSE(query_flag(query_text(f, "t3")));
    EXPECT_FALSE(query_flag(query_text(f, "t4")));
    EXPECT_EQ(query_opt_flag(query_text(f, "missing")), std::nullopt);
    EXPECT_EQ(query_opt_flag(query_text(f, "t3")), false);
    EXPECT_FALSE(query_flag_default_true(f, "n1"));
    EXPECT_FALSE(query_flag_default_true(f, "n2"));
    EXPECT_TRUE(query_flag_default_true(f, "n3"));
    EXPECT_TRUE(query_flag_default_true(f, "missing"));

    EXPECT_EQ(query_list(std::string_view("a, b,,c ")), (std::vector<std::string>{"a", " b", "c "}));
    EXPECT_EQ(query_trimmed_list(std::string_view(" a , ,b")), (std::vector<std::string>{"a", "b"}));
}

TEST(McpClientRecord, SessionsAndActivityFollowTheClock) {
    McpClientRecord rec;
    // A heartbeat first: recorded, no session, not new.
    EXPECT_FALSE(rec.record_client_hello("Cursor", std::nullopt, true, 1000));
    EXPECT_FALSE(rec.record_client_hello("cursor", "0.9", false, 1100)) << "greeting within 300 s of the heartbeat";
    EXPECT_TRUE(rec.record_client_hello("Claude", "1.0", false, 1000)) << "never seen before";
    EXPECT_FALSE(rec.record_client_hello("CLAUDE", std::nullopt, false, 1299)) << "299 s later";
    auto seen = rec.seen_clients_json(1598)["clients"];
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["name"], "Claude") << "newest last_seen first; name as first written";
    EXPECT_EQ(seen[0]["version"], "1.0") << "a hello without version keeps the old one";
    EXPECT_EQ(seen[0]["sessions"], 2);
    EXPECT_EQ(seen[0]["active"], true) << "299 s after the last hello";
    EXPECT_EQ(seen[1]["name"], "Cursor");
    EXPECT_EQ(seen[1]["sessions"], 1);
    EXPECT_EQ(seen[1]["first_seen"], 1000);
    EXPECT_EQ(rec.seen_clients_json(1599)["clients"][0]["active"], false) << "300 s after";
    EXPECT_TRUE(rec.record_client_hello("claude", std::nullopt, false, 1599)) << "300 s of silence starts a session";
}

}  // namespace
}  // namespace tarnwick::server
