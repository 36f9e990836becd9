#include "bridge/daemon_address.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnwick::bridge
