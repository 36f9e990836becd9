#include "gui/inline/clean.h"

#include "base/log.h"
#include "base/unicode.h"
#include "gui/inline/field_tests.h"
#include "gui/inline/text_measures.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

const auto& clean_log() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}

void empty_field(client::FocusedField& f) {
    f.value.clear();
    f.selected_text.clear();
    f.selection_offset = 0;
    f.selection_length = 0;
}

// Drops the placeholder lines of a context; line breaks become single LFs.
std::string without_placeholder_lines(std::string_view context) {
    std::string out;
    bool first = true;
    std::size_t pos = 0;
    while (pos < context.size()) {
        const auto lf = context.find('\n', pos);
        auto line = context.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        pos = lf == std::string_view::npos ? context.size() : lf + 1;
        if (line.ends_with("\r")) line.remove_suffix(1);
        if (client::placeholder::is_compose_placeholder(line)) continue;
        if (!first) out.push_back('\n');
        out.append(line);
        first = false;
    }
    return out;
}

void clean_contexts(client::FocusedField& f) {
    if (!f.local_context.empty()) f.local_context = without_placeholder_lines(f.local_context);
    if (!f.context.empty()) f.context = without_placeholder_lines(f.context);
}

}  // namespace

void clean_field_value(client::FocusedField& f) {
    // A webmail compose body that shows its placeholder hint.
    if (is_webmail_surface(f.url, f.window_title) && is_mail_body_role(f.role, f.aria_label)) {
        const auto rest = client::placeholder::strip_placeholder_first_line(f.value);
        if (client::placeholder::is_compose_placeholder(f.value) ||
            (rest && (is_blank(*rest) || client::placeholder::is_only_invisible(*rest)))) {
            clean_log().info("inline rewrite: stripping Gmail compose placeholder — treating field as empty");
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
    // A value of invisible filler only.
    if (client::placeholder::is_only_invisible(f.value)) {
        f.value.clear();
        f.selection_offset = 0;
        if (f.selection_length && *f.selection_length > 0) f.selection_length = 0;
    }
    if (client::placeholder::is_only_invisible(f.selected_text)) {
        f.selected_text.clear();
        if (f.selection_length && *f.selection_length > 0) f.selection_length = 0;
    }
}

}  // namespace tarnwick::gui::inline_rewrite
