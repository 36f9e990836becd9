#include "daemon/calendar/source_app.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/unicode.h"
#include "core/text/programs.h"
#include "core/text/webmail.h"
#include "daemon/calendar/view.h"

namespace tarnwick::calendar {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool is_or_under(std::string_view host, std::string_view domain) {
    return host == domain || ends_with(host, std::string(".") + std::string(domain));
}

const char* const kHosts[] = {
    "mail.google.com",                                                    // Gmail
    "outlook.live.com",     "outlook.office.com", "outlook.office365.com",  // Outlook on the web
    "mail.yahoo.com",                                                     // Yahoo Mail
    "mail.proton.me",       "mail.protonmail.com",                        // Proton Mail
    "app.fastmail.com",                                                   // Fastmail
    "mail.notion.so",                                                     // Notion Mail
    "mail.superhuman.com",                                                // Superhuman
    "mail.missiveapp.com",                                                // Missive
    "app.frontapp.com",                                                   // Front
    "calendar.google.com",                                                // Google Calendar
    "calendar.notion.so",   "calendar.cron.com",                          // Notion Calendar
    "linear.app",                                                         // Linear
    "app.asana.com",                                                      // Asana
    "app.todoist.com",                                                    // Todoist
    "otter.ai",                                                           // Otter
    "fathom.video",                                                       // Fathom
};
constexpr std::string_view kGroove = "groovehq.com";
constexpr std::string_view kICloud = "www.icloud.com";

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
    std::string_view s = text::trim_ws(url);
    std::size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!is_alpha(s[0])) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        char c = s[i];
        if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
    }
    UrlParts u;
    u.scheme = text::to_lower_ascii(s.substr(0, colon));
    std::string_view rest = s.substr(colon + 1);
    if (rest.rfind("//", 0) == 0) {
        rest.remove_prefix(2);
        std::size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (!authority.empty() && authority[0] == '[') {
            auto close = authority.find(']');
            authority = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
        } else if (auto port = authority.find(':'); port != std::string_view::npos) {
            authority = authority.substr(0, port);
        }
        u.host = text::to_lower(authority);
        while (!u.host.empty() && u.host.back() == '.') u.host.pop_back();
    }
    u.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    return u;
}

bool is_calendar_surface(const nlohmann::json& entry) {
    if (!entry.is_object()) return false;
    if (auto app = entry.find("app"); app != entry.end() && app->is_string()) {
        const auto a = text::to_lower(app->get_ref<const std::string&>());
        // A calendar program that is not also a mail client (Evolution and
        // Thunderbird show both).
        if (a.find("calendar") != std::string::npos || (text::is_calendar_program(a) && !text::is_mail_program(a)))
            return true;
    }
    if (auto url = entry.find("url"); url != entry.end() && url->is_string()) {
        const auto& text_url = url->get_ref<const std::string&>();
        if (auto u = parse_url(text_url)) {
            if (u->host.find("calendar.") != std::string::npos) return true;
            if (u->host.starts_with("outlook.") && text_url.find("/calendar") != std::string::npos) return true;
        }
    }
    return false;
}

bool is_booking_link(std::optional<std::string_view> url) {
    if (!url) return false;
    auto u = parse_url(*url);
    if (!u) return false;
    const std::string& h = u->host;
    std::string p = text::to_lower(u->path);
    if ((h == kNotionCalendarHost || h == kNotionCalendarOldHost) && p.rfind("/meet/", 0) == 0) return true;
    if (h == "calendar.app.google") return true;
    for (const char* d : {"calendly.com", "cal.com", "zcal.co", "savvycal.com", "tidycal.com", "appointlet.com"})
        if (is_or_under(h, d)) return true;
    if (ends_with(h, ".as.me") || ends_with(h, ".youcanbook.me")) return true;
    if (ends_with(h, "hubspot.com") && p.rfind("/meetings", 0) == 0) return true;
    if ((h == "outlook.office.com" || h == "outlook.office365.com" || h == "outlook.live.com") &&
        (p.find("/bookwithme") != std::string::npos || p.find("/bookings") != std::string::npos))
        return true;
    return false;
}

bool classify_source_app(std::string_view app, std::optional<std::string_view> url, std::string_view title) {
    if (is_booking_link(url)) return false;
    // Mail clients, calendars and task tools of the program table.
    if (text::is_mail_program(app) || text::is_calendar_program(app) || text::is_task_program(app)) return true;
    if (url) {
        auto u = parse_url(*url);
        if (u && !u->host.empty()) {
            for (const char* h : kHosts)
                if (u->host == h) return true;
            if (u->host == kGroove || ends_with(u->host, "." + std::string(kGroove))) return true;
            if (u->host == kICloud && (url->find("/mail") != std::string_view::npos ||
                                       url->find("/calendar") != std::string_view::npos))
                return true;
            return false;
        }
    }
    if (webmail::is_generic_webmail_title(title)) return true;
    std::string t = text::to_lower(title);
    if (ends_with(t, " - gmail")) return true;
    return t.size() >= 18 && ends_with(t, " - google calendar");
}

db::AttentionGate attention_gate() {
    return db::AttentionGate{.is_source = [](std::string_view app, std::optional<std::string_view> url,
                                             std::string_view title) { return classify_source_app(app, url, title); },
                             .calendar_view = [](std::string_view app, std::optional<std::string_view> url,
                                                 std::string_view title,
                                                 std::string_view content) -> std::optional<bool> {
                                 auto view = parse_calendar_view(app, url, title, content);
                                 if (!view) return std::nullopt;
                                 return view->event_dialog;
                             }};
}

}  // namespace tarnwick::calendar
