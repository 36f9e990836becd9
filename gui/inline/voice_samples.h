// The desktop program's half of the chat voice samples: when an inline
// rewrite has read a chat composer, the words the user had typed there are a
// sample of how they write to people. The samples go into
// "chat_voice_samples.json" beside the identity file, a rolling list of the
// 100 newest, which the daemon reads when it writes the identity profile.
// Only the user's own messages are kept: no instructions to the assistant,
// nothing a rewrite wrote, nothing too short or too long.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/config.h"
#include "gui/client/inline_calls.h"
#include "gui/rewrite/succession.h"

namespace tarnwick::gui::voice_samples {

inline constexpr std::string_view kFileName = "chat_voice_samples.json";
inline constexpr std::size_t kMaxEntries = 100;
inline constexpr std::size_t kMinBytes = 10, kMaxBytes = 200;

// What a recording did.
enum class Outcome {
    recorded,
    not_messaging,   // not a chat composer
    wrong_length,    // trimmed text outside 10..200 bytes
    instruction,     // a request to the assistant, not a message
    echo,            // the text of a recent rewrite
    no_folder,       // the identity path has no folder
    write_failed,    // logged; the sample is lost
};

// Where the draft was typed: the first "/"-separated part of the page
// address that holds a "." (lower-cased), "browser" when none does; without
// an address, the application's name lower-cased.
std::string app_key(const client::FocusedField& field);

// "2026-03-02T10:15:30.123+01:00": local time with its UTC offset.
std::string local_rfc3339(std::chrono::system_clock::time_point t);

// Records the field's text as a sample when the field is a chat composer and
// the text passes the filters. `recent_outputs` are the outputs of the
// program's recent rewrites. Reads and rewrites the whole file; a file that
// is missing or does not parse as an array starts a new list. Never fails
// the caller: a failed write is logged as a warning and not retried.
Outcome record_chat_voice_samples(const client::FocusedField& field, const config::Config& settings,
                                  const std::vector<std::string>& recent_outputs,
                                  std::chrono::system_clock::time_point now);

// The same, with the outputs of the series of rewrites in progress as the
// recent outputs: a field that holds what a rewrite wrote is no sample.
Outcome record_voice_sample(const client::FocusedField& field, const config::Config& settings,
                            const rewrite::Successions& successions, std::chrono::system_clock::time_point now);

}  // namespace tarnwick::gui::voice_samples
