// The user's writing-style notes as the desktop program sees them, and the
// two calls that read and replace them at the daemon. The daemon keeps more
// of each note; the program needs only these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/writing/style_blocks.h"
#include "gui/client/daemon_error.h"
#include "gui/client/inline_calls.h"
#include "gui/client/mcp_client.h"

namespace tarnwick::gui::client {

struct StyleNote {
    std::optional<std::int64_t> note_id;
    std::string surface;  // an application, a domain, or "all surfaces"
    std::string bullet;   // the rule, one line
    std::optional<std::int64_t> updated_at;
    std::optional<std::string> spec;  // the machine-checkable form, as JSON text
    bool operator==(const StyleNote&) const = default;
};

// A note as the style section of a rewrite's prompt shows it.
struct SurfaceNote {
    std::string surface, bullet;
    std::optional<std::int64_t> updated_at;
    bool operator==(const SurfaceNote&) const = default;
};

// The domain of an address: after "://", before "#", "/" or "?", without a
// leading "www.", trimmed.
std::string url_domain(std::string_view address);
// Scope keys of a field: its page's domain and its application name.
std::vector<std::string> field_scope_keys(const FocusedField& field);
// Whom a field's text is written to, as a note's own scope names people:
// the compose header's values and the window title.
style_blocks::Addressee field_addressee(const FocusedField& field);
// Whether a note applies to the field being rewritten: its surface is "all
// surfaces" or one of the field's scope keys, and the person the rule may
// name fits the field's compose header or window title.
bool note_applies(const StyleNote& note, const FocusedField& field);
// The notes that apply to the field, in the given order, as the prompt
// shows them.
std::vector<SurfaceNote> notes_for_surface(const std::vector<StyleNote>& notes, const FocusedField& field);

// One note from an object (exact keys, others skipped) or an array of the
// five values in order; `surface` and `bullet` must be there, the others
// may be null. The error names what was wrong.
Result<StyleNote> read_style_note(const nlohmann::json& v);
// `note_id`, `updated_at` and `spec` only when present.
nlohmann::json to_json(const StyleNote& n);

// GET /style/notes with `source` and, when given, `surface`. A reply
// without `notes` is no note; a `notes` that is no list, or one note that
// cannot be read, fails the whole call.
ClientResult<std::vector<StyleNote>> fetch_style_notes(const McpClient& c, const std::string& source,
                                                       const std::optional<std::string>& surface);
// POST /style/replace: the notes of `source` (for `surface`, or every
// surface when none) become exactly `notes`. The daemon's reply unchanged.
ClientResult<nlohmann::json> replace_style_notes(const McpClient& c, const std::string& source,
                                                 const std::optional<std::string>& surface,
                                                 const std::vector<StyleNote>& notes);

}  // namespace tarnwick::gui::client
