// The model's reply and the screen pieces it cites: strict decoding, piece
// numbering and the resolution of numbers back into verbatim screen text.
#include "daemon/attention/reply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/attention/numbered_source.h"

namespace tarnwick::attention {
namespace {

std::string error_of(std::string_view reply) {
    auto r = decode_reply(reply);
    return r ? std::string("ok") : r.error().message();
}

TEST(NumberSource, CutsLinesSentencesAndLongRuns) {
    const std::string long_line(2500, 'x');
    auto p = number_source("One. Two\n\n" + long_line + "\nlast");
    ASSERT_EQ(p.size(), 7u);
    EXPECT_EQ(p[0], "One. ");
    EXPECT_EQ(p[1], "Two\n");
    EXPECT_EQ(p[2], "\n");
    EXPECT_EQ(p[3].size(), 1000u);
    EXPECT_EQ(p[5], std::string(500, 'x') + "\n");
    EXPECT_EQ(p[6], "last");
    // Only the first 16,000 characters exist.
    EXPECT_EQ(number_source(std::string(20000, 'y')).size(), 16u);
    EXPECT_EQ(render_numbered(number_source("a line of words\n\nanother line")),
              "[1] a line of words\n\n[3] another line");
}

TEST(ResolvePieceRef, WidensToTheMinimumAndRejectsBadNumbers) {
    auto p = number_source("short\ntwenty letters here!\nthirteen byte\nend");
    EXPECT_EQ(*resolve_piece_ref(p, 1, 12), "short\ntwenty letters here!\n");
    EXPECT_EQ(*resolve_piece_ref(p, 3, 12), "thirteen byte\n");
    // The last piece borrows the preceding one.
    EXPECT_EQ(*resolve_piece_ref(p, 4, 12), "thirteen byte\nend");
    EXPECT_EQ(resolve_piece_ref(p, 0, 12).error().message(), "evidence reference is one-based");
    EXPECT_EQ(resolve_piece_ref(p, 5, 12).error().message(), "evidence reference outside source");
    // All pieces together may still be short.
    EXPECT_EQ(*resolve_piece_ref(number_source("tiny"), 1, 12), "tiny");
}

TEST(CancellationPieces, ScansLowerCasedPieces) {
    auto p = number_source("RESCHEDULED to Monday\nnothing\nMötet är inställd\nMötet är inställt\n");
    EXPECT_EQ(cancellation_piece_numbers(p), (std::vector<std::uint64_t>{1, 3}));
}

TEST(DecodeReply, FormsFencesAndLimits) {
    const std::string item = R"({"kind":"email","title":"T","status":"active","evidence_id":1})";
    EXPECT_EQ(error_of(R"({"items":[]})"), "ok");
    EXPECT_EQ(error_of("```json\n{\"items\":[" + item + "]}\n```"), "ok");
    EXPECT_EQ(error_of("[[" + item + "]]"), "ok");
    EXPECT_NE(error_of(R"({"items":[],"note":1})"), "ok");
    EXPECT_NE(error_of(R"({"items":[],"items":[]})"), "ok");
    EXPECT_NE(error_of(R"([[],[]])"), "ok");
    EXPECT_NE(error_of("Sure! Here are the items."), "ok");
    std::string twelve, thirteen;
    for (int i = 0; i < 12; ++i) twelve += (i ? "," : "") + item;
    thirteen = twelve + "," + item;
    EXPECT_EQ(error_of("{\"items\":[" + twelve + "]}"), "ok");
    EXPECT_EQ(error_of("{\"items\":[" + thirteen + "]}"), "too many observations");
}

TEST(DecodeObservations, StrictWhereItMattersLenientWhereModelsDrift) {
    struct Case {
        const char* item;
        const char* error;  // nullptr: decodes
    };
    const Case cases[] = {
        {R"({"kind":"e","title":"T","title":"T","status":"s","evidence_id":1})", nullptr},
        {R"({"kind":"e","title":"T","title":"U","status":"s","evidence_id":1})", "conflicting duplicate field title"},
        {R"({"kind":"e","title":"T","status":"s","evidence_id":3.0})", "invalid type: floating point `3.0`, expected a whole number of 0 or more"},
        {R"({"kind":"e","title":"T","status":"s","evidence_id":-1})", "invalid value: integer `-1`, expected a whole number of 0 or more"},
        {R"({"kind":"e","title":"T","status":"s"})", "missing field `evidence_id`"},
        {R"({"kind":"e","title":"T","status":"s","evidence_id":1,"summary":null})", "invalid type: null, expected a string"},
        {R"({"kind":"e","title":"T","status":"s","evidence_id":1,"participants":["a",1]})",
         "participant must be a name string"},
        {R"({"kind":"e","title":"T","status":"s","evidence_id":1,"participants":{"a":1}})", "participants must be names"},
        {R"("just text")", "invalid type: string \"just text\", expected one consistent observation object"},
    };
    for (const auto& c : cases) {
        auto r = decode_reply(std::string("{\"items\":[") + c.item + "]}");
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << c.item << ": " << (r ? "" : r.error().message());
        } else {
            ASSERT_FALSE(r.has_value()) << c.item;
            EXPECT_EQ(r.error().message(), c.error) << c.item;
        }
    }
    auto unknown = decode_reply(R"({"items":[{"kind":"e","title":"T","status":"s","evidence_id":1,"extra":1}]})");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().message().starts_with("unknown field `extra`, expected one of `kind`, `title`"));

    auto ok = decode_reply(
        R"({"items":[{"kind":"event","title":"T","status":"active","evidence_id":0,"participants":["Ann","Bo"],)"
        R"("time_id":"4","date_id":0,"zone_id":2.0,"replaces_item_id":"","starts_at":null,"assigned_to_user":true}]})");
    ASSERT_TRUE(ok) << ok.error().message();
    const auto& o = (*ok)[0];
    EXPECT_EQ(o.participants, "Ann, Bo");
    EXPECT_EQ(o.evidence_id, 0u);
    EXPECT_FALSE(o.time_id || o.date_id || o.zone_id || o.replaces_item_id || o.starts_at);
    EXPECT_TRUE(o.assigned_to_user);
}

TEST(ResolveObservationRefs, EvidenceFailsTheReplyTimesOnlyDropThemselves) {
    const auto pieces = number_source("Design review Tue 14 Jan 10:00\nRoom 4\n");
    Observation o{.kind = "event", .title = "Design review", .status = "active", .evidence_id = 1};
    o.starts_at = "2025-01-14T10:00:00+01:00";
    o.time_id = 9;  // outside: dropped, then the evidence serves as time text
    auto r = resolve_observation_refs({o}, pieces);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].evidence, "Design review Tue 14 Jan 10:00\n");
    EXPECT_EQ((*r)[0].time_text, (*r)[0].evidence);
    EXPECT_EQ((*r)[0].summary, "Design review");
    o.evidence_id = 9;
    EXPECT_EQ(resolve_observation_refs({o}, pieces).error().message(), "evidence reference outside source");
}

}  // namespace
}  // namespace tarnwick::attention
