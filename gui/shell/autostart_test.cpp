#include "gui/shell/autostart.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "gui/commands/command.h"
#include "platform/app_id.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::autostart {
namespace {

namespace fs = std::filesystem;

struct Rig {
    testing::TempDir tmp;
    fs::path app_data = tmp.path() / "data";
    fs::path entry = tmp.path() / "config" / "autostart" / platform::kDesktopEntryName;
    fs::path old = tmp.path() / "config" / "autostart" / "tarnwick.desktop";
    fs::path exe = tmp.path() / "bin" / "tarnwick";
    Places places;
    Rig() {
        fs::create_directories(exe.parent_path());
        std::ofstream(exe) << "#!";
        places = Places{app_data, entry, [this]() -> Result<fs::path> { return exe; }, "0.1.69", old};
    }
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
};

TEST(Autostart, FirstLaunchRegistersTheRunningProgram) {
    Rig rig;
    Autostart a(rig.places);
    EXPECT_EQ(a.reconcile_at_launch(), "repaired (missing)");
    const auto text = *try_read_file(rig.entry);
    EXPECT_NE(text.find("Exec=\"" + rig.exe.string() + "\"\n"), std::string::npos);
    EXPECT_EQ(*load_pref(rig.app_data), (Pref{true, rig.exe.string(), "0.1.69", kMechanism, 0}));
    EXPECT_EQ(*try_read_file(rig.app_data / "autostart.seeded"), "1");
    auto st = a.report_status();
    EXPECT_EQ(st["state"], "present");
    EXPECT_EQ(st["entry_path"], rig.exe.string());
    EXPECT_EQ(st["last_outcome"], "repaired (missing)");
    EXPECT_EQ(st["asked"], true);
    // The next launch finds it in place.
    EXPECT_EQ(a.reconcile_at_launch(), "present and pointing at this build");
    EXPECT_FALSE(fs::exists(rig.old));
}

TEST(Autostart, LaunchOutcomes) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> arrange;
        std::string want;  // "{exe}" stands for the program's path
        bool entry_rewritten;
    };
    const Case cases[] = {
        {"off by user choice", [](Rig& r) { r.write(r.app_data / "autostart.json", R"({"enabled": false})"); },
         "off by user choice", false},
        {"switched off in the startup manager",
         [](Rig& r) { r.write(r.entry, "[Desktop Entry]\nExec=/elsewhere/tarnwick\nX-GNOME-Autostart-enabled=false\n"); },
         "disabled in the OS startup manager, left alone", false},
        {"hidden by the desktop", [](Rig& r) { r.write(r.entry, "[Desktop Entry]\nExec=/x\nHidden=true\n"); },
         "disabled in the OS startup manager, left alone", false},
        {"another copy", [](Rig& r) { r.write(r.entry, "[Desktop Entry]\nExec=\"/old/tarnwick\"\n"); },
         "repaired (stale path /old/tarnwick \u2192 {exe})", true},
        {"unquoted with arguments", [](Rig& r) { r.write(r.entry, "[Desktop Entry]\nExec=" + r.exe.string() + " --hidden\n"); },
         "present and pointing at this build", false},
        {"quotes and case differ",
         [](Rig& r) {
             std::string up = r.exe.string();
             for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             r.write(r.entry, "[Desktop Entry]\nExec=\"" + up + "\"\n");
         },
         "present and pointing at this build", false},
        {"program deleted", [](Rig& r) { fs::remove(r.exe); }, "skipped: executable path does not exist ({exe})", false},
        {"no data folder", [](Rig& r) { r.places.app_data.clear(); }, "skipped: no app data dir", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        c.arrange(rig);
        const auto before = try_read_file(rig.entry);
        Autostart a(rig.places);
        std::string want = c.want;
        if (auto p = want.find("{exe}"); p != std::string::npos) want.replace(p, 5, rig.exe.string());
        EXPECT_EQ(a.reconcile_at_launch(), want);
        EXPECT_EQ(try_read_file(rig.entry) != before, c.entry_rewritten);
    }
}

TEST(Autostart, TheEntryUnderTheOldNameMovesOnceKeepingTheUsersChoice) {
    auto ours = [](Rig& r, const std::string& extra) {
        ASSERT_TRUE(write_run_entry(r.old, r.exe));
        std::ofstream(r.old, std::ios::app) << extra;
    };
    struct Case {
        const char* what;
        std::function<void(Rig&)> arrange;
        std::string want;  // "{exe}" stands for the program's path
        bool old_stays;
        bool moved_as_is;  // the new entry holds the old one's text
    };
    const Case cases[] = {
        {"on", [&](Rig& r) { ours(r, ""); }, "present and pointing at this build", false, true},
        {"hidden by the desktop", [&](Rig& r) { ours(r, "Hidden=true\n"); },
         "disabled in the OS startup manager, left alone", false, true},
        {"switched off in the startup manager", [&](Rig& r) { ours(r, "X-GNOME-Autostart-enabled=false\n"); },
         "disabled in the OS startup manager, left alone", false, true},
        {"of an older copy elsewhere",
         [](Rig& r) {
             ASSERT_TRUE(write_run_entry(r.old, "/old/tarnwick"));
         },
         "repaired (stale path /old/tarnwick \u2192 {exe})", false, false},
        {"of another program",
         [](Rig& r) { r.write(r.old, "[Desktop Entry]\nName=Tarnwick Notes\nComment=Notes\nExec=/opt/notes\n"); },
         "repaired (missing)", true, false},
        {"moved halfway before", [&](Rig& r) {
             ours(r, "Hidden=true\n");
             r.write(r.entry, *try_read_file(r.old));
         },
         "disabled in the OS startup manager, left alone", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        c.arrange(rig);
        const auto old_text = try_read_file(rig.old);
        Autostart a(rig.places);
        std::string want = c.want;
        if (auto p = want.find("{exe}"); p != std::string::npos) want.replace(p, 5, rig.exe.string());
        EXPECT_EQ(a.reconcile_at_launch(), want);
        EXPECT_EQ(fs::exists(rig.old), c.old_stays);
        if (c.old_stays) {
            EXPECT_EQ(try_read_file(rig.old), old_text);
        }
        if (c.moved_as_is) {
            EXPECT_EQ(try_read_file(rig.entry), old_text);
        }
        EXPECT_EQ(read_run_entry(rig.entry).kind, RunEntry::Kind::Present);
        // Once moved, the next launch finds only the new entry.
        EXPECT_EQ(a.reconcile_at_launch(), want.starts_with("repaired") ? "present and pointing at this build" : want);
    }

    // Switched off in the program while the old entry is still there: no
    // entry is left to start it at login.
    Rig rig;
    ours(rig, "");
    Autostart a(rig.places);
    ASSERT_TRUE(a.set_enabled(false));
    EXPECT_FALSE(fs::exists(rig.old));
    EXPECT_FALSE(fs::exists(rig.entry));
}

TEST(Autostart, MarkerOnlyWithEntryHereWritesTheRecord) {
    Rig rig;
    rig.write(rig.app_data / "autostart.seeded", "1");
    rig.write(rig.entry, "[Desktop Entry]\nExec=\"" + rig.exe.string() + "\"\n");
    Autostart a(rig.places);
    EXPECT_EQ(a.reconcile_at_launch(), "present and pointing at this build");
    EXPECT_EQ(load_pref(rig.app_data)->path, rig.exe.string());
}

TEST(Autostart, UserSwitchesOffAndOn) {
    Rig rig;
    Autostart a(rig.places);
    auto st = a.report_status();
    EXPECT_EQ(st["enabled"], true);
    EXPECT_EQ(st["asked"], false);
    EXPECT_TRUE(st["recorded_version"].is_null());

    // Off without any entry still succeeds.
    auto off = a.set_enabled(false);
    ASSERT_TRUE(off) << off.error().message();
    EXPECT_EQ((*off)["enabled"], false);
    EXPECT_EQ((*off)["state"], "missing");
    EXPECT_EQ((*off)["last_outcome"], "set by user to false");
    EXPECT_EQ(a.reconcile_at_launch(), "off by user choice");
    EXPECT_FALSE(fs::exists(rig.entry));

    auto on = a.set_enabled(true);
    ASSERT_TRUE(on);
    EXPECT_EQ((*on)["state"], "present");
    EXPECT_EQ((*on)["last_outcome"], "set by user to true");
    off = a.set_enabled(false);
    EXPECT_FALSE(fs::exists(rig.entry));
    EXPECT_TRUE(fs::exists(rig.app_data / "autostart.seeded"));  // never removed

    fs::remove(rig.exe);
    auto gone = a.set_enabled(true);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "executable path does not exist: " + rig.exe.string());
    EXPECT_FALSE(fs::exists(rig.entry));
}

TEST(Autostart, RecordReadingRules) {
    Rig rig;
    fs::create_directories(rig.app_data);
    struct Case {
        const char* text;
        std::optional<Pref> want;
    };
    const Case cases[] = {
        {R"({"enabled": true, "path": "/p", "version": "1", "mechanism": "m", "agent_revision": 0, "x": 1})",
         Pref{true, "/p", "1", "m", 0}},
        {R"([false, "/p", "1", "m", 0])", Pref{false, "/p", "1", "m", 0}},
        {R"({"path": "/p"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        rig.write(rig.app_data / "autostart.json", c.text);
        EXPECT_EQ(load_pref(rig.app_data), c.want);
    }
}

// A path with characters the Exec line escapes is written escaped and read
// back as it is; one a desktop entry cannot carry is refused.
TEST(Autostart, PathsNeedingEscapesAreWrittenEscapedAndReadBack) {
    Rig rig;
    for (const char* p : {"/tmp/a$b/tarnwick", "/tmp/a\"b", "/tmp/50%/tarnwick", "/tmp/a\nExec=x/tarnwick"}) {
        ASSERT_TRUE(write_run_entry(rig.entry, p)) << p;
        const auto e = read_run_entry(rig.entry);
        EXPECT_EQ(e.kind, RunEntry::Kind::Present) << p;
        EXPECT_EQ(e.path, fs::path(p));
    }
    fs::remove(rig.entry);
    EXPECT_FALSE(write_run_entry(rig.entry, "/tmp/a\x01b"));
    EXPECT_FALSE(fs::exists(rig.entry));
}

}  // namespace
}  // namespace tarnwick::gui::autostart
