// Grading what the user sent against the text a rewrite delivered: the send
// is verbatim, edited or replaced, and an edited send is summarised as a few
// word-level hunks in a short JSON text kept beside the output.
//
// The first text argument is always the output, the second the sent text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::send_diff {

enum class SendMatch { Verbatim, Edited, Replaced };

// "verbatim", "edited" or "replaced": the stored send grade.
std::string_view to_string(SendMatch m);

struct SendHunk {
    std::string before;   // up to four unchanged words before the change
    std::string removed;  // output words the sent text lacks
    std::string added;    // sent words the output lacks
    bool operator==(const SendHunk&) const = default;
};

inline constexpr std::size_t kMaxWords = 400;
inline constexpr std::size_t kMaxHunks = 12;
inline constexpr std::size_t kMaxJsonChars = 1500;

// Typographic quotes, dashes and no-break spaces folded to ASCII, white space
// collapsed to single spaces.
std::string fold_text(std::string_view text);
// The same folding, by the name the send-text comparisons use for it.
inline std::string normalize_for_compare(std::string_view text) { return fold_text(text); }
// fold_text, then trailing spaces, full stops and exclamation marks removed.
std::string normalize(std::string_view text);
// The first 400 words of the normalised text.
std::vector<std::string> words(std::string_view text);

// Longest-common-subsequence lengths of two word lists.
class LcsTable {
public:
    LcsTable(const std::vector<std::string>& a, const std::vector<std::string>& b);
    std::uint16_t at(std::size_t i, std::size_t j) const { return cells_[i * cols_ + j]; }

private:
    std::size_t cols_;
    std::vector<std::uint16_t> cells_;
};
LcsTable lcs_table(const std::vector<std::string>& a, const std::vector<std::string>& b);

SendMatch classify(std::string_view output, std::string_view sent);
std::vector<SendHunk> diff_hunks(std::string_view output, std::string_view sent);
// Compact JSON array of the hunks, at most 1,500 characters ("[]" if none fit).
std::string diff_json(const std::vector<SendHunk>& hunks);

}  // namespace tarnwick::send_diff
