// Which style rules apply to a piece of writing: the rules of the surfaces in
// play and of "all surfaces", those scoped to the addressee or to nobody,
// each wording once, newest kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::style_blocks {

// The fields of a stored style rule that selection reads.
struct NoteView {
    std::string_view surface;
    std::string_view bullet;
    std::int64_t updated_at = 0;  // larger is newer
};

struct Addressee {
    std::string name;
    std::vector<std::string> aliases;
};

struct SelectedNote {
    std::string surface;
    std::string bullet;
    std::int64_t updated_at = 0;
    std::size_t index = 0;  // position in the input list
    bool operator==(const SelectedNote&) const = default;
};

struct NoteSelection {
    std::vector<SelectedNote> notes;
    std::size_t total = 0;  // eligible notes after de-duplication, before caps
};

inline constexpr std::string_view kAllSurfaces = "all surfaces";
inline constexpr std::size_t kSurfaceCap = 6;

// Trimmed, lower-cased, a leading "www." removed.
std::string normalize_surface(std::string_view label);
// Whether a rule applies to messages for `addressee` (unscoped rules always do).
bool scope_applies(std::string_view bullet, const Addressee& addressee);

NoteSelection select_notes(std::span<const NoteView> notes, std::span<const std::string> wanted,
                           const Addressee& addressee, std::size_t general_cap);

// Positions of every note whose surface is among `wanted` and whose scope
// applies, in increasing order, each found when asked for.
class MatchingNotes {
public:
    MatchingNotes(std::span<const NoteView> notes, std::span<const std::string> wanted,
                  const Addressee& addressee)
        : notes_(notes), wanted_(wanted), addressee_(&addressee) {}
    std::optional<std::size_t> next();

private:
    std::span<const NoteView> notes_;
    std::span<const std::string> wanted_;
    const Addressee* addressee_;
    std::size_t pos_ = 0;
};
inline MatchingNotes matching_notes(std::span<const NoteView> notes,
                                    std::span<const std::string> wanted,
                                    const Addressee& addressee) {
    return MatchingNotes(notes, wanted, addressee);
}

// Recency order for matched notes: newer first, and of equal timestamps the
// later position first.
inline bool newer_first(std::int64_t a_updated, std::size_t a_index, std::int64_t b_updated,
                        std::size_t b_index) {
    return a_updated != b_updated ? a_updated > b_updated : a_index > b_index;
}

// A message the user sends again and again on one surface.
struct MessageTemplate {
    std::string surface;  // normalised surface key
    std::string text;
};
// Whether `message`, written on the surface named by `domain` (or by `app`
// when the domain is blank), matches one of the templates of that surface.
bool matches_any_template(std::span<const MessageTemplate> templates, std::string_view app,
                          std::string_view domain, std::string_view message);

}  // namespace tarnwick::style_blocks
