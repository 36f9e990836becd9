// The built-in activity categories and the label filters shared by the time
// reports, the capture loop and the rule suggestions. Static tables, scanned
// linearly.
#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "core/text/char_props.h"
#include "core/text/programs.h"
#include "daemon/db/timetrack.h"

namespace tarnwick::timetrack {

namespace {

using List = std::vector<std::string_view>;

bool in(const List& l, std::string_view v) { return std::find(l.begin(), l.end(), v) != l.end(); }

// `d` equals `host` or is one of its sub-domains.
bool domain_matches(std::string_view d, std::string_view host) {
    if (d == host) return true;
    return d.size() > host.size() && d.ends_with(host) && d[d.size() - host.size() - 1] == '.';
}

std::string trim_lower(std::string_view s) { return text::to_lower(text::trim_ws(s)); }

// Beginnings of browser names as window titles and labels write them
// ("Mozilla Firefox", "Google Chrome Beta"); the browsers themselves are the
// program table's.
const List kBrowserPrefixes = {"brave", "firefox", "floorp", "google chrome", "librewolf", "microsoft edge",
                               "mozilla firefox", "mullvad browser", "tor browser", "waterfox", "yandex"};

const std::array<std::string_view, 4> kSeparators = {" - ", " \u2013 ", " \u2014 ", " | "};

const List kBlankTitles = {
    "new tab", "new private tab", "new incognito tab", "start page", "blank page", "about:blank", "untitled",
    "welcome", "who's using chrome?", "failed to open page", "ny flik", "ny privat flik", "startsida",
    "namnlöst", "välkommen", "neuer tab", "neuer privater tab", "startseite", "unbenannt", "willkommen",
    "nouvel onglet", "nouvel onglet privé", "page de démarrage", "sans titre", "bienvenue", "nueva pestaña",
    "nueva pestaña privada", "página de inicio", "sin título", "bienvenido", "nuova scheda", "pagina iniziale",
    "senza titolo", "benvenuto", "nieuw tabblad", "startpagina", "naamloos", "welkom", "settings", "extensions",
    "history", "downloads", "bookmarks", "reading list", "inställningar", "tillägg", "historik", "nedladdningar",
    "hämtningar", "bokmärken", "einstellungen", "erweiterungen", "verlauf", "lesezeichen", "paramètres",
    "historique", "téléchargements", "favoris", "configuración", "ajustes", "extensiones", "historial",
    "descargas", "marcadores"};

const List kToolWords = {
    "chatgpt", "claude", "claudeai", "claudecode", "claudeopus", "claudesonnet", "claudedesktop", "gemini",
    "copilot", "githubcopilot", "cursor", "codex", "openaicodex", "perplexity", "grok", "deepseek", "mistral",
    "lechat", "ollama", "lmstudio", "openai", "anthropic", "ghostty", "terminal", "safari", "chrome",
    "googlechrome", "vscode", "visualstudiocode", "notion", "slack", "finder", "aiassistants"};
const List kToolPrefixes = {"chatgpt", "claude", "gpt", "gemini", "copilot"};

// Programs that hold many projects' work at once (browsers, mail, chat,
// terminals, editors, file managers): their name alone is never a project.
bool is_container_app(std::string_view app) {
    using K = text::ProgramKind;
    const text::Program* p = text::find_program(app);
    if (!p) return text::to_lower(text::trim_ws(app)) == "tarnwick";
    return (p->kinds & (K::browser | K::mail | K::chat | K::terminal | K::code_editor | K::text_editor |
                        K::file_manager | K::notes | K::office)) != 0;
}

// The category of a program of the table that the category rows do not name.
std::string_view category_of_kinds(std::uint32_t kinds) {
    using K = text::ProgramKind;
    auto has = [&](K k) { return (kinds & static_cast<std::uint32_t>(k)) != 0; };
    if (has(K::mail)) return "Email";
    if (has(K::meeting)) return "Meetings & calls";
    if (has(K::chat)) return "Messaging";
    if (has(K::calendar) || has(K::tasks)) return "Calendar & planning";
    if (has(K::notes) || has(K::document_viewer)) return "Docs & notes";
    if (has(K::file_manager) || has(K::system)) return "System & files";
    if (has(K::media)) return "Video & media";
    // This desktop's plain-text editors stand where the rows name TextEdit.
    if (has(K::text_editor)) return "Productivity";
    return {};
}

// Documents, spreadsheets and slides are project work, never a category.
const List kDocumentHosts = {"docs.google.com", "sheets.google.com", "slides.google.com"};

}  // namespace

const std::vector<ActivityCategory>& builtin_categories() {
    static const std::vector<ActivityCategory> table = {
        {"Social media",
         {"x.com", "twitter.com", "linkedin.com", "facebook.com", "instagram.com", "threads.net", "bsky.app",
          "reddit.com", "tiktok.com", "mastodon.social", "pinterest.com", "snapchat.com"},
         {"linkedin"},
         true},
        {"Video & media",
         {"youtube.com", "youtu.be", "netflix.com", "twitch.tv", "vimeo.com", "hbomax.com", "max.com",
          "disneyplus.com", "primevideo.com", "svtplay.se", "tv4play.se", "viaplay.com", "hulu.com", "plex.tv",
          "spotify.com", "music.apple.com", "soundcloud.com"},
         {"spotify", "music", "musik", "tv", "podcasts", "poddar", "iina", "vlc", "quicktime player", "youtube",
          "prime video"},
         true},
        {"Gaming", {"roblox.com", "store.steampowered.com"}, {"roblox", "steam", "steamwebhelper", "chess"}, true},
        {"News & reading",
         {"news.ycombinator.com", "nytimes.com", "bbc.com", "bbc.co.uk", "theguardian.com", "svt.se", "dn.se",
          "svd.se", "aftonbladet.se", "expressen.se", "medium.com", "substack.com", "theverge.com",
          "arstechnica.com", "techcrunch.com", "wired.com", "economist.com", "ft.com", "wsj.com",
          "washingtonpost.com", "bloomberg.com", "reuters.com"},
         {"news", "nyheter", "books", "böcker", "kindle"},
         true},
        {"Shopping & errands",
         {"amazon.com", "amazon.se", "amazon.de", "amazon.co.uk", "ebay.com", "doordash.com", "ubereats.com",
          "foodora.se", "wolt.com", "ikea.com", "temu.com", "aliexpress.com", "etsy.com", "booking.com",
          "airbnb.com", "tradera.com", "blocket.se"},
         {},
         true},
        {"Email",
         {"mail.google.com", "outlook.live.com", "outlook.office.com", "outlook.office365.com", "mail.proton.me",
          "fastmail.com", "mail.yahoo.com"},
         {"mail", "e-post", "почта", "outlook", "microsoft outlook", "outlook (pwa)", "thunderbird", "spark",
          "spark desktop", "spark mail", "airmail", "mimestream", "superhuman", "notion mail", "shortwave",
          "missive", "front", "proton mail", "kiwi for gmail", "gmail", "scape", "mailclient"},
         false},
        {"Messaging",
         {"web.whatsapp.com", "messenger.com", "web.telegram.org", "discord.com"},
         {"messages", "meddelanden", "nachrichten", "messaggi", "信息", "メッセージ", "whatsapp", "whatsapp web",
          "whatsapp.root", "telegram", "telegram lite", "signal", "discord", "messenger", "slack",
          "microsoft teams", "teams", "ms-teams", "wechat", "weixin", "微信", "企业微信", "line", "kakaotalk",
          "카카오톡", "zalo", "viber", "rakuten viber", "beeper", "franz", "rambox", "google chat", "lark", "飞书",
          "钉钉", "qq", "ayugram", "cliq"},
         false},
        {"Meetings & calls",
         {"zoom.us", "meet.google.com", "teams.microsoft.com", "whereby.com", "around.co"},
         {"zoom", "zoom.us", "facetime", "google meet", "webex", "meeting", "granola", "circleback", "fireflies",
          "twinmind", "krisp"},
         false},
        {"AI assistants",
         {"chatgpt.com", "chat.openai.com", "claude.ai", "gemini.google.com", "perplexity.ai",
          "copilot.microsoft.com", "poe.com", "chat.mistral.ai", "grok.com", "chat.deepseek.com"},
         {"chatgpt", "chatgpt classic", "chatgpt atlas", "claude", "perplexity", "gemini", "grok", "grok bot",
          "copilot", "mscopilot", "kimi", "manus", "豆包"},
         false},
        {"Calendar & planning",
         {"calendar.google.com", "cal.com", "calendly.com", "todoist.com"},
         {"calendar", "kalender", "calendario", "google calendar", "google kalender", "notion calendar",
          "fantastical", "reminders", "påminnelser", "rappels", "things", "todoist", "ticktick", "microsoft to do"},
         false},
        {"Docs & notes",
         {"drive.google.com", "dropbox.com"},
         {"notes", "anteckningar", "notizen", "notas", "notater", "备忘录", "заметки", "preview", "förhandsvisning",
          "obsidian", "bear", "simplenote", "ia writer", "ulysses", "typora", "craft", "drafts", "tot", "stickies",
          "antinote", "notepad", "onenote", "microsoft onenote", "freeform", "journal"},
         false},
        {"Search & browsing",
         {"google.com", "google.se", "bing.com", "duckduckgo.com", "kagi.com", "wikipedia.org", "yahoo.com",
          "startpage.com"},
         {},
         false},
        {"Finance & admin",
         {"bokio.se", "deel.com", "mercury.com", "skatteverket.se", "bolagsverket.se", "fortnox.se", "visma.com",
          "paypal.com", "wise.com", "revolut.com", "stripe.com", "quickbooks.intuit.com", "xero.com", "1177.se",
          "forsakringskassan.se"},
         {"bankid"},
         false},
        {"System & files",
         {},
         {"finder", "访达", "path finder", "system settings", "systeminställningar", "system preferences",
          "systemeinstellungen", "系统设置", "activity monitor", "aktivitetskontroll", "app store", "explorer",
          "task manager", "settings", "disk utility", "archive utility", "installer", "software update", "raycast",
          "alfred", "screen sharing"},
         false},
        {"Productivity", {}, {"ghostty", "davinci resolve", "utm", "textedit"}, false},
    };
    return table;
}

const ActivityCategory* builtin_category(std::string_view app, std::string_view domain) {
    const std::string a = trim_lower(app);
    const std::string d = trim_lower(domain);
    for (auto host : kDocumentHosts)
        if (domain_matches(d, host)) return nullptr;
    for (const auto& c : builtin_categories()) {
        if (!d.empty())
            for (auto host : c.domains)
                if (domain_matches(d, host)) return &c;
        if (in(c.apps, a)) return &c;
    }
    if (const text::Program* p = text::find_program(a)) {
        const auto name = category_of_kinds(p->kinds);
        for (const auto& c : builtin_categories())
            if (!name.empty() && c.name == name) return &c;
    }
    return nullptr;
}

bool is_leisure_domain(std::string_view domain) {
    const std::string d = trim_lower(domain);
    if (d.empty()) return false;
    for (const auto& c : builtin_categories()) {
        if (!c.leisure) continue;
        for (auto host : c.domains)
            if (domain_matches(d, host)) return true;
    }
    return false;
}

std::string compact_lower_alnum(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t cp = text::next_code_point(s, i);
        if (text::is_alphanumeric(cp)) text::append_lower(out, cp);
    }
    return out;
}

bool is_tool_or_category_name(std::string_view label) {
    const std::string c = compact_lower_alnum(label);
    if (c.empty()) return true;
    if (in(kToolWords, c)) return true;
    for (auto p : kToolPrefixes)
        if (c.starts_with(p)) return true;
    for (const auto& cat : builtin_categories())
        if (c == compact_lower_alnum(cat.name)) return true;
    return false;
}

bool is_acceptable_project_label(std::string_view label, std::optional<std::string_view> app,
                                 std::optional<std::string_view> domain,
                                 std::optional<std::string_view> title_contains) {
    if (label.empty() || text::char_count(label) > 40) return false;
    if (is_tool_or_category_name(label)) return false;
    const std::string compact = compact_lower_alnum(label);
    if (app && compact_lower_alnum(*app) == compact) return false;
    if (domain) {
        const std::string_view d = *domain;
        if (d.find('.') == std::string_view::npos || d.find(':') != std::string_view::npos) return false;
        if (is_leisure_domain(d)) return false;
        if (compact_lower_alnum(d.substr(0, d.find('.'))) == compact) return false;
        return true;
    }
    if (app && !title_contains && is_container_app(*app)) return false;
    return true;
}

bool is_browser_name(std::string_view name) {
    if (text::is_browser(name)) return true;
    if (name.size() < 5) return false;
    for (auto p : kBrowserPrefixes)
        if (name.starts_with(p)) return true;
    return name == "browser" || name.ends_with(" browser");
}

bool is_blank_browser_tab(std::string_view app, std::string_view domain, std::string_view title) {
    const std::string a = trim_lower(app);
    if (!is_browser_name(a)) return false;
    const std::string d = trim_lower(domain);
    if (d.find('.') != std::string::npos && d.find(':') == std::string::npos && !d.starts_with('.') &&
        !d.ends_with('.'))
        return false;

    // Walk the title's pieces; remember where the separator in front of the
    // last piece that names the browser starts.
    std::optional<std::size_t> cut;
    std::size_t pos = 0, piece_sep_start = 0;
    while (true) {
        std::size_t next = std::string_view::npos, sep_len = 0;
        for (auto sep : kSeparators) {
            auto f = title.find(sep, pos);
            if (f < next) {
                next = f;
                sep_len = sep.size();
            }
        }
        const std::string_view piece = title.substr(pos, next == std::string_view::npos ? title.npos : next - pos);
        const std::string s = trim_lower(piece);
        if (s.size() > 2 && (s == a || is_browser_name(s) || a.starts_with(s + " ") || s.starts_with(a + " ")))
            cut = piece_sep_start;
        if (next == std::string_view::npos) break;
        piece_sep_start = next;
        pos = next + sep_len;
    }
    const std::string_view t = text::trim_ws(cut ? title.substr(0, *cut) : title);
    if (t.empty()) return true;
    std::string u = text::to_lower(t);
    if (u == a) return true;
    std::size_t first = std::string::npos;
    for (auto sep : kSeparators) first = std::min(first, u.find(sep));
    if (first != std::string::npos) u.resize(first);
    return in(kBlankTitles, text::trim_ws(u));
}

}  // namespace tarnwick::timetrack
