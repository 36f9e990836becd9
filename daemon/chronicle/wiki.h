// The wiki from an hour of activity: the extraction prompt, the lenient
// reading of the model's JSON reply, the entities and moments it names
// resolved against the hour's snapshots, and their storing as page mentions
// and salient flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "daemon/chronicle/generator.h"
#include "daemon/chronicle/reply_records.h"
#include "daemon/db/snapshot.h"
#include "daemon/db/wiki_mention.h"

namespace tarnwick::chronicle {

struct Context;

std::string build_wiki_prompt(Zone zone, const std::vector<db::Snapshot>& snapshots,
                              const std::vector<std::string>& candidates, const std::vector<std::string>& known_pages,
                              const std::vector<std::string>& messages);
// One model call; a reply that does not read is an empty extraction.
Result<WikiExtraction> extract_wiki(const ChronicleModel& m, Zone zone, const std::vector<db::Snapshot>& snapshots,
                                    const std::vector<std::string>& candidates,
                                    const std::vector<std::string>& known_pages,
                                    const std::vector<std::string>& messages);

// "tool", "org", "person", "project" or "topic".
std::string normalize_entity_kind(std::string_view type);

struct ResolvedFlag {
    std::string kind;
    std::string text;
    std::optional<std::string> snapshot_id;
};
std::optional<wiki::WikiMention> normalize_extracted_entity(const ExtractedEntity& e);
std::optional<ResolvedFlag> normalize_extracted_flag(const ExtractedFlag& f);

// The mentions and flags of an hour's reply, resolved against its snapshots.
void resolve_hour_extraction(const WikiExtraction& x, const std::vector<db::Snapshot>& snapshots,
                             const std::vector<std::string>& hour_ids, std::vector<wiki::WikiMention>& mentions,
                             std::vector<ResolvedFlag>& flags);
// Every mention into its page, every flag as an open flag of the period.
void apply_wiki_extraction(db::Connection& c, const std::vector<wiki::WikiMention>& mentions,
                           const std::vector<ResolvedFlag>& flags, std::string_view period_key, std::int64_t now);

// The whole wiki pass over one hour; failures stay inside it.
boost::asio::awaitable<void> extract_hour_wiki(const Context& ctx, std::string hour_key,
                                               std::vector<db::Snapshot> snapshots, std::vector<std::string> hour_ids);

}  // namespace tarnwick::chronicle
