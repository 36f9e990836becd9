#include "daemon/body/field_context.h"

#include <chrono>
#include <memory>
#include <vector>

#include "base/unicode.h"
#include "core/text/body_rows.h"

namespace tarnwick::body {

namespace {

constexpr std::string_view kPageHeading = "SURROUNDING PAGE / APP CONTEXT:";
constexpr std::string_view kCursorHeading = "FOCUSED FIELD CONTENT AROUND THE CURSOR";

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The headings a field read writes around the field's own content.
bool is_section_marker(std::string_view trimmed) {
    return trimmed.starts_with("\u25B6") || trimmed.starts_with("CONTENT ABOVE") || trimmed.starts_with("CONTENT BELOW");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "[10:42] ..." style lines: a short bracket holding a clock time.
bool starts_with_time_bracket(std::string_view trimmed) {
    if (!trimmed.starts_with("[")) return false;
    const auto close = trimmed.find(']', 1);
    if (close == std::string_view::npos) return false;
    const std::string_view inside = trimmed.substr(1, close - 1);
    if (text::char_count(inside) > 40) return false;
    for (std::size_t i = 0; i + 2 < inside.size(); ++i)
        if (is_digit(inside[i]) && inside[i + 1] == ':' && is_digit(inside[i + 2])) return true;
    return false;
}

std::shared_ptr<const DictionaryEntry> entry_of(const BodyState& state, const std::string& surface, bool& stale) {
    auto loaded = state.loaded(surface);
    if (!loaded) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    stale = now >= loaded->loaded_at && now - loaded->loaded_at >= kDictionaryTtl;
    return loaded;
}

}  // namespace

std::string with_page_context(std::string field, std::string page) {
    const bool has_field = !text::trim_ws(field).empty();
    const bool has_page = !text::trim_ws(page).empty();
    if (has_field && has_page)
        return std::string(text::trim_ws_end(field)) + "\n\n" + std::string(kPageHeading) + "\n" +
               std::string(text::trim_ws_start(page));
    if (has_field) return field;
    if (has_page) return page;
    return {};
}

std::string clean_field_context(const BodyState& state, const DictionaryEntry& entry, std::string_view app,
                                const std::optional<std::string>& domain, std::string_view text) {
    const auto user_name = state.user_name();
    const auto lines = split_lines(text);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view trimmed = text::trim_ws(lines[i]);
        std::string_view next;
        for (std::size_t j = i + 1; j < lines.size(); ++j)
            if (!text::trim_ws(lines[j]).empty()) {
                next = text::trim_ws(lines[j]);
                break;
            }
        // A sender's name stands on the line before its time; the dictionary
        // may have learned a frequent name as boilerplate.
        const bool before_header = !next.empty() && (is_standalone_header(next) || starts_with_time_bracket(next));
        const bool stays = before_header || trimmed.empty() || is_section_marker(trimmed) || !entry.dictionary ||
                           !entry.dictionary->is_boilerplate_line(trimmed);
        if (stays) kept.push_back(lines[i]);
    }
    const ChatSurface surface = state.chat_parsing ? chat_surface_of(app, domain) : ChatSurface::Other;
    std::vector<std::string> out, group;
    auto flush = [&] {
        if (group.empty()) return;
        auto rows = extract_message_rows(std::move(group), surface, "", user_name, entry.templates.get());
        group.clear();
        for (auto& l : rows.lines) out.push_back(std::move(l));
    };
    for (auto& l : kept) {
        if (is_section_marker(text::trim_ws(l))) {
            flush();
            out.push_back(std::move(l));
        } else {
            group.push_back(std::move(l));
        }
    }
    flush();
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) joined.push_back('\n');
        joined += out[i];
    }
    return joined;
}

RefinedText refine_context(const BodyState& state, std::string_view app, const std::optional<std::string>& domain,
                           std::string_view text) {
    bool stale = false;
    const auto entry = entry_of(state, body_surface(app, domain), stale);
    if (!entry) return {std::string(text), "cold"};
    RefinedText out{{}, stale ? "stale" : "fresh"};
    if (text.empty()) return out;
    if (!text.starts_with(kCursorHeading)) {
        out.text = clean_field_context(state, *entry, app, domain, text);
        return out;
    }
    const auto at = text.find(kPageHeading);
    if (at == std::string_view::npos) {
        out.text = std::string(text);
        return out;
    }
    const std::string page = clean_field_context(state, *entry, app, domain, text.substr(at + kPageHeading.size()));
    out.text = with_page_context(std::string(text.substr(0, at)), page);
    return out;
}

RefinedRead refine_read_context(const BodyState& state, std::string_view app, const std::optional<std::string>& domain,
                                std::string_view local_context, std::string_view context) {
    auto local = refine_context(state, app, domain, local_context);
    auto whole = refine_context(state, app, domain, context);
    return {std::move(local.text), std::move(whole.text), std::move(local.freshness)};
}

}  // namespace tarnwick::body
