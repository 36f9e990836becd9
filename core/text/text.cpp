#include "core/text/text.h"

#include <algorithm>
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

namespace {

constexpr std::size_t kMatchMinWords = 20;
constexpr double kMatchContainment = 0.85;

// Words of a normalised text: it holds no white space but single spaces
// between words (none at either end), so they are its spaces plus one.
std::size_t normalized_words(std::string_view n) {
    return n.empty() ? 0 : static_cast<std::size_t>(std::count(n.begin(), n.end(), ' ')) + 1;
}

// The most members a shingle set of `runs` runs can have.
std::size_t shingle_bound(std::size_t runs) {
    if (runs == 0) return 0;
    return runs < 3 ? 1 : runs - 2;
}

std::size_t shared_views(const std::unordered_set<std::string_view>& a, const std::unordered_set<std::string_view>& b) {
    const auto& small = a.size() <= b.size() ? a : b;
    const auto& large = a.size() <= b.size() ? b : a;
    std::size_t n = 0;
    for (const auto& x : small) n += large.contains(x);
    return n;
}

}  // namespace

MessageMatcher::Shingles::Shingles(std::string_view text) : Shingles(alnum_runs(text)) {}

MessageMatcher::Shingles::Shingles(const std::vector<std::string_view>& runs) {
    std::size_t bytes = 0;
    for (const auto run : runs) bytes += run.size() + 1;
    std::vector<std::pair<std::size_t, std::size_t>> at;  // start and end of each run in `joined`
    at.reserve(runs.size());
    joined.reserve(bytes);
    for (const std::string_view run : runs) {
        if (!joined.empty()) joined += ' ';
        const std::size_t start = joined.size();
        joined += to_lower(run);
        at.emplace_back(start, joined.size());
    }
    const std::string_view all(joined);
    if (at.empty()) return;
    if (at.size() < 3) {
        set.insert(all.substr(0, at.back().second));
        return;
    }
    set.reserve(at.size() - 2);
    for (std::size_t i = 0; i + 2 < at.size(); ++i)
        set.insert(all.substr(at[i].first, at[i + 2].second - at[i].first));
}

MessageMatcher::MessageMatcher(std::string_view message) : norm_(send_diff::normalize(message)) {
    long_enough_ = normalized_words(norm_) >= kMatchMinWords;
    if (long_enough_) shingles_ = std::make_unique<Shingles>(norm_);
}

MessageMatcher::~MessageMatcher() = default;

bool MessageMatcher::matches(std::string_view other) const {
    if (norm_.empty()) return false;
    const std::string nb = send_diff::normalize(other);
    if (nb.empty()) return false;
    if (norm_ == nb) return true;
    if (!long_enough_ || normalized_words(nb) < kMatchMinWords) return false;
    const auto& sa = shingles_->set;
    const auto runs = alnum_runs(nb);
    // Every shared shingle is one of the other's, so an other text whose
    // runs cannot make enough shingles fails the containment of ours.
    if (!sa.empty() &&
        static_cast<double>(shingle_bound(runs.size())) / static_cast<double>(sa.size()) < kMatchContainment)
        return false;
    const Shingles b(runs);
    const auto contained = [](const std::unordered_set<std::string_view>& x,
                              const std::unordered_set<std::string_view>& y) {
        return x.empty() || static_cast<double>(shared_views(x, y)) / static_cast<double>(x.size()) >= kMatchContainment;
    };
    return contained(sa, b.set) && contained(b.set, sa);
}

}  // namespace tarnwick::text
