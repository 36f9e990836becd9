#include "core/llm/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::llm {
namespace {

struct Parsed {
    std::vector<SseEvent> events;
    std::string error;
};

// Feeds `body` in pieces of `step` bytes (0: all at once) and collects events.
Parsed parse(std::string_view body, std::size_t step, SseLimits limits = {}) {
    SseParser p(limits);
    Parsed out;
    auto drain = [&] {
        while (auto e = p.pop()) out.events.push_back(*e);
    };
    if (step == 0) step = body.size() ? body.size() : 1;
    for (std::size_t i = 0; i < body.size(); i += step) {
        auto r = p.feed(body.substr(i, step));
        drain();
        if (!r) {
            out.error = r.error().message();
            return out;
        }
    }
    if (auto r = p.finish(); !r) out.error = r.error().message();
    drain();
    return out;
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::vector<std::string> datas(const Parsed& p) {
    std::vector<std::string> d;
    for (const auto& e : p.events) d.push_back(e.data);
    return d;
}

TEST(SseParser, FramingCasesGiveTheSameEventsWhateverTheReadSize) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> data;
        std::vector<std::string> types;
    };
    const std::vector<Case> cases = {
        {"lf", "data: a\n\ndata: b\n\n", {"a", "b"}, {"message", "message"}},
        {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}, {"message", "message"}},
        {"cr", "data: a\r\rdata: b\r\r", {"a", "b"}, {"message", "message"}},
        {"mixed", "data: a\r\n\ndata: b\r\r\n", {"a", "b"}, {"message", "message"}},
        {"multi-line data", "data: a\ndata: b\n\n", {"a\nb"}, {"message"}},
        {"comment between events", "data: a\n\n: keep-alive\n\ndata: b\n\n", {"a", "b"}, {"message", "message"}},
        {"event type", "event: ping\ndata: {}\n\ndata: x\n\n", {"{}", "x"}, {"ping", "message"}},
        {"no space after colon", "data:a\n\n", {"a"}, {"message"}},
        {"only one space removed", "data:  a\n\n", {" a"}, {"message"}},
        {"field without colon", "data\n\n", {""}, {"message"}},
        {"event without data is not delivered", "event: x\n\nid: 1\n\n", {}, {}},
        {"last event without blank line is dropped", "data: a\n\ndata: b\n", {"a"}, {"message"}},
        {"bom skipped", "\xEF\xBB\xBF" "data: a\n\n", {"a"}, {"message"}},
        {"multi-byte text", "data: h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\n\n",
         {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"}, {"message"}},
        {"unknown field ignored", "foo: bar\ndata: a\n\n", {"a"}, {"message"}},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {0, 1, 2, 3, 7}) {
            Parsed p = parse(c.body, step);
            EXPECT_EQ(p.error, "") << c.name << " step " << step;
            EXPECT_EQ(datas(p), c.data) << c.name << " step " << step;
            std::vector<std::string> types;
            for (const auto& e : p.events) types.push_back(e.type);
            EXPECT_EQ(types, c.types) << c.name << " step " << step;
        }
    }
}

TEST(SseParser, EventIsDeliveredAsSoonAsItsBlankLineArrives) {
    SseParser p;
    ASSERT_TRUE(p.feed("data: a\n"));
    EXPECT_FALSE(p.has_event());
    ASSERT_TRUE(p.feed("\n"));
    ASSERT_TRUE(p.has_event());
    EXPECT_EQ(p.pop()->data, "a");
}

TEST(SseParser, InvalidTextAndOversizedInputFailWithTheirKind) {
    struct Case {
        const char* name;
        std::string body;
        SseLimits limits;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"invalid byte", "data: \xFF\n\n", {}, "UTF8 error: "},
        {"overlong encoding", "data: \xC0\xAF\n\n", {}, "UTF8 error: "},
        {"surrogate", "data: \xED\xA0\x80\n\n", {}, "UTF8 error: "},
        {"truncated character at end", "data: a\n\ndata: \xE2\x82", {}, "UTF8 error: "},
        {"line too long", "data: " + std::string(100, 'x') + "\n\n", {64, 1024}, "Parse error: "},
        {"endless line", std::string(200, 'x'), {64, 1024}, "Parse error: "},
        {"event too big", repeat("data: 0123456789\n", 50), {64, 256}, "Parse error: "},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {0, 1}) {
            Parsed p = parse(c.body, step, c.limits);
            EXPECT_TRUE(p.error.starts_with(c.prefix)) << c.name << " step " << step << ": " << p.error;
        }
    }
}

TEST(SseParser, SplitCharacterIsNotAnError) {
    const std::string euro = "\xE2\x82\xAC";
    SseParser p;
    ASSERT_TRUE(p.feed("data: " + euro.substr(0, 1)));
    ASSERT_TRUE(p.feed(euro.substr(1, 1)));
    ASSERT_TRUE(p.feed(euro.substr(2) + "\n\n"));
    ASSERT_TRUE(p.finish());
    EXPECT_EQ(p.pop()->data, euro);
}

}  // namespace
}  // namespace tarnwick::llm
