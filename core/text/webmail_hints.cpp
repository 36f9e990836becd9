#include "core/text/webmail_hints.h"


#include "base/unicode.h"
#include "core/text/webmail.h"

#include <string>
#include <vector>

namespace tarnwick::webmail {

bool contains_quoted_mail(std::string_view text) {
    if (has_quoted_reply(text)) return true;
    const std::string lower = text::to_lower(text);
    for (std::string_view m : {"show trimmed content", "quoted text", "from:", "subject:", "från:", "ämne:", "von:",
                               "betreff:", "de :", "objet :", "asunto:", "oggetto:", "onderwerp:", "assunto:",
                               "lähettäjä:", "aihe:", "od:", "temat:", "тема:"})
        if (lower.find(m) != std::string::npos) return true;
    return false;
}

bool looks_like_placeholder_hint(std::string_view raw) {
    const auto t = text::trim_ws(raw);
    if (t.empty() || text::char_count(t) > 60) return false;
    if (t.find('\n') != std::string_view::npos) return false;
    if (t.ends_with('.') || t.ends_with('!') || t.ends_with('?')) return false;
    std::vector<std::string_view> words;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < t.size()) {
        const std::size_t at = pos;
        if (text::is_white_space(text::next_code_point(t, pos))) {
            if (start != std::string_view::npos) words.push_back(t.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) words.push_back(t.substr(start));
    if (words.size() < 4) return false;
    for (auto w : words)
        if (w == "/") return true;
    return false;
}

}  // namespace tarnwick::webmail

