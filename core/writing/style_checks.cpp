#include "core/writing/style_checks.h"

#include <array>
#include <variant>

#include "base/unicode.h"
#include "core/text/char_props.h"
#include "core/writing/style_blocks.h"

namespace tarnwick::style {

namespace {

using namespace std::string_view_literals;

constexpr std::array kGreetingWords = {"hi"sv, "hey"sv, "hello"sv, "hej"sv, "hejsan"sv, "tja"sv,
                                       "tjena"sv, "hallå"sv, "yo"sv, "dear"sv, "good"sv};

constexpr std::array kSignoffWords = {"best"sv, "regards"sv, "cheers"sv, "thanks"sv, "thank"sv, "sincerely"sv,
                                      "br"sv, "mvh"sv, "vänliga"sv, "hälsningar"sv, "tack"sv, "//"sv};

// Searched in two groups, the explicit "from now on" forms first.
constexpr std::array kStandingFirst = {"next time"sv,       "from now on"sv, "going forward"sv, "in the future"sv,
                                       "kom ihåg"sv,        "nästa gång"sv,  "från och med nu"sv,
                                       "i fortsättningen"sv, "hädanefter"sv,  "framöver"sv};
constexpr std::array kStandingSecond = {"remember"sv,        "in future"sv,     "future messages"sv,
                                        "future replies"sv,  "keep doing"sv,    "my preference"sv,
                                        "i prefer"sv,        "i like it when"sv, "default style"sv,
                                        "my default"sv,      "use this style by default"sv, "jag föredrar"sv};

constexpr std::array kRelayPhrases = {
    "tell him"sv,     "tell her"sv,      "tell them"sv,    "tell the"sv,     "say that"sv,      "say i"sv,
    "say we"sv,       "let him know"sv,  "let her know"sv, "let them know"sv, "mention that"sv, "mention i"sv,
    "mention we"sv,   "mention my"sv,    "mention our"sv,  "ask if"sv,       "ask whether"sv,   "ask him"sv,
    "ask her"sv,      "ask them"sv,      "ask about"sv,    "ask when"sv,     "ask what"sv,      "reply that"sv,
    "answer that"sv,  "write that"sv,    "explain that"sv, "confirm that"sv, "thank him"sv,     "thank her"sv,
    "thank them"sv,   "invite him"sv,    "invite her"sv,   "invite them"sv,  "berätta"sv,       "säg att"sv,
    "hälsa"sv,        "fråga om"sv,      "fråga honom"sv,  "fråga henne"sv,  "fråga dem"sv,     "fråga när"sv,
    "svara att"sv,    "skriv att"sv,     "nämn att"sv,     "tacka"sv,        "bjud in"sv,       "förklara att"sv,
    "bekräfta att"sv};

// Each ends in one space, which is part of the phrase.
constexpr std::array kFirstPersonState = {
    "i'm in "sv,  "i am in "sv,  "i'm at "sv,   "i am at "sv,  "i'm on "sv,   "i'm not "sv, "i am not "sv, "i can "sv,
    "i can't "sv, "i cannot "sv, "i will "sv,   "i'll "sv,     "i won't "sv,  "i have "sv,  "i've "sv,     "we are "sv,
    "we're "sv,   "we can "sv,   "we can't "sv, "we will "sv,  "we'll "sv,    "we have "sv, "jag är "sv,   "jag kan "sv,
    "jag ska "sv, "jag har "sv,  "vi är "sv,    "vi kan "sv,   "vi ska "sv,   "vi har "sv};

template <std::size_t N>
bool contains_any(std::string_view lowered, const std::array<std::string_view, N>& phrases) {
    for (auto p : phrases)
        if (lowered.find(p) != std::string_view::npos) return true;
    return false;
}

// Pieces between line feeds, a carriage return at a piece's end removed; a
// text ending in a line feed has no empty last line.
std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < s.size()) {
        auto nl = s.find('\n', start);
        auto piece = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        out.push_back(piece);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

bool is_blank(std::string_view s) { return text::trim_ws(s).empty(); }

bool is_upper_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && text::is_uppercase(c)); }

bool violates_max_sentences(std::string_view t, std::uint64_t max) {
    std::uint64_t count = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
        if (i < t.size() && t[i] != '.' && t[i] != '!' && t[i] != '?') continue;
        if (text::split_ws(t.substr(start, i - start)).size() >= 2) ++count;
        start = i + 1;
    }
    if (count == 0) count = 1;
    return count > max;
}

bool is_signoff_line(std::string_view line) {
    return text::split_ws(line).size() <= 4 && first_word_in(line, kSignoffWords);
}

bool violates_signoff(std::string_view t) {
    auto lines = lines_of(t);
    int looked = 0;
    for (auto it = lines.rbegin(); it != lines.rend() && looked < 2; ++it) {
        if (is_blank(*it)) continue;
        ++looked;
        if (is_signoff_line(*it)) return true;
    }
    return false;
}

bool violates_emoji(std::string_view t) {
    std::size_t pos = 0;
    while (pos < t.size()) {
        const char32_t c = text::next_code_point(t, pos);
        if (c == 0xFE0F || (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) ||
            (c >= 0x1F000 && c <= 0x1F02F))
            return true;
    }
    return false;
}

// Words inside a sentence that begin with a capital: names of people and
// places, which make an instruction about this one message.
int inner_capitalised_words(std::string_view trimmed) {
    int counted = 0;
    bool have_previous = false;
    bool previous_ends_sentence = false;
    for (auto word : text::split_ws(trimmed)) {
        // Strip non-alphanumeric characters at both ends.
        std::size_t b = 0, e = word.size();
        std::size_t first_alnum = std::string_view::npos, end_alnum = 0;
        while (b < e) {
            auto d = text::decode_at(word, b);
            if (text::is_alphanumeric(d.cp)) {
                if (first_alnum == std::string_view::npos) first_alnum = b;
                end_alnum = b + d.len;
            }
            b += d.len;
        }
        if (first_alnum == std::string_view::npos) continue;  // punctuation only: skipped
        auto core = word.substr(first_alnum, end_alnum - first_alnum);
        const bool sentence_start = !have_previous || previous_ends_sentence;
        if (!sentence_start && is_upper_letter(text::decode_at(core, 0).cp) && text::char_count(core) >= 2)
            ++counted;
        have_previous = true;
        const char last = word.back();
        previous_ends_sentence = last == '.' || last == '!' || last == '?' || last == ':';
    }
    return counted;
}

}  // namespace

std::span<const std::string_view> greeting_words() { return kGreetingWords; }
std::span<const std::string_view> signoff_words() { return kSignoffWords; }

bool first_word_in(std::string_view s, std::span<const std::string_view> words) {
    const auto t = text::trim_ws(s);
    std::size_t i = 0;
    while (i < t.size()) {
        auto d = text::decode_at(t, i);
        if (text::is_alphanumeric(d.cp) || d.cp == U'/') break;
        i += d.len;
    }
    std::size_t j = i;
    while (j < t.size()) {
        auto d = text::decode_at(t, j);
        if (!(text::is_alphanumeric(d.cp) || d.cp == U'/')) break;
        j += d.len;
    }
    if (j == i) return false;
    const auto word = text::to_lower(t.substr(i, j - i));
    for (auto w : words)
        if (word == w) return true;
    return false;
}

bool violates_spec(const Spec& spec, std::string_view s) {
    const auto t = text::trim_ws(s);
    if (t.empty()) return false;
    return std::visit(
        [&](const auto& rule) -> bool {
            using R = std::decay_t<decltype(rule)>;
            if constexpr (std::is_same_v<R, NoNewlines>) {
                int non_blank = 0;
                for (auto l : lines_of(t)) non_blank += is_blank(l) ? 0 : 1;
                return non_blank >= 2;
            } else if constexpr (std::is_same_v<R, BanPhrase>) {
                return text::to_lower(t).find(text::to_lower(rule.phrase)) != std::string::npos;
            } else if constexpr (std::is_same_v<R, MaxSentences>) {
                return violates_max_sentences(t, rule.max);
            } else if constexpr (std::is_same_v<R, NoGreeting>) {
                return first_word_in(lines_of(t).front(), kGreetingWords);
            } else if constexpr (std::is_same_v<R, NoSignoff>) {
                return violates_signoff(t);
            } else {
                return violates_emoji(t);
            }
        },
        spec);
}

bool has_standing_rule_phrase(std::string_view instruction) {
    const auto low = text::to_lower(instruction);
    return contains_any(low, kStandingFirst) || contains_any(low, kStandingSecond);
}

bool is_situational_instruction(std::string_view instruction) {
    const auto t = text::trim_ws(instruction);
    if (t.empty()) return false;
    const auto low = text::to_lower(t);
    if (contains_any(low, kRelayPhrases)) return true;
    if (contains_any(low, kFirstPersonState)) return true;
    if (low.find("http://") != std::string::npos || low.find("https://") != std::string::npos ||
        low.find("www.") != std::string::npos)
        return true;
    return inner_capitalised_words(t) >= 2;
}

std::vector<std::string> scope_keys(std::string_view surface_label, std::string_view app) {
    std::vector<std::string> out;
    if (!is_blank(surface_label)) out.push_back(style_blocks::normalize_surface(surface_label));
    if (!is_blank(app)) out.push_back(style_blocks::normalize_surface(app));
    return out;
}

}  // namespace tarnwick::style
