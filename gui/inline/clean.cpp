#include "gui/inline/clean.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/unicode.h"
#include "gui/inline/field_tests.h"
#include "gui/inline/text_measures.h"
#include "gui/rewrite/text.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

const auto& clean_log() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}

constexpr std::string_view kGmailPageContextPreamble =
    R"tw(TEXT CAPTURED FROM THE GMAIL TAB. This is the surrounding PAGE, not the contents of the focused field — the compose body the user is writing in is EMPTY. Most of this is the inbox list and the nav rail; ignore it. The part worth reading is the open compose window, which is rendered near the END of this text and carries the recipient and the subject line the user has already filled in. Use those to work out who this email is going to and what it is about, then find the matching Recent activity row for the substance.)tw" "\n\n";

// Texts of the Gmail page around its compose window; a value holding two
// of them is the page, not the field.
constexpr std::array<std::string_view, 7> kGmailPagePhrases = {
    "with screen readers", "skip to content", "search mail", "storage is shared across gmail", "program policies",
    "last account activity", "conversations\nprimary"};
// Words of a chat application's window (its sidebar and buttons) that a
// message box reports as its value.
constexpr std::array<std::string_view, 10> kChatWindowWords = {
    "homedms", "activityfiles", "threads", "huddles", "drafts & sent", "add channels", "invite people", "new chat",
    "recents", "projects"};

bool page_scoped(std::string_view value) {
    const std::string lower = text::to_lower(value);
    int hits = 0;
    for (auto p : kGmailPagePhrases)
        if (lower.find(p) != std::string::npos) ++hits;
    return hits >= 2;
}

std::size_t invisible_fillers(std::string_view value) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < value.size();) {
        const char32_t c = text::next_code_point(value, pos);
        if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0x2800 || c == 0xFEFF || c == 0xFFFC ||
            c == 0xFFFD)
            ++n;
    }
    return n;
}

void empty_field(client::FocusedField& f) {
    f.value.clear();
    f.selected_text.clear();
    f.selection_offset = 0;
    f.selection_length = 0;
}

using PlaceholderTest = bool (*)(std::string_view);

// Drops the placeholder lines of a context; line breaks become single LFs.
std::string without_placeholder_lines(std::string_view context, PlaceholderTest placeholder) {
    std::string out;
    bool first = true;
    std::size_t pos = 0;
    while (pos < context.size()) {
        const auto lf = context.find('\n', pos);
        auto line = context.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        pos = lf == std::string_view::npos ? context.size() : lf + 1;
        if (line.ends_with("\r")) line.remove_suffix(1);
        if (placeholder(line)) continue;
        if (!first) out.push_back('\n');
        out.append(line);
        first = false;
    }
    return out;
}

void clean_contexts(client::FocusedField& f, PlaceholderTest placeholder = client::placeholder::is_compose_placeholder) {
    if (!f.local_context.empty()) f.local_context = without_placeholder_lines(f.local_context, placeholder);
    if (!f.context.empty()) f.context = without_placeholder_lines(f.context, placeholder);
}

}  // namespace

void clean_field_value(client::FocusedField& f) {
    // A webmail compose body that shows its placeholder hint, or the page.
    if (is_webmail_surface(f.url, f.window_title) && is_mail_body_role(f.role, f.aria_label)) {
        const auto rest = client::placeholder::strip_placeholder_first_line(f.value);
        if (page_scoped(f.value)) {
            clean_log().warn(
                "inline rewrite: Gmail compose value is page-scoped ({} chars of shell chrome) — treating field as empty",
                count_utf8_chars(f.value));
            const std::string page = rest ? *rest : f.value;
            empty_field(f);
            clean_contexts(f);
            f.local_context = std::string(kGmailPageContextPreamble) + std::string(text::trim_ws(page));
        } else if (client::placeholder::is_compose_placeholder(f.value) ||
                   (rest && (is_blank(*rest) || client::placeholder::is_only_invisible(*rest)))) {
            clean_log().info("inline rewrite: stripping Gmail compose placeholder — treating field as empty (value={})",
                             rewrite::truncate_chars_with_marker(f.value, 80));
            empty_field(f);
            clean_contexts(f);
        } else if (rest) {
            clean_log().info(
                "inline rewrite: stripping Gmail compose placeholder prefix — preserving {} chars of element-scoped body",
                count_utf8_chars(*rest));
            const auto removed = text::utf16_len(std::string_view(f.value).substr(0, f.value.size() - rest->size()));
            if (f.selection_offset)
                f.selection_offset = std::max<std::int64_t>(0, *f.selection_offset - static_cast<std::int64_t>(removed));
            f.value = *rest;
            clean_contexts(f);
        }
    }
    // Superhuman's own hint in an empty compose.
    if (text::iequals_ascii(f.app, "superhuman") && text::iequals_ascii(f.role, "textarea") &&
        client::placeholder::is_ai_tip_placeholder(f.value)) {
        clean_log().info("inline rewrite: stripping Superhuman compose placeholder — treating field as empty");
        empty_field(f);
        clean_contexts(f, client::placeholder::is_ai_tip_placeholder);
    }
    // A value of invisible filler only.
    if (client::placeholder::is_only_invisible(f.value)) {
        f.value.clear();
        f.selection_offset = 0;
        if (f.selection_length && *f.selection_length > 0) f.selection_length = 0;
    }
    // A chat application's whole window reported as its message box.
    if (text::iequals_ascii(f.role, "textarea") && is_chat_app(f.app) && count_utf8_chars(f.value) > 600) {
        bool suspicious = invisible_fillers(f.value) >= 3;
        if (!suspicious) {
            const std::string lower = text::to_lower_ascii(f.value);
            for (auto w : kChatWindowWords)
                if (lower.find(w) != std::string::npos) suspicious = true;
        }
        if (suspicious) {
            // The window's text is the user's conversations: its size only.
            clean_log().warn("inline rewrite: clearing suspicious chat value app={} role={} chars={}", f.app, f.role,
                             count_utf8_chars(f.value));
            f.value.clear();
            f.selection_offset = 0;
            f.selection_length = 0;
        }
    }
    if (client::placeholder::is_only_invisible(f.selected_text)) {
        f.selected_text.clear();
        if (f.selection_length && *f.selection_length > 0) f.selection_length = 0;
    }
}

}  // namespace tarnwick::gui::inline_rewrite
