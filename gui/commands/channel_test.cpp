#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gui/commands/args.h"
#include "gui/commands/channel.h"

namespace tarnwick::gui {
namespace {

using nlohmann::json;

// Keeps every framed channel message as the page would receive it.
class ChannelPage : public HostServices {
public:
    void emit(const std::string&, const json&, const std::optional<std::string>&) override {}
    void capture_paused_changed(bool, std::optional<long long>) override {}
    void open_settings(const std::optional<std::string>&) override {}
    void hide_window(const std::string&) override {}
    void quit(const std::string&) override {}
    void channel_message(const std::string& label, std::uint64_t id, std::string framed) override {
        got.push_back({label, id, json::parse(framed)});
    }
    struct Got {
        std::string label;
        std::uint64_t id;
        json framed;
    };
    std::vector<Got> got;
};

TEST(StreamingChannel, DecodesTheHandleOfTheCallingPage) {
    ChannelPage page;
    CommandContext ctx{"daily_summary_generate", "companion-chat", &page};
    auto ch = args::channel(json{{"channel", "__CHANNEL__:42"}}, ctx, "channel");
    ASSERT_TRUE(ch) << ch.error().to_string();
    EXPECT_EQ(ch->id(), 42u);
    EXPECT_EQ(ch->window_label(), "companion-chat");

    struct Bad {
        json args;
        std::string error;
    };
    const std::vector<Bad> bad = {
        {json::object(),
         "invalid args `channel` for command `daily_summary_generate`: command daily_summary_generate missing "
         "required key channel"},
        {{{"channel", nullptr}},
         "invalid args `channel` for command `daily_summary_generate`: command daily_summary_generate missing "
         "required key channel"},
        {{{"channel", 42}}, "invalid args `channel` for command `daily_summary_generate`: invalid type: integer `42`, "
                            "expected a channel"},
    };
    for (const auto& b : bad) {
        auto r = args::channel(b.args, ctx, "channel");
        ASSERT_FALSE(r) << b.args.dump();
        EXPECT_EQ(r.error().to_string(), b.error);
    }
    for (const char* text : {"__CHANNEL__:", "__CHANNEL__:x1", "__CHANNEL__:1 ", "__channel__:1", "1",
                             "__CHANNEL__:-1", "__CHANNEL__:99999999999999999999999"})
        EXPECT_FALSE(parse_channel_handle(text)) << text;
}

TEST(StreamingChannel, NumbersMessagesAndEndsOnce) {
    ChannelPage page;
    {
        Channel ch(&page, "settings", 3);
        ASSERT_TRUE(ch.send_text(R"({"type":"token","text":"a\"b"})"));
        ASSERT_TRUE(ch.send(json{{"type", "done"}}));
        ch.close();
        EXPECT_FALSE(ch.send(json{{"type", "late"}}));
    }  // the destructor does not end it twice
    ASSERT_EQ(page.got.size(), 3u);
    for (const auto& g : page.got) {
        EXPECT_EQ(g.label, "settings");
        EXPECT_EQ(g.id, 3u);
    }
    EXPECT_EQ(page.got[0].framed, (json{{"index", 0}, {"message", {{"type", "token"}, {"text", "a\"b"}}}}));
    EXPECT_EQ(page.got[1].framed, (json{{"index", 1}, {"message", {{"type", "done"}}}}));
    EXPECT_EQ(page.got[2].framed, (json{{"end", 2}}));

    // Without a host there is no page: sends fail and nothing breaks.
    Channel orphan(nullptr, "settings", 4);
    EXPECT_FALSE(orphan.send(json{{"type", "done"}}));
}

}  // namespace
}  // namespace tarnwick::gui
