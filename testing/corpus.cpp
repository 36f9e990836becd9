#include "testing/corpus.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string_view>

namespace tarnwick::testing {

namespace {

// Everyday English in rough order of frequency.
constexpr std::string_view kCommon[] = {
    "the", "of", "and", "to", "a", "in", "is", "you", "that", "it", "he", "was", "for", "on", "are", "as", "with",
    "his", "they", "i", "at", "be", "this", "have", "from", "or", "one", "had", "by", "word", "but", "not", "what",
    "all", "were", "we", "when", "your", "can", "said", "there", "use", "an", "each", "which", "she", "do", "how",
    "their", "if", "will", "up", "other", "about", "out", "many", "then", "them", "these", "so", "some", "her",
    "would", "make", "like", "him", "into", "time", "has", "look", "two", "more", "write", "go", "see", "number",
    "no", "way", "could", "people", "my", "than", "first", "water", "been", "call", "who", "its", "now", "find",
    "long", "down", "day", "did", "get", "come", "made", "may", "part", "over", "new", "work", "sound", "take",
    "only", "little", "know", "place", "year", "live", "me", "back", "give", "most", "very", "after", "thing",
    "our", "just", "name", "good", "sentence", "man", "think", "say", "great", "where", "help", "through", "much",
    "before", "line", "right", "too", "mean", "old", "any", "same", "tell", "boy", "follow", "came", "want",
    "show", "also", "around", "form", "three", "small", "set", "put", "end", "does", "another", "well", "large",
    "must", "big", "even", "such", "because", "turn", "here", "why", "ask", "went", "men", "read", "need", "land",
    "different", "home", "us", "move", "try", "kind", "hand", "picture", "again", "change", "off", "play", "spell",
    "air", "away", "animal", "house", "point", "page", "letter", "mother", "answer", "found", "study", "still",
    "learn", "should", "world", "high", "every", "near", "add", "food", "between", "own", "below", "country",
    "plant", "last", "school", "father", "keep", "tree", "never", "start", "city", "earth", "eye", "light",
    "thought", "head", "under", "story", "saw", "left", "few", "while", "along", "might", "close", "something",
    "seem", "next", "hard", "open", "example", "begin", "life", "always", "those", "both", "paper", "together",
    "got", "group", "often", "run", "important", "until", "children", "side", "feet", "car", "mile", "night",
    "walk", "white", "sea", "began", "grow", "took", "river", "four", "carry", "state", "once", "book", "hear",
    "stop", "without", "second", "later", "miss", "idea", "enough", "eat", "face", "watch", "far", "really",
    "almost", "let", "above", "girl", "sometimes", "mountain", "cut", "young", "talk", "soon", "list", "song",
    "being", "leave", "family", "meeting", "project", "team", "email", "report", "review", "update", "plan",
    "budget", "client", "customer", "design", "release", "issue", "feature", "deadline", "schedule", "call",
    "agenda", "notes", "draft", "document", "account", "invoice", "order", "price", "market", "sales", "product",
    "service", "support", "question", "problem", "result", "data", "analysis", "quarter", "week", "month",
    "today", "tomorrow", "yesterday", "morning", "afternoon", "evening", "office", "remote", "travel", "flight",
    "hotel", "contract", "proposal", "slide", "deck", "chart", "table", "version", "branch", "commit", "test",
    "build", "deploy", "server", "database", "query", "search", "index", "memory", "file", "folder", "window",
    "screen", "message", "thread", "channel", "reply", "thanks", "please", "sorry", "great", "sure", "maybe",
    "probably", "actually", "already", "however", "although", "therefore", "instead", "perhaps", "quite",
    "rather", "during", "against", "within", "across", "toward", "upon", "among", "beyond", "whether", "either",
    "neither", "less", "least", "better", "best", "worse", "early", "late", "ready", "done", "fixed", "broken",
    "working", "waiting", "pending", "approved", "rejected", "shipped", "merged", "closed", "opened", "moved",
    "asked", "told", "sent", "received", "shared", "signed", "booked", "paid", "owed", "agreed", "decided",
    "discussed", "mentioned", "suggested", "reviewed", "updated", "changed", "added", "removed", "checked",
};
constexpr std::size_t kCommonCount = std::size(kCommon);

constexpr std::string_view kOnsets[] = {"b", "c", "d", "f", "g", "h", "l", "m", "n", "p",
                                        "r", "s", "t", "v", "w", "br", "cr", "st", "tr", "pl"};
constexpr std::string_view kVowels[] = {"a", "e", "i", "o", "u", "ea"};
constexpr std::string_view kCodas[] = {"", "n", "r", "s", "t", "l", "nd", "st"};

constexpr std::string_view kFirstNames[] = {"Anna", "Ben", "Carla", "David", "Elif", "Farid", "Grace", "Hiro",
                                            "Ines", "Jonas", "Kara", "Liam", "Maya", "Nils", "Olga", "Pedro",
                                            "Quinn", "Rosa", "Sven", "Tara", "Umar", "Vera", "Wei", "Yara"};
constexpr std::string_view kLastNames[] = {"Berg", "Chen", "Diaz", "Eriksson", "Fischer", "Garcia", "Haddad",
                                           "Ivanova", "Jensen", "Kowalski", "Lindqvist", "Moreau", "Novak",
                                           "Okafor", "Petrov", "Rossi", "Sato", "Tanaka", "Unger", "Weber"};

// Zipf (exponent 1) over this many ranks: about a quarter of a million
// distinct words, as in a year of someone's screens.
constexpr std::size_t kRanks = 250'000;

const std::vector<double>& zipf_cdf() {
    static const std::vector<double> c = [] {
        std::vector<double> out;
        out.reserve(kRanks);
        double acc = 0;
        for (std::size_t r = 1; r <= kRanks; ++r) out.push_back(acc += 1.0 / static_cast<double>(r));
        for (auto& x : out) x /= acc;
        return out;
    }();
    return c;
}

template <std::size_t N>
std::string_view pick(std::mt19937_64& rng, const std::string_view (&from)[N]) {
    return from[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

std::size_t upto(std::mt19937_64& rng, std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); }

std::uint64_t mix(std::uint64_t seed, std::uint64_t index) {
    std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + index + 0x632BE59BD9B4E019ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

EnglishText::EnglishText(std::uint64_t seed) : rng_(seed) {}

std::string EnglishText::word_of_rank(std::size_t rank) {
    if (rank < kCommonCount) return std::string(kCommon[rank]);
    std::size_t k = rank - kCommonCount;
    constexpr std::size_t kSyllables = std::size(kOnsets) * std::size(kVowels);
    const std::size_t coda = k % std::size(kCodas);
    // Two syllables for the first block of ranks, three for the next, ...:
    // different lengths and different digits make every spelling unique.
    std::size_t count = 2, block = kSyllables * kSyllables;
    while (k >= block) {
        k -= block;
        ++count;
        block *= kSyllables;
    }
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t s = k % kSyllables;
        k /= kSyllables;
        out += kOnsets[s % std::size(kOnsets)];
        out += kVowels[s / std::size(kOnsets)];
    }
    out += kCodas[coda];
    return out;
}

std::string EnglishText::word() {
    const auto& c = zipf_cdf();
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return word_of_rank(static_cast<std::size_t>(std::lower_bound(c.begin(), c.end(), u) - c.begin()));
}

std::string EnglishText::common_word() { return std::string(kCommon[upto(rng_, kCommonCount - 1)]); }

std::string EnglishText::rare_word() { return word_of_rank(20'000 + upto(rng_, kRanks - 20'001)); }

std::string EnglishText::sprinkle() {
    char buf[64];
    switch (upto(rng_, 9)) {
        case 0:
        case 1: return std::string(pick(rng_, kFirstNames));
        case 2: return std::string(pick(rng_, kFirstNames)) + " " + std::string(pick(rng_, kLastNames));
        case 3: std::snprintf(buf, sizeof buf, "%zu", upto(rng_, 99'999)); return buf;
        case 4:
            std::snprintf(buf, sizeof buf, "2026-%02zu-%02zu", 1 + upto(rng_, 11), 1 + upto(rng_, 27));
            return buf;
        case 5: std::snprintf(buf, sizeof buf, "%02zu:%02zu", 8 + upto(rng_, 10), upto(rng_, 59)); return buf;
        case 6: std::snprintf(buf, sizeof buf, "$%zu,%03zu.%02zu", 1 + upto(rng_, 98), upto(rng_, 999), upto(rng_, 99)); return buf;
        case 7: {
            std::string first(pick(rng_, kFirstNames)), last(pick(rng_, kLastNames));
            for (auto& ch : first) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            for (auto& ch : last) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return first + "." + last + "@" + corpus_domains()[upto(rng_, corpus_domains().size() - 1)];
        }
        case 8:
            return "https://" + corpus_domains()[upto(rng_, corpus_domains().size() - 1)] + "/" + word() + "/" + word();
        default: std::snprintf(buf, sizeof buf, "#%zu", 1000 + upto(rng_, 8999)); return buf;
    }
}

std::string EnglishText::prose(std::size_t n) {
    std::string out;
    out.reserve(n * 7);
    std::size_t in_sentence = 0, sentence_len = 6 + upto(rng_, 18);
    for (std::size_t i = 0; i < n; ++i) {
        std::string w = upto(rng_, 24) == 0 ? sprinkle() : word();
        if (in_sentence == 0 && !w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        if (!out.empty()) out += ' ';
        out += w;
        if (++in_sentence >= sentence_len || i + 1 == n) {
            out += upto(rng_, 9) == 0 ? "?" : ".";
            if (upto(rng_, 4) == 0) out += '\n';
            in_sentence = 0;
            sentence_len = 6 + upto(rng_, 18);
        } else if (upto(rng_, 9) == 0) {
            out += ',';
        }
    }
    return out;
}

const std::vector<std::string>& corpus_apps() {
    static const std::vector<std::string> apps = {
        "Google Chrome", "Firefox",  "Slack",  "Microsoft Outlook", "Visual Studio Code", "Terminal", "Microsoft Word",
        "Microsoft Excel", "Zoom", "Notion", "Figma",  "Discord", "Microsoft Teams"};
    return apps;
}

const std::vector<std::string>& corpus_domains() {
    static const std::vector<std::string> domains = [] {
        std::vector<std::string> out = {
            "github.com", "docs.google.com", "mail.google.com", "calendar.google.com", "stackoverflow.com",
            "news.ycombinator.com", "wikipedia.org", "youtube.com", "linkedin.com", "notion.so", "figma.com",
            "atlassian.net", "trello.com", "dropbox.com", "amazon.com", "nytimes.com", "bbc.co.uk", "reddit.com",
            "medium.com", "substack.com"};
        constexpr std::string_view kTlds[] = {".com", ".io", ".org", ".net", ".co", ".dev", ".app"};
        std::mt19937_64 rng(225);
        while (out.size() < 225) {
            std::string d = EnglishText::word_of_rank(kCommonCount + upto(rng, 5'000)) +
                            std::string(kTlds[upto(rng, std::size(kTlds) - 1)]);
            if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
        }
        return out;
    }();
    return domains;
}

GeneratedSnapshot generated_snapshot(std::uint64_t seed, std::size_t index) {
    EnglishText text(mix(seed, index));
    auto& rng = text.rng();
    GeneratedSnapshot s;
    s.snapshot_id = "g" + std::to_string(seed) + "-" + std::to_string(index);
    // A few applications hold most of the time, as on a real desktop.
    static constexpr int kWeights[] = {30, 8, 14, 10, 12, 6, 5, 3, 2, 4, 2, 2, 2};
    std::discrete_distribution<int> app(std::begin(kWeights), std::end(kWeights));
    s.app = corpus_apps()[static_cast<std::size_t>(app(rng))];
    if (s.app == "Google Chrome" || s.app == "Firefox") {
        const auto& d = corpus_domains();
        // Domains by Zipf too: a handful of sites are most of the browsing.
        std::size_t i = 0;
        while (i + 1 < d.size() && upto(rng, 3) != 0) i = i * 2 + 1 + upto(rng, 1);
        s.url = "https://" + d[std::min(i, d.size() - 1)] + "/" + text.word() + "/" + text.word();
    }
    s.window_title = text.prose(2 + upto(rng, 6));
    if (!s.window_title.empty() && (s.window_title.back() == '.' || s.window_title.back() == '?')) s.window_title.pop_back();
    s.window_title += " - " + s.app;
    // Lengths spread log-normally around a median of 280 words.
    const double words = std::exp(std::normal_distribution<double>(std::log(280.0), 0.6)(rng));
    s.content = text.prose(static_cast<std::size_t>(std::clamp(words, 10.0, 4'000.0)));
    s.captured_at = 1'767'225'600 + static_cast<std::int64_t>(index) * 60 + static_cast<std::int64_t>(upto(rng, 30));
    return s;
}

CorpusQueries corpus_queries(std::uint64_t seed, std::size_t corpus_size, std::size_t per_kind) {
    CorpusQueries q;
    std::mt19937_64 rng(mix(seed, 0xC0FFEE));
    auto words_of = [](const std::string& text) {
        std::vector<std::string> out;
        std::string cur;
        for (char ch : text) {
            if (std::isalpha(static_cast<unsigned char>(ch))) {
                cur += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            } else if (!cur.empty()) {
                out.push_back(std::move(cur));
                cur.clear();
            }
        }
        if (!cur.empty()) out.push_back(std::move(cur));
        return out;
    };
    auto is_common = [](const std::string& w) {
        return std::find(std::begin(kCommon), std::end(kCommon), w) != std::end(kCommon);
    };
    while (q.rare.size() < per_kind || q.phrases.size() < per_kind) {
        const auto snap = generated_snapshot(seed, upto(rng, corpus_size - 1));
        const auto words = words_of(snap.content);
        if (words.size() < 8) continue;
        if (q.rare.size() < per_kind) {
            // The longest word outside the common list: rare in the corpus.
            std::string best;
            for (const auto& w : words)
                if (!is_common(w) && w.size() > best.size()) best = w;
            if (best.size() >= 6) q.rare.push_back(best);
        }
        if (q.phrases.size() < per_kind) {
            const std::size_t len = 2 + upto(rng, 2);
            const std::size_t at = upto(rng, words.size() - len);
            std::string p;
            for (std::size_t k = 0; k < len; ++k) p += (k ? " " : "") + words[at + k];
            q.phrases.push_back(p);
        }
    }
    // Common words: the everyday list past the commonest function words.
    while (q.common.size() < per_kind) q.common.push_back(std::string(kCommon[20 + upto(rng, kCommonCount - 21)]));
    return q;
}

}  // namespace tarnwick::testing
