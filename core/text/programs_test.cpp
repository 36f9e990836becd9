#include "core/text/programs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/unicode.h"

namespace tarnwick::text {
namespace {

using K = ProgramKind;

struct Case {
    const char* name;  // a process name, WM_CLASS value, desktop id, Flatpak id or snap name
    K kind;
};

// Names as this desktop reports them: the executable's last part, the
// WM_CLASS of the window, the desktop file's id, the Flatpak app id.
TEST(Programs, NamesOfEachKind) {
    const Case cases[] = {
        // terminals: VTE ones, xterm, Qt, GPU terminals
        {"gnome-terminal-server", K::terminal}, {"Gnome-terminal", K::terminal}, {"org.gnome.Terminal.desktop", K::terminal},
        {"kgx", K::terminal}, {"org.gnome.Console", K::terminal}, {"konsole", K::terminal}, {"org.kde.konsole", K::terminal},
        {"xterm", K::terminal}, {"XTerm", K::terminal}, {"UXTerm", K::terminal}, {"sakura", K::terminal},
        {"tilix", K::terminal}, {"com.gexperts.Tilix", K::terminal}, {"xfce4-terminal", K::terminal},
        {"Xfce4-terminal", K::terminal}, {"terminator", K::terminal}, {"urxvt", K::terminal}, {"alacritty", K::terminal},
        {"kitty", K::terminal}, {"wezterm-gui", K::terminal}, {"org.wezfurlong.wezterm", K::terminal},
        {"ghostty", K::terminal}, {"com.mitchellh.ghostty", K::terminal}, {"foot", K::terminal},
        {"mate-terminal", K::terminal}, {"lxterminal", K::terminal}, {"qterminal", K::terminal}, {"ptyxis", K::terminal},
        {"app.devsuite.Ptyxis", K::terminal}, {"com.raggesilver.BlackBox", K::terminal}, {"warp-terminal", K::terminal},
        // plain-text editors
        {"gedit", K::text_editor}, {"org.gnome.gedit", K::text_editor}, {"gnome-text-editor", K::text_editor},
        {"org.gnome.TextEditor", K::text_editor}, {"kate", K::text_editor}, {"org.kde.kate", K::text_editor},
        {"kwrite", K::text_editor}, {"mousepad", K::text_editor}, {"org.xfce.mousepad", K::text_editor},
        {"featherpad", K::text_editor}, {"FeatherPad", K::text_editor}, {"pluma", K::text_editor},
        {"emacs", K::text_editor}, {"emacs-gtk", K::text_editor}, {"Emacs", K::text_editor}, {"gvim", K::text_editor},
        // code editors
        {"code", K::code_editor}, {"Code", K::code_editor}, {"com.visualstudio.code", K::code_editor},
        {"codium", K::code_editor}, {"com.vscodium.codium", K::code_editor}, {"cursor", K::code_editor},
        {"zed", K::code_editor}, {"dev.zed.Zed", K::code_editor}, {"sublime_text", K::code_editor},
        {"jetbrains-idea-ce", K::code_editor}, {"com.jetbrains.IntelliJ-IDEA-Community", K::code_editor},
        {"pycharm", K::code_editor}, {"gnome-builder", K::code_editor}, {"org.gnome.Builder", K::code_editor},
        {"qtcreator", K::code_editor}, {"geany", K::code_editor},
        // browsers
        {"chromium", K::browser}, {"Chromium", K::browser}, {"org.chromium.Chromium", K::browser},
        {"firefox-esr", K::browser}, {"firefox", K::browser}, {"org.mozilla.firefox", K::browser},
        {"firefox_firefox.desktop", K::browser}, {"chrome", K::browser}, {"Google-chrome", K::browser},
        {"com.google.Chrome", K::browser}, {"brave", K::browser}, {"com.brave.Browser", K::browser},
        {"msedge", K::browser}, {"vivaldi-bin", K::browser}, {"epiphany", K::browser}, {"org.gnome.Epiphany", K::browser},
        {"falkon", K::browser}, {"librewolf", K::browser}, {"io.gitlab.librewolf-community", K::browser},
        {"app.zen_browser.zen", K::browser}, {"qutebrowser", K::browser},
        // mail
        {"thunderbird", K::mail}, {"org.mozilla.Thunderbird", K::mail}, {"evolution", K::mail},
        {"org.gnome.Evolution", K::mail}, {"geary", K::mail}, {"org.gnome.Geary", K::mail}, {"kmail", K::mail},
        {"org.kde.kmail2", K::mail}, {"claws-mail", K::mail}, {"betterbird", K::mail}, {"mailspring", K::mail},
        // calendars
        {"gnome-calendar", K::calendar}, {"org.gnome.Calendar", K::calendar}, {"korganizer", K::calendar},
        {"evolution", K::calendar}, {"thunderbird", K::calendar}, {"org.kde.merkuro.calendar", K::calendar},
        // tasks
        {"endeavour", K::tasks}, {"org.gnome.Todo", K::tasks}, {"planify", K::tasks}, {"todoist", K::tasks},
        // chat
        {"slack", K::chat}, {"com.slack.Slack", K::chat}, {"discord", K::chat}, {"com.discordapp.Discord", K::chat},
        {"signal-desktop", K::chat}, {"org.signal.Signal", K::chat}, {"telegram-desktop", K::chat},
        {"org.telegram.desktop", K::chat}, {"org.telegram.desktop.desktop", K::chat}, {"TelegramDesktop", K::chat}, {"element-desktop", K::chat},
        {"im.riot.Riot", K::chat}, {"teams-for-linux", K::chat}, {"fractal", K::chat}, {"polari", K::chat},
        // meetings
        {"zoom", K::meeting}, {"us.zoom.Zoom", K::meeting},
        // password managers
        {"seahorse", K::password_manager}, {"Seahorse", K::password_manager},
        {"org.gnome.seahorse.Application", K::password_manager}, {"kwalletmanager5", K::password_manager},
        {"org.kde.kwalletmanager5", K::password_manager}, {"org.gnome.World.Secrets", K::password_manager},
        {"gnome-secrets", K::password_manager}, {"keepassxc", K::password_manager}, {"KeePassXC", K::password_manager},
        {"org.keepassxc.KeePassXC", K::password_manager}, {"bitwarden", K::password_manager},
        {"com.bitwarden.desktop", K::password_manager}, {"1password", K::password_manager},
        {"proton-pass", K::password_manager}, {"Proton Pass", K::password_manager},
        // file managers
        {"nautilus", K::file_manager}, {"org.gnome.Nautilus", K::file_manager}, {"dolphin", K::file_manager},
        {"org.kde.dolphin", K::file_manager}, {"thunar", K::file_manager}, {"Thunar", K::file_manager},
        {"nemo", K::file_manager}, {"caja", K::file_manager}, {"pcmanfm", K::file_manager},
        // office suites
        {"soffice", K::office}, {"libreoffice-writer", K::office}, {"libreoffice-calc", K::office},
        {"org.libreoffice.LibreOffice", K::office}, {"desktopeditors", K::office}, {"abiword", K::office},
        {"gnumeric", K::office},
        // notes and writing
        {"obsidian", K::notes}, {"md.obsidian.Obsidian", K::notes}, {"joplin", K::notes}, {"ghostwriter", K::notes},
        {"org.gnome.gitlab.somas.Apostrophe", K::notes}, {"xournalpp", K::notes},
        // document viewers, settings, media
        {"evince", K::document_viewer}, {"okular", K::document_viewer}, {"papers", K::document_viewer},
        {"gnome-control-center", K::system}, {"systemsettings", K::system}, {"gnome-system-monitor", K::system},
        {"spotify", K::media}, {"com.spotify.Client", K::media}, {"vlc", K::media}, {"totem", K::media},
        {"gnome-shell", K::desktop_shell}, {"plasmashell", K::desktop_shell}, {"krunner", K::desktop_shell},
        {"xfce4-panel", K::desktop_shell},
        // lock screens and the rest of the desktop's own surfaces
        {"xscreensaver", K::lock_screen}, {"light-locker", K::lock_screen}, {"kscreenlocker_greet", K::lock_screen},
        {"lightdm-gtk-greeter", K::lock_screen}, {"gdm", K::lock_screen}, {"plank", K::desktop_chrome},
        {"rofi", K::desktop_chrome}, {"dunst", K::desktop_chrome}, {"Xorg", K::desktop_chrome},
        {"kwin_x11", K::desktop_chrome}, {"mutter", K::desktop_chrome}, {"org.gnome.Characters", K::desktop_chrome},
        {"xdg-desktop-portal-gnome", K::desktop_chrome},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(is_program_kind(c.name, c.kind));
    }
}

// The questions the rules ask, and names of other kinds or of no program.
TEST(Programs, QuestionsAndNonMembers) {
    EXPECT_TRUE(is_terminal("\u200FGnome-terminal-server\u200F"));
    EXPECT_FALSE(is_terminal(" kitty"));  // the name as the window reports it, not a padded one
    EXPECT_FALSE(is_terminal("kitty\t"));
    EXPECT_FALSE(is_terminal("gedit"));
    EXPECT_FALSE(is_terminal("bash"));  // the shell runs inside a terminal's window
    EXPECT_FALSE(is_terminal("gnome-terminal-preferences"));
    EXPECT_FALSE(is_terminal(""));
    EXPECT_TRUE(is_text_editor("gedit"));
    EXPECT_FALSE(is_code_editor("gedit"));
    EXPECT_TRUE(is_code_editor("code"));
    EXPECT_FALSE(is_text_editor("code"));
    for (const char* w : {"gedit", "kate", "code", "soffice", "obsidian", "evince", "emacs"}) {
        SCOPED_TRACE(w);
        EXPECT_TRUE(is_writing_program(w));
    }
    for (const char* w : {"firefox", "slack", "thunderbird", "xterm", "nautilus", "seahorse"}) {
        SCOPED_TRACE(w);
        EXPECT_FALSE(is_writing_program(w));
    }
    EXPECT_TRUE(is_browser("chromium"));
    EXPECT_FALSE(is_browser("thunderbird"));  // a Gecko program that is not a browser
    EXPECT_FALSE(is_browser("chrome_crashpad_handler"));
    EXPECT_EQ(browser_family("chromium"), BrowserFamily::chromium);
    EXPECT_EQ(browser_family("Google-chrome"), BrowserFamily::chromium);
    EXPECT_EQ(browser_family("brave"), BrowserFamily::chromium);
    EXPECT_EQ(browser_family("firefox-esr"), BrowserFamily::firefox);
    EXPECT_EQ(browser_family("org.mozilla.firefox"), BrowserFamily::firefox);
    EXPECT_EQ(browser_family("epiphany"), BrowserFamily::webkit);
    EXPECT_EQ(browser_family("code"), BrowserFamily::none);
    EXPECT_TRUE(is_mail_program("Evolution"));
    EXPECT_FALSE(is_calendar_program("geary"));
    EXPECT_TRUE(is_chat_program("Signal"));
    EXPECT_TRUE(is_meeting_program("teams-for-linux"));
    EXPECT_TRUE(is_password_manager("Passwords and Keys"));
    EXPECT_FALSE(is_password_manager("gnome-keyring-daemon"));  // no window of its own
    EXPECT_TRUE(is_file_manager("konqueror"));
    EXPECT_TRUE(is_browser("konqueror"));
    EXPECT_TRUE(is_office_program("soffice"));
    EXPECT_FALSE(is_office_program("gedit"));
    EXPECT_TRUE(is_notes_program("logseq"));
    EXPECT_TRUE(is_task_program("org.gnome.Todo.desktop"));
    EXPECT_TRUE(is_system_program("plasma-discover"));
    EXPECT_TRUE(is_media_program("rhythmbox"));
    EXPECT_TRUE(is_document_viewer("org.kde.okular"));
    EXPECT_TRUE(is_lock_screen("i3lock"));
    EXPECT_FALSE(is_lock_screen("gnome-shell"));
    for (const char* w : {"gnome-shell", "xscreensaver", "polybar", "xwayland", " Kcharselect "}) {
        SCOPED_TRACE(w);
        EXPECT_TRUE(is_system_chrome(w));
    }
    for (const char* w : {"gnome-shell-extension-prefs", "nautilus", "gnome-control-center", "docker", ""}) {
        SCOPED_TRACE(w);
        EXPECT_FALSE(is_system_chrome(w));
    }
    ASSERT_NE(find_program("org.gnome.Geary"), nullptr);
    EXPECT_EQ(find_program("org.gnome.Geary")->name, "Geary");
    EXPECT_EQ(find_program("xyzzy"), nullptr);
}

// Every name is lower case, has no surrounding space, and belongs to one
// program only: a name two programs claim would be judged by whichever
// came first.
TEST(Programs, NamesAreCanonicalAndUnique) {
    std::set<std::string> seen;
    for (const auto& p : programs()) {
        SCOPED_TRACE(std::string(p.name));
        EXPECT_NE(p.kinds, 0u);
        EXPECT_EQ((p.kinds & static_cast<std::uint32_t>(K::browser)) != 0, p.family != BrowserFamily::none);
        EXPECT_EQ((p.kinds & static_cast<std::uint32_t>(K::browser)) != 0, p.browser_kind != 255);
        std::set<std::string> own{to_lower(p.name)};
        for (std::string_view list : {p.processes, p.wm_classes, p.desktop_ids, p.snaps}) {
            std::size_t start = 0;
            while (start < list.size()) {
                auto bar = list.find('|', start);
                if (bar == std::string_view::npos) bar = list.size();
                const std::string n(list.substr(start, bar - start));
                EXPECT_FALSE(n.empty());
                EXPECT_EQ(n, to_lower(n));
                EXPECT_EQ(n, std::string(trim_ws(n)));
                own.insert(n);
                start = bar + 1;
            }
        }
        for (const auto& n : own) {
            SCOPED_TRACE(n);
            EXPECT_TRUE(seen.insert(n).second);
        }
    }
}

TEST(Programs, NamesOfAKind) {
    const auto names = program_names_of_kind(K::password_manager);
    for (std::string want : {"passwords and keys", "seahorse", "kwalletmanager5", "keepassxc", "org.gnome.world.secrets",
                             "bitwarden"}) {
        SCOPED_TRACE(want);
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end());
    }
    EXPECT_EQ(std::find(names.begin(), names.end(), "firefox"), names.end());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

}  // namespace
}  // namespace tarnwick::text
