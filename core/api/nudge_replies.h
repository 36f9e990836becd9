// Reply records of the nudge routes as C++ types the daemon writes and the
// program reads through one field list (core/api/typed_record.h);
// replies::nudges() and the others in nudge_replies.cpp and
// read_replies.cpp are their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// One stored nudge as the lists show it; `meta_json` stays the stored text.
struct NudgeRowReply {
    std::string body;
    std::int64_t created_at = 0;
    std::optional<std::string> dedupe_key;
    std::optional<std::string> deep_link;
    std::optional<std::int64_t> dismissed_at;
    std::string kind;
    std::string meta_json;
    std::string nudge_id;
    std::int64_t scheduled_for = 0;
    std::optional<std::int64_t> seen_at;
    std::optional<std::int64_t> sent_at;
    std::string status;
    std::string title;
    bool operator==(const NudgeRowReply&) const = default;
};
constexpr auto record_fields(const NudgeRowReply*) {
    using R = NudgeRowReply;
    return std::tuple{field("body", &R::body),           field("created_at", &R::created_at),
                      field("dedupe_key", &R::dedupe_key), field("deep_link", &R::deep_link),
                      field("dismissed_at", &R::dismissed_at), field("kind", &R::kind),
                      field("meta_json", &R::meta_json), field("nudge_id", &R::nudge_id),
                      field("scheduled_for", &R::scheduled_for), field("seen_at", &R::seen_at),
                      field("sent_at", &R::sent_at),     field("status", &R::status),
                      field("title", &R::title)};
}

// GET /nudges and /nudges/ready-unseen.
struct NudgesReply {
    std::vector<NudgeRowReply> nudges;
    bool operator==(const NudgesReply&) const = default;
};
constexpr auto record_fields(const NudgesReply*) { return std::tuple{field("nudges", &NudgesReply::nudges)}; }

// POST /nudges/insert: the new nudge's id.
struct NudgeInsertedReply {
    std::string nudge_id;
    bool ok = true;
    bool operator==(const NudgeInsertedReply&) const = default;
};
constexpr auto record_fields(const NudgeInsertedReply*) {
    return std::tuple{field("nudge_id", &NudgeInsertedReply::nudge_id), field("ok", &NudgeInsertedReply::ok)};
}

// POST /nudges/mark-seen: whether this caller claimed the nudge (false when
// another delivery had). A reply that does not say counts as claimed, so
// the nudge is shown rather than lost.
struct NudgeClaimedReply {
    bool claimed = true;
    bool ok = true;
    bool operator==(const NudgeClaimedReply&) const = default;
};
constexpr auto record_fields(const NudgeClaimedReply*) {
    return std::tuple{field("claimed", &NudgeClaimedReply::claimed), field("ok", &NudgeClaimedReply::ok)};
}

// One delivered nudge of GET /nudges/history; the snapshot ids are as the
// delivery recorded them (any JSON each).
struct NudgeMessageReply {
    std::int64_t delivered_at = 0;
    std::string fidelity;
    std::string kind;
    std::string nudge_id;
    std::string role;
    std::vector<nlohmann::json> source_snapshot_ids;
    std::string text;
    std::string thread_id;
    std::string title;
    bool operator==(const NudgeMessageReply&) const = default;
};
constexpr auto record_fields(const NudgeMessageReply*) {
    using R = NudgeMessageReply;
    return std::tuple{field("delivered_at", &R::delivered_at), field("fidelity", &R::fidelity),
                      field("kind", &R::kind),
                      field("nudge_id", &R::nudge_id),
                      field("role", &R::role),
                      field("source_snapshot_ids", &R::source_snapshot_ids),
                      field("text", &R::text),
                      field("thread_id", &R::thread_id),
                      field("title", &R::title)};
}

// GET /nudges/history: the delivered nudges that match, and how far back
// the record reaches.
struct NudgeHistoryReply {
    std::string coverage;
    std::vector<NudgeMessageReply> messages;
    bool operator==(const NudgeHistoryReply&) const = default;
};
constexpr auto record_fields(const NudgeHistoryReply*) {
    return std::tuple{field("coverage", &NudgeHistoryReply::coverage), field("messages", &NudgeHistoryReply::messages)};
}

}  // namespace tarnwick::api
