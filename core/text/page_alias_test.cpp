#include "core/text/page_alias.h"

#include <gtest/gtest.h>

namespace tarnwick::page_alias {
namespace {

TEST(PageAlias, LoopbackPagesPoseAsOtherSites) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"http://127.0.0.1:8765/compose?as=mail.test&as_path=/inbox", "https://mail.test/inbox"},
        {"http://localhost/x?editor=notes&as=mail.test", "https://mail.test/e2e/notes"},
        {"https://127.0.0.1/x?as=mail.test", "https://mail.test/e2e/field"},
        {"http://127.0.0.1/x?as=%20mail.test/%20", "https://mail.test/e2e/field"},
        {"http://127.0.0.1/x?as=mail%2Etest", "https://mail.test/e2e/field"},
        {"http://127.0.0.1/x?as=mail.test&as=", "https://mail.test/e2e/field"},  // an empty value is ignored
        {"http://127.0.0.1/x?as=mail.test/inbox", std::nullopt},
        {"http://127.0.0.1/x?as=mail+test", std::nullopt},
        {"http://127.0.0.1/x?as=mail.test&as_path=//evil", std::nullopt},
        {"http://127.0.0.1/x?as=mail.test&as_path=/a%20b", std::nullopt},
        {"http://127.0.0.1/x?as=mail.test&as_path=/a%3Fb", std::nullopt},
        {"http://127.0.0.1/x?as=mail.test&as_path=inbox", std::nullopt},
        {"http://127.0.0.1/x?as=mail.test&as_path=/", "https://mail.test/"},
        {"https://example.com/x?as=mail.test", std::nullopt},
        {"ftp://127.0.0.1/x?as=mail.test", std::nullopt},
        {"http://127.0.0.1/x", std::nullopt},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(aliased_url(url), want) << url;
    EXPECT_EQ(decode_query_value("a%2Gb%41+c%"), "a%2GbA c%");
}

}  // namespace
}  // namespace tarnwick::page_alias
