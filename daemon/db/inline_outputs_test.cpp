#include "daemon/db/inline_outputs.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::db {
namespace {

TEST(InlineOutputs, TheOtherFeaturesReadsFindTheirRows) {
    testing::TempDir dir;
    auto opened = open_database(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    auto& d = **opened;
    const std::string long_text(45, 'x');
    auto w = d.write([&](Connection& c) -> Result<void> {
        auto st = TW_TRY(c.prepare(
            "INSERT INTO inline_outputs(output_id, app, output, created_at, verdict, sent_text, sent_at, sent_source, "
            "sent_similarity, superseded_at) VALUES "
            "(1, 'gedit', 'Dear Ann, many thanks.', 100, 'kept', 'Dear Ann, many thanks!', 130, 'mail', 0.93, NULL), "
            "(2, 'gedit', 'Dear Ann, many thanks.', 200, NULL, NULL, NULL, NULL, NULL, 250), "
            "(3, 'thunderbird', ?1, 300, NULL, NULL, NULL, NULL, NULL, NULL), "
            "(4, 'thunderbird', ?1, 50, NULL, NULL, NULL, NULL, NULL, NULL), "
            "(5, 'kate', ?2, 400, NULL, NULL, NULL, NULL, NULL, NULL)"));
        TW_TRY(st.bind_all("new " + long_text, long_text + " newest"));
        TW_TRY(st.run());
        return {};
    });
    ASSERT_TRUE(w.has_value()) << w.error().to_string();

    struct Case {
        const char* app;
        const char* output;
        std::int64_t at;
        std::optional<std::int64_t> id;
    };
    for (const auto& c : {Case{"gedit", "Dear Ann, many thanks.", 100, 1}, Case{"gedit", "Dear Ann, many thanks.", 200, 2},
                          Case{"gedit", "Dear Ann, many thanks.", 300, std::nullopt},
                          Case{"kate", "Dear Ann, many thanks.", 100, std::nullopt}}) {
        SCOPED_TRACE(std::string(c.app) + "@" + std::to_string(c.at));
        auto row = d.read([&](Connection& conn) { return delivered_output(conn, c.app, c.output, c.at); });
        ASSERT_TRUE(row.has_value()) << row.error().to_string();
        EXPECT_EQ(*row ? std::optional<std::int64_t>((*row)->output_id) : std::nullopt, c.id);
    }
    auto sent = d.read([](Connection& c) { return delivered_output(c, "gedit", "Dear Ann, many thanks.", 100); });
    ASSERT_TRUE(sent.has_value() && sent->has_value());
    EXPECT_EQ((*sent)->verdict, "kept");
    EXPECT_EQ((*sent)->sent_text, "Dear Ann, many thanks!");
    EXPECT_EQ((*sent)->sent_at, 130);
    EXPECT_EQ((*sent)->sent_source, "mail");
    EXPECT_DOUBLE_EQ((*sent)->sent_similarity.value_or(0), 0.93);
    EXPECT_FALSE((*sent)->superseded_at.has_value());
    auto replaced = d.read([](Connection& c) { return delivered_output(c, "gedit", "Dear Ann, many thanks.", 200); });
    ASSERT_TRUE(replaced.has_value() && replaced->has_value());
    EXPECT_EQ((*replaced)->superseded_at, 250);
    EXPECT_FALSE((*replaced)->sent_text.has_value());

    // Long enough and new enough, newest first, within the limit.
    auto texts = d.read([](Connection& c) { return output_texts_since(c, 100, 40, 10); });
    ASSERT_TRUE(texts.has_value()) << texts.error().to_string();
    EXPECT_EQ(*texts, (std::vector<std::string>{long_text + " newest", "new " + long_text}));
    auto one = d.read([](Connection& c) { return output_texts_since(c, 0, 40, 1); });
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, (std::vector<std::string>{long_text + " newest"}));
}

TEST(InlineOutputs, TheStylesReadsFindWhatWasWrittenAndSent) {
    testing::TempDir dir;
    auto opened = open_database(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    auto& d = **opened;
    auto w = d.write([&](Connection& c) -> Result<void> {
        TW_TRY(c.exec(
            "INSERT INTO inline_outputs(output_id, app, domain, output, created_at, sent_text, sent_at, send_grade) VALUES "
            "(1, 'slack', 'app.slack.com', 'Thanks, Ann!', 100, 'Thanks Ann', 150, 'edited'), "
            "(2, 'slack', '', 'See you MONDAY', 200, 'See you monday', 120, NULL), "
            "(3, 'gedit', '', 'Monday it is', 300, '', 310, 'verbatim'), "
            "(4, 'gedit', '', 'Old monday note', 50, 'Old monday note', 60, 'verbatim'), "
            "(5, 'mail', '', 'Unsent monday', 400, NULL, NULL, NULL)"));
        return {};
    });
    ASSERT_TRUE(w.has_value()) << w.error().to_string();

    // Newest first, matched without regard to case, within the limit.
    const std::tuple<const char*, std::int64_t, std::vector<std::string>> found[] = {
        {"monday", 10, {"Unsent monday", "Monday it is", "See you MONDAY", "Old monday note"}},
        {"monday", 2, {"Unsent monday", "Monday it is"}},
        {"ann", 10, {"Thanks, Ann!"}},
        {"tuesday", 10, {}},
    };
    for (const auto& [needle, limit, want] : found) {
        SCOPED_TRACE(needle);
        auto got = d.read([&](Connection& c) { return outputs_containing(c, needle, limit); });
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, want);
    }

    // Only rows with a sent text, created since 100, the latest send first.
    auto sent = d.read([](Connection& c) { return sent_outputs_since(c, 100); });
    ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
    ASSERT_EQ(sent->size(), 2u);
    EXPECT_EQ((*sent)[0].output, "Thanks, Ann!");
    EXPECT_EQ((*sent)[0].sent_text, "Thanks Ann");
    EXPECT_EQ((*sent)[0].domain, "app.slack.com");
    EXPECT_EQ((*sent)[0].send_grade, "edited");
    EXPECT_EQ((*sent)[1].app, "slack");
    EXPECT_EQ((*sent)[1].domain, "");
    EXPECT_FALSE((*sent)[1].send_grade.has_value());
}

}  // namespace
}  // namespace tarnwick::db
