#include "daemon/work/text_match.h"

#include <cctype>

#include "core/text/char_props.h"
#include "core/text/match_text.h"

namespace tarnwick::work_text {

bool participants_match(std::string_view a, std::string_view b) {
    // Without source addresses no two records share a source, so only equal,
    // non-empty name sets match.
    const auto sa = text::participant_set(a), sb = text::participant_set(b);
    return !sa.empty() && !sb.empty() && sa == sb;
}

std::set<std::string> email_set(std::string_view t) {
    std::set<std::string> out;
    std::string token;
    auto finish = [&] {
        if (token.find('@') != std::string::npos) out.insert(text::to_lower(token));
        token.clear();
    };
    for (std::size_t pos = 0; pos < t.size();) {
        const std::size_t at = pos;
        const char32_t c = text::next_code_point(t, pos);
        if (text::is_alphanumeric(c) || c == '@' || c == '.' || c == '_' || c == '+' || c == '-')
            token.append(t.substr(at, pos - at));
        else
            finish();
    }
    finish();
    return out;
}

}  // namespace tarnwick::work_text
