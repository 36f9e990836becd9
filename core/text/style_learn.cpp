#include "core/text/style_learn.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/unicode.h"
#include "core/text/char_props.h"

namespace tarnwick::style_learn {

namespace {

constexpr std::array<std::string_view, 4> kLeadIns{"e.g.", "for example", "t.ex.", "till exempel"};
constexpr std::size_t kLeadInReach = 25;

}  // namespace

std::string tokenize_words(std::string_view text) {
    const std::string lowered = text::to_lower(text);
    std::string out;
    for (const auto w : text::split_ws(lowered)) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

std::string example_spans(std::string_view rule, std::size_t start, std::size_t end) {
    std::size_t cut = start;
    if (start > 0) {
        // The right-most lead-in that ends before the quote, compared on the
        // rule's characters lower-cased one by one.
        std::optional<std::size_t> lead;
        for (std::size_t i = 0; i < start;) {
            std::string lowered;
            std::size_t j = i;
            while (j < start && lowered.size() < 16) {
                const auto d = text::decode_at(rule, j);
                text::append_lower(lowered, d.cp);
                j += d.len;
                for (const auto l : kLeadIns)
                    if (lowered == l) lead = i;
            }
            i += text::decode_at(rule, i).len;
        }
        if (lead && text::char_count(rule.substr(*lead, start - *lead)) < kLeadInReach) cut = *lead;
    }
    std::string_view head = rule.substr(0, cut);
    for (;;) {
        if (head.ends_with(" ") || head.ends_with("(") || head.ends_with(",") || head.ends_with("-") ||
            head.ends_with(":"))
            head.remove_suffix(1);
        else if (head.ends_with("\u2014"))
            head.remove_suffix(std::string_view("\u2014").size());
        else
            break;
    }
    std::string_view tail = rule.substr(std::min(end, rule.size()));
    while (!tail.empty() && (tail.front() == ',' || tail.front() == '.' || tail.front() == ' ' || tail.front() == ')'))
        tail.remove_prefix(1);
    tail = text::trim_ws(tail);
    std::string out(head);
    if (!tail.empty()) {
        out += ' ';
        out += tail;
    }
    return std::string(text::trim_ws(out));
}

}  // namespace tarnwick::style_learn
