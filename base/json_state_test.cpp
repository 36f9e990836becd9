#include "base/json_state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

TEST(JsonState, TornTemporaryNeverReplacesTheGoodFile) {
    testing::TempDir dir;
    const fs::path p = dir.path() / "state.json";
    ASSERT_TRUE(save_json_state(p, json{{"n", 1}}));
    // A crash mid-write leaves a half-written temporary beside the good file.
    {
        FILE* f = std::fopen(temp_sibling(p).c_str(), "w");
        std::fputs("{\"n\": 2, \"trunc", f);
        std::fclose(f);
    }
    JsonStateOutcome o{};
    EXPECT_EQ(load_json_state(p, json::object(), &o), (json{{"n", 1}}));
    EXPECT_EQ(o, JsonStateOutcome::loaded);
    // The next save replaces the stale temporary and the file.
    ASSERT_TRUE(save_json_state(p, json{{"n", 3}}));
    EXPECT_EQ(load_json_state(p, json::object()), (json{{"n", 3}}));
    EXPECT_FALSE(fs::exists(temp_sibling(p)));
}

TEST(JsonState, BrokenFileQuarantinedOnceAndDefaultReturned) {
    testing::TempDir dir;
    const fs::path p = dir.path() / "queue.json";
    ASSERT_TRUE(write_file_atomic(p, "{not json"));
    const json fallback{{"items", json::array()}};
    JsonStateOutcome o{};
    std::string why;
    EXPECT_EQ(load_json_state(p, fallback, &o, &why), fallback);
    EXPECT_EQ(o, JsonStateOutcome::quarantined);
    EXPECT_NE(why.find("not valid JSON"), std::string::npos);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(read_file(broken_sibling(p)).value(), "{not json");
    // Second read: the file is simply missing now, nothing is moved again.
    EXPECT_EQ(load_json_state(p, fallback, &o), fallback);
    EXPECT_EQ(o, JsonStateOutcome::missing);
    EXPECT_EQ(read_file(broken_sibling(p)).value(), "{not json");
}

TEST(JsonState, SecretModeAppliedAndInvalidUtf8Refused) {
    testing::TempDir dir;
    const fs::path p = dir.path() / "sub" / "session.json";
    ASSERT_TRUE(save_json_state(p, json{{"t", "x"}}, fs::perms::owner_read | fs::perms::owner_write));
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto bad = save_json_state(p, json{{"t", std::string("\xff\xfe")}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is("encode"));
    EXPECT_EQ(load_json_state(p, json()), (json{{"t", "x"}}));
}

TEST(Fs, ReadMissingFileSaysNotFound) {
    testing::TempDir dir;
    auto r = read_file(dir.path() / "nope");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("not_found"));
}

}  // namespace
}  // namespace tarnwick
