#include "daemon/outcome/overlap.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "core/text/programs.h"

namespace tarnwick::outcome {

using namespace ::tarnwick::text;

// The terminals of the program table: an output typed into one is judged
// from what the terminal shows, not from a field's text.
bool is_terminal_app(std::string_view app) { return text::is_terminal(app); }

}  // namespace tarnwick::outcome
