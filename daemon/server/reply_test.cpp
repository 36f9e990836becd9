// The reply body writer against the JSON library's own compact dump: the
// same bytes for every kind of value, every character that needs escaping,
// and text that is not well-formed UTF-8.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "daemon/server/reply.h"

namespace tarnwick::server {
namespace {

std::string library_dump(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(ReplyBody, WritesWhatTheLibraryWrites) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    const std::vector<std::string> texts = {
        "", "plain", controls, "\x7f/\"\\quote'", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf",
        "\xc3", "a\x80z", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
        "ok \xe2\x82 cut", "\xff\xfe", "\xf0\x9f\x98", "tail \xc3\xa9\xc3"};
    std::vector<nlohmann::json> values = {
        nullptr, true, false, 0, -7, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(), 0.1, -0.0, 1e300, 3.0, std::nan(""),
        nlohmann::json::array(), nlohmann::json::object(), nlohmann::json::binary({1, 2, 3})};
    for (const auto& t : texts) {
        values.emplace_back(t);
        values.push_back(nlohmann::json{{t, t}, {"k", nlohmann::json::array({t, 1, nullptr})}});
    }
    values.push_back(nlohmann::json{{"hits", values}, {"nested", {{"a", {{"b", {1.5, "x\n"}}}}}}});
    for (const auto& v : values) EXPECT_EQ(dump_json(v), library_dump(v)) << library_dump(v);

    // Random bytes, mostly pieces of well-formed text with stray bytes among them.
    std::mt19937 rng(3);
    const std::vector<std::string> pieces = {"a", " ", "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80", "\x80", "\xc3", "\xe2\x82", "\xf8", "\x7f"};
    for (int n = 0; n < 2000; ++n) {
        std::string s;
        for (int k = static_cast<int>(rng() % 12); k > 0; --k) s += pieces[rng() % pieces.size()];
        const nlohmann::json v = {{s, s}};
        EXPECT_EQ(dump_json(v), library_dump(v)) << library_dump(v);
    }
}

}  // namespace
}  // namespace tarnwick::server
