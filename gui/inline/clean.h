// Removes from a fresh read of the focused field what is not the user's
// draft: a mail compose placeholder hint (whole, or as the first line), a
// value of only invisible filler characters, and such a selection.
#pragma once

#include "gui/client/inline_calls.h"

namespace tarnwick::gui::inline_rewrite {

void clean_field_value(client::FocusedField& f);

}  // namespace tarnwick::gui::inline_rewrite
