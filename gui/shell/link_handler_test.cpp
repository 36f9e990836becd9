#include "gui/shell/link_handler.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "gui/shell/deep_link.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui {
namespace {

namespace fs = std::filesystem;

TEST(LinkHandler, WritesTheEntryMakesItTheDefaultAndKeepsAnUnchangedOne) {
    testing::TempDir dir;
    testing::ScopedEnv env;
    // GLib reads these once per process: this is the only test of the
    // program that asks GLib for the user's folders.
    env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
    env.set("XDG_DATA_HOME", (dir.path() / "data").string());
    EXPECT_EQ(user_applications_folder(), dir.path() / "data" / "applications");

    // GLib loads an entry only when its program exists.
    const fs::path program = dir.path() / "my programs" / "tarnwick";
    ASSERT_TRUE(write_file_atomic(program, "#!/bin/sh\n"));
    fs::permissions(program, fs::perms::owner_all);
    const fs::path apps = user_applications_folder();
    const fs::path icon = dir.path() / "icons" / "tarnwick-tray.png";
    auto r = register_link_handler(program, icon, apps);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto entry = read_file(apps / "tarnwick.desktop");
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, scheme_handler_entry(program.string(), icon.string()));
    // A launcher the application menu lists, with the program's icon.
    EXPECT_EQ(entry->find("NoDisplay"), std::string::npos);
    EXPECT_NE(entry->find("\nIcon=" + icon.string() + "\n"), std::string::npos) << *entry;
    EXPECT_NE(entry->find("\nCategories=Utility;\n"), std::string::npos) << *entry;
    const auto mime = read_file(dir.path() / "config" / "mimeapps.list");
    ASSERT_TRUE(mime);
    EXPECT_NE(mime->find("x-scheme-handler/tarnwick=tarnwick.desktop"), std::string::npos) << *mime;

    // An entry that did not change is not written again.
    const auto stamp = fs::last_write_time(apps / "tarnwick.desktop");
    ASSERT_TRUE(register_link_handler(program, icon, apps));
    EXPECT_EQ(fs::last_write_time(apps / "tarnwick.desktop"), stamp);

    // An applications folder that cannot be made is an error, not a crash.
    ASSERT_TRUE(write_file_atomic(dir.path() / "file", "x"));
    auto bad = register_link_handler(program, icon, dir.path() / "file" / "applications");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("could not register the link handler"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::gui
