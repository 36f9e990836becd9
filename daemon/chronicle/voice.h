// The user's own words in messaging, as evidence of how they write to other
// people: messages picked out of captured Gmail, Slack and WhatsApp screens,
// and the chat-composer drafts the desktop program keeps in
// "chat_voice_samples.json" beside the identity file. Text that merely
// repeats an inline rewrite's output is not the user's and is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::chronicle {

struct MessagingSample {
    std::string text;
    std::string app_key;  // "gmail", "slack" or "whatsapp"
    bool operator==(const MessagingSample&) const = default;
};

// A short line with a digit and a colon, "AM", "PM" or "ago": a time stamp.
bool looks_like_time_line(std::string_view line);

// The samples of one captured screen.
std::vector<MessagingSample> gmail_samples(std::string_view content, std::string_view email);
std::vector<MessagingSample> slack_samples(std::string_view content, std::string_view name);
std::vector<MessagingSample> whatsapp_samples(std::string_view content);

// Gmail (needs the e-mail), then Slack (needs the name), then WhatsApp; at
// most five of each from the newest screens since `since`. A source whose
// query fails is logged and left out.
std::vector<MessagingSample> sample_messaging_texts(db::Connection& c, std::int64_t since, std::string_view name,
                                                    std::string_view email);

// Dashes, curly quotes and no-break spaces made plain, lower-cased, white
// space collapsed and trimmed.
std::string normalize_voice_text(std::string_view text);
// Whether a sample (40 normalised characters or more) repeats an output or
// is contained in one; `outputs` are normalised.
bool measure_voice_sample(std::string_view sample, const std::vector<std::string>& outputs);

// The composer drafts of the file's text recorded at or after `cutoff`, as
// "[compose / app] text" lines, echoes left out; nothing for a file that is
// not one JSON array.
std::string compose_draft_lines(std::string_view file_text, std::int64_t cutoff,
                                const std::vector<std::string>& outputs);

struct VoiceSamples {
    std::vector<MessagingSample> messaging;
    std::string compose_drafts;
};
// Both halves, echoes of inline rewrite outputs since `since` removed. The
// drafts file is read from the identity file's folder; drafts older than 30
// days before `now` are ignored.
Result<VoiceSamples> load_voice_samples(db::Connection& c, std::int64_t since, std::string_view name,
                                        std::string_view email, const std::filesystem::path& identity_path,
                                        std::int64_t now);

}  // namespace tarnwick::chronicle
