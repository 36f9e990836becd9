#include "base/log_filter.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(LogFilter, LibrariesStayAtInfoUnlessNamed) {
    const std::string libs = ",http_util=info,http=info,curl=info,http2=info,openssl=info";
    struct Case {
        std::optional<std::string> env;
        std::string filter;
    };
    const Case cases[] = {
        {std::nullopt, "tarnwick=info,info" + libs},
        {"   ", "tarnwick=info,info" + libs},
        {"debug", "debug" + libs},
        {" warn ", "warn" + libs},
        {"info, http =trace", "info, http =trace,http_util=info,curl=info,http2=info,openssl=info"},
        {"http_utility=debug", "http_utility=debug" + libs},
        {"curl::multi=debug,openssl[span]=warn", "curl::multi=debug,openssl[span]=warn,http_util=info,http=info,http2=info"},
    };
    for (const auto& c : cases) EXPECT_EQ(effective_log_filter(c.env), c.filter) << c.env.value_or("<unset>");
}

TEST(HostWithoutWww, TakesTheHostPart) {
    struct Case {
        std::string url;
        std::string host;
    };
    const Case cases[] = {
        {" https://www.example.com:8443/a/b?q=1#f ", "example.com:8443"},
        {"HTTPS://WWW.EXAMPLE.COM/", "WWW.EXAMPLE.COM"},
        {"user@www.x.org", "user@www.x.org"},
        {"www.", ""},
        {"www.x", "x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(host_without_www(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace tarnwick
