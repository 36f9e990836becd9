#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/backend.h"
#include "testing/temp_dir.h"

namespace tarnwick::platform::linux_backend {
namespace {

// As the desktop's file chooser and editors write it.
constexpr const char* kXbel = R"(<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0"
      xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"
      xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info"
>
  <bookmark href="file:///home/ada/Plans/launch%20plan%20&amp;%20budget.odt" added="2026-12-01T10:00:00.000000Z" modified="2026-12-10T09:30:00.000000Z" visited="2026-12-10T09:30:00.000000Z">
    <info>
      <metadata owner="http://freedesktop.org">
        <mime:mime-type type="application/vnd.oasis.opendocument.text"/>
        <bookmark:applications>
          <bookmark:application name="LibreOffice" exec="&apos;soffice %u&apos;" modified="2026-12-01T10:00:00.000000Z" count="1"/>
          <bookmark:application name="Text Editor" exec="&apos;gnome-text-editor %u&apos;" modified="2026-12-10T09:30:00.000000Z" count="2"/>
        </bookmark:applications>
      </metadata>
    </info>
  </bookmark>
  <bookmark href="https://example.org/notes" added="2026-12-02T08:00:00Z" modified="2026-12-02T08:00:00Z" visited="2026-12-02T08:00:00Z">
    <title>Team notes</title>
    <info>
      <metadata owner="http://freedesktop.org">
        <mime:mime-type type="text/html"/>
      </metadata>
    </info>
  </bookmark>
</xbel>
)";

TEST(RecentItems, TheDesktopsListIsReadWithItsLastProgram) {
    testing::TempDir dir;
    const auto path = dir.path() / "recently-used.xbel";
    std::ofstream(path) << kXbel;
    auto items = read_recent_items(path);
    ASSERT_TRUE(items) << items.error().message();
    ASSERT_EQ(items->size(), 2u);
    const auto& doc = (*items)[0];
    EXPECT_EQ(doc.path, "/home/ada/Plans/launch plan & budget.odt");
    EXPECT_EQ(doc.application, "Text Editor");
    EXPECT_EQ(doc.mime_type, "application/vnd.oasis.opendocument.text");
    EXPECT_EQ(doc.added, 1796119200);
    EXPECT_EQ(doc.modified, 1796895000);
    const auto& page = (*items)[1];
    EXPECT_EQ(page.uri, "https://example.org/notes");
    EXPECT_EQ(page.title, "Team notes");
    EXPECT_TRUE(page.path.empty());
    EXPECT_TRUE(page.application.empty());

    auto missing = read_recent_items(dir.path() / "none.xbel");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "not_found");
    std::ofstream(dir.path() / "bad.xbel") << "<xbel version=\"1.0\"><bookmark href=\"file:///a\"></xbel>";
    EXPECT_FALSE(read_recent_items(dir.path() / "bad.xbel"));
}

}  // namespace
}  // namespace tarnwick::platform::linux_backend
