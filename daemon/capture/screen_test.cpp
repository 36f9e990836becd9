#include "daemon/capture/screen.h"

#include <gtest/gtest.h>

#include "core/privacy/redact.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::capture {
namespace {

TEST(ScreenItem, ExcludedItemsAreDroppedOthersRedactedAndStored) {
    db::testing::TempDir dir;
    auto d = db::open_database(dir.path());
    ASSERT_TRUE(d.has_value());
    auto red = redact::Redactor::create(true);
    ScreenContext ctx{{{"domain", "corp.example"}}, &red};
    struct Case {
        const char* app;
        const char* title;
        std::optional<std::string> url;
        bool stored;
    } cases[] = {
        {"Chrome", "Wiki - Google Chrome (Incognito)", std::string("https://wiki.example/"), false},
        {"Chrome", "Intranet", std::string("https://www.corp.example/a"), false},
        {"Chrome", "Notes password: hunter22", std::string("https://bob:pa55word@notes.example/"), true},
    };
    int n = 0;
    for (const auto& c : cases) {
        capture::SnapshotRow row;
        row.snapshot_id = "s" + std::to_string(n++);
        row.app = c.app;
        row.window_title = c.title;
        row.url = c.url;
        row.content = "mysql --password=Xy7hunter2";
        auto r = (*d)->write([&](db::Connection& conn) { return screen_item(ctx, conn, row); });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(*r, c.stored) << c.title;
    }
    auto rows = (*d)->write([&](db::Connection& c) {
        return db::testing::strings(c, "SELECT window_title || '|' || url || '|' || content FROM snapshots");
    });
    EXPECT_EQ(rows, std::vector<std::string>{
                        "Notes password: [redacted]|https://bob:[redacted]@notes.example/|mysql --password=[redacted]"});
}

}  // namespace
}  // namespace tarnwick::capture
