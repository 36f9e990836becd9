// The bug report document and what is derived from it: the JSON form of
// model-call traces, the sharing of repeated system prompts and the eliding
// of older calls' texts, the withheld copy kept on this machine (system
// prompts replaced by fingerprint markers), the flat summary, and the
// feature-flag section. Pure functions of their inputs; none fails.
//
// Every JSON object here is a nlohmann::json, whose members are kept and
// written in ascending byte order of their keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/desktop/flags.h"
#include "core/settings/diag.h"

namespace tarnwick::gui::bug_report {

using nlohmann::json;

// Trims Unicode white space at both ends; more than `max_chars` characters
// left keeps the first `max_chars` followed by "…".
std::string clip_text(std::string_view text, std::size_t max_chars);

// A version-4 UUID, hyphenated, lower case.
Result<std::string> new_report_id();

// RFC 3339 in UTC with the offset "+00:00" and 3, 6 or 9 fractional digits
// when the time has a fraction of a second.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// One object per record, in order.
json traces_json(const std::vector<diag::LlmTrace>& records);

// The three trace lists of a report, in the order they are processed.
inline constexpr const char* kTraceLists[] = {"/app/llm_traces", "/inline_rewrites/traces",
                                              "/daemon/bundle/llm_traces"};

// Moves every system prompt of 512 or more characters that occurs at least
// twice into `shared_system_prompts`, leaving a placeholder, and replaces
// the texts of the older successful calls beyond the full-text budget (six
// per list; the app's list shares its six with the inline rounds) by their
// length.
void share_and_elide(json& report);

// A copy whose system prompts (and instruction messages) are fingerprint
// markers, with the note `tarnwick_instructions`. Placeholders, markers and
// the rest of the report stay; the input is not changed.
json withheld_copy(const json& report);
// The fingerprints of the withheld markers in a trace list, in order.
std::vector<std::string> withheld_fingerprints(const json& traces);
// Puts the daemon's full prompt texts ({"prompts": {fingerprint: text}})
// back in place of the markers of its bundle's traces; unknown markers stay.
void fill_in_prompts(json& bundle, const json& prompts_reply);

// The flat summary the page shows and the ticket's first message reads.
json summarize_report(const json& report);

// {"enabled": {flag: origin}, "settings": {key: choice or "(set)"},
// "build_info": ""}: flags that are on, and settings whose stored value
// differs from the default (a free-form value is never shown).
json flags_section(const std::vector<flags::FlagEntry>& flags, const std::vector<flags::SettingEntry>& settings);

}  // namespace tarnwick::gui::bug_report
