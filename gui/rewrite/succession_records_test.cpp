// The spool records of a series of rewrites: their compact form and the
// strict reading that refuses a damaged file as a whole.
#include "gui/rewrite/succession_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnwick::gui::rewrite {
namespace {

PersistedSuccession sample() {
    PersistedSuccession s;
    s.id = 7;
    s.field_key = "field-v3\x1f" "app";
    s.app = "Firefox";
    s.surface = "mail.example.com";
    s.rule_label = "Firefox — Message body";
    s.context = "App: Firefox\nWebsite: mail.example.com";
    s.started_at = 1767225600;
    PersistedAttempt a;
    a.input = "hi \"ana\"\n\tthanks";
    a.output = "Hi Ana, thanks! ✓";
    a.mode = AttemptMode::edit;
    a.edit_instruction = "shorter";
    a.latency_total_ms = 812;
    a.delivered_at = 1767225660;
    a.rendered_note_ids = {3, -4};
    s.attempts = {a};
    s.recent_corrections = {{"k", "mail.example.com", "shorter", "hi", 1767225660, false}};
    s.partner = "Ana | Bo";
    return s;
}

TEST(SuccessionRecords, RoundTripInKeyOrder) {
    const auto s = sample();
    const std::string text = encode_succession(s);
    EXPECT_TRUE(text.starts_with(R"({"id":7,"field_key":)"));
    EXPECT_NE(text.find(R"("domain":null,"rule_label")"), std::string::npos);
    EXPECT_NE(text.find(R"("latency_context_ms":null)"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("partner":"Ana | Bo","partner_slug":null,"excluded":false})"));
    auto back = decode_succession(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, s);

    // A carrier record reads like any other series.
    PersistedSuccession carrier;
    carrier.started_at = 5;
    auto c = decode_succession(encode_succession(carrier));
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, carrier);
}

TEST(SuccessionRecords, ReadsLenientlyWhereAllowedAndStrictlyElsewhere) {
    auto doc = nlohmann::json::parse(encode_succession(sample()));
    // Unknown keys with any value are skipped; optional keys default.
    auto lenient = doc;
    lenient["newer_field"] = {{"nested", {1, 2, {{"x", nullptr}}}}};
    lenient.erase("recent_corrections");
    lenient.erase("partner");
    lenient.erase("partner_slug");
    lenient.erase("domain");
    lenient.erase("excluded");
    lenient["attempts"][0].erase("rendered_note_ids");
    lenient["attempts"][0]["arm"] = "treatment";
    lenient["attempts"][0]["mode"] = "draft";
    auto r = decode_succession(lenient.dump());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->recent_corrections.empty());
    EXPECT_EQ(r->partner, "");
    EXPECT_FALSE(r->domain);
    EXPECT_TRUE(r->attempts[0].rendered_note_ids.empty());
    EXPECT_EQ(r->attempts[0].arm, Arm::control);
    EXPECT_EQ(r->attempts[0].mode, AttemptMode::rewrite);

    auto minimal = nlohmann::json::parse(R"({"instruction":"x","at":1})");
    auto ok = doc;
    ok["recent_corrections"] = nlohmann::json::array({minimal});
    auto m = decode_succession(ok.dump());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->recent_corrections[0], (SessionCorrectionEntry{"", "", "x", "", 1, false}));

    struct Bad {
        const char* name;
        std::function<void(nlohmann::json&)> damage;
    };
    const std::vector<Bad> bad = {
        {"no attempts", [](auto& j) { j.erase("attempts"); }},
        {"negative id", [](auto& j) { j["id"] = -1; }},
        {"fractional time", [](auto& j) { j["started_at"] = 1.5; }},
        {"string id", [](auto& j) { j["id"] = "7"; }},
        {"null app", [](auto& j) { j["app"] = nullptr; }},
        {"attempt without delivered_at", [](auto& j) { j["attempts"][0].erase("delivered_at"); }},
        {"correction without instruction", [](auto& j) { j["recent_corrections"][0].erase("instruction"); }},
    };
    for (const auto& b : bad) {
        auto j = doc;
        b.damage(j);
        EXPECT_FALSE(decode_succession(j.dump())) << b.name;
    }
    const std::string text = encode_succession(sample());
    auto dup = decode_succession(R"({"app":"x",)" + text.substr(1));
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().to_string().find("duplicate field `app`"), std::string::npos);
    EXPECT_FALSE(decode_succession("{not json"));
}

TEST(SuccessionRecords, ExcludedKeysAreStableHashes) {
    const std::string a = excluded_field_key("field-v3\x1fSecret window");
    EXPECT_EQ(a.size(), 25u);
    EXPECT_TRUE(a.starts_with("excluded-"));
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 9), std::string::npos);
    EXPECT_EQ(a, excluded_field_key("field-v3\x1fSecret window"));
    EXPECT_NE(a, excluded_field_key("field-v3\x1fOther window"));
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
