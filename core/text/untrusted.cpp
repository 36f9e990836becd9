#include "core/text/untrusted.h"

#include <cctype>

namespace tarnwick::untrusted {

namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// A source name is the product's own words; quotes and marks are kept out
// of the attribute all the same.
std::string clean_source(std::string_view source) {
    std::string out;
    for (char c : source)
        if (c != '"' && c != '<' && c != '>' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

}  // namespace

std::string defuse_envelope_marks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view rest = text.substr(i);
        if (text[i] == '<' && (starts_with_ci(rest, "<untrusted_data") || starts_with_ci(rest, "</untrusted_data"))) {
            out += "\u2039";
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string untrusted_section(std::string_view source, std::string_view text) {
    std::string out;
    out.reserve(text.size() + source.size() + 48);
    out += kUntrustedOpen;
    out += " source=\"";
    out += clean_source(source);
    out += "\">\n";
    out += defuse_envelope_marks(text);
    if (!out.ends_with('\n')) out.push_back('\n');
    out += kUntrustedClose;
    return out;
}

bool is_untrusted_section(std::string_view text) {
    if (!text.starts_with(kUntrustedOpen) || !text.ends_with(kUntrustedClose)) return false;
    const std::string_view inner = text.substr(kUntrustedOpen.size(), text.size() - kUntrustedOpen.size() - kUntrustedClose.size());
    const auto head_end = inner.find(">\n");
    if (head_end == std::string_view::npos) return false;
    const std::string_view body = inner.substr(head_end + 2);
    return defuse_envelope_marks(body) == body;
}

}  // namespace tarnwick::untrusted
