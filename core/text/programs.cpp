#include "core/text/programs.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "base/unicode.h"

namespace tarnwick::text {

namespace {

using K = ProgramKind;
using F = BrowserFamily;
constexpr std::uint8_t kNoBrowser = 255;

constexpr std::uint32_t k(K a) { return static_cast<std::uint32_t>(a); }

// Process names are the last part of /proc/PID/exe with one dot-suffix cut
// (soffice.bin -> soffice, vim.gtk3 -> vim), as the daemon reports them;
// Flatpak runs show the program's own executable inside its sandbox.
const std::vector<Program> kPrograms = {
    // Terminals.
    {"GNOME Terminal", k(K::terminal), F::none, kNoBrowser, "gnome-terminal-server|gnome-terminal",
     "gnome-terminal|gnome-terminal-server", "org.gnome.terminal", ""},
    {"GNOME Console", k(K::terminal), F::none, kNoBrowser, "kgx", "kgx|org.gnome.console", "org.gnome.console", ""},
    {"Ptyxis", k(K::terminal), F::none, kNoBrowser, "ptyxis", "ptyxis|org.gnome.ptyxis",
     "org.gnome.ptyxis|app.devsuite.ptyxis", ""},
    {"Konsole", k(K::terminal), F::none, kNoBrowser, "konsole", "konsole", "org.kde.konsole", "konsole"},
    {"Yakuake", k(K::terminal), F::none, kNoBrowser, "yakuake", "yakuake", "org.kde.yakuake", ""},
    {"XTerm", k(K::terminal), F::none, kNoBrowser, "xterm|uxterm|koi8rxterm|lxterm", "xterm|uxterm",
     "debian-xterm|debian-uxterm|xterm", ""},
    {"rxvt-unicode", k(K::terminal), F::none, kNoBrowser, "urxvt|urxvtd|rxvt|rxvt-unicode", "urxvt|rxvt",
     "rxvt-unicode", ""},
    {"Xfce Terminal", k(K::terminal), F::none, kNoBrowser, "xfce4-terminal", "xfce4-terminal",
     "xfce4-terminal|org.xfce.terminal", ""},
    {"Tilix", k(K::terminal), F::none, kNoBrowser, "tilix", "tilix", "com.gexperts.tilix", ""},
    {"Terminator", k(K::terminal), F::none, kNoBrowser, "terminator", "terminator", "terminator", ""},
    {"Sakura", k(K::terminal), F::none, kNoBrowser, "sakura", "sakura", "sakura", ""},
    {"LXTerminal", k(K::terminal), F::none, kNoBrowser, "lxterminal", "lxterminal", "lxterminal", ""},
    {"QTerminal", k(K::terminal), F::none, kNoBrowser, "qterminal", "qterminal", "qterminal", ""},
    {"MATE Terminal", k(K::terminal), F::none, kNoBrowser, "mate-terminal", "mate-terminal", "mate-terminal", ""},
    {"Guake", k(K::terminal), F::none, kNoBrowser, "guake", "guake", "guake", ""},
    {"Tilda", k(K::terminal), F::none, kNoBrowser, "tilda", "tilda", "tilda", ""},
    {"Terminology", k(K::terminal), F::none, kNoBrowser, "terminology", "terminology", "terminology", ""},
    {"Cool Retro Term", k(K::terminal), F::none, kNoBrowser, "cool-retro-term", "cool-retro-term", "cool-retro-term",
     ""},
    {"Deepin Terminal", k(K::terminal), F::none, kNoBrowser, "deepin-terminal", "deepin-terminal", "deepin-terminal",
     ""},
    {"elementary Terminal", k(K::terminal), F::none, kNoBrowser, "", "io.elementary.terminal",
     "io.elementary.terminal", ""},
    {"COSMIC Terminal", k(K::terminal), F::none, kNoBrowser, "cosmic-term", "cosmic-term|com.system76.cosmicterm",
     "com.system76.cosmicterm", ""},
    {"Black Box", k(K::terminal), F::none, kNoBrowser, "blackbox", "blackbox|com.raggesilver.blackbox",
     "com.raggesilver.blackbox", ""},
    {"st", k(K::terminal), F::none, kNoBrowser, "st|st-256color", "st|st-256color", "st", ""},
    {"foot", k(K::terminal), F::none, kNoBrowser, "foot|footclient", "foot|footclient", "foot|footclient", ""},
    {"Alacritty", k(K::terminal), F::none, kNoBrowser, "alacritty", "alacritty", "alacritty|org.alacritty.alacritty",
     "alacritty"},
    {"kitty", k(K::terminal), F::none, kNoBrowser, "kitty", "kitty", "kitty", ""},
    {"WezTerm", k(K::terminal), F::none, kNoBrowser, "wezterm|wezterm-gui", "wezterm|org.wezfurlong.wezterm",
     "org.wezfurlong.wezterm", ""},
    {"Ghostty", k(K::terminal), F::none, kNoBrowser, "ghostty", "ghostty|com.mitchellh.ghostty",
     "com.mitchellh.ghostty", "ghostty"},
    {"Warp", k(K::terminal), F::none, kNoBrowser, "warp|warp-terminal", "warp|dev.warp.warp", "dev.warp.warp", ""},
    {"Tabby", k(K::terminal), F::none, kNoBrowser, "tabby", "tabby", "tabby", ""},
    {"Hyper", k(K::terminal), F::none, kNoBrowser, "hyper", "hyper", "hyper", "hyper"},
    {"Rio", k(K::terminal), F::none, kNoBrowser, "rio", "rio", "rio|com.rioterm.rio", ""},
    {"Contour", k(K::terminal), F::none, kNoBrowser, "contour", "contour", "org.contourterminal.contour", ""},

    // Plain-text editors.
    {"gedit", k(K::text_editor), F::none, kNoBrowser, "gedit", "gedit|org.gnome.gedit", "org.gnome.gedit|gedit", ""},
    {"GNOME Text Editor", k(K::text_editor), F::none, kNoBrowser, "gnome-text-editor",
     "gnome-text-editor|org.gnome.texteditor", "org.gnome.texteditor", ""},
    {"Kate", k(K::text_editor), F::none, kNoBrowser, "kate", "kate", "org.kde.kate", "kate"},
    {"KWrite", k(K::text_editor), F::none, kNoBrowser, "kwrite", "kwrite", "org.kde.kwrite", ""},
    {"Mousepad", k(K::text_editor), F::none, kNoBrowser, "mousepad", "mousepad", "org.xfce.mousepad", ""},
    {"Pluma", k(K::text_editor), F::none, kNoBrowser, "pluma", "pluma", "pluma", ""},
    {"Xed", k(K::text_editor), F::none, kNoBrowser, "xed", "xed", "org.x.editor", ""},
    {"FeatherPad", k(K::text_editor), F::none, kNoBrowser, "featherpad", "featherpad", "featherpad", ""},
    {"Leafpad", k(K::text_editor), F::none, kNoBrowser, "leafpad|l3afpad", "leafpad|l3afpad", "leafpad|l3afpad", ""},
    {"Notepadqq", k(K::text_editor), F::none, kNoBrowser, "notepadqq", "notepadqq", "notepadqq", "notepadqq"},
    {"Vim", k(K::text_editor) | K::code_editor, F::none, kNoBrowser, "vim|gvim|vi", "gvim|vim", "org.vim.vim",
     ""},
    {"Neovim", k(K::text_editor) | K::code_editor, F::none, kNoBrowser, "nvim|nvim-qt|neovide|neovim", "nvim-qt|neovide",
     "dev.neovide.neovide", ""},
    {"Emacs", k(K::text_editor) | K::code_editor, F::none, kNoBrowser, "emacs|emacs-gtk|emacs-lucid|emacs-nox",
     "emacs", "emacs|org.gnu.emacs", "emacs"},

    // Code editors and IDEs.
    {"Visual Studio Code", k(K::code_editor) | K::assistant_editor, F::none, kNoBrowser, "code", "code", "code|com.visualstudio.code", "code"},
    {"Visual Studio Code Insiders", k(K::code_editor) | K::assistant_editor, F::none, kNoBrowser, "code-insiders", "code - insiders",
     "code-insiders|com.visualstudio.code.insiders", "code-insiders"},
    {"VSCodium", k(K::code_editor) | K::assistant_editor, F::none, kNoBrowser, "codium", "vscodium", "codium|com.vscodium.codium", "codium"},
    // The build of Visual Studio Code's open source that distributions package.
    {"Code - OSS", k(K::code_editor) | K::assistant_editor, F::none, kNoBrowser, "code-oss", "code-oss|code - oss",
     "code-oss", ""},
    {"Cursor", k(K::code_editor) | K::assistant_editor, F::none, kNoBrowser, "cursor", "cursor", "cursor", ""},
    {"Devin", k(K::code_editor) | K::assistant_editor, F::none, kNoBrowser, "devin", "devin", "devin", ""},
    {"Windsurf", k(K::code_editor) | K::assistant_editor, F::none, kNoBrowser, "windsurf", "windsurf", "windsurf", ""},
    {"Zed", k(K::code_editor), F::none, kNoBrowser, "zed|zed-editor|zeditor", "zed|dev.zed.zed", "dev.zed.zed", ""},
    {"Sublime Text", k(K::code_editor), F::none, kNoBrowser, "sublime_text", "sublime_text",
     "sublime_text|com.sublimetext.three", "sublime-text"},
    {"Geany", k(K::code_editor) | K::text_editor, F::none, kNoBrowser, "geany", "geany", "geany|org.geany.geany", ""},
    {"GNOME Builder", k(K::code_editor), F::none, kNoBrowser, "gnome-builder", "gnome-builder|org.gnome.builder",
     "org.gnome.builder", ""},
    {"KDevelop", k(K::code_editor), F::none, kNoBrowser, "kdevelop", "kdevelop", "org.kde.kdevelop", ""},
    {"Qt Creator", k(K::code_editor), F::none, kNoBrowser, "qtcreator", "qtcreator", "org.qt-project.qtcreator|io.qt.qtcreator",
     ""},
    {"Lapce", k(K::code_editor), F::none, kNoBrowser, "lapce", "lapce", "dev.lapce.lapce", ""},
    {"Eclipse", k(K::code_editor), F::none, kNoBrowser, "eclipse", "eclipse", "eclipse|org.eclipse.java", "eclipse"},
    {"IntelliJ IDEA", k(K::code_editor), F::none, kNoBrowser, "idea",
     "jetbrains-idea|jetbrains-idea-ce",
     "jetbrains-idea|jetbrains-idea-ce|com.jetbrains.intellij-idea-community|com.jetbrains.intellij-idea-ultimate",
     "intellij-idea-community|intellij-idea-ultimate"},
    {"PyCharm", k(K::code_editor), F::none, kNoBrowser, "pycharm", "jetbrains-pycharm|jetbrains-pycharm-ce",
     "jetbrains-pycharm|com.jetbrains.pycharm-community|com.jetbrains.pycharm-professional",
     "pycharm-community|pycharm-professional"},
    {"WebStorm", k(K::code_editor), F::none, kNoBrowser, "webstorm", "jetbrains-webstorm",
     "jetbrains-webstorm|com.jetbrains.webstorm", "webstorm"},
    {"CLion", k(K::code_editor), F::none, kNoBrowser, "clion", "jetbrains-clion", "jetbrains-clion|com.jetbrains.clion",
     "clion"},
    {"GoLand", k(K::code_editor), F::none, kNoBrowser, "goland", "jetbrains-goland", "jetbrains-goland|com.jetbrains.goland",
     "goland"},
    {"RustRover", k(K::code_editor), F::none, kNoBrowser, "rustrover", "jetbrains-rustrover",
     "jetbrains-rustrover|com.jetbrains.rustrover", "rustrover"},
    {"PhpStorm", k(K::code_editor), F::none, kNoBrowser, "phpstorm", "jetbrains-phpstorm",
     "jetbrains-phpstorm|com.jetbrains.phpstorm", "phpstorm"},
    {"RubyMine", k(K::code_editor), F::none, kNoBrowser, "rubymine", "jetbrains-rubymine",
     "jetbrains-rubymine|com.jetbrains.rubymine", "rubymine"},
    {"Rider", k(K::code_editor), F::none, kNoBrowser, "rider", "jetbrains-rider", "jetbrains-rider|com.jetbrains.rider",
     "rider"},
    {"DataGrip", k(K::code_editor), F::none, kNoBrowser, "datagrip", "jetbrains-datagrip",
     "jetbrains-datagrip|com.jetbrains.datagrip", "datagrip"},
    {"Android Studio", k(K::code_editor), F::none, kNoBrowser, "studio", "jetbrains-studio",
     "jetbrains-studio|android-studio|com.google.androidstudio", "android-studio"},

    // Browsers. The numbered kind is that of app_recognition.h; kinds of
    // browsers that do not run here stay unused.
    {"Google Chrome", k(K::browser), F::chromium, 0, "chrome|google-chrome|google-chrome-stable|google-chrome-beta",
     "google-chrome|google-chrome-beta|google-chrome-unstable",
     "google-chrome|google-chrome-beta|google-chrome-unstable|com.google.chrome", ""},
    {"Chromium", k(K::browser), F::chromium, 1, "chromium|chromium-browser|ungoogled-chromium",
     "chromium|chromium-browser",
     "chromium|chromium-browser|chromium_chromium|org.chromium.chromium|"
     "io.github.ungoogled_software.ungoogled_chromium",
     "chromium"},
    {"Brave", k(K::browser), F::chromium, 2, "brave|brave-browser", "brave-browser|brave-browser-beta",
     "brave-browser|com.brave.browser", "brave"},
    {"Microsoft Edge", k(K::browser), F::chromium, 5, "msedge|microsoft-edge|microsoft-edge-stable",
     "microsoft-edge|microsoft-edge-beta|microsoft-edge-dev", "microsoft-edge|com.microsoft.edge", ""},
    {"Vivaldi", k(K::browser), F::chromium, 6, "vivaldi|vivaldi-bin|vivaldi-stable", "vivaldi-stable|vivaldi",
     "vivaldi-stable|com.vivaldi.vivaldi", "vivaldi"},
    {"Opera", k(K::browser), F::chromium, 7, "opera|opera-beta|opera-developer", "opera", "opera|com.opera.opera",
     "opera"},
    {"Firefox", k(K::browser), F::firefox, 9, "firefox|firefox-esr|firefox-bin|firefox-devedition|firefox-nightly",
     "firefox|firefox-esr|navigator|firefox-nightly|firefox-developer-edition",
     "firefox|firefox-esr|firefox_firefox|org.mozilla.firefox|firefox-devedition|firefox-nightly", "firefox"},
    {"Zen", k(K::browser), F::firefox, 10, "zen|zen-bin|zen-browser", "zen|zen-alpha|zen-beta",
     "zen|app.zen_browser.zen", ""},
    {"LibreWolf", k(K::browser), F::firefox, 11, "librewolf", "librewolf", "librewolf|io.gitlab.librewolf-community",
     ""},
    {"Waterfox", k(K::browser), F::firefox, 12, "waterfox", "waterfox", "waterfox|net.waterfox.waterfox", ""},
    {"Floorp", k(K::browser), F::firefox, 13, "floorp", "floorp", "floorp|one.ablaze.floorp", ""},
    {"Tor Browser", k(K::browser), F::firefox, 14, "tor-browser|torbrowser-launcher", "tor browser",
     "torbrowser|org.torproject.torbrowser-launcher", ""},
    {"Mullvad Browser", k(K::browser), F::firefox, 15, "mullvadbrowser|mullvad-browser", "mullvad browser",
     "mullvad-browser|net.mullvad.mullvadbrowser", ""},
    {"Yandex Browser", k(K::browser), F::chromium, 19, "yandex_browser|yandex-browser",
     "yandex-browser|yandex-browser-beta", "yandex-browser|ru.yandex.browser", ""},
    {"Sidekick", k(K::browser), F::chromium, 21, "sidekick", "sidekick-browser", "sidekick-browser", ""},
    {"Wavebox", k(K::browser), F::chromium, 22, "wavebox", "wavebox", "wavebox|io.wavebox.wavebox", ""},
    {"Helium", k(K::browser), F::chromium, 24, "helium", "helium", "helium|net.imput.helium", ""},
    {"Thorium", k(K::browser), F::chromium, 25, "thorium|thorium-browser", "thorium", "thorium-browser", ""},
    {"GNOME Web", k(K::browser), F::webkit, 31, "epiphany|epiphany-browser", "epiphany|org.gnome.epiphany",
     "org.gnome.epiphany|epiphany", ""},
    {"Falkon", k(K::browser), F::other, 32, "falkon", "falkon", "org.kde.falkon", "falkon"},
    {"Konqueror", k(K::browser) | K::file_manager, F::other, 33, "konqueror", "konqueror", "org.kde.konqueror", ""},
    {"qutebrowser", k(K::browser), F::other, 34, "qutebrowser", "qutebrowser", "org.qutebrowser.qutebrowser", ""},
    {"Midori", k(K::browser), F::other, 35, "midori", "midori", "midori|org.midori_browser.midori", ""},

    // Mail and calendars.
    {"Thunderbird", k(K::mail) | K::calendar, F::none, kNoBrowser, "thunderbird|thunderbird-bin",
     "thunderbird|thunderbird-esr", "thunderbird|org.mozilla.thunderbird|thunderbird_thunderbird", "thunderbird"},
    {"Betterbird", k(K::mail) | K::calendar, F::none, kNoBrowser, "betterbird", "betterbird", "eu.betterbird.betterbird",
     ""},
    {"Evolution", k(K::mail) | K::calendar | K::tasks, F::none, kNoBrowser, "evolution", "evolution",
     "org.gnome.evolution", ""},
    {"Geary", k(K::mail), F::none, kNoBrowser, "geary", "geary|org.gnome.geary", "org.gnome.geary", ""},
    {"KMail", k(K::mail), F::none, kNoBrowser, "kmail", "kmail", "org.kde.kmail2|org.kde.kmail", ""},
    {"Kontact", k(K::mail) | K::calendar | K::tasks, F::none, kNoBrowser, "kontact", "kontact", "org.kde.kontact", ""},
    {"Claws Mail", k(K::mail), F::none, kNoBrowser, "claws-mail", "claws-mail", "claws-mail|org.claws_mail.claws-mail",
     ""},
    {"Sylpheed", k(K::mail), F::none, kNoBrowser, "sylpheed", "sylpheed", "sylpheed", ""},
    {"Mailspring", k(K::mail), F::none, kNoBrowser, "mailspring", "mailspring", "mailspring|com.getmailspring.mailspring",
     "mailspring"},
    {"Proton Mail", k(K::mail), F::none, kNoBrowser, "proton-mail", "proton mail|proton-mail", "proton-mail|me.proton.mail",
     ""},
    {"Tuta Mail", k(K::mail), F::none, kNoBrowser, "tutanota-desktop|tuta", "tutanota-desktop",
     "tutanota-desktop|com.tutanota.tutanota", ""},
    {"GNOME Calendar", k(K::calendar), F::none, kNoBrowser, "gnome-calendar", "gnome-calendar|org.gnome.calendar",
     "org.gnome.calendar", ""},
    {"KOrganizer", k(K::calendar) | K::tasks, F::none, kNoBrowser, "korganizer", "korganizer", "org.kde.korganizer", ""},
    {"Merkuro", k(K::calendar), F::none, kNoBrowser, "merkuro-calendar|kalendar", "merkuro-calendar|kalendar",
     "org.kde.merkuro.calendar|org.kde.kalendar", ""},
    {"Endeavour", k(K::tasks), F::none, kNoBrowser, "endeavour|gnome-todo", "endeavour|gnome-todo|org.gnome.todo",
     "org.gnome.todo", ""},
    {"Planify", k(K::tasks), F::none, kNoBrowser, "planify", "io.github.alainm23.planify",
     "io.github.alainm23.planify", ""},
    {"Errands", k(K::tasks), F::none, kNoBrowser, "errands", "errands|io.github.mrvladus.list",
     "io.github.mrvladus.list", ""},
    {"Todoist", k(K::tasks), F::none, kNoBrowser, "todoist", "todoist", "todoist|com.todoist.todoist", "todoist"},
    {"TickTick", k(K::tasks), F::none, kNoBrowser, "ticktick", "ticktick", "ticktick|com.ticktick.ticktick", ""},

    // Chat and meetings.
    {"Slack", k(K::chat), F::none, kNoBrowser, "slack", "slack", "slack|com.slack.slack", "slack"},
    {"Discord", k(K::chat), F::none, kNoBrowser, "discord|discordcanary|discordptb", "discord",
     "discord|com.discordapp.discord", "discord"},
    {"Signal", k(K::chat), F::none, kNoBrowser, "signal-desktop|signal-desktop-beta", "signal|signal-desktop",
     "signal-desktop|org.signal.signal", "signal-desktop"},
    {"Telegram", k(K::chat), F::none, kNoBrowser, "telegram-desktop|telegram|telegramdesktop", "telegramdesktop|telegram-desktop",
     "org.telegram.desktop|telegram-desktop|telegramdesktop", "telegram-desktop"},
    {"Element", k(K::chat), F::none, kNoBrowser, "element-desktop|element", "element", "element-desktop|im.riot.riot",
     "element-desktop"},
    {"Fractal", k(K::chat), F::none, kNoBrowser, "fractal", "fractal|org.gnome.fractal", "org.gnome.fractal", ""},
    {"NeoChat", k(K::chat), F::none, kNoBrowser, "neochat", "neochat", "org.kde.neochat", ""},
    {"Polari", k(K::chat), F::none, kNoBrowser, "polari", "polari|org.gnome.polari", "org.gnome.polari", ""},
    {"HexChat", k(K::chat), F::none, kNoBrowser, "hexchat", "hexchat", "io.github.hexchat", ""},
    {"Pidgin", k(K::chat), F::none, kNoBrowser, "pidgin", "pidgin", "pidgin|im.pidgin.pidgin", ""},
    {"Dino", k(K::chat), F::none, kNoBrowser, "dino", "dino|im.dino.dino", "im.dino.dino", ""},
    {"Mattermost", k(K::chat), F::none, kNoBrowser, "mattermost-desktop|mattermost", "mattermost",
     "mattermost-desktop|com.mattermost.desktop", "mattermost-desktop"},
    {"Zulip", k(K::chat), F::none, kNoBrowser, "zulip", "zulip", "zulip|org.zulip.zulip", "zulip"},
    {"Rocket.Chat", k(K::chat), F::none, kNoBrowser, "rocketchat-desktop", "rocket.chat",
     "rocketchat|chat.rocket.rocketchat", "rocketchat-desktop"},
    {"Teams for Linux", k(K::chat) | K::meeting, F::none, kNoBrowser, "teams-for-linux", "teams-for-linux",
     "teams-for-linux|com.github.ismaelmartinez.teams_for_linux", "teams-for-linux"},
    {"WhatsApp", k(K::chat), F::none, kNoBrowser, "whatsapp-for-linux|wasistlos|zapzap|whatsie",
     "whatsapp-for-linux|wasistlos|zapzap|whatsie",
     "com.github.eneshecan.whatsappforlinux|com.rtosta.zapzap|com.ktechpit.whatsie", "whatsapp-for-linux"},
    {"Ferdium", k(K::chat), F::none, kNoBrowser, "ferdium", "ferdium", "ferdium|org.ferdium.ferdium", ""},
    {"Beeper", k(K::chat), F::none, kNoBrowser, "beeper", "beeper", "beeper|com.beeper.beeper", ""},
    {"Skype", k(K::chat) | K::meeting, F::none, kNoBrowser, "skypeforlinux|skype", "skype", "skypeforlinux|com.skype.client",
     "skype"},
    {"Zoom", k(K::meeting), F::none, kNoBrowser, "zoom", "zoom", "zoom|us.zoom.zoom|zoom-client", "zoom-client"},

    // Password managers, keyrings and authenticators.
    {"Passwords and Keys", k(K::password_manager), F::none, kNoBrowser, "seahorse", "seahorse|org.gnome.seahorse.application",
     "org.gnome.seahorse.application|seahorse", ""},
    {"KWalletManager", k(K::password_manager), F::none, kNoBrowser, "kwalletmanager5|kwalletmanager",
     "kwalletmanager5|kwalletmanager", "org.kde.kwalletmanager5|org.kde.kwalletmanager", ""},
    {"Secrets", k(K::password_manager), F::none, kNoBrowser, "gnome-secrets|secrets", "secrets|org.gnome.world.secrets",
     "org.gnome.world.secrets", ""},
    {"KeePassXC", k(K::password_manager), F::none, kNoBrowser, "keepassxc", "keepassxc", "org.keepassxc.keepassxc",
     "keepassxc"},
    {"KeePass", k(K::password_manager), F::none, kNoBrowser, "keepass2|keepass", "keepass2|keepass", "keepass2|keepass",
     ""},
    {"KeeWeb", k(K::password_manager), F::none, kNoBrowser, "keeweb", "keeweb", "keeweb|net.keeweb.keeweb", ""},
    {"Bitwarden", k(K::password_manager), F::none, kNoBrowser, "bitwarden", "bitwarden", "bitwarden|com.bitwarden.desktop",
     "bitwarden"},
    {"1Password", k(K::password_manager), F::none, kNoBrowser, "1password", "1password", "1password", "1password"},
    {"Proton Pass", k(K::password_manager), F::none, kNoBrowser, "proton-pass", "proton pass|proton-pass",
     "proton-pass|me.proton.pass", ""},
    {"Enpass", k(K::password_manager), F::none, kNoBrowser, "enpass", "enpass", "enpass", "enpass"},
    {"NordPass", k(K::password_manager), F::none, kNoBrowser, "nordpass", "nordpass", "nordpass", "nordpass"},
    {"Keeper Password Manager", k(K::password_manager), F::none, kNoBrowser, "keeperpasswordmanager|keeper",
     "keeper password manager", "keeperpasswordmanager", "keeper"},
    {"QtPass", k(K::password_manager), F::none, kNoBrowser, "qtpass", "qtpass", "qtpass|io.github.ijhack.qtpass", ""},
    {"Buttercup", k(K::password_manager), F::none, kNoBrowser, "buttercup", "buttercup", "buttercup", ""},
    {"Authenticator", k(K::password_manager), F::none, kNoBrowser, "authenticator", "authenticator",
     "com.belmoussaoui.authenticator", ""},
    {"Yubico Authenticator", k(K::password_manager), F::none, kNoBrowser, "authenticator-flutter|yubioath-flutter",
     "yubico authenticator|authenticator-flutter", "com.yubico.yubioath", ""},
    {"Authy", k(K::password_manager), F::none, kNoBrowser, "authy", "authy", "authy|com.authy.authy", "authy"},

    // File managers.
    {"Files", k(K::file_manager), F::none, kNoBrowser, "nautilus", "nautilus|org.gnome.nautilus", "org.gnome.nautilus", ""},
    {"Dolphin", k(K::file_manager), F::none, kNoBrowser, "dolphin", "dolphin", "org.kde.dolphin", ""},
    {"Thunar", k(K::file_manager), F::none, kNoBrowser, "thunar", "thunar", "thunar|org.xfce.thunar", ""},
    {"Nemo", k(K::file_manager), F::none, kNoBrowser, "nemo", "nemo", "nemo", ""},
    {"Caja", k(K::file_manager), F::none, kNoBrowser, "caja", "caja", "caja", ""},
    {"PCManFM", k(K::file_manager), F::none, kNoBrowser, "pcmanfm|pcmanfm-qt", "pcmanfm|pcmanfm-qt", "pcmanfm|pcmanfm-qt",
     ""},
    {"Krusader", k(K::file_manager), F::none, kNoBrowser, "krusader", "krusader", "org.kde.krusader", ""},
    {"Double Commander", k(K::file_manager), F::none, kNoBrowser, "doublecmd", "doublecmd", "doublecmd", ""},
    {"elementary Files", k(K::file_manager), F::none, kNoBrowser, "", "io.elementary.files",
     "io.elementary.files", ""},
    {"COSMIC Files", k(K::file_manager), F::none, kNoBrowser, "cosmic-files", "cosmic-files|com.system76.cosmicfiles",
     "com.system76.cosmicfiles", ""},

    // Office suites.
    {"LibreOffice", k(K::office), F::none, kNoBrowser, "soffice|oosplash|libreoffice|lowriter|localc|loimpress",
     "soffice|libreoffice|libreoffice-writer|libreoffice-calc|libreoffice-impress|libreoffice-draw|"
     "libreoffice-math|libreoffice-base|libreoffice-startcenter",
     "libreoffice-writer|libreoffice-calc|libreoffice-impress|libreoffice-draw|libreoffice-math|libreoffice-base|"
     "libreoffice-startcenter|org.libreoffice.libreoffice",
     "libreoffice"},
    {"ONLYOFFICE", k(K::office), F::none, kNoBrowser, "desktopeditors|onlyoffice-desktopeditors", "desktopeditors",
     "onlyoffice-desktopeditors|org.onlyoffice.desktopeditors", "onlyoffice-desktopeditors"},
    {"WPS Office", k(K::office), F::none, kNoBrowser, "wps|et|wpp|wpspdf", "wps|et|wpp",
     "wps-office-wps|wps-office-et|wps-office-wpp|com.wps.office", "wps-office"},
    {"AbiWord", k(K::office), F::none, kNoBrowser, "abiword", "abiword", "abiword|com.abisource.abiword", ""},
    {"Gnumeric", k(K::office), F::none, kNoBrowser, "gnumeric", "gnumeric", "gnumeric|org.gnumeric.gnumeric", ""},
    {"Calligra", k(K::office), F::none, kNoBrowser, "calligrawords|calligrasheets|calligrastage",
     "calligrawords|calligrasheets|calligrastage", "org.kde.calligrawords|org.kde.calligrasheets|org.kde.calligrastage",
     ""},

    // Notes and long-form writing.
    {"Obsidian", k(K::notes), F::none, kNoBrowser, "obsidian", "obsidian", "obsidian|md.obsidian.obsidian", "obsidian"},
    {"Joplin", k(K::notes), F::none, kNoBrowser, "joplin", "joplin", "joplin|net.cozic.joplin_desktop", "joplin-desktop"},
    {"Logseq", k(K::notes), F::none, kNoBrowser, "logseq", "logseq", "logseq|com.logseq.logseq", "logseq"},
    {"Zettlr", k(K::notes), F::none, kNoBrowser, "zettlr", "zettlr", "zettlr|com.zettlr.zettlr", ""},
    {"Typora", k(K::notes), F::none, kNoBrowser, "typora", "typora", "typora|io.typora.typora", ""},
    {"MarkText", k(K::notes), F::none, kNoBrowser, "marktext", "marktext", "marktext|com.github.marktext.marktext", ""},
    {"ghostwriter", k(K::notes), F::none, kNoBrowser, "ghostwriter", "ghostwriter", "org.kde.ghostwriter", ""},
    {"Apostrophe", k(K::notes), F::none, kNoBrowser, "apostrophe", "apostrophe|org.gnome.gitlab.somas.apostrophe",
     "org.gnome.gitlab.somas.apostrophe", ""},
    {"FocusWriter", k(K::notes), F::none, kNoBrowser, "focuswriter", "focuswriter", "focuswriter|org.gottcode.focuswriter",
     ""},
    {"Manuskript", k(K::notes), F::none, kNoBrowser, "manuskript", "manuskript", "manuskript|ch.theologeek.manuskript",
     ""},
    {"Standard Notes", k(K::notes), F::none, kNoBrowser, "standard-notes", "standard notes",
     "standard-notes|org.standardnotes.standardnotes", "standard-notes"},
    {"Simplenote", k(K::notes), F::none, kNoBrowser, "simplenote", "simplenote", "simplenote|com.simplenote.simplenote",
     "simplenote"},
    {"Notesnook", k(K::notes), F::none, kNoBrowser, "notesnook", "notesnook", "notesnook|com.notesnook.notesnook",
     "notesnook"},
    {"Notes", k(K::notes), F::none, kNoBrowser, "gnome-notes|bijiben", "gnome-notes|bijiben|org.gnome.notes",
     "org.gnome.notes", ""},
    {"Gnote", k(K::notes), F::none, kNoBrowser, "gnote", "gnote", "org.gnome.gnote", ""},
    {"Xournal++", k(K::notes), F::none, kNoBrowser, "xournalpp", "xournalpp", "com.github.xournalpp.xournalpp", ""},
    {"CherryTree", k(K::notes), F::none, kNoBrowser, "cherrytree", "cherrytree", "cherrytree|com.giuspen.cherrytree", ""},
    {"Zim", k(K::notes), F::none, kNoBrowser, "zim", "zim", "zim|org.zim_wiki.zim", ""},
    {"Trilium", k(K::notes), F::none, kNoBrowser, "trilium", "trilium", "trilium|com.github.zadam.trilium", ""},
    {"Anytype", k(K::notes), F::none, kNoBrowser, "anytype", "anytype", "anytype|io.anytype.anytype", "anytype"},

    // Document viewers: where the user reads and annotates documents.
    {"Document Viewer", k(K::document_viewer), F::none, kNoBrowser, "evince|papers", "evince|papers|org.gnome.papers",
     "org.gnome.evince|org.gnome.papers", ""},
    {"Okular", k(K::document_viewer), F::none, kNoBrowser, "okular", "okular", "org.kde.okular", "okular"},
    {"Atril", k(K::document_viewer), F::none, kNoBrowser, "atril|xreader", "atril|xreader", "atril|xreader", ""},

    // Settings, monitors and software centres.
    {"Settings", k(K::system), F::none, kNoBrowser, "gnome-control-center", "gnome-control-center",
     "org.gnome.settings|gnome-control-center", ""},
    {"System Settings", k(K::system), F::none, kNoBrowser, "systemsettings|systemsettings5", "systemsettings",
     "systemsettings|org.kde.systemsettings", ""},
    {"Xfce Settings", k(K::system), F::none, kNoBrowser, "xfce4-settings-manager", "xfce4-settings-manager",
     "xfce-settings-manager", ""},
    {"System Monitor", k(K::system), F::none, kNoBrowser, "gnome-system-monitor|plasma-systemmonitor|ksysguard",
     "gnome-system-monitor|plasma-systemmonitor", "org.gnome.systemmonitor|org.kde.plasma-systemmonitor", ""},
    {"Software", k(K::system), F::none, kNoBrowser, "gnome-software|plasma-discover|synaptic",
     "gnome-software|plasma-discover|synaptic", "org.gnome.software|org.kde.discover|synaptic", ""},
    {"Disks", k(K::system), F::none, kNoBrowser, "gnome-disks|baobab", "gnome-disks|baobab",
     "org.gnome.diskutility|org.gnome.baobab", ""},

    // The desktop's own shell: its overview and search, panels, desktop.
    {"GNOME Shell", k(K::desktop_shell), F::none, kNoBrowser, "gnome-shell", "gnome-shell", "org.gnome.shell", ""},
    {"Plasma", k(K::desktop_shell), F::none, kNoBrowser, "plasmashell|krunner", "plasmashell|krunner",
     "org.kde.plasmashell|org.kde.krunner", ""},
    {"Xfce Panel", k(K::desktop_shell), F::none, kNoBrowser, "xfce4-panel|xfdesktop|xfce4-appfinder",
     "xfce4-panel|xfdesktop|xfce4-appfinder", "xfce4-appfinder", ""},
    {"Cinnamon", k(K::desktop_shell), F::none, kNoBrowser, "cinnamon", "cinnamon", "cinnamon", ""},
    {"MATE Panel", k(K::desktop_shell), F::none, kNoBrowser, "mate-panel", "mate-panel", "mate-panel", ""},
    {"LXPanel", k(K::desktop_shell), F::none, kNoBrowser, "lxpanel|lxqt-panel", "lxpanel|lxqt-panel", "lxqt-panel", ""},
    {"Budgie", k(K::desktop_shell), F::none, kNoBrowser, "budgie-panel", "budgie-panel", "budgie-panel", ""},

    // Screen lockers and login greeters.
    {"GNOME Screensaver", k(K::lock_screen), F::none, kNoBrowser, "gnome-screensaver", "gnome-screensaver", "", ""},
    {"XScreenSaver", k(K::lock_screen), F::none, kNoBrowser, "xscreensaver", "xscreensaver", "", ""},
    {"Light Locker", k(K::lock_screen), F::none, kNoBrowser, "light-locker", "light-locker", "", ""},
    {"Xfce Screensaver", k(K::lock_screen), F::none, kNoBrowser, "xfce4-screensaver", "xfce4-screensaver", "", ""},
    {"Cinnamon Screensaver", k(K::lock_screen), F::none, kNoBrowser, "cinnamon-screensaver", "cinnamon-screensaver",
     "", ""},
    {"MATE Screensaver", k(K::lock_screen), F::none, kNoBrowser, "mate-screensaver", "mate-screensaver", "", ""},
    {"KDE Screen Locker", k(K::lock_screen), F::none, kNoBrowser, "kscreenlocker_greet", "kscreenlocker_greet", "", ""},
    {"i3lock", k(K::lock_screen), F::none, kNoBrowser, "i3lock", "", "", ""},
    {"swaylock", k(K::lock_screen), F::none, kNoBrowser, "swaylock", "", "", ""},
    {"LightDM", k(K::lock_screen), F::none, kNoBrowser, "lightdm|lightdm-gtk-greeter", "lightdm-gtk-greeter", "", ""},
    {"GDM", k(K::lock_screen), F::none, kNoBrowser, "gdm", "", "", ""},
    {"SDDM", k(K::lock_screen), F::none, kNoBrowser, "sddm-greeter", "", "", ""},

    // The rest of the desktop's own surfaces.
    {"GNOME Flashback", k(K::desktop_chrome), F::none, kNoBrowser, "gnome-flashback", "gnome-flashback", "", ""},
    {"Plank", k(K::desktop_chrome), F::none, kNoBrowser, "plank", "plank", "net.launchpad.plank", ""},
    {"tint2", k(K::desktop_chrome), F::none, kNoBrowser, "tint2", "tint2", "", ""},
    {"Polybar", k(K::desktop_chrome), F::none, kNoBrowser, "polybar", "polybar", "", ""},
    {"Waybar", k(K::desktop_chrome), F::none, kNoBrowser, "waybar", "waybar", "", ""},
    {"rofi", k(K::desktop_chrome), F::none, kNoBrowser, "rofi", "rofi", "", ""},
    {"dmenu", k(K::desktop_chrome), F::none, kNoBrowser, "dmenu", "dmenu", "", ""},
    {"Notifications", k(K::desktop_chrome), F::none, kNoBrowser,
     "xfce4-notifyd|mate-notification-daemon|notification-daemon|dunst", "xfce4-notifyd|dunst", "", ""},
    {"X server", k(K::desktop_chrome), F::none, kNoBrowser, "xorg|xwayland", "", "", ""},
    {"Window managers", k(K::desktop_chrome), F::none, kNoBrowser, "kwin_x11|kwin_wayland|xfwm4|mutter", "", "", ""},
    {"Character pickers", k(K::desktop_chrome), F::none, kNoBrowser, "gnome-characters|gucharmap|kcharselect",
     "gnome-characters|org.gnome.characters|gucharmap|kcharselect", "org.gnome.characters|gucharmap|org.kde.kcharselect",
     ""},
    {"Desktop portals", k(K::desktop_chrome), F::none, kNoBrowser,
     "xdg-desktop-portal-gtk|xdg-desktop-portal-gnome|xdg-desktop-portal-kde",
     "xdg-desktop-portal-gtk|xdg-desktop-portal-gnome|xdg-desktop-portal-kde", "", ""},

    // Music and video.
    {"Spotify", k(K::media), F::none, kNoBrowser, "spotify", "spotify", "spotify|com.spotify.client", "spotify"},
    {"VLC", k(K::media), F::none, kNoBrowser, "vlc", "vlc", "vlc|org.videolan.vlc", "vlc"},
    {"mpv", k(K::media), F::none, kNoBrowser, "mpv", "mpv", "mpv|io.mpv.mpv", ""},
    {"Videos", k(K::media), F::none, kNoBrowser, "totem|celluloid|showtime|haruna",
     "totem|celluloid|io.github.celluloid_player.celluloid|org.gnome.showtime|haruna",
     "org.gnome.totem|io.github.celluloid_player.celluloid|org.gnome.showtime|org.kde.haruna", ""},
    {"Rhythmbox", k(K::media), F::none, kNoBrowser, "rhythmbox", "rhythmbox", "org.gnome.rhythmbox3", ""},
    {"Music", k(K::media), F::none, kNoBrowser, "gnome-music|elisa|lollypop|amarok|audacious|clementine",
     "gnome-music|org.gnome.music|elisa|lollypop|amarok|audacious|clementine",
     "org.gnome.music|org.kde.elisa|org.gnome.lollypop|org.kde.amarok|org.atheme.audacious|org.clementine_player.clementine",
     ""},
};

std::string normalize(std::string_view name) { return std::string(trim_ws(to_lower(trim_ws(strip_bidi_marks(name))))); }

template <typename Fn>
void each_listed_name(const Program& p, Fn&& fn) {
    for (std::string_view list : {p.processes, p.wm_classes, p.desktop_ids, p.snaps}) {
        while (!list.empty()) {
            const auto bar = list.find('|');
            const auto piece = list.substr(0, bar);
            if (!piece.empty()) fn(piece);
            list = bar == std::string_view::npos ? std::string_view() : list.substr(bar + 1);
        }
    }
}

// Each name to the first program that carries it.
const std::unordered_map<std::string, const Program*>& index() {
    static const auto map = [] {
        std::unordered_map<std::string, const Program*> m;
        for (const auto& p : kPrograms) {
            m.emplace(to_lower(p.name), &p);
            each_listed_name(p, [&](std::string_view n) { m.emplace(std::string(n), &p); });
        }
        return m;
    }();
    return map;
}

}  // namespace

const std::vector<Program>& programs() { return kPrograms; }

const Program* find_program(std::string_view name) {
    auto n = normalize(name);
    if (n.empty()) return nullptr;
    const auto& m = index();
    auto it = m.find(n);
    // A desktop file's name; some ids themselves end in ".desktop"
    // (org.telegram.desktop), so the whole name is tried first.
    if (it == m.end() && n.size() > 8 && n.ends_with(".desktop")) it = m.find(n.substr(0, n.size() - 8));
    return it == m.end() ? nullptr : it->second;
}

bool is_program_kind(std::string_view name, ProgramKind kind) {
    const Program* p = find_program(name);
    return p && (p->kinds & static_cast<std::uint32_t>(kind)) != 0;
}

bool is_terminal(std::string_view name) {
    const std::string bare = strip_bidi_marks(name);
    if (bare != trim_ws(bare)) return false;
    return is_program_kind(bare, K::terminal);
}
bool is_text_editor(std::string_view name) { return is_program_kind(name, K::text_editor); }
bool is_code_editor(std::string_view name) { return is_program_kind(name, K::code_editor); }
bool is_writing_program(std::string_view name) {
    const Program* p = find_program(name);
    return p && (p->kinds & (K::text_editor | K::code_editor | K::office | K::notes | K::document_viewer)) != 0;
}
bool is_browser(std::string_view name) { return is_program_kind(name, K::browser); }
BrowserFamily browser_family(std::string_view name) {
    const Program* p = find_program(name);
    return p ? p->family : BrowserFamily::none;
}
bool is_mail_program(std::string_view name) { return is_program_kind(name, K::mail); }
bool is_calendar_program(std::string_view name) { return is_program_kind(name, K::calendar); }
bool is_task_program(std::string_view name) { return is_program_kind(name, K::tasks); }
bool is_chat_program(std::string_view name) { return is_program_kind(name, K::chat); }
bool is_meeting_program(std::string_view name) { return is_program_kind(name, K::meeting); }
bool is_password_manager(std::string_view name) { return is_program_kind(name, K::password_manager); }
bool is_file_manager(std::string_view name) { return is_program_kind(name, K::file_manager); }
bool is_office_program(std::string_view name) { return is_program_kind(name, K::office); }
bool is_notes_program(std::string_view name) { return is_program_kind(name, K::notes); }
bool is_document_viewer(std::string_view name) { return is_program_kind(name, K::document_viewer); }
bool is_system_program(std::string_view name) { return is_program_kind(name, K::system); }
bool is_media_program(std::string_view name) { return is_program_kind(name, K::media); }
bool is_lock_screen(std::string_view name) { return is_program_kind(name, K::lock_screen); }
bool is_system_chrome(std::string_view name) {
    const Program* p = find_program(name);
    return p && (p->kinds & (K::desktop_shell | K::lock_screen | K::desktop_chrome)) != 0;
}

std::vector<std::string> program_names_of_kind(ProgramKind kind) {
    std::vector<std::string> out;
    auto add = [&](std::string n) {
        if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
    };
    for (const auto& p : kPrograms) {
        if ((p.kinds & static_cast<std::uint32_t>(kind)) == 0) continue;
        add(to_lower(p.name));
        each_listed_name(p, [&](std::string_view n) { add(std::string(n)); });
    }
    return out;
}

}  // namespace tarnwick::text
