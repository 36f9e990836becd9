// How the user writes on each communication surface (a mail or chat
// application, or a web domain): the surfaces worth describing, a small
// varied sample of messages the user sent there (from the send history of
// inline rewrites, then the user's side of captured conversations), the
// model's description of that style, stored as the surface's observed
// notes with a run summary in `meta`. Blocking: database work and the
// model call run on the caller's thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "daemon/style/learned.h"

namespace tarnwick::db {
class Db;
}
namespace tarnwick::config {
struct Config;
}

namespace tarnwick::style {

enum class SampleSource : std::uint8_t { Ledger = 0, Attributed = 1 };

struct MessageSample {
    std::string text;
    std::optional<std::string> topic;
    SampleSource source = SampleSource::Ledger;
};

struct MessageSamples {
    std::vector<MessageSample> samples;
    std::array<std::uint64_t, 2> counts{};  // by SampleSource
};

// Surface -> (ledger sends, attributed units) of a run.
using CommTally = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

// The user's own message texts among the lines of a captured transcript
// (the body learning's reader), filled by the wiring.
using TextRecords =
    std::function<std::vector<std::string>(const std::vector<std::string_view>& lines, std::string_view user_name)>;

// Trims and cuts the text to 600 bytes; keeps it unless it is empty or
// nearly the same as a sample already held.
void cluster_sent_messages(MessageSamples& samples, std::string_view text, SampleSource source,
                           std::optional<std::string> topic);

// At most five surfaces of the snapshots since `since`, messaging ones with
// 20 or more snapshots first.
Result<std::vector<std::string>> list_comm_surfaces(db::Db& db, std::int64_t since);
Result<MessageSamples> sample_surface_messages(db::Db& db, const std::string& surface, std::string_view user_name,
                                               std::int64_t since, const TextRecords& records);
// Replaces the surface's observed notes, then records the run's tally.
Result<void> write_observed_notes(db::Db& db, const std::string& surface, const std::vector<NoteIn>& notes,
                                  std::int64_t now, const CommTally& tally);

std::string comm_style_prompt(std::string_view surface, const MessageSamples& samples);
// At most three bullets of the reply; none for "NONE".
std::vector<std::string> parse_style_bullets(std::string_view reply);

// One run over every surface; the number of surfaces whose notes were
// written. Fails only when the whole run must be retried later.
Result<std::uint64_t> characterise_surfaces(db::Db& db, const config::Config& cfg, const TextRecords& records);

}  // namespace tarnwick::style
