#include "gui/shell/analytics_flags.h"

#include <gtest/gtest.h>

#include "testing/fake_analytics.h"

namespace tarnwick::gui::analytics {
namespace {

using nlohmann::json;
using tarnwick::testing::FakeAnalytics;

TEST(AnalyticsFlags, RequestNamesTheAccountWhenSignedInElseTheInstallation) {
    auth::Session with_mail;
    with_mail.user_id = "user-7";
    with_mail.email = "  ann@example.com \n";
    auth::Session without_mail;
    without_mail.user_id = "user-8";
    auth::Session blank_mail = without_mail;
    blank_mail.email = "   ";
    auth::Session no_user;
    no_user.email = "x@example.com";
    struct Row {
        std::optional<auth::Session> session;
        json expected;
    };
    const std::vector<Row> rows = {
        {std::nullopt, {{"api_key", "k"}, {"distinct_id", "anon-1"}}},
        {with_mail, {{"api_key", "k"}, {"distinct_id", "user-7"}, {"person_properties", {{"email", "ann@example.com"}}}}},
        {without_mail, {{"api_key", "k"}, {"distinct_id", "user-8"}}},
        {blank_mail, {{"api_key", "k"}, {"distinct_id", "user-8"}}},
        {no_user, {{"api_key", "k"}, {"distinct_id", "anon-1"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.expected.dump());
        EXPECT_EQ(flags_request_body("k", "anon-1", r.session), r.expected);
    }
    // Compact, in name order.
    EXPECT_EQ(flags_request_body("k", "anon-1", with_mail).dump(),
              R"({"api_key":"k","distinct_id":"user-7","person_properties":{"email":"ann@example.com"}})");
}

TEST(AnalyticsFlags, AnswersAreReadFlagByFlag) {
    struct Row {
        const char* answer;
        std::optional<std::map<std::string, bool>> flags;
        const char* error;
    };
    const std::vector<Row> rows = {
        {R"({"flags":{"a":{"enabled":true},"b":{"enabled":false},"c":{"enabled":"true"},"d":true,"e":{}}})",
         std::map<std::string, bool>{{"a", true}, {"b", false}, {"c", false}, {"d", false}, {"e", false}}, ""},
        {R"({"flags":{}})", std::map<std::string, bool>{}, ""},
        {R"({"flags":[1]})", std::map<std::string, bool>{}, ""},
        {R"({"flags":{"a":{"enabled":true}},"errorsWhileComputingFlags":true})", std::nullopt,
         "partial flag evaluation"},
        {R"({"flags":{"a":{"enabled":true}},"errorsWhileComputingFlags":"yes"})",
         std::map<std::string, bool>{{"a", true}}, ""},
        {R"({"featureFlags":{}})", std::nullopt, "flags endpoint returned no flags object"},
        {R"([1,2])", std::nullopt, "flags endpoint returned no flags object"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.answer);
        auto got = read_flags_answer(json::parse(r.answer));
        ASSERT_EQ(got.has_value(), r.flags.has_value());
        if (got) EXPECT_EQ(*got, *r.flags);
        else EXPECT_EQ(got.error().message(), r.error);
    }
}

TEST(AnalyticsFlags, TheRelayThenTheServiceAndTheLastErrorWhenBothFail) {
    FakeAnalytics relay, service;
    AnalyticsSettings settings{"k", service.base(), relay.base()};
    auto peer = flags_peer(settings, false, std::nullopt);
    ASSERT_EQ(peer.urls.size(), 2u);
    EXPECT_EQ(peer.urls[0], relay.base() + "/flags?v=2");
    const json body = flags_request_body("k", "anon-1", std::nullopt);

    // The relay is unreachable: the service's answer is used.
    relay.go_down();
    service.answer("/flags", 200, R"({"flags":{"beta-channel":{"enabled":true}}})");
    auto flags = fetch_remote_flags(peer, body);
    ASSERT_TRUE(flags) << flags.error().message();
    EXPECT_EQ(*flags, (std::map<std::string, bool>{{"beta-channel", true}}));
    auto sent = service.bodies_to("/flags?v=2", 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], body);

    // Both refuse: the service's status is named.
    relay.come_back();
    relay.answer("/flags", 503);
    service.answer("/flags", 503);
    auto failed = fetch_remote_flags(peer, body);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "flags endpoint " + service.base() + "/flags?v=2 returned 503 Service Unavailable");

    // A relay answering JSON of another shape ends the call.
    relay.answer("/flags", 200, R"({"other":1})");
    auto other = fetch_remote_flags(peer, body);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "flags endpoint returned no flags object");
    EXPECT_EQ(service.bodies_to("/flags").size(), 2u);

    // A body that is not JSON goes on to the next endpoint.
    relay.answer("/flags", 200, "<html>");
    service.answer("/flags", 200, R"({"flags":{}})");
    EXPECT_TRUE(fetch_remote_flags(peer, body));
}

TEST(AnalyticsFlags, UnderATestOnlyTheHarnessAddressIsAsked) {
    FakeAnalytics harness;
    AnalyticsSettings settings{"k", "https://x", ""};
    auto none = flags_peer(settings, true, std::nullopt);
    auto r = fetch_remote_flags(none, json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "flags are not fetched under the e2e harness");

    harness.answer("/flags", 200, R"({"flags":{"a":{"enabled":true}}})");
    auto peer = flags_peer(settings, true, harness.address() + "flags");
    ASSERT_EQ(peer.urls, std::vector<std::string>{harness.address() + "flags"});
    EXPECT_TRUE(fetch_remote_flags(peer, json::object()));

    auto off = flags_peer(std::nullopt, false, std::nullopt);
    EXPECT_FALSE(fetch_remote_flags(off, json::object()));
}

}  // namespace
}  // namespace tarnwick::gui::analytics
