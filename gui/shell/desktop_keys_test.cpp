#include <gtest/gtest.h>

#include "gui/shell/desktop_keys.h"

namespace tarnwick::gui {
namespace {

TEST(DesktopKeys, EachWaylandDesktopIsToldHowToMakeTheShortcutAndX11IsToldNothing) {
    EXPECT_EQ(desktop_kind("ubuntu:GNOME", false), DesktopKind::gnome);
    EXPECT_EQ(desktop_kind("KDE", false), DesktopKind::kde);
    EXPECT_EQ(desktop_kind("sway", false), DesktopKind::sway);
    EXPECT_EQ(desktop_kind("", true), DesktopKind::sway);
    EXPECT_EQ(desktop_kind("XFCE", false), DesktopKind::other);
    EXPECT_EQ(desktop_kind("GNOME-Flashback:GNOME", false), DesktopKind::gnome);

    for (auto k : {DesktopKind::gnome, DesktopKind::kde, DesktopKind::sway, DesktopKind::other})
        EXPECT_FALSE(wayland_keys_notice(false, k).has_value());
    struct Case {
        DesktopKind kind;
        const char* says;
    } cases[] = {
        {DesktopKind::gnome, "Custom Shortcuts"},
        {DesktopKind::kde, "System Settings, Shortcuts"},
        {DesktopKind::sway, "bindsym Mod4+Shift+g exec tarnwick --rewrite"},
        {DesktopKind::other, "keyboard settings"},
    };
    for (const auto& c : cases) {
        const auto n = wayland_keys_notice(true, c.kind);
        ASSERT_TRUE(n.has_value());
        // Every desktop hears that the bare key cannot be seen, and the
        // commands a shortcut runs.
        EXPECT_NE(n->find("rewrite key and its own shortcuts do nothing here"), std::string::npos) << *n;
        EXPECT_NE(n->find("tarnwick --rewrite"), std::string::npos) << *n;
        EXPECT_NE(n->find(c.says), std::string::npos) << *n;
        // Only GNOME, which has no overlay surfaces, hears that the small
        // windows go where it puts them and take the keyboard.
        EXPECT_EQ(n->find("where GNOME puts them") != std::string::npos, c.kind == DesktopKind::gnome) << *n;
    }
    // sway repeats a held key's binding: the press that starts dictation is
    // bound once per hold, or a two-second hold starts dozens of recorders.
    const auto sway = wayland_keys_notice(true, DesktopKind::sway).value_or("");
    EXPECT_NE(sway.find("bindsym --no-repeat Mod4+Shift+d exec tarnwick --dictate=press"), std::string::npos) << sway;
    EXPECT_NE(sway.find("bindsym --release Mod4+Shift+d exec tarnwick --dictate=release"), std::string::npos) << sway;
    // None of them names a key of the program's, which no Wayland session
    // delivers to it (the shortcuts it tells of are the desktop's own).
    for (auto k : {DesktopKind::gnome, DesktopKind::kde, DesktopKind::sway, DesktopKind::other}) {
        const auto n = wayland_keys_notice(true, k).value_or("");
        for (const char* key : {"right Shift", "left Shift", "Ctrl", "Alt", "Super+Shift+G", "Double-tap", "Fn"})
            EXPECT_EQ(n.find(key), std::string::npos) << key << " in: " << n;
    }
}

}  // namespace
}  // namespace tarnwick::gui
