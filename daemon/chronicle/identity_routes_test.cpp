#include "daemon/chronicle/identity_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "core/settings/config.h"
#include "daemon/chronicle/test_chronicle.h"
#include "daemon/server/routes.h"
#include "testing/test_routes.h"

namespace tarnwick::chronicle {
namespace {

struct IdentityRoutes : ::testing::Test {
    testing::Rig rig;
    server::RouteTable table;
    server::RouteContext ctx;
    std::filesystem::path file;

    IdentityRoutes() {
        EXPECT_TRUE(register_identity_routes(table).has_value());
        file = rig.dir / "home" / "identity.txt";
        auto cfg = std::make_shared<config::Config>();
        cfg->identity_path = file;
        ctx.settings = cfg;
        ctx.db = rig.db;
        ctx.blocking = &rig.pool;
    }
    server::RouteResult post(std::string_view path, std::string_view body) {
        return tarnwick::testing::route_post(table, path, body, ctx);
    }
    server::RouteResult get() {
        server::QueryMap q;
        return tarnwick::testing::route_get(table, "/identity", q, ctx);
    }
    std::string contents() { return try_read_file(file).value_or("<missing>"); }
};

TEST_F(IdentityRoutes, SetNameLimitsAndRewrites) {
    std::string forty, forty_one;
    for (int i = 0; i < 40; ++i) forty += "\u4e2d";  // three bytes each
    forty_one = forty + "\u4e2d";
    struct Case {
        std::string body;
        std::string error;  // empty: succeeds
        std::string file;   // the file afterwards
    };
    const Case cases[] = {
        {R"({"name":"   "})", "name must be 1\u2013120 chars", "<missing>"},
        {nlohmann::json{{"name", forty_one}}.dump(), "name must be 1\u2013120 chars", "<missing>"},
        {R"({"email":"a@x"})", "invalid body: missing field `name`", "<missing>"},
        {R"({"name":"Ada","name":"Bea"})", "invalid body: duplicate field `name`", "<missing>"},
        {R"({"name":7})", "invalid body: invalid type", "<missing>"},
        {R"({"name":"  Ada  "})", "", "Name: Ada\nEmail: unknown\n\n"},
        {R"({"name":"Ada","email":")" + std::string(250, 'e') + R"("})", "", "Name: Ada\nEmail: unknown\n\n"},
        {R"({"name":"Ada","email":" a@x.org ","extra":1})", "", "Name: Ada\nEmail: a@x.org\n\n"},
        {nlohmann::json{{"name", forty}}.dump(), "", "Name: " + forty + "\nEmail: a@x.org\n\n"},
    };
    for (const auto& c : cases) {
        auto r = post("/identity/set-name", c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().message;
            EXPECT_EQ(*r, nlohmann::json({{"ok", true}}));
        } else {
            ASSERT_FALSE(r.has_value()) << c.body;
            EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.body << ": " << r.error().message;
        }
        EXPECT_EQ(contents(), c.file) << c.body;
    }
}

TEST_F(IdentityRoutes, AppendChecksItsFields) {
    struct Case {
        std::string body, error;
    };
    const Case cases[] = {
        {R"({"heading":"  ","note":"x"})", "heading and note must be non-empty"},
        {R"({"heading":"h","note":""})", "heading and note must be non-empty"},
        {nlohmann::json{{"heading", std::string(81, 'h')}, {"note", "x"}}.dump(),
         "heading \u2264 80 chars, note \u2264 500 chars"},
        {nlohmann::json{{"heading", "h"}, {"note", std::string(501, 'n')}}.dump(),
         "heading \u2264 80 chars, note \u2264 500 chars"},
        {R"({"heading":"h"})", "invalid body: missing field `note`"},
    };
    for (const auto& c : cases) {
        auto r = post("/identity/append", c.body);
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    }
    EXPECT_EQ(contents(), "<missing>");

    ASSERT_TRUE(post("/identity/append", R"({"heading":" Likes ","note":" tea "})").has_value());
    ASSERT_TRUE(post("/identity/append", R"({"heading":"Likes","note":"books"})").has_value());
    auto text = contents();
    EXPECT_TRUE(text.starts_with("## Likes\n- [")) << text;
    EXPECT_NE(text.find("] tea\n- ["), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("] books\n")) << text;
}

TEST_F(IdentityRoutes, GetServesTheDocumentWithPinnedCorrections) {
    auto r = get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, nlohmann::json({{"identity", "(no identity file found)"}}));

    ASSERT_TRUE(write_file_atomic(file, "Name: Ada\n## Communication style\nterse\n"));
    ASSERT_TRUE(write_file_atomic(file.parent_path() / "digest.txt", "Works on Tarnwick.\n"));
    rig.exec("INSERT INTO wiki_pages (slug, page_type, title, summary, body, first_seen, last_seen, updated_at) "
             "VALUES ('tea', 'topic', 'Tea', 'Likes tea', 'Green tea.', 1, 1, 5)");
    rig.exec("INSERT INTO personalization_wiki (slug, revision, pinned, corrections) VALUES ('tea', 1, 1, 'not coffee')");
    r = get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const std::string doc = (*r)["identity"];
    EXPECT_TRUE(doc.starts_with("Name: Ada\n\n## Memory digest\nWorks on Tarnwick.\n\n\n## User-corrected memories\n"))
        << doc;
    EXPECT_NE(doc.find("\nTea: Likes tea\nnot coffee\nGreen tea."), std::string::npos) << doc;
    EXPECT_EQ(doc.find("terse"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::chronicle
