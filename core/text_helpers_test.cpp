#include <gtest/gtest.h>

#include "core/identity.h"
#include "core/log_filter.h"

namespace tarnwick {
namespace {

TEST(IdentityName, FirstNameLineOfTheFirstTen) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"Name: Ada Lovelace\nEmail: a@x", "Ada Lovelace"},
        {"Name:Ada", "Ada"},
        {"Name: UnKnOwN\n", std::nullopt},
        {"Name: Unknown Soldier", "Unknown Soldier"},
        {"Name:   \nName: Later", std::nullopt},
        {"name: ada\n Name: ada", std::nullopt},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\nName: Ten", "Ten"},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\nName: Eleven", std::nullopt},
        {"Name: Ada\r\n", "Ada"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(identity::parse_name_line(c.text), c.name) << c.text;
}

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
