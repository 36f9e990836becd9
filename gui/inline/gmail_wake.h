// A web-mail compose body read through the browser's accessibility tree:
// the first read of a fresh compose box can come back empty although the
// user's draft is there, and a reply hides the quoted thread behind a
// "show trimmed content" control. The daemon wakes the compose element and
// expands the quote; these are the session's decisions around those calls:
// when to ask, whether the read after a wake can be trusted, and where the
// user's draft ends once the quote is in the field.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/client/inline_calls.h"
#include "gui/inline/slice.h"

namespace tarnwick::gui::inline_rewrite {

enum class WakeOutcome { ProbedEmpty, WokeEmpty, SkippedNonempty, RevealedNonempty, Unknown };
// "probed_empty", "woke_empty", "skipped_nonempty", "revealed_nonempty", "unknown".
std::string_view wake_outcome_name(WakeOutcome o);
// The reply's `outcome`: a reply that is not an object, or has no outcome
// or a null one, reads as woke_empty; any other value as unknown.
WakeOutcome read_wake_outcome(const nlohmann::json& reply);
// Whether the read after the wake missed a draft the compose holds.
bool wake_read_is_stale(WakeOutcome o, std::string_view value);

// A web-mail compose body (by address or title, and role or label).
bool is_webmail_compose(const client::FocusedField& f);
// The wake runs only for an empty compose with no selection and no quoted
// mail around it.
bool needs_gmail_wake(const client::FocusedField& f);

// Expanding the quote can change the field's text and move its caret: the
// selection the field had before the press (UTF-16 offset and length in
// `before`) carried over into the re-read field `f`. True when `f` now
// carries it; false when there was nothing to carry (no caret, or a caret
// at the very start), the text before the caret changed, or `f` already
// holds that selection.
bool carry_pre_press_selection(client::FocusedField& f, std::string_view before, std::optional<std::int64_t> offset,
                               std::optional<std::int64_t> length);

// Texts the compose held before its quote was expanded, in the order they
// are tried: the daemon's own pre-expansion text, then the value read
// before the expansion (when not blank).
std::vector<std::string> draft_boundary_candidates(const nlohmann::json& expand_reply, std::string_view pre_expand_value);

// The user's draft above the expanded quote, cut where the first candidate
// ends in the value (or at the signature line above that); none when the
// ordinary slice choice applies (a selection, the caret past the start, a
// caret on the blank line before the quote, no candidate found, nothing
// below the boundary).
std::optional<RewriteSlice> measured_draft_slice(const client::FocusedField& f,
                                                 const std::vector<std::string>& candidates);

}  // namespace tarnwick::gui::inline_rewrite
