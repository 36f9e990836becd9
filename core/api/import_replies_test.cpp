// The replies of the import and of the sharing of rewrite examples as C++
// types: each type is its route's reply record,
// what the daemon writes passes its own strict check and reads back as
// written, the program reads an odd reply as leniently as before, and a
// type with a misspelt key is refused.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/api/feedback_replies.h"
#include "core/api/import_replies.h"
#include "core/api/reply_test_support.h"
#include "core/api/routes.h"
#include "core/api/typed_record.h"

namespace tarnwick::api {
// Named apart: the unit tests of a module are compiled in one batch.
namespace import_replies {
namespace {

using nlohmann::json;

template <class T>
void matches_and_reads_back(const T& v, const Route& route) {
    EXPECT_EQ(record_mismatch<T>(*route.reply().record), "") << route.path;
    reply_test::writes_and_reads_back(v, route);
}

TEST(TypedImportReplies, EachTypeIsItsRoutesReplyRecordAndComesBackAsWritten) {
    matches_and_reads_back(ImportStartedReply{.dry_run = true, .ok = true, .source = "chatgpt", .source_display = "ChatGPT"},
                          routes::post_import);
    matches_and_reads_back(ImportStartedReply{.error = "path does not exist: /tmp/x"}, routes::post_import);
    matches_and_reads_back(ImportStatusReply{.progress = "", .state = "idle"}, routes::get_import_status);
    matches_and_reads_back(ImportStatusReply{.finished_at = 20,
                                            .progress = "done",
                                            .report = ImportReportRow{.conversations = 3,
                                                                      .snapshots_new = 2,
                                                                      .source = "claude",
                                                                      .turns = 40},
                                            .source = "claude",
                                            .started_at = 10,
                                            .state = "done"},
                          routes::get_import_status);
    matches_and_reads_back(FeedbackRecordedReply{.ok = true}, routes::post_rewrite_feedback_record);
    matches_and_reads_back(FeedbackRecordedReply{.dropped = "excluded"}, routes::post_rewrite_feedback_record);
    matches_and_reads_back(FeedbackStatusReply{.available = true, .enabled = true, .queued = 2},
                          routes::post_rewrite_feedback_status);
    matches_and_reads_back(FeedbackConfiguredReply{true}, routes::post_rewrite_feedback_configure);
    matches_and_reads_back(FeedbackSharedReply{.rewrite_id = "rw-1", .status = "queued"},
                          routes::post_rewrite_feedback_share);
}

TEST(TypedImportReplies, TheDaemonsBodiesAreTheOnesItAlwaysWrote) {
    EXPECT_EQ(record_to_json(ImportStartedReply{.error = "an import is already running"}).dump(),
              R"({"error":"an import is already running","ok":false})");
    EXPECT_EQ(record_to_json(FeedbackRecordedReply{.dropped = "excluded"}).dump(), R"({"dropped":"excluded"})");
    EXPECT_EQ(record_to_json(ImportStatusReply{.progress = "starting…", .source = "obsidian", .started_at = 5,
                                               .state = "running"})
                  .dump(),
              R"({"dry_run":false,"error":null,"finished_at":null,"granola_installed":false,)"
              R"("progress":"starting…","report":null,"source":"obsidian","started_at":5,"state":"running"})");
}

// What the program follows an import by: whether it started, and its state.
TEST(TypedImportReplies, AnOddReplyReadsAsNotStartedAndNotFinished) {
    const std::tuple<const char*, bool, std::string> cases[] = {
        {R"({"ok":true,"source":"claude"})", true, ""},
        {R"({"ok":"true","state":"done"})", false, "done"},
        {R"({"state":7})", false, ""},
        {R"([true])", false, ""},
        {R"(null)", false, ""},
    };
    for (const auto& [body, started, state] : cases) {
        SCOPED_TRACE(body);
        const json j = json::parse(body);
        EXPECT_EQ(record_from_reply<ImportStartedReply>(j).ok, started);
        EXPECT_EQ(record_from_reply<ImportStatusReply>(j).state, state);
    }
}

struct MisspeltImportStatus {
    bool dry_run = false;
    std::optional<std::string> eror;
};
constexpr auto record_fields(const MisspeltImportStatus*) {
    return std::tuple{field("dry_run", &MisspeltImportStatus::dry_run), field("eror", &MisspeltImportStatus::eror)};
}

TEST(TypedImportReplies, AMisspeltKeyIsRefused) {
    EXPECT_TRUE(record_mismatch<MisspeltImportStatus>(*routes::get_import_status.reply().record)
                    .starts_with("field 2 is `error`, the type's is `eror`; "));
    auto sent = check_reply(routes::get_import_status, record_to_json(MisspeltImportStatus{}));
    ASSERT_FALSE(sent.has_value());
    EXPECT_NE(sent.error().message().find("`eror`"), std::string::npos) << sent.error().message();
}

}  // namespace
}  // namespace import_replies
}  // namespace tarnwick::api
