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
#include "gui/client/daemon_error.h"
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
