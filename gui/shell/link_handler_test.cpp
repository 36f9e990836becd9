#include "gui/shell/link_handler.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "gui/shell/deep_link.h"
#include "gui/shell/entry_rename.h"
#include "platform/app_id.h"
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
    const auto entry = read_file(apps / platform::kDesktopEntryName);
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, *scheme_handler_entry(program.string(), icon.string()));
    // A launcher the application menu lists, with the program's icon.
    EXPECT_EQ(entry->find("NoDisplay"), std::string::npos);
    EXPECT_NE(entry->find("\nIcon=" + icon.string() + "\n"), std::string::npos) << *entry;
    EXPECT_NE(entry->find("\nCategories=Utility;\n"), std::string::npos) << *entry;
    const auto mime = read_file(dir.path() / "config" / "mimeapps.list");
    ASSERT_TRUE(mime);
    EXPECT_NE(mime->find(std::string("x-scheme-handler/tarnwick=") + platform::kDesktopEntryName), std::string::npos)
        << *mime;
    EXPECT_FALSE(fs::exists(apps / "tarnwick.desktop"));

    // An entry that did not change is not written again.
    const auto stamp = fs::last_write_time(apps / platform::kDesktopEntryName);
    ASSERT_TRUE(register_link_handler(program, icon, apps));
    EXPECT_EQ(fs::last_write_time(apps / platform::kDesktopEntryName), stamp);

    // An applications folder that cannot be made is an error, not a crash.
    ASSERT_TRUE(write_file_atomic(dir.path() / "file", "x"));
    auto bad = register_link_handler(program, icon, dir.path() / "file" / "applications");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("could not register the link handler"), std::string::npos);
}

// Each case arranges the new entry's text to be what the program writes,
// so no case asks GLib to set a default: GLib keeps the first user folders
// it read for the whole process.
TEST(LinkHandler, TheEntryUnderTheOldNameMovesOnceAndTheSchemeDefaultFollowsIt) {
    const std::string old_default =
        "[Default Applications]\nx-scheme-handler/tarnwick=tarnwick.desktop\ntext/plain=tarnwick.desktop;\n"
        "\n[Added Associations]\nx-scheme-handler/tarnwick=other.desktop;tarnwick.desktop;\n";
    const std::string new_default = std::string("[Default Applications]\nx-scheme-handler/tarnwick=") +
                                    platform::kDesktopEntryName +
                                    "\ntext/plain=tarnwick.desktop;\n\n[Added Associations]\n"
                                    "x-scheme-handler/tarnwick=other.desktop;" + platform::kDesktopEntryName + ";\n";
    const std::string chosen_other = "[Default Applications]\nx-scheme-handler/tarnwick=other.desktop\n";
    const std::string another_program = "[Desktop Entry]\nName=Tarnwick Notes\nComment=Notes\nExec=/opt/notes %u\n";
    struct Case {
        const char* what;
        bool old_is_ours;
        bool new_there;              // written already (by a move stopped halfway, or a later launch)
        std::optional<std::string> list;  // mimeapps.list before; nothing: none
        std::optional<std::string> want_list;
    };
    const Case cases[] = {
        {"ours, default names it", true, false, old_default, new_default},
        {"ours, the user chose another handler", true, false, chosen_other, chosen_other},
        {"ours, no list", true, false, std::nullopt, std::nullopt},
        {"ours, moved halfway before", true, true, old_default, new_default},
        {"another program's", false, true, old_default, old_default},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir home;
        const fs::path apps = home.path() / "data" / "applications";
        const fs::path list = home.path() / "config" / "mimeapps.list";
        const fs::path program = home.path() / "bin" / "tarnwick";
        const std::string ours = *scheme_handler_entry(program.string(), "");
        const std::string old_text = c.old_is_ours ? ours : another_program;
        ASSERT_TRUE(write_file_atomic(apps / "tarnwick.desktop", old_text));
        if (c.new_there) {
            ASSERT_TRUE(write_file_atomic(apps / platform::kDesktopEntryName, ours));
        }
        if (c.list) {
            ASSERT_TRUE(write_file_atomic(list, *c.list));
        }

        auto r = register_link_handler(program, {}, apps, list);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(try_read_file(apps / platform::kDesktopEntryName), ours);
        if (c.old_is_ours) {
            EXPECT_FALSE(fs::exists(apps / "tarnwick.desktop"));
        } else {
            EXPECT_EQ(try_read_file(apps / "tarnwick.desktop"), old_text);
        }
        EXPECT_EQ(try_read_file(list), c.want_list);
        // Done once: the next launch changes nothing.
        ASSERT_TRUE(register_link_handler(program, {}, apps, list));
        EXPECT_EQ(try_read_file(list), c.want_list);
    }
}

TEST(LinkHandler, TheHandlerListKeepsItsOtherLines) {
    testing::TempDir dir;
    const fs::path list = dir.path() / "mimeapps.list";
    // Line ends, spacing and a last line without a break stay as they were.
    ASSERT_TRUE(write_file_atomic(list, "[Default Applications]\r\nx-scheme-handler/tarnwick = tarnwick.desktop\r\n"
                                        "[Other]\nx-scheme-handler/tarnwick=tarnwick.desktop"));
    ASSERT_TRUE(rename_handler_entry(list, "x-scheme-handler/tarnwick", "tarnwick.desktop", "new.desktop"));
    EXPECT_EQ(try_read_file(list), "[Default Applications]\r\nx-scheme-handler/tarnwick = new.desktop\r\n"
                                   "[Other]\nx-scheme-handler/tarnwick=tarnwick.desktop");
}

}  // namespace
}  // namespace tarnwick::gui
