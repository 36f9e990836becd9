// The one regular-expression type of the system: PCRE2 (look-around, Unicode
// classes) compiled once, JIT-compiled where available, UTF mode always on.
//
// Every match runs under a match limit and a depth limit so that hostile text
// cannot make a pattern take more than bounded time. A match that hits a limit
// is reported as no match by the plain calls (and counted, see
// limit_hits()); callers that must know use try_search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick {

struct RegexOptions {
    bool caseless = false;
    bool multiline = false;  // ^ and $ at line ends
    bool dotall = false;     // . matches newlines
    bool extended = false;   // white space and # comments in the pattern
    bool ucp = true;         // \w, \d, \b and POSIX classes follow Unicode properties
    bool anchored = false;   // matches only at the start offset (fast with JIT, unlike match_at_valid_utf8 without it)
    uint32_t match_limit = 1'000'000;
    uint32_t depth_limit = 10'000;
};

struct RegexMatch {
    // Byte offsets into the subject; groups[0] is the whole match. An unset
    // group has npos for both ends.
    struct Span {
        size_t start = std::string_view::npos;
        size_t end = std::string_view::npos;
        bool matched() const { return start != std::string_view::npos; }
    };
    std::vector<Span> groups;

    size_t start() const { return groups[0].start; }
    size_t end() const { return groups[0].end; }
    // The text of group `i` ("" when unset).
    std::string_view group(std::string_view subject, size_t i = 0) const;
};

class Regex {
public:
    static Result<Regex> compile(std::string_view pattern, RegexOptions options = {});

    bool is_match(std::string_view subject) const { return search(subject).has_value(); }
    std::optional<RegexMatch> search(std::string_view subject, size_t start = 0) const;
    // As search, but a hit limit or other matching error is an error (code "regex_limit").
    Result<std::optional<RegexMatch>> try_search(std::string_view subject, size_t start = 0) const;
    // As search, for a subject the caller knows to be valid UTF-8: the
    // engine's own check, which reads the subject from the start offset to
    // its end on every call, is skipped. Never pass other text.
    std::optional<RegexMatch> search_valid_utf8(std::string_view subject, size_t start = 0) const;
    // A match that begins exactly at `pos` (lookbehind may still see before
    // it), in a subject known to be valid UTF-8 as above. The JIT serves this
    // only for patterns compiled `anchored`; others fall back to the slower
    // interpreter.
    std::optional<RegexMatch> match_at_valid_utf8(std::string_view subject, size_t pos) const;
    // Every non-overlapping match, left to right.
    std::vector<RegexMatch> find_all(std::string_view subject) const;

    // Replaces every match. In `replacement`, "$0".."$9" and "${name}" insert
    // groups and "$$" is a dollar sign.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;
    std::string replace_all(std::string_view subject,
                            const std::function<std::string(const RegexMatch&, std::string_view subject)>& fn) const;

    // Index of a named group, or nullopt.
    std::optional<size_t> group_index(std::string_view name) const;
    const std::string& pattern() const { return pattern_; }
    // The size of its machine code: none until its first match.
    std::size_t machine_code_bytes() const;

    // Matches abandoned at their limit since the process started.
    static uint64_t limit_hits();

private:
    Result<std::optional<RegexMatch>> run(std::string_view subject, size_t start, bool anchored,
                                          bool valid_utf8 = false) const;
    struct Code;
    std::shared_ptr<const Code> code_;
    std::string pattern_;
    RegexOptions options_;
};

}  // namespace tarnwick
