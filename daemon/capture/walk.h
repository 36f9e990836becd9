// The window text walk: the lines of text of one window's accessibility tree
// (control names, field values, visible document text, spreadsheet cells),
// leaving out window and browser chrome. Bounded to 20000 elements and about
// 200000 bytes of text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/automation.h"

namespace tarnwick::redact {
class Redactor;
}

namespace tarnwick::capture {

inline constexpr std::uint64_t kWalkMaxVisited = 20000;
inline constexpr std::uint64_t kWalkMaxBytes = 200000;
// The most characters one field value or one document's visible text gives.
inline constexpr std::size_t kWalkMaxLineChars = 16000;

struct WalkState {
    // Masks a line that is cut before the cut, so that the cut cannot part
    // a secret from its label or keep a piece of it; none (or disabled):
    // cut as read. The whole text is masked again where it is stored.
    const redact::Redactor* redactor = nullptr;
    std::vector<std::string> lines;
    std::uint64_t visited = 0;
    std::uint64_t bytes = 0;
    void push_line(std::string_view candidate);
    bool full() const { return visited >= kWalkMaxVisited || bytes >= kWalkMaxBytes; }
};

bool is_ui_chrome_label(std::string_view text);
// The text without the U+FFFC marks where embedded objects stand; a line
// that held only marks is left out whole.
std::string drop_object_marks(std::string_view text);
bool looks_like_url(std::string_view text);

// The cache request the walk expects (name, role, password flag, value and
// the value pattern over the subtree).
platform::CacheRequest walk_cache_request();
// Appends the lines of a cached subtree.
void walk_cached(platform::Element& e, WalkState& state);
// The fallback: every element's live name.
Result<std::vector<std::string>> walk_names_only(platform::Automation& client, platform::Element& window);

using SpreadsheetCells = std::map<std::uint32_t, std::map<std::uint32_t, std::string>>;
struct ActiveCell {
    std::uint32_t column;
    std::uint32_t row;
    std::string text;
};
// (column, row) of a cell reference such as "B12".
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_reference(std::string_view ref);
std::vector<std::string> format_spreadsheet_rows(const SpreadsheetCells& cells,
                                                 const std::optional<ActiveCell>& active = std::nullopt);

struct SpreadsheetRead {
    SpreadsheetCells cells;                                  // row -> column -> text
    std::vector<std::pair<std::uint32_t, std::uint32_t>> selected;  // (column, row)
};
// The cells of a spreadsheet grid (a table whose "table cell" children are
// named by their address, "B12") cached with their role, name, value and
// (when asked for) selection state.
SpreadsheetRead read_spreadsheet_cells(platform::Element& grid, std::uint64_t* visited = nullptr);

// The cached Value (untrimmed), or nothing when absent or blank.
std::optional<std::string> cached_value(platform::Element& e);

}  // namespace tarnwick::capture
