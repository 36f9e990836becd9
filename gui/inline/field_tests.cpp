#include "gui/inline/field_tests.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "core/text/app_recognition.h"
#include "core/text/programs.h"
#include "core/text/webmail.h"
#include "gui/inline/surface.h"
#include "gui/inline/text_measures.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

constexpr std::string_view kGoogleEditorsHost = "docs.google.com";
constexpr std::string_view kGmailHost = "mail.google.com";

using surface::is_mail_client_app;

bool role_is(std::string_view role, std::string_view a) { return text::iequals_ascii(role, a); }

bool is_webmail_compose_body(const client::FocusedField& f) {
    return surface::is_webmail_compose_body(f.app, f.role, f.aria_label, f.url, f.window_title);
}

bool is_outlook_app(std::string_view app) {
    const auto low = text::to_lower(app);
    return low == "outlook" || low == "microsoft outlook";
}

// The web-area body of a mail client whose compose view is a web view: the
// desktop mail clients, the mail applications built on web pages, and this
// desktop's Evolution and Geary.
bool is_mail_webview_body(std::string_view app, std::string_view role) {
    if (!role_is(role, "document web")) return false;
    return is_desktop_mail_app(app) || is_mail_client_app(app);
}

}  // namespace

bool is_text_entry_role(std::string_view role, std::string_view app, std::string_view descriptor) {
    if (role.empty() || role == "StaticText") return false;
    if (contains_text(role, "Text") || role == "SearchField" || role == "ComboBox") return true;
    const auto d = text::to_lower_ascii(descriptor);
    const bool compose = !contains_text(d, "search") && (contains_text(d, "text editor") || contains_text(d, "write a post") ||
                                                 contains_text(d, "write a message") || contains_text(d, "compose"));
    const bool mail_or_iwork = is_desktop_mail_app(app) || is_iwork_app_name(app);
    // A compose body the field read did not mark editable still shows as
    // the page, a pane or a plain container of it (AT-SPI's role names).
    const bool page = role == "document web", pane = role == "scroll pane";
    const bool container = role == "section" || role == "panel" || role == "grouping";
    if (!compose) {
        if ((page || pane) && mail_or_iwork) return true;
    } else {
        if (container || page) return true;
        if (pane && mail_or_iwork) return true;
    }
    return text::is_thunderbird_compose_field(app, role, descriptor, "");
}

bool is_terminal_app(std::string_view app) { return text::is_terminal(app); }

bool is_google_docs_target(std::string_view url, std::string_view title) {
    const auto u = text::to_lower_ascii(url);
    if (contains_text(u, std::string(kGoogleEditorsHost) + "/document/")) return true;
    const auto t = text::to_lower_ascii(title);
    return contains_text(t, " - google docs") || contains_text(t, " \xE2\x80\x93 google docs") || contains_text(t, " \xE2\x80\x94 google docs");
}

bool is_google_sheets_or_slides(std::string_view url, std::string_view title) {
    const auto u = text::to_lower_ascii(url);
    if (contains_text(u, std::string(kGoogleEditorsHost) + "/spreadsheets/") ||
        contains_text(u, std::string(kGoogleEditorsHost) + "/presentation/"))
        return true;
    const auto t = text::to_lower_ascii(title);
    for (std::string_view name : {" google sheets", " google slides", " google kalkylark", " google presentationer"})
        for (std::string_view dash : {" -", " \xE2\x80\x93", " \xE2\x80\x94"})
            if (contains_text(t, std::string(dash) + std::string(name))) return true;
    return false;
}

bool is_iwork_app_name(std::string_view app) {
    const auto low = text::to_lower(app);
    return low == "pages" || low == "numbers" || low == "pages creator studio" || low == "numbers creator studio";
}

// The mail clients of the program table (Evolution, Geary, KMail, ...), and
// Outlook by its names.
bool is_desktop_mail_app(std::string_view app) { return text::is_mail_program(app) || is_outlook_app(app); }

bool is_webmail_surface(std::string_view url, std::string_view title) {
    if (auto host = surface::url_host(url); host && *host == kGmailHost) return true;
    if (surface::title_has_segment(text::to_lower_ascii(title), "gmail")) return true;
    // A mail page of a provider not known by name: "Inbox - ana@example.com - Company Mail".
    return webmail::is_generic_webmail_title(title);
}

bool is_compose_surface(std::string_view app, std::string_view role, std::string_view aria_label, std::string_view url,
                        std::string_view title) {
    if (surface::is_messages_textbox(app, role)) return true;
    if (surface::is_webmail_compose_body(app, role, aria_label, url, title)) return true;
    if (is_outlook_app(app)) {
        if (!role_is(role, "textfield")) return true;
        if (contains_text(text::to_lower(aria_label), "message body")) return true;
    }
    if (text::is_thunderbird_compose_field(app, role, aria_label, url)) return true;
    if (is_google_docs_target(url, title) || is_google_sheets_or_slides(url, title)) return true;
    if (surface::is_notion_mail(app, url, title)) return true;
    if (is_mail_webview_body(app, role)) return true;
    return text::is_shell_host_app(app);
}

bool is_mail_body_role(std::string_view role, std::string_view label) {
    if (role_is(role, "document web") || role_is(role, "textarea")) return true;
    return contains_text(text::to_lower(label), "message body");
}

bool is_outlook_body_field(const client::FocusedField& f) {
    const auto app = text::to_lower(f.app);
    return (app == "outlook" || app == "microsoft outlook") && text::iequals_ascii(f.axidentifier, "body") &&
           (role_is(f.role, "textarea") || role_is(f.role, "textfield"));
}

bool is_mail_body_field(const client::FocusedField& f) {
    if (role_is(f.role, "textarea") && f.keyboard_only && text::iequals_ascii(f.field_label, "message body"))
        return true;
    if (is_desktop_mail_app(f.app) && (role_is(f.role, "document web") || role_is(f.role, "textarea") ||
                                       contains_text(text::to_lower(f.aria_label), "message body")))
        return true;
    if (is_outlook_body_field(f)) return true;
    if (text::is_thunderbird_compose_field(f.app, f.role, f.aria_label, f.url)) return true;
    if (is_mail_client_app(f.app) && (role_is(f.role, "textarea") || role_is(f.role, "document web"))) return true;
    return is_webmail_compose_body(f);
}

bool is_chat_app(std::string_view app) { return surface::is_messaging_app(app); }

bool same_app(std::int64_t x, std::int64_t y, std::int64_t p, std::int64_t o) {
    const auto known = [](std::int64_t v) { return v >= 1; };
    if (known(x)) {
        if (known(p) && p != x) return false;
        if (!known(y)) return known(p);
    } else if (!known(y)) {
        return true;
    }
    // The frontmost application decides.
    return y == o || (known(p) && !known(o));
}

bool allows_whole_text_rewrite(const client::FocusedField& f, std::string_view t) {
    const bool object = contains_text(t, "\xEF\xBF\xBC");
    if (is_mail_body_field(f) || surface::is_messaging_surface(f)) return !object;
    if (f.keyboard_only || is_terminal_app(f.app)) return false;
    if (is_google_docs_target(f.url, f.window_title) || is_iwork_app_name(f.app)) return false;
    if (surface::is_notion(f.app, f.url, f.window_title)) return false;
    // Documents of an office suite are rewritten a selection at a time.
    if (text::is_office_program(f.app)) return false;
    return !object && count_utf8_chars(t) <= 4000;
}

}  // namespace tarnwick::gui::inline_rewrite
