#include "daemon/promises/owner_from_text.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "daemon/db/participants.h"

namespace tarnwick::promises {

namespace {

constexpr std::size_t kOwnerFromTextMinQuoteBytes = 12;
constexpr int kLinesAbove = 15;
constexpr std::size_t kRecipientLineMax = 61;

QuoteAuthor header_author(std::string_view header, const identity::UserIdentity& me) {
    return db::is_self(me, header) ? QuoteAuthor::user : QuoteAuthor::other;
}

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto end = s.find('\n', start);
        if (end == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
}

QuoteAuthor verdict_for_line(const std::vector<std::string_view>& lines, std::size_t at, std::string_view quote,
                             const identity::UserIdentity& me) {
    const std::string_view line = lines[at];
    if (line.find("Your message") != std::string_view::npos) return QuoteAuthor::user;
    if (auto h = quoted_reply_header(line); h && line.find(*h) < line.find(quote)) return header_author(*h, me);
    for (int up = 1; up <= kLinesAbove && static_cast<std::size_t>(up) <= at; ++up) {
        const std::string_view above = text::trim_ws(lines[at - up]);
        const auto header = quoted_reply_header(above);
        if (above.find('<') != std::string_view::npos && above.find('@') != std::string_view::npos && !header)
            return QuoteAuthor::unknown;
        if (above.size() < kRecipientLineMax && text::to_lower(above).starts_with("to ")) return QuoteAuthor::unknown;
        if (header) return header_author(*header, me);
    }
    return QuoteAuthor::unknown;
}

}  // namespace

std::optional<std::string_view> quoted_reply_header(std::string_view line) {
    auto end = line.find(" wrote:");
    if (end == std::string_view::npos) end = line.find(" skrev:");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view before = line.substr(0, end);
    std::optional<std::size_t> start;
    for (std::string_view opener : {"On ", "Den ", "Am "}) {
        const auto at = before.rfind(opener);
        if (at != std::string_view::npos && (!start || at > *start)) start = at;
    }
    if (!start) return std::nullopt;
    return before.substr(*start);
}

QuoteAuthor quote_author(std::string_view source_text, std::string_view quote, const identity::UserIdentity& me) {
    const std::string_view q = text::trim_ws(quote);
    if (q.size() < kOwnerFromTextMinQuoteBytes || (me.names.empty() && me.emails.empty())) return QuoteAuthor::unknown;
    const auto lines = split_lines(source_text);
    std::optional<QuoteAuthor> common;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(q) == std::string_view::npos) continue;
        const QuoteAuthor v = verdict_for_line(lines, i, q, me);
        if (v == QuoteAuthor::unknown || (common && *common != v)) return QuoteAuthor::unknown;
        common = v;
    }
    return common.value_or(QuoteAuthor::unknown);
}

}  // namespace tarnwick::promises
