#include "bridge/daemon_address.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "bridge/test_util.h"

namespace tarnwick::bridge {
namespace {

using test::TempDir;
using test::write_file;

TEST(EffectivePort, ReadsTheDaemonsPortFileOrFallsBack) {
    struct Case {
        std::optional<std::string> content;  // nothing: no file
        std::uint16_t port;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 3333},
        {"8123\n", 8123},
        {"  8123  \n", 8123},
        {"+8123", 8123},
        {"08123", 8123},
        {"\xC2\xA0" "8123\xE2\x80\x83", 8123},  // Unicode white space around it
        {"65535", 65535},
        {"0", 3333},
        {"", 3333},
        {" \n\t", 3333},
        {"+", 3333},
        {"-", 3333},
        {"-8123", 3333},
        {"81 23", 3333},
        {"8123abc", 3333},
        {"65536", 3333},
        {"99999999999999999999999", 3333},
        {"\xEF\xBB\xBF" "8123", 3333},  // a byte-order mark is not white space
        {"81\xFF" "23", 3333},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto token = dir.path() / ".tarnwick" / "api-token";
        if (c.content) write_file(port_file_for(token), *c.content);
        EXPECT_EQ(effective_port(token), c.port) << (c.content ? *c.content : "(no file)");
    }
}

TEST(EffectivePort, FollowsARewrittenFileAndFormsTheBaseAddress) {
    TempDir dir;
    const auto token = dir.path() / "api-token";
    EXPECT_EQ(base_url_for(effective_port(token)), "http://127.0.0.1:3333");
    write_file(port_file_for(token), "4100\n");
    EXPECT_EQ(base_url_for(effective_port(token)), "http://127.0.0.1:4100");
    write_file(port_file_for(token), "4200\n");
    EXPECT_EQ(effective_port(token), 4200);
    EXPECT_EQ(port_file_for(token), dir.path() / "effective-port");
}

TEST(ApiToken, CreatesOnceReadsTrimmedAndReportsUnusableFiles) {
    TempDir dir;
    const auto token_file = dir.path() / "nested" / ".tarnwick" / "api-token";
    const auto created = load_or_create_token(token_file);
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->size(), 64u);
    EXPECT_EQ(created->find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_or_create_token(token_file).value(), *created);

    write_file(token_file, "hand-written\r\n");
    EXPECT_EQ(load_or_create_token(token_file).value(), "hand-written");

    // A file that holds only a line break counts as missing, but another
    // program owns it: after the short poll the load fails and the file stays.
    write_file(token_file, "\n");
    const auto empty = load_or_create_token(token_file);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "api-token exists but is empty");

    if (::geteuid() != 0) {  // root may write anywhere
        TempDir locked;
        ::chmod(locked.path().c_str(), 0500);
        EXPECT_FALSE(load_or_create_token(locked.path() / ".tarnwick" / "api-token").has_value());
        ::chmod(locked.path().c_str(), 0700);
    }
}

TEST(ApiToken, ConcurrentCreatorsAgreeOnOneToken) {
    TempDir dir;
    const auto token_file = dir.path() / "api-token";
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = load_or_create_token(token_file).value_or("failed"); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
    EXPECT_EQ(got[0].size(), 64u);
}

}  // namespace
}  // namespace tarnwick::bridge
