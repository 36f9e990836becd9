#include "gui/shell/app_icons.h"

#include <atomic>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnwick::gui::app_icons {
namespace {

using nlohmann::json;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// A web of fixed replies; every request is recorded.
struct FakeWeb {
    std::map<std::string, Fetched> pages;
    std::mutex mu;
    std::vector<std::string> asked;
    Fetcher fetcher() {
        return [this](const std::string& url, bool, std::size_t keep) {
            {
                std::lock_guard l(mu);
                asked.push_back(url);
            }
            auto it = pages.find(url);
            if (it == pages.end()) return Fetched{true, 404, "", false, url};
            Fetched f = it->second;
            if (f.final_url.empty()) f.final_url = url;
            if (f.body.size() > keep) {
                f.body.resize(keep);
                f.too_long = true;
            }
            return f;
        };
    }
    void serve(const std::string& url, std::string body, std::string final_url = {}) {
        pages[url] = Fetched{true, 200, std::move(body), false, std::move(final_url)};
    }
};

TEST(AppIcons, DomainsAreNormalisedOrIgnored) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"example.com", "example.com"},
        {"  www.example.com\t", "example.com"},
        {"www.www.example.com", "example.com"},
        {"WWW.example.com", "WWW.example.com"},
        {"Example.COM", "Example.COM"},
        {"\u3000docs.example.org\u00a0", "docs.example.org"},
        {"", std::nullopt},
        {"localhost", std::nullopt},
        {"www.", std::nullopt},
        {"www.intranet", std::nullopt},
    };
    for (const auto& [in, want] : rows) EXPECT_EQ(normalise_domain(in), want) << in;
}

TEST(AppIcons, IconTypesComeFromTheFirstBytes) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {std::string("\x00\x00\x01\x00rest", 8), "image/x-icon"},
        {"GIF89a..", "image/gif"},
        {kPng, "image/png"},
        {"\xFF\xD8", "image/jpeg"},
        {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
        {"<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
        {"\xEF\xBB\xBF  \n<svg/>", "image/svg+xml"},
        {"<?xml version='1.0'?>\n<!-- a comment -->\n<svg/>", "image/svg+xml"},
        {"<?xml version='1.0'?>" + std::string(600, ' ') + "<svg/>", std::nullopt},  // svg beyond 512 bytes
        {"<SVG/>", std::nullopt},
        {"<html><body>not found</body></html>", std::nullopt},
        {"\xFF", std::nullopt},
        {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), std::nullopt},
    };
    for (const auto& [body, want] : rows) EXPECT_EQ(sniff_mime(body), want) << body;
    EXPECT_EQ(data_url("image/png", "\xFF\xD8\x01"), "data:image/png;base64,/9gB");
    EXPECT_EQ(data_url("image/gif", "GIF8"), "data:image/gif;base64,R0lGOA==");
}

TEST(AppIcons, TheFirstLinkNamingAnIconGivesTheHref) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {R"(<link rel="stylesheet" href="a.css"><link rel="icon" href="/fav.png">)", "/fav.png"},
        {R"(<LINK REL="Shortcut Icon" HREF="/Static/Fav.ICO">)", "/Static/Fav.ICO"},
        {R"(<link rel='apple-touch-icon' href='  //cdn.example.net/t.png '>)", "//cdn.example.net/t.png"},
        {R"(<link rel=icon href="i.svg">)", "i.svg"},
        {R"(<link rel="mask-icon" href="" ><link rel="icon" href="second.png">)", "second.png"},
        {R"(<link rel="icon" href="" href='single.png'>)", "single.png"},
        {R"(<link rel="icon" href=unquoted.png><link rel="icon" href="quoted.png">)", "quoted.png"},
        {R"(<link rel="stylesheet" href="icon.css">)", std::nullopt},
        {R"(<link rel="icon" href="no-end.png")", std::nullopt},
        {"<html><head><title>icons</title></head></html>", std::nullopt},
    };
    for (const auto& [page, want] : rows) EXPECT_EQ(first_icon_href(page), want) << page;
}

TEST(AppIcons, BodiesAreLimitedAndMustBeImages) {
    FakeWeb web;
    web.serve("https://a.example/ok.ico", std::string("\x00\x00\x01\x00", 4) + std::string(kMaxIconBytes - 4, 'x'));
    web.serve("https://a.example/big.ico", std::string("\x00\x00\x01\x00", 4) + std::string(kMaxIconBytes - 3, 'x'));
    web.serve("https://a.example/empty.ico", "");
    web.serve("https://a.example/page.ico", "<html></html>");
    web.pages["https://a.example/gone.ico"] = Fetched{true, 500, kPng, false, ""};
    web.pages["https://a.example/broken.ico"] = Fetched{false, 0, kPng, false, ""};
    auto f = web.fetcher();
    EXPECT_TRUE(fetch_icon_data_url(f, "https://a.example/ok.ico").value_or("").starts_with("data:image/x-icon;base64,AAABAHh4"));
    for (const char* url : {"https://a.example/big.ico", "https://a.example/empty.ico", "https://a.example/page.ico",
                            "https://a.example/gone.ico", "https://a.example/broken.ico"})
        EXPECT_EQ(fetch_icon_data_url(f, url), std::nullopt) << url;
}

TEST(AppIcons, TheSearchTriesItsPlacesInOrderAndStopsAtTheFirstIcon) {
    const std::string icon = data_url("image/png", kPng);
    struct Row {
        const char* domain;
        std::function<void(FakeWeb&)> web;
        std::optional<std::string> want;
        std::vector<std::string> asked;
    };
    const std::vector<Row> rows = {
        {"a.example", [](FakeWeb& w) { w.serve("https://a.example/favicon.ico", kPng); }, icon,
         {"https://a.example/favicon.ico"}},
        // The home page's link, resolved against the address it redirected to.
        {"b.example",
         [](FakeWeb& w) {
             w.serve("https://b.example/", R"(<link rel="icon" href="img/Logo.png">)", "https://b.example/en/");
             w.serve("https://b.example/en/img/Logo.png", kPng);
         },
         icon, {"https://b.example/favicon.ico", "https://b.example/", "https://b.example/en/img/Logo.png"}},
        // The first link's icon fails: the page gives nothing, the search goes on
        // at the registered domain.
        {"mail.c.example",
         [](FakeWeb& w) {
             w.serve("https://mail.c.example/", R"(<link rel="icon" href="/bad.png"><link rel="icon" href="/good.png">)");
             w.serve("https://mail.c.example/good.png", kPng);
             w.serve("https://c.example/favicon.ico", kPng);
         },
         icon,
         {"https://mail.c.example/favicon.ico", "https://mail.c.example/", "https://mail.c.example/bad.png",
          "https://c.example/favicon.ico"}},
        {"d.example", [](FakeWeb& w) { w.serve("https://www.d.example/", R"(<link rel=icon href='/i.png'>)"); w.serve("https://www.d.example/i.png", kPng); },
         icon, {"https://d.example/favicon.ico", "https://d.example/", "https://www.d.example/", "https://www.d.example/i.png"}},
        {"e.example", [](FakeWeb&) {}, std::nullopt,
         {"https://e.example/favicon.ico", "https://e.example/", "https://www.e.example/"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.domain);
        FakeWeb web;
        row.web(web);
        EXPECT_EQ(fetch_site_icon(web.fetcher(), row.domain), row.want);
        EXPECT_EQ(web.asked, row.asked);
    }
}

TEST(AppIcons, AnswersAreKeyedByInputAndRememberedFoundOrNot) {
    FakeWeb web;
    web.serve("https://found.example/favicon.ico", kPng);
    FaviconCache cache;
    int clients = 0;
    auto make = [&]() -> Result<Fetcher> {
        ++clients;
        return web.fetcher();
    };
    auto r = cache.site_favicons({" found.example ", "www.found.example", "missing.example", "", "nodot"}, make);
    ASSERT_TRUE(r);
    const std::string icon = data_url("image/png", kPng);
    EXPECT_EQ(*r, json({{" found.example ", icon}, {"www.found.example", icon}}));
    // found.example searched once for its two spellings.
    EXPECT_EQ(std::count(web.asked.begin(), web.asked.end(), "https://found.example/favicon.ico"), 1);

    // Both domains are remembered: no client, no request.
    web.asked.clear();
    r = cache.site_favicons({"found.example", "missing.example"}, make);
    EXPECT_EQ(*r, json({{"found.example", icon}}));
    EXPECT_TRUE(web.asked.empty());
    EXPECT_EQ(clients, 1);

    // A client that cannot be made fails the call and remembers nothing.
    auto broken = []() -> Result<Fetcher> { return fail("no TLS library"); };
    auto e = cache.site_favicons({"new.example"}, broken);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "no TLS library");
}

TEST(AppIcons, OneCallSearchesAtMostTwentyFourDomainsFirstInByteOrder) {
    FakeWeb web;
    FaviconCache cache;
    std::vector<std::string> inputs;
    for (int i = 29; i >= 0; --i) {
        char name[32];
        std::snprintf(name, sizeof name, "site%02d.example", i);
        inputs.emplace_back(name);
        web.serve(std::string("https://") + name + "/favicon.ico", kPng);
    }
    auto make = [&]() -> Result<Fetcher> { return web.fetcher(); };
    auto r = cache.site_favicons(inputs, make);
    ASSERT_EQ(r->size(), 24u);
    EXPECT_TRUE(r->contains("site00.example"));
    EXPECT_TRUE(r->contains("site23.example"));
    EXPECT_FALSE(r->contains("site24.example"));
    // The six left out are searched by the next call.
    web.asked.clear();
    r = cache.site_favicons(inputs, make);
    EXPECT_EQ(r->size(), 30u);
    EXPECT_EQ(web.asked.size(), 6u);
}

TEST(AppIcons, LocalApplicationsHaveNoIconsAndAreNotOpened) {
    CommandTable t;
    register_app_icon_commands(t, std::make_shared<FaviconCache>(), []() -> Result<Fetcher> { return fail("offline"); });
    auto call = [&](const std::string& name, const json& a) {
        CommandContext ctx{name, "settings", nullptr};
        return (*t.find(name))(a, ctx);
    };
    EXPECT_EQ(*call("app_icons", {{"apps", {"Slack", "Mail"}}}), json::object());
    auto o = call("open_app", {{"name", "Slack"}});
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), "Opening an app is not supported here");
    EXPECT_FALSE(call("open_app", json::object()));
    EXPECT_FALSE(call("site_favicons", {{"domains", "example.com"}}));
    // Nothing to search: answered without a client.
    EXPECT_EQ(*call("site_favicons", {{"domains", {"", "nodot"}}}), json::object());
}

}  // namespace
}  // namespace tarnwick::gui::app_icons
