#include "core/writing/style_blocks.h"

#include <algorithm>
#include <unordered_map>

#include "base/unicode.h"
#include "core/text/char_props.h"
#include "core/text/text.h"
#include "core/writing/style_learn.h"

namespace tarnwick::style_blocks {
namespace {

bool wanted_has(std::span<const std::string> wanted, std::string_view surface) {
    return std::find(wanted.begin(), wanted.end(), surface) != wanted.end();
}

}  // namespace

std::string normalize_surface(std::string_view label) {
    std::string s = text::to_lower(text::trim_ws(label));
    if (s.starts_with("www.")) s.erase(0, 4);
    return s;
}

bool scope_applies(std::string_view bullet, const Addressee& addressee) {
    const auto target = style_learn::scope_target(bullet);
    if (!target) return true;
    const std::string t = text::collapse_ws(text::to_lower(*target));

    std::vector<std::string> candidates;
    candidates.push_back(text::collapse_ws(text::to_lower(addressee.name)));
    for (const auto& alias : addressee.aliases)
        candidates.push_back(text::collapse_ws(text::to_lower(alias)));

    for (const auto& n : candidates)
        if (n.find(t) != std::string::npos) return true;

    std::vector<std::string_view> pieces;
    std::string_view rest = t;
    for (;;) {
        const auto sp = rest.find(' ');
        const auto piece = rest.substr(0, sp);
        if (piece.size() > 1) pieces.push_back(piece);
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
    }
    if (pieces.size() < 2) return false;
    for (const auto& n : candidates) {
        if (std::all_of(pieces.begin(), pieces.end(),
                        [&](std::string_view p) { return n.find(p) != std::string::npos; }))
            return true;
    }
    return false;
}

NoteSelection select_notes(std::span<const NoteView> notes, std::span<const std::string> wanted,
                           const Addressee& addressee, std::size_t general_cap) {
    std::vector<SelectedNote> entries;
    std::unordered_map<std::string, std::size_t> by_key;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const auto& note = notes[i];
        const auto surface = normalize_surface(note.surface);
        if (surface != kAllSurfaces && !wanted_has(wanted, surface)) continue;
        if (!scope_applies(note.bullet, addressee)) continue;
        auto key = style_learn::normalize_text(note.bullet);
        const auto [it, inserted] = by_key.try_emplace(std::move(key), entries.size());
        SelectedNote chosen{std::string(note.surface), std::string(note.bullet), note.updated_at, i};
        if (inserted) entries.push_back(std::move(chosen));
        else if (entries[it->second].updated_at < note.updated_at) entries[it->second] = std::move(chosen);
    }

    std::vector<SelectedNote> general, specific;
    for (auto& e : entries)
        (normalize_surface(e.surface) == kAllSurfaces ? general : specific).push_back(std::move(e));
    auto by_time = [](const SelectedNote& a, const SelectedNote& b) { return a.updated_at < b.updated_at; };
    std::stable_sort(general.begin(), general.end(), by_time);
    std::stable_sort(specific.begin(), specific.end(), by_time);

    NoteSelection out;
    out.total = general.size() + specific.size();
    const auto keep_last = [&](std::vector<SelectedNote>& group, std::size_t cap) {
        const auto skip = group.size() > cap ? group.size() - cap : 0;
        for (std::size_t k = skip; k < group.size(); ++k) out.notes.push_back(std::move(group[k]));
    };
    keep_last(general, general_cap);
    keep_last(specific, kSurfaceCap);
    return out;
}

std::optional<std::size_t> MatchingNotes::next() {
    while (pos_ < notes_.size()) {
        const std::size_t i = pos_++;
        if (wanted_has(wanted_, normalize_surface(notes_[i].surface)) &&
            scope_applies(notes_[i].bullet, *addressee_))
            return i;
    }
    return std::nullopt;
}

bool matches_any_template(std::span<const MessageTemplate> templates, std::string_view app,
                          std::string_view domain, std::string_view message) {
    const std::string key =
        normalize_surface(text::trim_ws(domain).empty() ? app : domain);
    for (const auto& t : templates)
        if (t.surface == key && text::messages_match(t.text, message)) return true;
    return false;
}

}  // namespace tarnwick::style_blocks
