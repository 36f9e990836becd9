// Text similarity shared by the learning code: content-word sets with
// Jaccard similarity, three-word shingles with containment, and the strict
// test of whether two messages are the same message.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarnwick::text {

using WordSet = std::unordered_set<std::string>;
using ShingleSet = std::unordered_set<std::string>;

// The fixed English and Swedish stop words left out of word sets.
const std::unordered_set<std::string_view>& stop_words();

// Distinct lower-cased words of three or more letters or digits that are not
// stop words.
WordSet word_set(std::string_view text);
// |A ∩ B| / |A ∪ B|; 0 when either set is empty.
double jaccard(const WordSet& a, const WordSet& b);

// Three-word shingles of the lower-cased runs of letters and digits; a text
// of one or two runs gives one member, a text of none the empty set.
ShingleSet shingle_set(std::string_view text);
// Members the two sets have in common (walks the smaller set).
std::size_t shared_count(const ShingleSet& a, const ShingleSet& b);
// The same count, under the name the stored-template comparison uses.
inline std::size_t shingle_overlap(const ShingleSet& a, const ShingleSet& b) {
    return shared_count(a, b);
}
// Share of a's shingles that b also has; 1.0 when a has none.
double set_similarity(std::string_view a, std::string_view b);

// Equal after send normalisation, or both at least 20 words long with
// shingle containment of at least 0.85 in both directions.
bool messages_match(std::string_view a, std::string_view b);

// messages_match of one message against many others: the message's
// normalised form and shingles are built once, and an other text with too
// few words to reach the containment is turned down before its shingles are
// built. `matches(b)` always equals messages_match(message, b).
class MessageMatcher {
public:
    explicit MessageMatcher(std::string_view message);
    MessageMatcher(const MessageMatcher&) = delete;
    MessageMatcher& operator=(const MessageMatcher&) = delete;
    ~MessageMatcher();

    bool matches(std::string_view other) const;

    // The three-word shingles of a text as views into one buffer of its
    // lower-cased runs joined by single spaces (a shingle is then a span of
    // that buffer), so that no shingle is allocated on its own. Holds the
    // same members as shingle_set. Not movable: the views point into it.
    struct Shingles {
        explicit Shingles(std::string_view text);
        // From the text's alphanumeric runs, already found.
        explicit Shingles(const std::vector<std::string_view>& runs);
        Shingles(const Shingles&) = delete;
        Shingles& operator=(const Shingles&) = delete;
        std::string joined;
        std::unordered_set<std::string_view> set;
    };

private:
    std::string norm_;
    bool long_enough_ = false;          // 20 words or more
    std::unique_ptr<Shingles> shingles_;  // built when long enough
};

}  // namespace tarnwick::text
