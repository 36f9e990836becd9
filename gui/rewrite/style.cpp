#include "gui/rewrite/style.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/char_props.h"
#include "core/writing/style_blocks.h"
#include "core/writing/style_checks.h"
#include "core/writing/style_learn.h"
#include "gui/rewrite/text.h"

namespace tarnwick::gui::rewrite {

using namespace ::tarnwick::text;

namespace {

const log::Logger& style_log() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}

using client::field_addressee;

template <class Note>
std::vector<style_blocks::NoteView> views(const std::vector<Note>& notes) {
    std::vector<style_blocks::NoteView> v;
    v.reserve(notes.size());
    for (const auto& n : notes) v.push_back({n.surface, n.bullet, n.updated_at.value_or(0)});
    return v;
}

std::string section(std::string_view heading, const std::vector<std::string>& lines) {
    if (lines.empty()) return {};
    std::string out(heading);
    for (const auto& l : lines) out += "\n" + l;
    return out;
}

std::size_t bullet_lines(std::string_view block, std::string_view after = {}) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos <= block.size()) {
        const std::size_t end = std::min(block.find('\n', pos), block.size());
        const std::string_view line = block.substr(pos, end - pos);
        if (line.starts_with("- ") && line.substr(2).starts_with(after)) ++n;
        pos = end + 1;
    }
    return n;
}

struct SelectedBlock {
    std::string text;
    std::vector<std::int64_t> ids;
};

// Stated and learned blocks: the notes that apply, capped and merged by
// `select_notes`, one "- surface: bullet" line each.
SelectedBlock selected_block(const std::vector<StyleNote>& notes, const client::FocusedField& field,
                             std::size_t global_cap, std::string_view heading, bool count_line) {
    const auto items = applicable_style_notes(notes, field);
    const auto shown = client::notes_for_surface(notes, field);
    const auto keys = field_scope_keys(field);
    const auto v = views(shown);
    const auto sel = style_blocks::select_notes(v, keys, field_addressee(field), global_cap);
    std::vector<std::string> lines;
    SelectedBlock out;
    for (const auto& s : sel.notes) {
        lines.push_back("- " + trimmed(s.surface) + ": " + trimmed(s.bullet));
        if (s.index < items.size() && items[s.index].note_id) out.ids.push_back(*items[s.index].note_id);
    }
    std::string head(heading);
    if (count_line && sel.notes.size() < sel.total)
        head += "\n(showing the " + std::to_string(sel.notes.size()) + " most recent of " +
                std::to_string(sel.total) + " on this surface)";
    out.text = section(head, lines);
    return out;
}

}  // namespace

nlohmann::json style_notes_to_json(const std::vector<StyleNote>& notes) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& n : notes) arr.push_back(client::to_json(n));
    return arr;
}

std::vector<StyleNote> applicable_style_notes(const std::vector<StyleNote>& notes, const client::FocusedField& field) {
    std::vector<StyleNote> out;
    for (const auto& n : notes)
        if (client::note_applies(n, field)) out.push_back(n);
    return out;
}

StyleBlocks build_style_blocks(const std::vector<StyleNote>& stated, const std::vector<StyleNote>& learned,
                               const std::vector<StyleNote>& observed, const client::FocusedField& field,
                               nlohmann::json& metrics) {
    metrics["style_rules_disabled"] = false;
    StyleBlocks out;
    auto s = selected_block(stated, field, 4,
                            "## Standing instructions from the user (explicitly stated, non-negotiable)", true);
    auto l = selected_block(learned, field, 6, "## Communication style", false);
    out.stated = std::move(s.text);
    out.learned = std::move(l.text);
    out.rendered_note_ids = std::move(s.ids);
    out.rendered_note_ids.insert(out.rendered_note_ids.end(), l.ids.begin(), l.ids.end());

    // Observed notes: only those filed under this field's own surface, the
    // six newest when more match, shown in the daemon's order.
    const auto keys = field_scope_keys(field);
    const auto v = views(observed);
    const auto addressee = field_addressee(field);
    std::vector<std::size_t> idx;
    auto it = style_blocks::matching_notes(v, keys, addressee);
    while (auto i = it.next()) idx.push_back(*i);
    if (idx.size() >= 7) {
        std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
            return style_blocks::newer_first(observed[a].updated_at.value_or(0), a, observed[b].updated_at.value_or(0), b);
        });
        idx.resize(6);
        std::sort(idx.begin(), idx.end());
    }
    std::vector<std::string> lines;
    for (auto i : idx) lines.push_back("- " + trimmed(observed[i].bullet));
    out.observed = section("## Observed communication style", lines);

    metrics["stated_rules_rendered"] = bullet_lines(out.stated);
    metrics["stated_rules_global"] = bullet_lines(out.stated, "all surfaces:");
    metrics["learned_rules_rendered"] = bullet_lines(out.learned);
    metrics["observed_rules_rendered"] = bullet_lines(out.observed);
    return out;
}

std::optional<style::Spec> read_spec(std::string_view text) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!j.is_object()) return std::nullopt;
    const auto c = j.find("check");
    const std::string check = c != j.end() && c->is_string() ? c->get<std::string>() : std::string();
    if (check == "no_newlines") return style::Spec{style::NoNewlines{}};
    if (check == "no_greeting") return style::Spec{style::NoGreeting{}};
    if (check == "no_signoff") return style::Spec{style::NoSignoff{}};
    if (check == "no_emoji") return style::Spec{style::NoEmoji{}};
    if (check == "ban_phrase") {
        auto it = j.find("phrase");
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return style::Spec{style::BanPhrase{it->get<std::string>()}};
    }
    if (check == "max_sentences") {
        auto it = j.find("max");
        if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
        return style::Spec{style::MaxSentences{it->get<std::uint64_t>()}};
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, style::Spec>> checkable_style_rules(const std::vector<StyleNote>& notes) {
    std::vector<std::pair<std::string, style::Spec>> out;
    for (const auto& n : notes) {
        if (!n.spec) continue;
        auto spec = read_spec(*n.spec);
        if (!spec || !style_learn::spec_fits_text(*spec, n.bullet)) continue;
        out.emplace_back(n.bullet, std::move(*spec));
    }
    return out;
}

std::string enforce_no_colon_rule(std::string text, const std::vector<StyleNote>& applicable) {
    static constexpr std::array<std::string_view, 9> kNegations = {"no ",   "don't", "dont",  "never", "avoid",
                                                                   "skip",  "inga",  "inte",  "utan"};
    bool rule = false;
    for (const auto& n : applicable) {
        const std::string lower = to_lower(n.bullet);
        if (lower.find("colon") == std::string::npos && lower.find("kolon") == std::string::npos) continue;
        if (std::any_of(kNegations.begin(), kNegations.end(),
                        [&](std::string_view w) { return lower.find(w) != std::string::npos; })) {
            rule = true;
            break;
        }
    }
    if (!rule || text.find(':') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    char32_t prev = 0;
    bool first = true;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(text, pos);
        if (c == U':' && !first && text::is_alphanumeric(prev)) {
            std::size_t look = pos;
            const bool at_end = look >= text.size();
            const bool ws_next = !at_end && is_white_space(next_code_point(text, look));
            if (at_end || ws_next) {
                out += '.';
                prev = c;
                first = false;
                continue;
            }
        }
        out.append(text, start, pos - start);
        prev = c;
        first = false;
    }
    if (out != text) style_log().info("inline orchestrator: stated no-colon rule enforced mechanically");
    return out;
}

namespace {

bool is_emoji(char32_t c) {
    return c == 0xFE0F || (c >= 0x1F000 && c <= 0x1F02F) || (c >= 0x1F300 && c <= 0x1FAFF) ||
           (c >= 0x2600 && c <= 0x27BF);
}

}  // namespace

std::string enforce_stated_specs(std::string text, const std::vector<StyleNote>& applicable) {
    const auto rules = checkable_style_rules(applicable);
    const auto broken = [&](const std::string& t) {
        std::size_t n = 0;
        for (const auto& [bullet, spec] : rules)
            if (style::violates_spec(spec, t)) ++n;
        return n;
    };
    const std::size_t initially = broken(text);
    if (initially == 0) return text;
    for (const auto& [bullet, spec] : rules) {
        if (!style::violates_spec(spec, text)) continue;
        std::string repaired;
        if (std::holds_alternative<style::NoEmoji>(spec)) {
            for (std::size_t pos = 0; pos < text.size();) {
                const std::size_t start = pos;
                if (!is_emoji(next_code_point(text, pos))) repaired.append(text, start, pos - start);
            }
        } else if (std::holds_alternative<style::NoNewlines>(spec)) {
            repaired = text::collapse_ws(text);
        } else {
            continue;
        }
        if (!trim_ws(repaired).empty()) text = std::move(repaired);
    }
    std::vector<std::string> remaining;
    for (const auto& [bullet, spec] : rules)
        if (style::violates_spec(spec, text)) remaining.push_back(trimmed(bullet));
    if (remaining.empty()) {
        style_log().info("inline orchestrator: {} stated rule(s) violated — repaired mechanically, no model call",
                         initially);
    } else {
        std::string joined;
        for (const auto& b : remaining) joined += (joined.empty() ? "" : " | ") + b;
        style_log().warn(
            "inline orchestrator: {} stated rule(s) remain after deterministic enforcement; delivering without a "
            "second LLM call: {}",
            remaining.size(), joined);
    }
    return text;
}

}  // namespace tarnwick::gui::rewrite
