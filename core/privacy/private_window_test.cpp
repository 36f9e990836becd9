#include "core/privacy/private_window.h"

#include <gtest/gtest.h>

namespace tarnwick::private_window {
namespace {

using OptS = std::optional<std::string>;

TEST(PrivateWindow, BuiltInListLoadsEveryFamily) {
    const auto& m = markers();
    EXPECT_EQ(m.chromium.size(), 19u);
    EXPECT_EQ(m.safari.size(), 37u);
    EXPECT_EQ(m.gecko.size(), 49u);
    // The Thai entry uses the bracketed placeholder: page text comes last.
    EXPECT_EQ(m.safari[30].second, "");
    EXPECT_EQ(m.safari[6], (std::pair<std::string, std::string>{"", ", private browsing"}));
}

TEST(PrivateWindow, LoaderSkipsMalformedLines) {
    auto m = load_markers("# c\r\n\nchromium:  X \r\nsafari: no placeholder\nsafari: %q\nsafari: a%[x]@b\nother: y\n"
                          "gecko: \u200fPriv\u200e\n");
    EXPECT_EQ(m.chromium, std::vector<std::string>{"x"});
    ASSERT_EQ(m.safari.size(), 1u);
    EXPECT_EQ(m.safari[0], (std::pair<std::string, std::string>{"a", "b"}));
    EXPECT_EQ(m.gecko, std::vector<std::string>{"priv"});
}

TEST(PrivateWindow, TitleTests) {
    struct Case {
        const char* app;
        const char* title;
        bool priv;
    } cases[] = {
        {"Google Chrome", "Inbox - Google Chrome (Inkognito)", true},
        {"anything", "New Tab - Brave (Privat)", true},
        {"Chrome", "Page \u2013 Microsoft Edge (InPrivate)", true},
        {"Chrome", "Work - Google Chrome (Work)", true},
        {"Chrome", "Google Chrome (Incognito)", false},
        {"Chrome", "Page - Google Chrome ((x))", false},
        {"Chrome", "Page - Google Chrome ()", false},
        {"Chrome", "Page - Google Chrome", false},
        {"Chrome", "Page Google Chrome (Incognito)", false},
        {"Chrome", "\u200eInbox - Google Chrome (Incognito)\u200f  ", true},
        {"Firefox", "Page \u2014 Private Browsing", true},
        {"Notepad", "Page \u2014 Private Browsing", false},
        {"firefox", "Page \u2014 Mozilla Firefox Private Browsing", true},
        {"LibreWolf", "Seite \u2014 Privater Modus", true},
        {"Firefox", "Private Browsing", false},
        {"Safari", "Docs, Private Browsing", true},
        {"Safari", ", Private Browsing", false},
        {"Safari", "Docs", false},
        {"Safari", "ท่องเว็บแบบส่วนตัวเรื่องหน้า", true},
        {"Safari", "Page \u2014 Private Browsing", false},  // gecko markers do not apply to Safari
        {"Chrome", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_private_title(c.app, c.title), c.priv) << c.app << " / " << c.title;
}

// Private windows that used to be recorded: invisible characters inside the
// markers, markers that are not at the end, brands of channel builds and of
// other browsers, and titles longer than any fixed buffer.
TEST(PrivateWindow, HostileAndOtherBrowserTitles) {
    const std::string long_page(2000, 'x');
    struct Case {
        std::string app;
        std::string title;
        bool priv;
    } cases[] = {
        {"msedge", "Page\u200b (InPrivate)", false},  // no brand: not a private title
        {"msedge", "Page - Microsoft Edge\u200b (InPrivate)", true},
        {"msedge", "Page - Microsoft\u200b Edge (InPrivate)", true},
        {"msedge", "Page - Microsoft Edge \u2060(\u200dInPrivate\u200c)\ufeff", true},
        {"chrome", "Page -\u00a0Google\u00a0Chrome\u00a0(Incognito)", true},
        {"chrome", "Page\u00ad - Google Chrome (Incog\u00adnito)", true},
        {"msedge", "Page - [InPrivate] - Microsoft\u200b Edge", true},
        {"msedge", "Page and 3 more pages - [InPrivate] - Microsoft Edge", true},
        {"msedge", "Page - [InPrivate]", true},
        {"msedge", "[InPrivate] - Microsoft Edge", false},
        {"notes", "My notes on [InPrivate] browsing", false},
        {"chrome", "Inbox - Google Chrome Beta (Incognito)", true},
        {"chrome", "Inbox - Google Chrome Dev (Incognito)", true},
        {"chrome", "Inbox - Google Chrome Canary (Incognito)", true},
        {"chrome", "Inbox - Google Chrome Beta", false},
        {"msedge", "Inbox - Microsoft Edge Dev (InPrivate)", true},
        {"opera", "Inbox - Opera (Private)", true},
        {"opera", "Inbox (Private)", true},
        {"opera", "Inbox - Opera", false},
        {"Arc", "Inbox (Private)", true},
        {"Arc", "Inbox", false},
        {"notepad", "Meeting (Private)", false},
        {"Tor Browser", "Search", true},
        {"firefox", "Search \u2014 Tor Browser", true},
        {"firefox.real", "Search - Tor Browser", true},
        {"firefox", "Tor Browser", false},
        {"falkon", "Page - Falkon (Private Browsing)", true},
        {"chrome", long_page + " - Google Chrome (Incognito)", true},
        {"firefox", long_page + " \u2014 Mozilla Firefox Private Browsing", true},
        {"chrome", long_page + " - Google Chrome", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_private_title(c.app, c.title), c.priv) << c.app << " / " << c.title.substr(0, 80);
}

// Each Firefox edition and fork puts its own brand between the page and the
// private-browsing suffix.
// Private windows of browsers on this OS, as capture names them: the
// application is the program file's name (/proc/<pid>/exe), the title the
// window's own (_NET_WM_NAME).
TEST(PrivateWindow, LinuxBrowsersAsCaptureSeesThem) {
    struct Case {
        const char* app;
        const char* title;
        bool is_private;
    };
    const Case cases[] = {
        // Mullvad Browser: every window private, by its program or its brand.
        {"mullvadbrowser", "Check your connection", true},
        {"mullvad-browser", "Check your connection", true},
        {"Mullvad Browser", "Check your connection", true},
        {"firefox", "Check your connection \u2014 Mullvad Browser", true},
        {"firefox", "Mullvad Browser", false},
        {"firefox", "Check your connection \u2014 Mozilla Firefox", false},
        // Firefox ESR's new private window before its page has a title.
        {"firefox-esr", "Mozilla Firefox Private Browsing", true},
        {"firefox-esr", "Gifts \u2014 Mozilla Firefox Private Browsing", true},
        // The names Chromium's tree gives its windows on this desktop (its
        // X titles carry no mark): a private one, and an ordinary one.
        {"chromium", "New Incognito Tab - Chromium (Incognito)", true},
        {"chromium", "Gifts ZQREALPRIV - Chromium (Incognito)", true},
        {"chromium", "Gifts ZQREALPRIV - Chromium", false},
        // Tor Browser's program is firefox.real: "firefox" once its suffix is cut.
        {"firefox", "Search \u2014 Tor Browser", true},
        // GNOME Web: an incognito window, a normal one, and another program
        // whose title merely ends the same way.
        {"epiphany", "Example Domain (Incognito)", true},
        {"epiphany-browser", "Example Domain (Incognito)", true},
        {"org.gnome.Epiphany", "Example Domain (Incognito)", true},
        {"epiphany", "Example Domain", false},
        {"epiphany", "(Incognito)", false},
        {"gedit", "Notes on (Incognito)", false},
        // GNOME Web 43's own incognito window is titled by its page alone
        // (_NET_WM_NAME "Harbour Ledger", WM_CLASS "epiphany"): only its
        // process tells it (is_private_instance).
        {"epiphany", "Harbour Ledger", false},
        // qutebrowser's program file is Python's (/usr/bin/python3.11 gives
        // "python3"); its default title "{perc}{current_title}{title_sep}
        // qutebrowser" is the same in a private window, and a title format
        // with its {private} field adds " [Private Mode] ".
        {"python3", "Harbour Ledger - qutebrowser", false},
        {"python3", "Harbour Ledger [Private Mode]  - qutebrowser", true},
        {"python3", "[Private Mode] Harbour Ledger - qutebrowser", true},
        {"qutebrowser", "Harbour Ledger [Private Mode] ", true},
        {"python3", "Notes [Private Mode] draft", false},
        {"firefox", "Harbour Ledger [Private Mode] - qutebrowser tips — Mozilla Firefox", false},
        {"python3", "Example Domain - qutebrowser (private mode)", true},
        {"qutebrowser", "Example Domain - qutebrowser (private mode)", true},
        {"qutebrowser", "Example Domain (private mode)", true},
        {"python3", "Example Domain - qutebrowser", false},
        {"python3", "Notes about (private mode)", false},
        {"qutebrowser", "(private mode)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_private_title(c.app, c.title), c.is_private) << c.app << " | " << c.title;
}

// Browsers started private as a whole, told by their command lines as /proc
// gives them (the program first).
TEST(PrivateWindow, ProcessesStartedPrivateAsAWhole) {
    struct Case {
        const char* app;
        std::vector<std::string> args;
        bool is_private;
    };
    const Case cases[] = {
        // GNOME Web: "New Incognito Window" starts "epiphany --incognito-mode
        // --profile DIR"; a private instance has a throw-away profile.
        {"epiphany", {"/usr/bin/epiphany", "--incognito-mode", "--profile", "/home/a/.local/share/epiphany"}, true},
        {"epiphany", {"epiphany", "--private-instance", "https://example.org/"}, true},
        {"epiphany", {"epiphany", "-i"}, true},
        {"epiphany", {"epiphany", "-p", "https://example.org/"}, true},
        {"epiphany", {"epiphany", "-ai"}, true},
        {"epiphany", {"/usr/bin/epiphany"}, false},
        {"epiphany", {"epiphany", "--new-window", "https://example.org/"}, false},
        {"epiphany", {"epiphany", "-a", "--profile", "/home/a/.local/share/org.gnome.Epiphany.WebApp_x"}, false},
        {"epiphany", {"epiphany", "-l", "session.xml"}, false},
        {"epiphany", {"epiphany", "--", "--incognito-mode"}, false},  // a page so named
        // As a Flatpak the program inside the sandbox is /app/bin/epiphany.
        {"epiphany", {"/app/bin/epiphany", "--incognito-mode"}, true},
        // qutebrowser under Python, every window private by its setting.
        {"python3", {"/usr/bin/python3", "/usr/bin/qutebrowser", "-s", "content.private_browsing", "true"}, true},
        {"python3", {"python3", "-m", "qutebrowser", "--set", "content.private_browsing", "True"}, true},
        {"qutebrowser", {"qutebrowser", "-s", "content.private_browsing", "yes", "https://example.org/"}, true},
        {"python3", {"/usr/bin/python3", "/usr/bin/qutebrowser", "-s", "content.private_browsing", "false"}, false},
        {"python3", {"/usr/bin/python3", "/usr/bin/qutebrowser", "--target", "private-window"}, false},
        {"python3", {"/usr/bin/python3", "/usr/bin/qutebrowser", "-s", "content.private_browsing"}, false},
        {"python3", {"/usr/bin/python3", "/usr/bin/qutebrowser"}, false},
        // Falkon's private browsing is a process of its own.
        {"falkon", {"/usr/bin/falkon", "--private-browsing", "https://example.org/"}, true},
        {"falkon", {"falkon", "-i"}, true},
        {"falkon", {"falkon", "https://example.org/"}, false},
        {"falkon", {"falkon", "--", "-i"}, false},
        // A Chromium started with --incognito opens ordinary windows too
        // (Ctrl+N): its windows are told by their tree, not its command line.
        {"chromium", {"/usr/lib/chromium/chromium", "--incognito"}, false},
        // Other programs with the same words on their lines.
        {"python3", {"/usr/bin/python3", "tool.py", "-s", "content.private_browsing", "true"}, false},
        {"gedit", {"gedit", "--incognito-mode"}, false},
        {"firefox", {"/usr/lib/firefox-esr/firefox-esr", "-p"}, false},
        {"epiphany", {}, false},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(is_private_instance(c.app, c.args), c.is_private) << c.app << " | " << line;
    }
}

TEST(PrivateWindow, FirefoxEditionsAndForks) {
    struct Case {
        const char* app;
        const char* title;
        bool priv;
    } cases[] = {
        {"librewolf", "Inbox \u2014 LibreWolf Private Browsing", true},
        {"waterfox", "Inbox \u2014 Waterfox Private Browsing", true},
        {"floorp", "Inbox \u2014 Floorp Private Browsing", true},
        {"firefox", "Inbox \u2014 Firefox Nightly Private Browsing", true},
        {"firefox-esr", "Inbox \u2014 Mozilla Firefox ESR Private Browsing", true},
        {"firefox-esr", "Inbox \u2014 Firefox ESR Private Browsing", true},
        {"firefox", "Inbox \u2014 Firefox Developer Edition Private Browsing", true},
        {"zen", "Inbox \u2014 Zen Private Browsing", true},
        {"librewolf", "Seite \u2014 LibreWolf Privater Modus", true},
        {"firefox", "Sida \u2014 Firefox Nightly Privat surfning", true},
        {"librewolf", "LibreWolf Private Browsing", true},
        {"librewolf", "Inbox \u2014 LibreWolf", false},
        {"firefox-esr", "Inbox \u2014 Mozilla Firefox ESR", false},
        {"floorp", "Private Browsing tips \u2014 Floorp", false},
        {"notepad", "Inbox \u2014 LibreWolf Private Browsing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_private_title(c.app, c.title), c.priv) << c.app << " / " << c.title;
}

TEST(PrivateWindow, UrlPathPieces) {
    struct Case {
        const char* url;
        const char* pattern;
        bool match;
    } cases[] = {
        {"https://a.example/login", "login", true},
        {"https://a.example/users/login/", "login", true},
        {"https://a.example/login.php", "login", true},
        {"https://a.example/login.aspx?next=/home", "login", true},
        {"https://a.example/login.aspx.bak", "login", false},
        {"https://a.example/app#/login", "login", true},
        {"https://a.example/app#!/login?x=1", "login", true},
        {"https://a.example/app#login", "login", false},
        {"https://a.example/login-help", "login", false},
        {"https://a.example/blog/login-tips", "login", false},
        {"https://login.example/home", "login", false},
        {"https://login.example", "login", false},
        {"a.example/login", "login", true},
        {"https://a.example/a/login", "a/login", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_path_matches(c.url, c.pattern), c.match) << c.url;
}

TEST(PrivateWindow, RuleMatching) {
    struct Case {
        blacklist::BlacklistRule rule;
        const char* app;
        const char* title;
        OptS url;
        OptS host;
        bool match;
    } cases[] = {
        {{"app", "Slack"}, "slack", "", {}, {}, true},
        {{"app", "Slack"}, "SLACK", "", {}, {}, true},
        {{"app", "Slack"}, "slack.exe", "", {}, {}, false},
        {{"app", "Slack"}, "Slack Beta", "", {}, {}, false},
        {{"app", "Äpp"}, "äPP", "", {}, {}, true},
        {{"domain", "example.com"}, "", "", {}, "example.com", true},
        {{"domain", "example.com"}, "", "", {}, "mail.example.com", true},
        {{"domain", "example.com"}, "", "", {}, "badexample.com", false},
        {{"domain", "example.com"}, "", "", {}, {}, false},
        {{"Domain", "example.com"}, "", "", {}, "example.com", false},
        {{"title_contains", "   "}, "", "anything", {}, {}, false},
        {{"title_contains", " Secret "}, "", "my SECRET doc", {}, {}, true},
        {{"url_contains", "/Billing"}, "", "", "https://x.example/billing/1", {}, true},
        {{"url_contains", "/billing"}, "", "", {}, {}, false},
        {{"url_path", "login"}, "", "", "https://X.example/LOGIN.PHP", {}, true},
        {{"odd", "x"}, "x", "x", "x", "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rule_matches(c.rule, c.app, c.title, c.url, c.host), c.match)
            << c.rule.kind << ":" << c.rule.pattern << " app=" << c.app;
}

TEST(PrivateWindow, ExclusionDecision) {
    std::vector<blacklist::BlacklistRule> user = {{"domain", "corp.example"}, {"app", "Diary"}};
    struct Case {
        const char* app;
        const char* title;
        OptS url;
        OptS domain;
        bool excluded;
    } cases[] = {
        {"Chrome", "Mail", "https://accounts.google.com/x", {}, true},
        {"Chrome", "Mail", "https://eu.accounts.google.com/x", {}, true},
        {"Chrome", "Mail", "https://google.com/", {}, false},
        {"Chrome", "Mail", "https://careers.accounts.google.com/", {}, false},
        {"Chrome", "Mail", "https://user:pw@WWW.corp.example:8443/a?b#c", {}, true},
        {"Chrome", "Mail", {}, "careers.corp.example", true},  // user rules still apply to careers hosts
        {"Chrome", "Mail", "https://corp.example/", "", false},    // a present, empty domain means no host
        {"Chrome", "Mail", "https://other.example/", "corp.example", true},
        {"1password", "Vault", {}, {}, true},
        {"1Password ", "Vault", {}, {}, false},  // app names are not trimmed
        {"diary", "", {}, {}, true},
        {"Chrome", "x - Google Chrome (Incognito)", {}, {}, true},
        {"Chrome", "", "https://site.example/signin", {}, true},  // general path rule, empty title
        {"Editor", "notes.txt", {}, {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_excluded(user, c.app, c.title, c.url, c.domain), c.excluded)
            << c.app << " / " << c.title << " / " << c.url.value_or("-") << " / " << c.domain.value_or("-");
}

TEST(PrivateWindow, SeedConsentPathEndsInDataFolder) {
    auto p = seed_consent_path();
    EXPECT_EQ(p.filename(), ".seed-consent");
    EXPECT_EQ(p.parent_path().filename(), ".tarnwick");
}

}  // namespace
}  // namespace tarnwick::private_window
