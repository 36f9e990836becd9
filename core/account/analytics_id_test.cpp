#include "core/account/analytics_id.h"

#include <cctype>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "core/settings/config.h"
#include "testing/temp_dir.h"

namespace tarnwick::analytics {
namespace {

namespace fs = std::filesystem;

bool is_anon_id(const std::string& id) {
    if (id.size() != 41 || !id.starts_with("anon-")) return false;
    const std::string uuid = id.substr(5);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (uuid[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(uuid[i]))) return false;
        if (!dash && std::isupper(static_cast<unsigned char>(uuid[i]))) return false;
    }
    return uuid[14] == '4';
}

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(AnalyticsId, TheFileWinsThenAUuidHintThenANewAnonymousId) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nothing: no file
        std::optional<std::string> hint;
        std::optional<std::string> id;  // nothing: a new anonymous id
    };
    const std::string anon_hint = std::string("anon-") + kUuid;
    const Case cases[] = {
        {"kept, blanks and line end removed", "  abc \n", anon_hint, "abc"},
        {"missing, no hint", std::nullopt, std::nullopt, std::nullopt},
        {"blank file", " \n\t", std::nullopt, std::nullopt},
        {"not UTF-8", std::string("\xff\xfe id"), std::nullopt, std::nullopt},
        {"anon- hint kept whole", std::nullopt, anon_hint, anon_hint},
        {"hint trimmed", " \n", "  " + anon_hint + "\n", anon_hint},
        {"bare hyphenated hint", std::nullopt, std::string(kUuid), std::string(kUuid)},
        {"braced hint", std::nullopt, "{" + std::string(kUuid) + "}", "{" + std::string(kUuid) + "}"},
        {"urn hint", std::nullopt, "urn:uuid:" + std::string(kUuid), "urn:uuid:" + std::string(kUuid)},
        {"32 hex digits", std::nullopt, "0f8fad5bd9cb469fa16570867728950e", "0f8fad5bd9cb469fa16570867728950e"},
        {"hint that is no UUID", std::nullopt, "hello", std::nullopt},
        {"anon- alone", std::nullopt, "anon-", std::nullopt},
        {"misplaced hyphen", std::nullopt, "0f8fad5bd-9cb-469f-a165-70867728950e", std::nullopt},
    };
    for (const auto& c : cases) {
        testing::TempDir tmp;
        const auto file = tmp.path() / "data" / "telemetry-id.txt";
        if (c.content) {
            ASSERT_TRUE(write_file_atomic(file, *c.content));
        }
        const auto got = load_or_create_id(file, c.hint);
        EXPECT_FALSE(got.write_error) << c.name;
        if (c.id) {
            EXPECT_EQ(got.id, *c.id) << c.name;
        } else {
            EXPECT_TRUE(is_anon_id(got.id)) << c.name << ": " << got.id;
        }
        if (c.content && c.id && c.content->find(*c.id) != std::string::npos) {
            EXPECT_EQ(read_file(file).value(), *c.content) << c.name << ": a good file is left alone";
        } else {
            EXPECT_EQ(read_file(file).value(), got.id) << c.name << ": written bare, without a line end";
        }
        EXPECT_EQ(load_or_create_id(file, std::string("anon-") + "11111111-1111-4111-8111-111111111111").id, got.id)
            << c.name << ": the stored id outlives later hints";
    }
}

TEST(AnalyticsId, AnIdThatCannotBeStoredIsStillGivenWithTheReason) {
    testing::TempDir tmp;
    ASSERT_TRUE(write_file_atomic(tmp.path() / "blocker", "a file, not a folder"));
    const auto got = load_or_create_id(tmp.path() / "blocker" / "telemetry-id.txt", std::string(kUuid));
    EXPECT_EQ(got.id, kUuid);
    ASSERT_TRUE(got.write_error);
    EXPECT_FALSE(got.write_error->empty());
}

TEST(AnalyticsId, TheFileLiesBesideTheIdentityFile) {
    config::Config cfg;
    cfg.identity_path = "/home/ann/.tarnwick/identity.txt";
    EXPECT_EQ(id_file(cfg), fs::path("/home/ann/.tarnwick/telemetry-id.txt"));
}

}  // namespace
}  // namespace tarnwick::analytics
