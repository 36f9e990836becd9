#include "core/text/webmail.h"

#include <array>
#include <string>
#include <vector>

#include "core/text/char_props.h"

namespace tarnwick::webmail {
namespace {

constexpr std::array<std::string_view, 14> kAttributions = {
    "wrote:", "skrev", "schrieb", "a écrit", "escribió", "ha scritto", "escreveu",
    "schreef", "kirjoitti", "napisał", "написал", "yazdı", "그가 쓴 글", "さんは書きました"};

constexpr std::array<std::string_view, 19> kForwardHeaders = {
    "forwarded message",        "original message",         "vidarebefordrat meddelande",
    "ursprungligt meddelande",  "weitergeleitete nachricht", "ursprüngliche nachricht",
    "message transféré",        "message d'origine",        "mensaje reenviado",
    "mensaje original",         "messaggio inoltrato",      "messaggio originale",
    "doorgestuurd bericht",     "oorspronkelijk bericht",   "mensagem encaminhada",
    "mensagem original",        "välitetty viesti",         "przekazana wiadomość",
    "пересылаемое сообщение"};

constexpr std::array<std::string_view, 12> kProviders = {
    "yahoo", "proton", "zoho", "aol", "windows live", "fastmail", "gmx", "icloud", "outlook",
    "hotmail", "roundcube", "thunderbird"};

constexpr std::array<std::string_view, 14> kMailWords = {
    "mail", "e-mail", "email", "e-post", "epost", "correo", "courrier", "courriel", "posta",
    "poczta", "sähköposti", "почта", "posteingang", "mailbox"};

constexpr std::size_t kMaxAddressBytes = 320;

bool is_zero_width(char32_t c) {
    return c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF;
}

bool is_separator(char32_t c) {
    return c == U'-' || c == U'|' || c == 0xB7 || c == 0x2013 || c == 0x2014;
}

std::size_t utf16_units(char32_t c) { return c >= 0x10000 ? 2 : 1; }

bool is_address(std::string_view inner) {
    if (text::has_white_space(inner) || inner.ends_with('.')) return false;
    std::string_view addr = inner;
    if (addr.size() >= 7 && addr.starts_with("mailto:")) addr.remove_prefix(7);
    const auto at = addr.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    const auto domain = addr.substr(at + 1);
    return !domain.empty() && domain.find('.') != std::string_view::npos &&
           !domain.starts_with('.') && domain.find('@') == std::string_view::npos;
}

}  // namespace

bool has_at_sign(std::string_view text) { return text.find('@') != std::string_view::npos; }

bool has_quoted_reply(std::string_view s) {
    std::size_t open = std::string_view::npos;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '<') {
            open = i + 1;
        } else if (s[i] == '>' && open != std::string_view::npos) {
            const auto inner = s.substr(open, i - open);
            open = std::string_view::npos;
            if (!inner.empty() && inner.size() <= kMaxAddressBytes && is_address(inner)) return true;
        }
    }
    const std::string low = text::to_lower(s);
    for (auto p : kAttributions)
        if (low.find(p) != std::string::npos) return true;
    for (auto p : kForwardHeaders)
        if (low.find(p) != std::string::npos) return true;
    return false;
}

bool is_generic_webmail_title(std::string_view title) {
    const std::string low = text::to_lower(title);
    for (auto p : kProviders)
        if (low.find(p) != std::string::npos) return false;

    std::vector<std::string_view> segments;
    std::size_t seg_start = 0;
    char32_t prev = 0;
    bool has_prev = false;
    for (std::size_t i = 0; i < title.size();) {
        const auto d = text::decode_at(title, i);
        const std::size_t next = i + d.len;
        if (is_separator(d.cp) && has_prev && text::is_white_space(prev) && next < title.size() &&
            text::is_white_space(text::decode_at(title, next).cp)) {
            segments.push_back(title.substr(seg_start, i - seg_start));
            seg_start = next;
        }
        prev = d.cp;
        has_prev = true;
        i = next;
    }
    segments.push_back(title.substr(seg_start));

    std::vector<std::string_view> kept;
    for (auto seg : segments)
        if (const auto t = text::trim_ws(seg); !t.empty()) kept.push_back(t);
    if (kept.empty()) return false;

    const std::string last = text::to_lower(kept.back());
    bool mail = false;
    for (auto w : kMailWords) {
        if (last == w || (last.size() > w.size() && last.ends_with(w) &&
                          last[last.size() - w.size() - 1] == ' '))
            mail = true;
    }
    if (!mail) return false;
    for (std::size_t i = 0; i + 1 < kept.size(); ++i)
        if (has_at_sign(kept[i])) return true;
    return false;
}

std::optional<char32_t> next_visible_char(std::string_view s, std::size_t& pos) {
    while (pos < s.size()) {
        const auto d = text::decode_at(s, pos);
        pos += d.len;
        if (!text::is_white_space(d.cp) && !is_zero_width(d.cp)) return d.cp;
    }
    return std::nullopt;
}

namespace {

// The exact walk of `prefix` over `target`. With `line_breaks_alike`, a
// carriage return and line feed on one side matches a lone line feed on the
// other, so that a caret at the start of a line survives a field that one
// interface reports with CRLF and another with LF.
std::optional<std::size_t> match_prefix(std::string_view prefix, std::string_view target,
                                        bool line_breaks_alike) {
    std::size_t p = 0;
    auto next_held = [&]() -> std::optional<char32_t> {
        while (p < prefix.size()) {
            const auto d = text::decode_at(prefix, p);
            p += d.len;
            if (!is_zero_width(d.cp)) return d.cp;
        }
        return std::nullopt;
    };
    auto held = next_held();
    std::size_t walked = 0;   // UTF-16 units of target walked
    std::size_t matched = 0;  // ... up to just after the last matched character
    for (std::size_t t = 0; t < target.size() && held;) {
        const auto d = text::decode_at(target, t);
        t += d.len;
        walked += utf16_units(d.cp);
        if (line_breaks_alike && *held == U'\r' && d.cp == U'\n' && p < prefix.size() &&
            prefix[p] == '\n') {
            ++p;  // CRLF in the prefix, LF in the target
        } else if (line_breaks_alike && *held == U'\n' && d.cp == U'\r' && t < target.size() &&
                   target[t] == '\n') {
            ++t;  // LF in the prefix, CRLF in the target
            ++walked;
        } else if (d.cp != *held) {
            if (is_zero_width(d.cp)) continue;
            return std::nullopt;
        }
        matched = walked;
        held = next_held();
    }
    if (held) return std::nullopt;
    return matched;
}

}  // namespace

std::optional<std::size_t> match_prefix_ignoring_invisibles(std::string_view prefix,
                                                            std::string_view target) {
    return match_prefix(prefix, target, false);
}

std::optional<std::size_t> map_utf16_offset(std::string_view source, std::size_t offset,
                                            std::string_view target) {
    if (offset == 0) return 0;
    std::size_t units = 0;
    std::size_t cut = 0;
    while (units < offset) {
        if (cut >= source.size()) return std::nullopt;
        const auto d = text::decode_at(source, cut);
        units += utf16_units(d.cp);
        cut += d.len;
    }
    if (units != offset) return std::nullopt;  // between the halves of a surrogate pair
    const std::string_view prefix = source.substr(0, cut);

    if (auto exact = match_prefix_ignoring_invisibles(prefix, target)) return exact;

    // Loose: the visible characters must agree, white space anywhere aside;
    // the trailing run of white space before the offset must then match as is.
    std::size_t body_end = prefix.size();
    while (body_end > 0) {
        std::size_t k = body_end - 1;
        while (k > 0 && (static_cast<unsigned char>(prefix[k]) & 0xC0) == 0x80) --k;
        const auto c = text::decode_at(prefix, k).cp;
        if (!text::is_white_space(c) && !is_zero_width(c)) break;
        body_end = k;
    }
    const std::string_view body = prefix.substr(0, body_end);
    const std::string_view tail = prefix.substr(body_end);

    std::size_t b = 0;
    auto held = next_visible_char(body, b);
    std::size_t q = 0;        // bytes of target walked
    std::size_t q_units = 0;  // the same in UTF-16 units
    while (held) {
        if (q >= target.size()) return std::nullopt;
        const auto d = text::decode_at(target, q);
        if (d.cp == *held) {
            held = next_visible_char(body, b);
        } else if (!text::is_white_space(d.cp) && !is_zero_width(d.cp)) {
            return std::nullopt;
        }
        q += d.len;
        q_units += utf16_units(d.cp);
    }
    const auto rest = match_prefix(tail, target.substr(q), true);
    if (!rest) return std::nullopt;
    return q_units + *rest;
}

}  // namespace tarnwick::webmail
