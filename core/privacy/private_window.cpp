#include "core/privacy/private_window.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "core/text/programs.h"
#include "core/settings/managed.h"
#include "platform/known_folders.h"

namespace tarnwick::private_window {

namespace {

// Format characters (zero-width space, joiners, direction marks, soft
// hyphen, ...) are invisible in a title bar but would split a marker ("Page
// \u200b(InPrivate)", "Microsoft\u200b Edge"); they are dropped and every
// other white space becomes a plain space before any test.
std::string clean_lower(std::string_view s) {
    return text::to_lower(text::trim_ws(text::normalize_invisibles(s)));
}

bool ends_with_dash(std::string_view before) {
    before = text::trim_ws_end(before);
    return before.ends_with("-") || before.ends_with("\u2013") || before.ends_with("\u2014");
}

bool starts_with_dash(std::string_view after) {
    after = text::trim_ws_start(after);
    return after.starts_with("-") || after.starts_with("\u2013") || after.starts_with("\u2014");
}

// Edge's "<page> - [InPrivate] - Microsoft Edge": the mode is a segment of
// its own between dashes, anywhere in the title.
bool inprivate_segment(std::string_view t) {
    constexpr std::string_view kMarker = "[inprivate]";
    for (size_t pos = t.find(kMarker); pos != std::string_view::npos; pos = t.find(kMarker, pos + 1)) {
        std::string_view before = t.substr(0, pos);
        if (text::trim_ws_end(before).size() <= 1 || !ends_with_dash(before)) continue;
        std::string_view rest = text::trim_ws(t.substr(pos + kMarker.size()));
        if (rest.empty() || starts_with_dash(rest)) return true;
    }
    return false;
}

// Browsers whose every window is private (Tor Browser, Mullvad Browser), by
// application name or by the brand after the page in the title. On this OS
// the application is the program file's name: "firefox" for Tor Browser's
// "firefox.real", "mullvadbrowser" for Mullvad Browser (its package starts
// it as "mullvad-browser"); both put their brand after the page.
bool always_private(std::string_view a, std::string_view t) {
    for (std::string_view name : {"tor browser", "torbrowser", "tor-browser", "mullvad browser", "mullvadbrowser",
                                  "mullvad-browser"})
        if (a.starts_with(name)) return true;
    for (std::string_view brand : {"tor browser", "mullvad browser"})
        for (std::string_view lead : {"\u2014 ", "- ", "\u2013 "}) {
            std::string needle = std::string(lead) + std::string(brand);
            if (t.ends_with(needle) && t.size() > needle.size()) return true;
        }
    return false;
}

// qutebrowser's title names the mode where the user's title format puts
// its "{private}" field (" [Private Mode] "); the default format has none.
// It runs under Python, so its application name is the interpreter's, and
// its own name in the title says whose window it is. An "(Incognito)" after
// the page of GNOME Web, or "(private mode)" after qutebrowser's name, is
// taken as the same mark; GNOME Web's own incognito windows show none (the
// process tells them, is_private_instance).
bool private_mode_suffix(std::string_view a, std::string_view t) {
    auto after_page = [&](std::string_view suffix) {
        return t.ends_with(suffix) && !text::trim_ws_end(t.substr(0, t.size() - suffix.size())).empty();
    };
    if ((a.starts_with("epiphany") || a.starts_with("org.gnome.epiphany")) && after_page("(incognito)")) return true;
    const bool qutebrowser = a.starts_with("qutebrowser") || t.ends_with("qutebrowser");
    if (qutebrowser && t.find("[private mode]") != std::string_view::npos) return true;
    if (after_page("(private mode)")) {
        const std::string_view before = text::trim_ws_end(t.substr(0, t.size() - std::string_view("(private mode)").size()));
        if (a.starts_with("qutebrowser") || before.ends_with("qutebrowser")) return true;
    }
    return false;
}

std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// GNOME Web's own options (GLib's parser): "--incognito-mode" ("-i"),
// "--private-instance" ("-p"), and the short ones grouped ("-ip").
bool epiphany_private(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--") break;
        if (a == "--incognito-mode" || a == "--private-instance") return true;
        if (a.size() >= 2 && a[0] == '-' && a[1] != '-' &&
            a.find_first_not_of("ipa", 1) == std::string_view::npos &&
            a.find_first_of("ip", 1) != std::string_view::npos)
            return true;
    }
    return false;
}

// qutebrowser's "-s OPTION VALUE" / "--set OPTION VALUE" turning
// content.private_browsing on for the whole process.
bool qutebrowser_private(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i + 2 < args.size(); ++i) {
        if (args[i] != "-s" && args[i] != "--set") continue;
        if (args[i + 1] != "content.private_browsing") continue;
        const std::string v = text::to_lower(args[i + 2]);
        if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
    }
    return false;
}

// Opera and Arc mark a private window with "(Private)" at the end of the
// title, not always after their brand.
bool private_suffix_app(std::string_view a, std::string_view t) {
    if (!(a.starts_with("opera") || a == "arc")) return false;
    constexpr std::string_view kSuffix = "(private)";
    return t.ends_with(kSuffix) && !text::trim_ws_end(t.substr(0, t.size() - kSuffix.size())).empty();
}


bool chromium_private(const PrivateTitleMarkers& m, std::string_view t) {
    if (!t.ends_with(")")) return false;
    for (const auto& brand : m.chromium) {
        std::string needle = brand + " (";
        auto pos = t.rfind(needle);
        if (pos == std::string_view::npos) continue;
        std::string_view before = t.substr(0, pos);
        if (text::trim_ws_end(before).empty() || !ends_with_dash(before)) continue;
        size_t inner_start = pos + needle.size();
        if (inner_start > t.size() - 1) continue;
        std::string_view inner = t.substr(inner_start, t.size() - 1 - inner_start);
        if (inner.empty() || inner.find_first_of("()") != std::string_view::npos) continue;
        return true;
    }
    return false;
}

bool is_gecko_app(std::string_view a) {
    if (a.find("firefox") != std::string_view::npos) return true;
    if (text::browser_family(a) == text::BrowserFamily::firefox) return true;
    static constexpr std::array<std::string_view, 6> prefixes = {"zen",      "librewolf",   "waterfox",
                                                                 "floorp",   "tor browser", "mullvad browser"};
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return a.starts_with(p); });
}

// One split piece of a path tested against the pattern.
bool piece_matches(std::string_view piece, std::string_view p) {
    if (piece == p) return true;
    auto dot = piece.rfind('.');
    if (dot == std::string_view::npos) return false;
    static constexpr std::array<std::string_view, 11> exts = {"do",  "asp",  "cfm",  "cgi",   "htm",  "jsp",
                                                              "php", "aspx", "html", "shtml", "xhtml"};
    std::string_view ext = piece.substr(dot + 1);
    return piece.substr(0, dot) == p && std::find(exts.begin(), exts.end(), ext) != exts.end();
}

bool candidate_matches(std::string_view cand, std::string_view p) {
    if (auto q = cand.find('?'); q != std::string_view::npos) cand = cand.substr(0, q);
    size_t start = 0;
    while (true) {
        size_t slash = cand.find('/', start);
        std::string_view piece = cand.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece_matches(piece, p)) return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

// Host of `domain` when present (even empty), else of `url`; none when empty.
std::optional<std::string> capture_host(const std::optional<std::string>& url,
                                        const std::optional<std::string>& domain) {
    const std::optional<std::string>& src = domain ? domain : url;
    if (!src) return std::nullopt;
    std::string h = blacklist::normalize_domain(*src);
    if (h.empty()) return std::nullopt;
    return h;
}

bool general_domain_blocked(const blacklist::GeneralBlacklist& g, const std::string& host) {
    std::string h = text::to_lower(host);
    std::string_view first = std::string_view(h).substr(0, h.find('.'));
    static constexpr std::array<std::string_view, 5> exempt = {"jobs", "career", "careers", "recruiting",
                                                               "recruitment"};
    if (std::find(exempt.begin(), exempt.end(), first) != exempt.end()) return false;
    std::string_view rest = h;
    while (!rest.empty()) {
        if (g.domains.contains(std::string(rest))) return true;
        auto dot = rest.find('.');
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return false;
}

}  // namespace

PrivateTitleMarkers load_markers(std::string_view list) {
    PrivateTitleMarkers m;
    size_t start = 0;
    while (start <= list.size()) {
        size_t nl = list.find('\n', start);
        std::string_view line = list.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? list.size() + 1 : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = text::trim_ws(line.substr(0, colon));
        std::string value = clean_lower(line.substr(colon + 1));
        if (key == "chromium") {
            m.chromium.push_back(std::move(value));
        } else if (key == "gecko") {
            m.gecko.push_back(std::move(value));
        } else if (key == "safari") {
            auto pct = value.find('%');
            if (pct == std::string::npos || pct + 1 >= value.size()) continue;
            size_t end;  // one past the placeholder
            if (value[pct + 1] == '@') {
                end = pct + 2;
            } else if (value[pct + 1] == '[') {
                auto close = value.find("]@", pct + 2);
                if (close == std::string::npos) continue;
                end = close + 2;
            } else {
                continue;
            }
            m.safari.emplace_back(value.substr(0, pct), value.substr(end));
        }
    }
    return m;
}

const PrivateTitleMarkers& markers() {
    static const PrivateTitleMarkers m = load_markers(PRIVATE_TITLES_TEXT);
    return m;
}

bool is_private_title(std::string_view app, std::string_view title) {
    return is_private_title(markers(), app, title);
}

bool is_private_title(const PrivateTitleMarkers& m, std::string_view app, std::string_view title) {
    std::string t = clean_lower(title);
    std::string a = text::to_lower(app);
    if (t.empty()) return false;
    if (chromium_private(m, t) || inprivate_segment(t)) return true;
    if (always_private(a, t) || private_suffix_app(a, t) || private_mode_suffix(a, t)) return true;
    if (a.starts_with("safari")) {
        for (const auto& [prefix, suffix] : m.safari) {
            if (t.size() > prefix.size() + suffix.size() && t.starts_with(prefix) && t.ends_with(suffix)) return true;
        }
        return false;
    }
    if (is_gecko_app(a)) {
        // The suffix follows the page's em dash or the brand of the edition
        // or fork ("Page \u2014 Mozilla Firefox Private Browsing", "Page
        // \u2014 Firefox Nightly Private Browsing", "Page \u2014 LibreWolf
        // Private Browsing"), each of which puts its own brand there.
        static constexpr std::string_view kLeads[] = {
            "\u2014 ", "firefox ", "browser ", "nightly ", "developer edition ", "esr ", "beta ",
            "librewolf ", "waterfox ", "floorp ", "zen ",
        };
        const std::string_view tv = t;
        for (const auto& s : m.gecko) {
            if (!tv.ends_with(s)) continue;
            const std::string_view before = tv.substr(0, tv.size() - s.size());
            for (std::string_view lead : kLeads)
                if (before.ends_with(lead)) return true;
        }
    }
    return false;
}

bool is_private_instance(std::string_view app, const std::vector<std::string>& arguments) {
    if (arguments.empty()) return false;
    const std::string a = text::to_lower(app);
    const std::string program = text::to_lower(base_name(arguments.front()));
    if (a.starts_with("epiphany") || a.starts_with("org.gnome.epiphany") || program.starts_with("epiphany"))
        return epiphany_private(arguments);
    // Falkon's "-i" / "--private-browsing" starts a process of its own whose
    // every window is private.
    if (a.starts_with("falkon") || program.starts_with("falkon")) {
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            if (arguments[i] == "--") break;
            if (arguments[i] == "-i" || arguments[i] == "--private-browsing") return true;
        }
        return false;
    }
    // Under Python the script is one of the first arguments
    // ("python3 /usr/bin/qutebrowser ..." or "python3 -m qutebrowser ...").
    bool qutebrowser = a.starts_with("qutebrowser") || program.starts_with("qutebrowser");
    for (std::size_t i = 1; i < arguments.size() && i < 4 && !qutebrowser; ++i)
        qutebrowser = base_name(arguments[i]) == "qutebrowser";
    return qutebrowser && qutebrowser_private(arguments);
}

bool url_path_matches(std::string_view u, std::string_view p) {
    if (p.find('/') != std::string_view::npos) return false;
    if (auto s = u.find("://"); s != std::string_view::npos) u = u.substr(s + 3);
    auto slash = u.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view path = u.substr(slash);
    auto hash = path.find('#');
    std::string_view first = path.substr(0, hash);
    if (candidate_matches(first, p)) return true;
    if (hash == std::string_view::npos) return false;
    std::string_view after = path.substr(hash + 1);
    if (after.starts_with("!")) after.remove_prefix(1);
    if (!after.starts_with("/")) return false;
    return candidate_matches(after, p);
}

bool rule_matches(const blacklist::BlacklistRule& rule, std::string_view app, std::string_view title,
                  const std::optional<std::string>& url, const std::optional<std::string>& host) {
    std::string p = text::to_lower(text::trim_ws(rule.pattern));
    if (p.empty()) return false;
    if (rule.kind == "app") return text::to_lower(app) == p;
    if (rule.kind == "domain") {
        if (!host) return false;
        std::string h = text::to_lower(*host);
        if (h == p) return true;
        return h.size() > p.size() && h.ends_with(p) && h[h.size() - p.size() - 1] == '.';
    }
    if (rule.kind == "url_path") return url && url_path_matches(text::to_lower(*url), p);
    if (rule.kind == "url_contains") return url && text::to_lower(*url).find(p) != std::string::npos;
    if (rule.kind == "title_contains") return text::to_lower(title).find(p) != std::string::npos;
    return false;
}

bool is_excluded(const std::vector<blacklist::BlacklistRule>& rules, std::string_view app, std::string_view title,
                 const std::optional<std::string>& url, const std::optional<std::string>& domain) {
    auto host = capture_host(url, domain);
    auto policy = managed::current_policy();
    const auto& g = blacklist::general_blacklist();
    if (host && general_domain_blocked(g, *host)) return true;
    if (g.apps.contains(text::to_lower(app))) return true;
    if (is_private_title(app, title)) return true;
    auto any = [&](const std::vector<blacklist::BlacklistRule>& list) {
        return std::any_of(list.begin(), list.end(),
                           [&](const blacklist::BlacklistRule& r) { return rule_matches(r, app, title, url, host); });
    };
    if (any(g.other_rules) || any(rules)) return true;
    return policy && any(policy->capture_exclusions);
}

bool rules_cover(const std::vector<blacklist::BlacklistRule>& rules, std::string_view app, std::string_view title,
                 const std::optional<std::string>& url, const std::optional<std::string>& domain) {
    auto host = capture_host(url, domain);
    return std::any_of(rules.begin(), rules.end(),
                       [&](const blacklist::BlacklistRule& r) { return rule_matches(r, app, title, url, host); });
}

std::filesystem::path seed_consent_path() {
    std::filesystem::path base = ".";
    if (auto p = platform::profile_dir(); p && !p->empty()) base = *p;
    return base / ".tarnwick" / ".seed-consent";
}

}  // namespace tarnwick::private_window
