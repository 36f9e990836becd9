#include "gui/rewrite/answer.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "gui/rewrite/text.h"

namespace tarnwick::gui::rewrite {

using namespace ::tarnwick::text;

namespace {

constexpr std::string_view kDecoration = "\"#'*[]_`";

bool is_decoration(char c) { return kDecoration.find(c) != std::string_view::npos; }

std::string_view strip_decoration(std::string_view s, bool front, bool back) {
    while (front && !s.empty() && is_decoration(s.front())) s.remove_prefix(1);
    while (back && !s.empty() && is_decoration(s.back())) s.remove_suffix(1);
    return s;
}

// "WORD", decoration, ":" at the start of `s`: the offset after the colon.
std::optional<std::size_t> word_then_colon(std::string_view s, std::string_view word) {
    if (!s.starts_with(word)) return std::nullopt;
    std::size_t i = word.size();
    while (i < s.size() && is_decoration(s[i])) ++i;
    if (i < s.size() && s[i] == ':') return i + 1;
    return std::nullopt;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

std::size_t count_occurrences(std::string_view hay, std::string_view needle, std::size_t* first) {
    std::size_t n = 0;
    for (std::size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + needle.size())) {
        if (n == 0 && first) *first = p;
        ++n;
    }
    return n;
}

}  // namespace

std::string_view answer_marker_name(AnswerMarker m) {
    switch (m) {
        case AnswerMarker::keep: return "keep";
        case AnswerMarker::keep_above: return "keep_above";
        case AnswerMarker::rewrite: return "rewrite";
        case AnswerMarker::unmarked: break;
    }
    return "unmarked";
}

MarkedAnswer split_answer_marker(std::string_view final_text) {
    const std::string_view t = trim_ws_start(final_text);
    const std::size_t nl = t.find('\n');
    const std::string_view first = t.substr(0, nl);
    const std::string_view rest = nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
    const std::string_view inner = trim_ws(strip_decoration(strip_decoration(trim_ws(first), true, false), false, true));
    if (iequals_ascii(inner, "KEEP")) return {AnswerMarker::keep, std::string(rest)};
    if (iequals_ascii(inner, "KEEP ABOVE")) return {AnswerMarker::keep_above, std::string(rest)};
    if (iequals_ascii(inner, "REWRITE")) return {AnswerMarker::rewrite, std::string(rest)};

    const std::string_view s = strip_decoration(trim_ws_start(first), true, false);
    const std::size_t s_offset = std::size_t(s.data() - t.data());
    const std::pair<std::string_view, AnswerMarker> tests[] = {
        {"KEEP ABOVE", AnswerMarker::keep_above}, {"REWRITE", AnswerMarker::rewrite}, {"KEEP", AnswerMarker::keep}};
    for (const auto& [word, marker] : tests) {
        if (auto after = word_then_colon(s, word)) {
            std::size_t i = s_offset + *after;
            while (i < t.size() && is_decoration(t[i])) ++i;
            return {marker, std::string(trim_ws_start(t.substr(i)))};
        }
    }
    return {AnswerMarker::unmarked, std::string(final_text)};
}

std::expected<std::vector<EditBlock>, std::string> parse_edit_blocks(std::string_view answer) {
    std::vector<EditBlock> blocks;
    const auto lines = split_lines(answer);
    std::size_t i = 0;
    while (i < lines.size()) {
        if (trim_ws(lines[i]) != "<<<EDIT") {
            ++i;
            continue;
        }
        ++i;
        std::vector<std::string_view> original, replacement;
        bool separated = false, closed = false;
        for (; i < lines.size(); ++i) {
            const std::string_view t = trim_ws(lines[i]);
            if (!separated) {
                if (t == "===") separated = true;
                else if (t == "EDIT>>>") return std::unexpected(std::string("unterminated replace block"));
                else original.push_back(lines[i]);
            } else if (t == "EDIT>>>") {
                closed = true;
                ++i;
                break;
            } else {
                replacement.push_back(lines[i]);
            }
        }
        if (!closed) return std::unexpected(std::string("unterminated replace block"));
        auto join = [](const std::vector<std::string_view>& ls) {
            std::string s;
            for (std::size_t k = 0; k < ls.size(); ++k) {
                if (k) s += '\n';
                s.append(ls[k]);
            }
            return s;
        };
        blocks.push_back({join(original), join(replacement)});
    }
    if (blocks.empty()) return std::unexpected(std::string("block markers present but no complete block"));
    return blocks;
}

std::expected<std::string, std::string> apply_edit_blocks(std::string draft, const std::vector<EditBlock>& blocks) {
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::size_t number = b + 1;
        std::string_view original = blocks[b].original;
        std::size_t at = 0;
        std::size_t n = original.empty() ? 0 : count_occurrences(draft, original, &at);
        if (n == 0) {
            original = trim_ws(original);
            if (original.empty()) return std::unexpected(fmt::format("block {} has an empty original-text side", number));
            n = count_occurrences(draft, original, &at);
        }
        if (n > 1) return std::unexpected(fmt::format("block {}'s original text appears {} times — ambiguous", number, n));
        if (n == 0) return std::unexpected(fmt::format("block {}'s original text is not in the draft (miscopied?)", number));
        draft.replace(at, original.size(), blocks[b].replacement);
    }
    return draft;
}

std::optional<std::string> place_beside_draft(std::string_view field_text, std::string_view written,
                                              AnswerMarker marker, const std::optional<MarkerForm>& form,
                                              const CommandFinder& find_command) {
    if (!form || marker == AnswerMarker::rewrite) return std::nullopt;
    using K = MarkerForm::Kind;
    std::string prefix, suffix;
    if (form->kind == K::TarnwickLine && marker != AnswerMarker::unmarked) {
        auto span = find_command ? find_command(field_text) : std::nullopt;
        if (!span || span->first > span->second || span->second > field_text.size()) return std::nullopt;
        prefix = std::string(field_text.substr(0, span->first));
        suffix = std::string(field_text.substr(span->second));
    } else if (marker == AnswerMarker::keep_above) {
        const std::string_view g = trim_ws_end(field_text);
        const std::size_t nl = g.rfind('\n');
        prefix = nl == std::string_view::npos ? std::string() : std::string(g.substr(0, nl + 1));
    } else if (marker == AnswerMarker::keep || form->kind == K::TypedDraftWhole) {
        if (form->kind == K::TarnwickLine) return std::nullopt;
        prefix = std::string(trim_ws_end(field_text)) + "\n\n";
    } else if (form->kind == K::TypedDraftPrefix) {
        const std::size_t k = form->keep_until;
        if (k > field_text.size()) return std::nullopt;
        if (k < field_text.size() && (static_cast<unsigned char>(field_text[k]) & 0xC0) == 0x80) return std::nullopt;
        prefix = std::string(field_text.substr(0, k));
    } else {
        return std::nullopt;  // unmarked with the instruction line or a plain typed draft
    }
    if (trim_ws(prefix).empty() && trim_ws(suffix).empty()) return std::nullopt;
    std::string w(written);
    if (auto rest = match_prefix_loose(prefix, w)) w = std::move(*rest);
    std::string combined = prefix + w + suffix;
    if (suffix.empty()) combined.resize(trim_ws_end(combined).size());
    return combined;
}

std::optional<std::string> implausible_answer(const PlausibilityInput& in) {
    // Markers and headings only the prompt holds: an answer with them gives
    // the prompt back (unless the user's own text holds them too).
    static constexpr std::string_view kPromptOnly[] = {
        "\xE2\x96\xB6 THE SLICE \xE2\x97\x80", "\xE2\x96\xB6 YOUR TEXT GOES HERE \xE2\x97\x80",
        "## Field text around the slice", "## Text the user typed in the field", "## Current paragraph (cursor is here",
        "## Highlighted slice (rewrite ONLY", "## Local context \xE2\x80\x94 where the user is in the page",
        "## Current local time", "## Final language boundary", "## Who the user is"};
    for (auto marker : kPromptOnly)
        if (in.written.find(marker) != std::string_view::npos && in.slice_text.find(marker) == std::string_view::npos)
            return "the answer repeats the prompt (\"" + std::string(marker) + "\")";
    const bool plain_rewrite = !in.tarn_mode && !in.edit_instruction && in.kind != TargetKind::insert &&
                               in.kind != TargetKind::prompt && in.marker != AnswerMarker::keep &&
                               in.marker != AnswerMarker::keep_above;
    const std::string_view draft = trim_ws(in.slice_text);
    const std::size_t n = count_utf8_chars(draft);
    if (!plain_rewrite || n < kPlausibleMinDraft || looks_like_instruction(draft)) return std::nullopt;
    const std::size_t limit = std::max(n * kGrowthFactor, n + kGrowthSlack);
    const std::size_t m = count_utf8_chars(trim_ws(in.written));
    if (m > limit) return fmt::format("the answer has {} characters for a draft of {}", m, n);
    return std::nullopt;
}

std::string normalize_answer(std::string_view extracted) {
    constexpr std::string_view quotes = "\"'`";
    std::string_view t = trim_ws(extracted);
    while (!t.empty() && quotes.find(t.front()) != std::string_view::npos) t.remove_prefix(1);
    while (!t.empty() && quotes.find(t.back()) != std::string_view::npos) t.remove_suffix(1);
    t = trim_ws(t);
    std::vector<std::string_view> kept;
    for (auto line : split_lines(t)) {
        line = trim_ws_end(line);
        if (line.empty() && (kept.empty() || kept.back().empty())) continue;
        kept.push_back(line);
    }
    while (!kept.empty() && kept.back().empty()) kept.pop_back();
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '\n';
        out.append(kept[i]);
    }
    return out;
}

std::string strip_answer_preface(std::string_view normalized) {
    const std::string_view s = trim_ws_start(normalized);
    const std::size_t nl = s.find('\n');
    if (nl == std::string_view::npos) return std::string(normalized);
    const std::string_view rest = trim_ws_start(s.substr(nl + 1));
    if (rest.empty()) return std::string(normalized);
    const std::string l = to_lower_ascii(trim_ws(s.substr(0, nl)));
    if (!std::string_view(l).ends_with(':')) return std::string(normalized);
    static constexpr std::string_view kOpeners[] = {"here's ", "here is ", "here are "};
    static constexpr std::string_view kNouns[] = {"message", "reply", "draft",    "version",
                                                  "text",    "response", "rewrite", "note"};
    auto has = [&](std::string_view w) { return l.find(w) != std::string::npos; };
    const bool lead_in = l.starts_with("sending to ") || l.starts_with("sending it to ");
    const bool opener = std::any_of(std::begin(kOpeners), std::end(kOpeners), has) &&
                        std::any_of(std::begin(kNouns), std::end(kNouns), has);
    return lead_in || opener ? std::string(rest) : std::string(normalized);
}

}  // namespace tarnwick::gui::rewrite
