#include "gui/inline/surface.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/log_filter.h"
#include "base/unicode.h"
#include "core/text/app_recognition.h"
#include "core/text/programs.h"
#include "gui/inline/field_tests.h"
#include "gui/inline/text_measures.h"

namespace tarnwick::gui::surface {
namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The host or any subdomain of it.
bool on_domain(const std::optional<std::string>& host, std::string_view domain) {
    if (!host) return false;
    if (*host == domain) return true;
    return host->size() > domain.size() && host->ends_with(domain) && (*host)[host->size() - domain.size() - 1] == '.';
}

bool role_is(std::string_view role, std::string_view r) { return text::iequals_ascii(role, r); }

// The web domains the assistant and Discord tests compare against.
constexpr std::string_view kLinkedInDomain = "linkedin.com";
constexpr std::array<std::string_view, 2> kDiscordDomains{"discord.com", "discordapp.com"};
constexpr std::array<std::string_view, 2> kAssistantDomains{"chatgpt.com", "claude.ai"};

bool is_outlook_desktop(std::string_view app) {
    const auto low = text::to_lower(app);
    return low == "outlook" || low == "microsoft outlook";
}

}  // namespace

bool has_write_message_label(std::string_view label) {
    const auto l = text::to_lower(label);
    return contains(l, "write a message") || contains(l, "skriv ett meddelande") || contains(l, "skriv meddelande");
}

std::optional<std::string> url_host(std::string_view address) {
    std::string_view a = text::trim_ws(address);
    if (a.empty()) return std::nullopt;
    if (auto at = a.find("://"); at != std::string_view::npos) a.remove_prefix(at + 3);
    if (auto at = a.find('/'); at != std::string_view::npos) a = a.substr(0, at);
    if (auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
    if (auto at = a.find(':'); at != std::string_view::npos) a = a.substr(0, at);
    a = text::trim_ws(a);
    if (a.empty()) return std::nullopt;
    return text::to_lower_ascii(a);
}

namespace {

// The title's pieces cut at "-", "|", "·", "–" and "—", trimmed, of the
// ASCII lower-cased title.
std::vector<std::string> title_segments(std::string_view title) {
    const std::string t = text::to_lower_ascii(title);
    static constexpr std::array<std::string_view, 5> kCuts{"-", "|", "\u00b7", "\u2013", "\u2014"};
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < t.size();) {
        std::size_t cut = 0;
        for (auto c : kCuts)
            if (std::string_view(t).substr(i).starts_with(c)) cut = c.size();
        if (cut == 0) {
            ++i;
            continue;
        }
        out.emplace_back(text::trim_ws(std::string_view(t).substr(start, i - start)));
        i += cut;
        start = i;
    }
    out.emplace_back(text::trim_ws(std::string_view(t).substr(start)));
    return out;
}

}  // namespace

bool title_has_segment(std::string_view title, std::string_view word) {
    for (const auto& seg : title_segments(title)) {
        if (seg == word) return true;
        if (seg.size() > word.size() && seg.starts_with(word) && (seg[word.size()] == ' ' || seg[word.size()] == ':'))
            return true;
    }
    return false;
}

bool is_linkedin_surface(std::string_view url, std::string_view title) {
    return contains(text::to_lower_ascii(url), kLinkedInDomain) || contains(text::to_lower_ascii(title), "linkedin");
}

bool is_notion_mail(std::string_view app, std::string_view url, std::string_view title) {
    if (text::iequals_ascii(text::trim_ws(app), "notion mail")) return true;
    const auto u = text::to_lower_ascii(url);
    return contains(u, "mail.notion.so") || contains(u, "mail.notion.com") ||
           contains(text::to_lower_ascii(title), "notion mail");
}

bool is_mail_client_app(std::string_view app) {
    static constexpr std::array<std::string_view, 10> names{"spark", "scape", "front", "slashy", "missive",
                                                            "superhuman", "spark mail", "proton mail",
                                                            "spark desktop", "kiwi for gmail"};
    const auto low = text::to_lower(app);
    return std::find(names.begin(), names.end(), low) != names.end();
}

namespace {

bool web_content_name(std::string_view app) {
    if (text::browser_family(app) != text::BrowserFamily::none) return true;
    const auto low = text::to_lower(app);
    for (std::string_view n : {"paseo", "codex", "rambox", "clickup", "chatgpt", "notion mail"})
        if (low == n) return true;
    const auto t = text::to_lower(text::trim_ws(app));
    for (std::string_view n : {"slack", "teams", "figma", "signal", "claude", "notion", "linear", "element", "postman",
                               "todoist", "telegram", "ms-teams", "obsidian", "mattermost", "signal beta",
                               "microsoft teams", "telegram desktop", "teams for linux"})
        if (t == n) return true;
    if (t.starts_with("discord") || t.starts_with("whatsapp")) return true;
    if (is_mail_client_app(app)) return true;
    return low == "outlook" || low == "microsoft outlook";
}

}  // namespace

bool classify_app(std::string_view app) {
    if (web_content_name(app)) return true;
    // This desktop runs these programs under names of its own
    // (signal-desktop, element-desktop, teams-for-linux): such a name counts
    // as the program the table says it is.
    const text::Program* p = text::find_program(app);
    return p != nullptr && web_content_name(p->name);
}

bool is_notion(std::string_view app, std::string_view url, std::string_view title) {
    if (is_notion_mail(app, url, title)) return false;
    if (text::iequals_ascii(text::trim_ws(app), "notion")) return true;
    if (const auto host = url_host(url)) {
        for (std::string_view h : {"notion.so", "www.notion.so", "notion.com", "www.notion.com", "app.notion.com"})
            if (*host == h) return true;
        return on_domain(host, "notion.site");
    }
    if (!classify_app(app)) return false;
    // A whole title segment: "Notion" alone, not "Notion tips".
    for (const auto& seg : title_segments(title))
        if (seg == "notion") return true;
    return false;
}

bool is_notion_body(std::string_view app, std::string_view role, std::string_view url, std::string_view title) {
    return is_notion(app, url, title) && (text::iequals_ascii(role, "document web") || text::iequals_ascii(role, "textarea") ||
                                          text::iequals_ascii(role, "textfield"));
}

bool is_webmail_compose_body(std::string_view app, std::string_view role, std::string_view aria_label,
                             std::string_view url, std::string_view title) {
    static constexpr std::array<std::string_view, 3> kOutlookWebHosts{"outlook.office.com", "outlook.office365.com",
                                                                      "outlook.live.com"};
    if (!inline_rewrite::is_mail_body_role(role, aria_label)) return false;
    if (inline_rewrite::is_webmail_surface(url, title)) return true;
    const auto host = url_host(url);
    if (host && (std::ranges::find(kOutlookWebHosts, *host) != kOutlookWebHosts.end() ||
                 (host->size() > 12 && host->ends_with(".outlook.com"))))
        return true;
    if (title_has_segment(title, "outlook")) return true;
    if (on_domain(host, "groovehq.com")) return true;
    if (title_has_segment(title, "groove")) return true;
    if (!classify_app(app)) return false;
    return contains(text::to_lower(aria_label), "message body");
}

bool is_x_surface(std::string_view url, std::string_view title) {
    const auto host = url_host(url);
    if (on_domain(host, "x.com") || on_domain(host, "twitter.com")) return true;
    const std::string t = text::to_lower(text::trim_ws(title));
    std::string_view rest(t);
    static constexpr std::array<std::string_view, 5> kSeparators{"-", "|", "\u00b7", "\u2013", "\u2014"};
    for (;;) {
        const std::size_t before = rest.size();
        rest = text::trim_ws_end(rest);
        for (auto sep : kSeparators)
            if (rest.ends_with(sep)) {
                rest.remove_suffix(sep.size());
                break;
            }
        if (rest.size() == before) break;
    }
    if (rest.ends_with("/ x") || rest.ends_with("/ twitter")) return true;
    return contains(t, " on x: ") || contains(t, " on twitter: ");
}

bool is_messaging_app(std::string_view app) {
    const std::string a = text::to_lower_ascii(app);
    for (std::string_view exact : {"roam", "codex", "bionic", "energy", "chatgpt", "grok bot"})
        if (a == exact) return true;
    for (std::string_view part : {"slack", "discord", "claude", "messages", "imessage", "microsoft teams", "teams",
                                  "whatsapp", "telegram", "signal"})
        if (contains(a, part)) return true;
    // And the chat programs of this desktop's program table (Element, ...).
    return text::is_chat_program(app);
}

bool is_linkedin_message_box(std::string_view url, std::string_view title, std::string_view role,
                             std::string_view label) {
    if (!is_linkedin_surface(url, title)) return false;
    const auto l = text::to_lower(label);
    if (contains(l, "search") || contains(l, "s\u00f6k")) return false;
    if (has_write_message_label(label)) return true;
    return contains(text::to_lower_ascii(url), std::string(kLinkedInDomain) + "/messaging") && role_is(role, "textarea");
}

bool is_discord_composer(std::string_view app, std::string_view role, std::string_view label, std::string_view url,
                         std::string_view title) {
    const auto host = url_host(url);
    const bool discord = contains(text::to_lower_ascii(app), "discord") ||
                         std::ranges::any_of(kDiscordDomains, [&](std::string_view d) { return on_domain(host, d); }) ||
                         contains(text::to_lower_ascii(title), " - discord");
    if (!discord || !role_is(role, "textarea")) return false;
    const auto l = text::to_lower_ascii(text::trim_ws(label));
    return l == "message" || l.starts_with("message ");
}

bool is_assistant_chat(std::string_view app, std::string_view url) {
    const auto a = text::to_lower_ascii(text::trim_ws(app));
    if (a == "chatgpt" || a == "claude") return true;
    const auto host = host_without_www(url);
    return std::ranges::find(kAssistantDomains, host) != kAssistantDomains.end();
}

bool is_compose_surface(std::string_view app, std::string_view role, std::string_view label, std::string_view url,
                        std::string_view title) {
    using namespace inline_rewrite;
    if (is_x_surface(url, title)) return true;
    if (is_google_docs_target(url, title) || is_google_sheets_or_slides(url, title)) return true;
    if (is_notion_body(app, role, url, title)) return true;
    if (is_desktop_mail_app(app)) {
        if (!role_is(role, "textfield")) return true;
        if (contains(text::to_lower(label), "message body")) return true;
    }
    if (text::is_thunderbird_family_app(app) && !role_is(role, "textfield")) return true;
    if (is_webmail_compose_body(app, role, label, url, title)) return true;
    if (text::iequals_ascii(app, "notes")) return true;
    if (is_iwork_app_name(app) && (role_is(role, "document web") || role_is(role, "textarea") ||
                                   role_is(role, "textfield") || role_is(role, "scroll pane")))
        return true;
    if (is_notion_mail(app, url, title) || is_mail_client_app(app)) return true;
    if (is_discord_composer(app, role, label, url, title) || is_assistant_chat(app, url)) return true;
    // The desktop's WebKit browser stands where the Safari family would: its
    // LinkedIn box reports its text as it is.
    if (text::browser_family(app) == text::BrowserFamily::webkit) return false;
    if (is_linkedin_message_box(url, title, role, label)) return true;
    return has_write_message_label(label);
}

bool has_instruction_paragraph(const client::FocusedField& f) {
    const std::string_view v = f.value;
    if (!contains(v, "\n\n") || text::trim_ws(v).empty() || is_outlook_desktop(f.app)) return false;
    const bool mail = inline_rewrite::is_mail_body_field(f);
    if (mail && inline_rewrite::find_quoted_reply(v)) return false;
    if (mail || is_messaging_surface(f) || inline_rewrite::is_google_docs_target(f.url, f.window_title))
        return inline_rewrite::looks_like_instruction(v);
    return false;
}

bool is_thunderbird_compose(const client::FocusedField& f) {
    return text::is_thunderbird_compose_field(f.app, f.role, f.aria_label, f.url);
}

bool is_messages_app(std::string_view app) {
    const auto a = text::to_lower_ascii(text::trim_ws(app));
    return a == "messages" || a == "imessage";
}

bool is_messages_textbox(std::string_view app, std::string_view role) {
    return is_messages_app(app) && (role_is(role, "textarea") || role_is(role, "textfield"));
}

bool is_messaging_surface(const client::FocusedField& f) {
    if (f.keyboard_only && text::iequals_ascii(f.role, "textarea") && text::iequals_ascii(f.field_label, "message"))
        return true;
    if (is_messaging_app(f.app)) return true;
    if (is_linkedin_message_box(f.url, f.window_title, f.role, f.aria_label)) return true;
    const auto host = url_host(f.url);
    if (on_domain(host, "messenger.com")) return true;
    const std::string url = text::to_lower_ascii(f.url);
    if (on_domain(host, "facebook.com") && contains(url, "/messages")) return true;
    const std::string title = text::to_lower_ascii(f.window_title);
    if (contains(title, "messenger") || contains(title, "facebook messages")) return true;
    for (std::string_view w : {"whatsapp", "telegram", "signal", "discord", "slack", "messenger"})
        if (title_has_segment(f.window_title, w)) return true;
    for (std::string_view d : {"slack.com", "discord.com", "teams.microsoft.com", "web.whatsapp.com", "web.telegram.org"})
        if (contains(url, d)) return true;
    return false;
}

}  // namespace tarnwick::gui::surface
