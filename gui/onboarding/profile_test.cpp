// Profile answers: reading, merging and the end-of-onboarding commands.
#include "gui/onboarding/profile.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::onboarding {
namespace {

using nlohmann::json;

struct ProfileRig {
    tarnwick::testing::TempDir tmp;
    CommandTable table;
    int finished = 0;
    ProfileRig() { register_profile_commands(table, {[this] { return tmp.path(); }, [this] { ++finished; }}); }
    std::filesystem::path file() const { return tmp.path() / "tarnwick" / "feedback.json"; }
    Result<json> call(const std::string& name, const json& a = json::object()) {
        CommandContext c{name, "onboarding", nullptr};
        return (*table.find(name))(a, c);
    }
};

TEST(ProfileAnswers, SaveMergesTrimmedAnswersAndLoadReadsThemBack) {
    ProfileRig rig;
    EXPECT_EQ(*rig.call("load_contact_info"), (json{{"email", ""}, {"whatsapp", ""}, {"claimed", false}}));

    // Only blank answers: nothing is written.
    EXPECT_EQ(*rig.call("save_contact_info", {{"email", "  "}, {"whatsapp", ""}}), nullptr);
    EXPECT_FALSE(std::filesystem::exists(rig.file()));

    ASSERT_TRUE(rig.call("save_contact_info", {{"email", " ann@example.com "}, {"whatsapp", ""}, {"company", "Acme"},
                                               {"discoverySource", " friend "}}));
    EXPECT_EQ(read_file(rig.file()).value(),
              R"({"company":"Acme","discovery_source":"friend","email":"ann@example.com"})");
    // A later answer replaces only its own member; a blank one clears nothing.
    ASSERT_TRUE(rig.call("save_contact_info", {{"email", "bo@example.com"}, {"whatsapp", "+44 1"}, {"role", nullptr}}));
    auto stored = json::parse(read_file(rig.file()).value());
    EXPECT_EQ(stored, (json{{"company", "Acme"}, {"discovery_source", "friend"}, {"email", "bo@example.com"},
                            {"whatsapp", "+44 1"}}));

    write_file_atomic(rig.tmp.path() / "tarnwick" / "claim-acknowledged", "");
    EXPECT_EQ(*rig.call("load_contact_info"), (json{{"email", "bo@example.com"}, {"whatsapp", "+44 1"}, {"claimed", true}}));
}

TEST(ProfileAnswers, BadArgumentsAndDamagedFiles) {
    ProfileRig rig;
    // A missing or mistyped required answer writes nothing.
    for (const auto& a : {json{{"email", "a@b"}}, json{{"email", 5}, {"whatsapp", ""}},
                          json{{"email", "a@b"}, {"whatsapp", ""}, {"role", 3}}}) {
        EXPECT_FALSE(rig.call("save_contact_info", a)) << a.dump();
    }
    EXPECT_FALSE(std::filesystem::exists(rig.file()));

    // A damaged file reads as empty answers; the next save replaces it.
    std::filesystem::create_directories(rig.file().parent_path());
    for (const char* text : {"not json", "[1,2]", R"({"email":7,"whatsapp":" +1 "})"}) {
        ASSERT_TRUE(write_file_atomic(rig.file(), text));
        auto c = *rig.call("load_contact_info");
        EXPECT_EQ(c["email"], "") << text;
    }
    EXPECT_EQ((*rig.call("load_contact_info"))["whatsapp"], "+1");
    ASSERT_TRUE(write_file_atomic(rig.file(), "not json"));
    ASSERT_TRUE(rig.call("save_contact_info", {{"email", ""}, {"whatsapp", ""}, {"role", " cto "}}));
    EXPECT_EQ(read_file(rig.file()).value(), R"({"role":"cto"})");

    // Without an application-data folder both fail with a reason.
    EXPECT_FALSE(read_profile_survey({}));
    EXPECT_FALSE(save_profile_survey({}, ProfileSurvey{}));

    EXPECT_EQ(*rig.call("finish_onboarding"), nullptr);
    EXPECT_EQ(rig.finished, 1);
}

TEST(ProfileAnswers, TheQuestionGoesOutOnceFromTheTenthRewriteWhileNothingIsStored) {
    tarnwick::testing::TempDir tmp;
    std::vector<std::string> sent;
    auto send = [&](const std::string& t) { sent.push_back(t); };
    for (std::uint32_t total : {9u, 10u, 11u}) maybe_ask_profile(tmp.path(), total, send);
    ASSERT_EQ(sent, std::vector<std::string>{std::string(kProfileQuestion)});
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "profile-ask.done"));
    // Answers already stored: no question, and the marker stays free.
    tarnwick::testing::TempDir answered;
    std::filesystem::create_directories(answered.path() / "tarnwick");
    std::ofstream(answered.path() / "tarnwick" / "feedback.json") << "{}";
    sent.clear();
    maybe_ask_profile(answered.path(), 10, send);
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(std::filesystem::exists(answered.path() / "profile-ask.done"));
    // No folder: nothing.
    maybe_ask_profile({}, 10, send);
    EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace tarnwick::gui::onboarding
