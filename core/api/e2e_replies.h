// Reply records of the routes served only to end-to-end tests as C++ types
// the daemon writes through one field list (core/api/typed_record.h);
// replies::e2e_snapshots() and replies::flushed_sends() in read_replies.cpp
// are their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// POST /e2e/snapshots: a program's snapshots seen since a time, newest
// first, with their derived bodies.
struct E2eSnapshotReply {
    std::string app;
    std::string body;
    std::int64_t captured_at = 0;
    std::string content;
    std::int64_t last_seen_at = 0;
    std::string url;
    std::string window_title;
    bool operator==(const E2eSnapshotReply&) const = default;
};
constexpr auto record_fields(const E2eSnapshotReply*) {
    using R = E2eSnapshotReply;
    return std::tuple{field("app", &R::app),         field("body", &R::body),
                      field("captured_at", &R::captured_at), field("content", &R::content),
                      field("last_seen_at", &R::last_seen_at), field("url", &R::url),
                      field("window_title", &R::window_title)};
}
struct E2eSnapshotsReply {
    bool ok = true;
    std::vector<E2eSnapshotReply> snapshots;
    bool operator==(const E2eSnapshotsReply&) const = default;
};
constexpr auto record_fields(const E2eSnapshotsReply*) {
    return std::tuple{field("ok", &E2eSnapshotsReply::ok), field("snapshots", &E2eSnapshotsReply::snapshots)};
}

// POST /e2e/flush-sends: what one pass of send detection saw and did: the
// latest compose-field observations (texts cut to whole characters), the
// sends found and paired, the outputs with their sends, the surface's
// recurring edit hunks, and the rules mined.
struct EditHunkReply {
    std::string added;
    std::string hunk_key;
    std::int64_t pairs = 0;
    std::string removed;
    bool operator==(const EditHunkReply&) const = default;
};
constexpr auto record_fields(const EditHunkReply*) {
    using R = EditHunkReply;
    return std::tuple{field("added", &R::added), field("hunk_key", &R::hunk_key), field("pairs", &R::pairs),
                      field("removed", &R::removed)};
}
struct FieldObservationReply {
    std::string app;
    std::uint64_t content_chars = 0;
    std::string content_head;
    std::string field;
    std::int64_t first_ts = 0;
    std::int64_t last_ts = 0;
    std::string snapshot;
    std::string title;
    bool operator==(const FieldObservationReply&) const = default;
};
constexpr auto record_fields(const FieldObservationReply*) {
    using R = FieldObservationReply;
    return std::tuple{api::field("app", &R::app),         api::field("content_chars", &R::content_chars),
                      api::field("content_head", &R::content_head), api::field("field", &R::field),
                      api::field("first_ts", &R::first_ts), api::field("last_ts", &R::last_ts),
                      api::field("snapshot", &R::snapshot), api::field("title", &R::title)};
}
struct FlushSendPairReply {
    std::string app;
    std::int64_t created_at = 0;
    std::string domain;
    std::string output;
    std::int64_t output_id = 0;
    std::optional<std::string> send_grade;
    std::optional<double> sent_similarity;
    std::optional<std::string> sent_source;
    std::string sent_text;
    bool tainted = false;
    bool operator==(const FlushSendPairReply&) const = default;
};
constexpr auto record_fields(const FlushSendPairReply*) {
    using R = FlushSendPairReply;
    return std::tuple{field("app", &R::app),
                      field("created_at", &R::created_at),
                      field("domain", &R::domain),
                      field("output", &R::output),
                      field("output_id", &R::output_id),
                      field("send_grade", &R::send_grade),
                      field("sent_similarity", &R::sent_similarity),
                      field("sent_source", &R::sent_source),
                      field("sent_text", &R::sent_text),
                      field("tainted", &R::tainted)};
}
struct FlushedSendsReply {
    std::vector<EditHunkReply> hunks;
    std::vector<std::string> learned;
    bool ok = true;
    std::uint64_t pairs_mined = 0;
    std::uint64_t pairs_recorded = 0;
    std::vector<FieldObservationReply> ring;
    std::vector<FlushSendPairReply> send_pairs;
    std::uint64_t sends_detected = 0;
    bool operator==(const FlushedSendsReply&) const = default;
};
constexpr auto record_fields(const FlushedSendsReply*) {
    using R = FlushedSendsReply;
    return std::tuple{field("hunks", &R::hunks),
                      field("learned", &R::learned),
                      field("ok", &R::ok),
                      field("pairs_mined", &R::pairs_mined),
                      field("pairs_recorded", &R::pairs_recorded),
                      field("ring", &R::ring),
                      field("send_pairs", &R::send_pairs),
                      field("sends_detected", &R::sends_detected)};
}

}  // namespace tarnwick::api
