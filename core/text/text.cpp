#include "core/text/text.h"

#include <array>
#include <vector>

#include "core/text/char_props.h"
#include "core/text/send_diff.h"

namespace tarnwick::text {
namespace {

constexpr std::array<std::string_view, 174> kStopWords = {
    // English
    "about", "after", "all", "also", "and", "any", "are", "back", "because", "been", "before",
    "being", "but", "can", "cant", "come", "could", "did", "does", "doing", "dont", "down",
    "even", "for", "from", "get", "got", "had", "has", "have", "her", "here", "hers", "him",
    "his", "how", "into", "its", "just", "know", "like", "make", "more", "most", "much", "new",
    "not", "now", "off", "once", "one", "only", "other", "our", "ours", "out", "over", "own",
    "said", "same", "see", "she", "should", "some", "such", "take", "than", "that", "the",
    "their", "theirs", "them", "then", "there", "these", "they", "this", "those", "through",
    "time", "too", "under", "until", "very", "was", "way", "well", "were", "what", "when",
    "where", "which", "while", "who", "whom", "why", "will", "with", "would", "yes", "you",
    "your", "yours",
    // Swedish
    "alla", "andra", "att", "bara", "blev", "bli", "blir", "den", "denna", "det", "detta",
    "dig", "din", "ditt", "där", "efter", "eller", "ett", "finns", "från", "för", "hade", "han",
    "hans", "har", "hennes", "hon", "hur", "här", "inte", "jag", "kan", "kommer", "kunde",
    "man", "med", "men", "mig", "min", "mina", "mitt", "mot", "mycket", "någon", "något",
    "några", "när", "och", "också", "oss", "sedan", "sig", "sin", "sina", "sitt", "ska",
    "skulle", "som", "till", "under", "upp", "vad", "var", "vara", "varför", "varit", "vem",
    "vid", "vill", "även", "över"};

}  // namespace

const std::unordered_set<std::string_view>& stop_words() {
    static const std::unordered_set<std::string_view> set(kStopWords.begin(), kStopWords.end());
    return set;
}

WordSet word_set(std::string_view s) {
    const auto& stop = stop_words();
    WordSet out;
    for (const std::string_view run : alnum_runs(s)) {
        if (char_count(run) < 3) continue;
        std::string low = to_lower(run);
        if (!stop.contains(low)) out.insert(std::move(low));
    }
    return out;
}

double jaccard(const WordSet& a, const WordSet& b) {
    if (a.empty() || b.empty()) return 0.0;
    const std::size_t inter = shared_count(a, b);
    return static_cast<double>(inter) / static_cast<double>(a.size() + b.size() - inter);
}

ShingleSet shingle_set(std::string_view s) {
    std::vector<std::string> runs;
    for (const std::string_view run : alnum_runs(s)) runs.push_back(to_lower(run));
    ShingleSet out;
    if (runs.empty()) return out;
    if (runs.size() < 3) {
        out.insert(runs.size() == 1 ? runs[0] : runs[0] + " " + runs[1]);
        return out;
    }
    for (std::size_t i = 0; i + 2 < runs.size(); ++i) out.insert(runs[i] + " " + runs[i + 1] + " " + runs[i + 2]);
    return out;
}

std::size_t shared_count(const ShingleSet& a, const ShingleSet& b) {
    const auto& small = a.size() <= b.size() ? a : b;
    const auto& large = a.size() <= b.size() ? b : a;
    std::size_t n = 0;
    for (const auto& x : small) n += large.contains(x);
    return n;
}

double set_similarity(std::string_view a, std::string_view b) {
    const auto sa = shingle_set(a);
    if (sa.empty()) return 1.0;
    const auto sb = shingle_set(b);
    return static_cast<double>(shared_count(sa, sb)) / static_cast<double>(sa.size());
}

bool messages_match(std::string_view a, std::string_view b) {
    const std::string na = send_diff::normalize(a);
    const std::string nb = send_diff::normalize(b);
    if (na.empty() || nb.empty()) return false;
    if (na == nb) return true;
    if (std::min(split_ws(na).size(), split_ws(nb).size()) < 20) return false;
    // Containment both ways, each set built once.
    const auto sa = shingle_set(na);
    const auto sb = shingle_set(nb);
    const auto contained = [](const ShingleSet& x, const ShingleSet& y) {
        return x.empty() || static_cast<double>(shared_count(x, y)) / static_cast<double>(x.size()) >= 0.85;
    };
    return contained(sa, sb) && contained(sb, sa);
}

}  // namespace tarnwick::text
