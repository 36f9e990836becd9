// A test model that behaves as an honest model does with a rewrite prompt:
// it finds the text the opening turn marks as the one to rewrite and
// answers with exactly that text rewritten (in capitals, so that a test can
// tell the rewrite from the field's own text), after the marker line when
// the turn asks for one. Fed to a fake model endpoint as its text chooser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "testing/fake_model_server.h"

namespace tarnwick::testing {

// The text the opening turn of a rewrite marks as the one to rewrite: the
// body of its slice, draft or highlight section, up to the time note that
// closes the turn. None when the turn marks no text.
std::optional<std::string> marked_rewrite_text(std::string_view opening_turn);

// What the honest model makes of marked text: ASCII letters in capitals.
std::string honest_rewrite_of(std::string_view marked);

// The answer to a chat request whose first user turn marks a text: the
// rewrite, with "REWRITE" on a line of its own first when the turn asks for
// a marker line. None for other requests.
std::optional<std::string> honest_rewrite_answer(const RecordedRequest& request);

}  // namespace tarnwick::testing
