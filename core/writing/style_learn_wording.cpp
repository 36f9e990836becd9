#include <algorithm>
#include <array>

#include "core/text/char_props.h"
#include "core/writing/style_learn.h"

namespace tarnwick::style_learn {
namespace {

constexpr std::array<std::string_view, 73> kStopWords = {
    "the", "and", "use", "using", "write", "writing", "always", "with", "when", "this", "that",
    "please", "from", "keep", "add", "more", "less", "every", "each", "only", "all", "any",
    "should", "phrase", "sentence", "sentences", "message", "messages", "email", "emails",
    "reply", "replies", "your", "here", "there", "them", "make", "start", "open", "end", "och",
    "att", "alltid", "använd", "använda", "skriv", "skriva", "skriver", "från", "framöver",
    "nästa", "gång", "kom", "ihåg", "alla", "varje", "bara", "lägg", "över", "med", "till",
    "ska", "här", "för", "när", "mina", "dina", "fortsättningen", "hädanefter", "texten",
    "mejl", "meddelanden", "gärna"};

constexpr std::array<std::string_view, 6> kStrongNegators = {"ej", "not", "dont",
                                                             "inte", "never", "aldrig"};
constexpr std::array<std::string_view, 11> kPlainNegators = {
    "no", "zero", "inga", "utan", "noll", "inget", "ingen", "rather", "without", "instead",
    "istället"};
constexpr std::array<std::string_view, 18> kAvoidanceStems = {
    "avoid", "skip", "stop", "drop", "omit", "remov", "cut", "ban", "exclud", "forbid",
    "strip", "undvik", "sluta", "skippa", "hoppa", "bort", "slopa", "strunta"};

const std::vector<CuePhrase> kNewlineCues = {{"newline"}, {"linebreak"}, {"new", "line"},
                                             {"line", "break"}, {"paragraph"}, {"radbrytning"},
                                             {"blankrad"}, {"ny", "rad"}, {"nya", "rad"},
                                             {"stycke"}};
const std::vector<CuePhrase> kGreetingCues = {{"greet"}, {"salutation"}, {"hälsning"},
                                              {"hälsa"}, {"tilltal"}, {"hi"},
                                              {"hello"}, {"hey"}, {"hej"}};
const std::vector<CuePhrase> kSignoffCues = {{"sign", "off"}, {"signoff"}, {"signature"},
                                             {"closing"}, {"regards"}, {"avslut"},
                                             {"signatur"}, {"mvh"}, {"underskrift"}};
const std::vector<CuePhrase> kEmojiCues = {{"emoji"}, {"emoticon"}, {"smiley"}, {"smilies"}};

constexpr std::array<std::string_view, 16> kLimitWords = {
    "max", "at most", "no more than", "up to", "limit", "sentence", "short", "brief",
    "terse", "concise", "mening", "kort", "högst", "koncis", "begräns", "fåordig"};
constexpr std::array<std::string_view, 14> kExpansionWords = {
    "longer", "more paragraph", "multiple paragraph", "more sentence", "expand", "elaborate",
    "detailed", "too short", "för kort", "längre", "utförlig", "mer detalj", "fler mening",
    "fler stycke"};

template <std::size_t N>
bool style_learn_wording_one_of(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool has_avoidance_stem(std::string_view w) {
    for (auto stem : kAvoidanceStems)
        if (w.starts_with(stem)) return true;
    return false;
}

bool cue_word_matches(std::string_view cue, std::string_view word) {
    return word == cue || (text::char_count(cue) >= 3 && word.starts_with(cue));
}

}  // namespace

std::vector<std::string> rule_words(std::string_view input) {
    const std::string lowered = text::to_lower(input);
    std::vector<std::string> words;
    std::string cur;
    for (std::size_t i = 0; i < lowered.size();) {
        const auto d = text::decode_at(lowered, i);
        i += d.len;
        if (d.cp == U'\'' || d.cp == 0x2019) continue;
        if (text::is_alphanumeric(d.cp)) {
            text::append_utf8(cur, d.cp);
        } else if (!cur.empty()) {
            words.push_back(std::move(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    return words;
}

std::vector<std::size_t> find_word_runs(const std::vector<std::string>& words,
                                        const std::vector<std::string>& run) {
    std::vector<std::size_t> out;
    if (run.empty() || run.size() > words.size()) return out;
    for (std::size_t i = 0; i + run.size() <= words.size(); ++i) {
        if (std::equal(run.begin(), run.end(), words.begin() + static_cast<std::ptrdiff_t>(i)))
            out.push_back(i);
    }
    return out;
}

bool is_negation_word(std::string_view w) {
    return style_learn_wording_one_of(kStrongNegators, w) || style_learn_wording_one_of(kPlainNegators, w) || has_avoidance_stem(w);
}

bool negated_before(const std::vector<std::string>& words, std::size_t pos) {
    pos = std::min(pos, words.size());
    for (std::size_t back = 1; back <= 5 && back <= pos; ++back) {
        const std::size_t k = pos - back;
        const auto& w = words[k];
        if (has_avoidance_stem(w)) {
            // "don't avoid": a strong negator just before the avoidance undoes it.
            for (std::size_t b = 1; b <= 2 && b <= k; ++b)
                if (style_learn_wording_one_of(kStrongNegators, words[k - b])) return false;
            return true;
        }
        if (style_learn_wording_one_of(kStrongNegators, w)) return !(k + 1 < words.size() && words[k + 1] == "mind");
        if (style_learn_wording_one_of(kPlainNegators, w)) return true;
    }
    return false;
}

bool has_negated_cue(const std::vector<std::string>& words, const std::vector<CuePhrase>& cues) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (const auto& cue : cues) {
            if (cue.empty() || i + cue.size() > words.size()) continue;
            bool match = true;
            for (std::size_t k = 0; k < cue.size() && match; ++k)
                match = cue_word_matches(cue[k], words[i + k]);
            if (!match) continue;
            if (negated_before(words, i)) return true;
            break;
        }
    }
    return false;
}

bool spec_fits_text(const Spec& spec, std::string_view rule) {
    const auto words = rule_words(rule);
    const auto* ban = std::get_if<style::BanPhrase>(&spec);
    std::vector<std::string> phrase_words;
    std::vector<std::size_t> runs;
    if (ban) {
        phrase_words = rule_words(ban->phrase);
        if (!phrase_words.empty()) {
            runs = find_word_runs(words, phrase_words);
            if (runs.empty()) return false;
        } else if (text::to_lower(rule).find(text::to_lower(ban->phrase)) == std::string::npos) {
            return false;
        }
    }
    const bool plain = std::none_of(words.begin(), words.end(), [](const std::string& w) {
        return style_learn_wording_one_of(kStopWords, w) || is_negation_word(w);
    });
    if (plain) return true;

    return std::visit(
        [&](const auto& s) -> bool {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, style::NoNewlines>) return has_negated_cue(words, kNewlineCues);
            else if constexpr (std::is_same_v<T, style::NoGreeting>) return has_negated_cue(words, kGreetingCues);
            else if constexpr (std::is_same_v<T, style::NoSignoff>) return has_negated_cue(words, kSignoffCues);
            else if constexpr (std::is_same_v<T, style::NoEmoji>) return has_negated_cue(words, kEmojiCues);
            else if constexpr (std::is_same_v<T, style::BanPhrase>) {
                if (!phrase_words.empty())
                    return std::any_of(runs.begin(), runs.end(),
                                       [&](std::size_t p) { return negated_before(words, p); });
                return std::any_of(words.begin(), words.end(),
                                   [](const std::string& w) { return is_negation_word(w); });
            } else {
                std::string joined;
                for (const auto& w : words) {
                    if (!joined.empty()) joined.push_back(' ');
                    joined += w;
                }
                auto contains = [&](std::string_view x) { return joined.find(x) != std::string::npos; };
                return std::any_of(kLimitWords.begin(), kLimitWords.end(), contains) &&
                       std::none_of(kExpansionWords.begin(), kExpansionWords.end(), contains);
            }
        },
        spec);
}

}  // namespace tarnwick::style_learn
