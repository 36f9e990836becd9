// The machine-checkable form of a writing-style rule: one of six checks.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tarnwick::style {

struct NoNewlines {
    bool operator==(const NoNewlines&) const = default;
};
struct BanPhrase {
    std::string phrase;
    bool operator==(const BanPhrase&) const = default;
};
struct MaxSentences {
    std::uint64_t max = 0;
    bool operator==(const MaxSentences&) const = default;
};
struct NoGreeting {
    bool operator==(const NoGreeting&) const = default;
};
struct NoSignoff {
    bool operator==(const NoSignoff&) const = default;
};
struct NoEmoji {
    bool operator==(const NoEmoji&) const = default;
};

using Spec = std::variant<NoNewlines, BanPhrase, MaxSentences, NoGreeting, NoSignoff, NoEmoji>;

}  // namespace tarnwick::style

namespace tarnwick::style_learn {
using style::Spec;
}
