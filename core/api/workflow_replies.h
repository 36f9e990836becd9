// Reply records of the workflow routes (the workflows found and the
// recording of one by hand) as C++ types the daemon writes through one
// field list (core/api/typed_record.h); replies::workflows() and the others
// in read_replies.cpp and client_replies.cpp are their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// A workflow; `apps` and `body` are its stored JSON documents (their text
// when a document does not parse), so they are any JSON by design.
struct WorkflowRow {
    nlohmann::json apps;
    nlohmann::json body;
    std::optional<double> confidence;
    std::string detected_at_level;
    std::string excerpt;
    std::int64_t first_detected_at = 0;
    std::string frequency_label;
    std::int64_t last_detected_at = 0;
    std::string name;
    std::string source;
    std::string status;
    std::string workflow_id;
    bool operator==(const WorkflowRow&) const = default;
};
constexpr auto record_fields(const WorkflowRow*) {
    using R = WorkflowRow;
    return std::tuple{field("apps", &R::apps),
                      field("body", &R::body),
                      field("confidence", &R::confidence),
                      field("detected_at_level", &R::detected_at_level),
                      field("excerpt", &R::excerpt),
                      field("first_detected_at", &R::first_detected_at),
                      field("frequency_label", &R::frequency_label),
                      field("last_detected_at", &R::last_detected_at),
                      field("name", &R::name),
                      field("source", &R::source),
                      field("status", &R::status),
                      field("workflow_id", &R::workflow_id)};
}

// GET /workflows: the workflows, and when a recording runs, its start.
struct WorkflowsReply {
    std::optional<std::int64_t> recording_started_at;
    std::vector<WorkflowRow> workflows;
    bool operator==(const WorkflowsReply&) const = default;
};
constexpr auto record_fields(const WorkflowsReply*) {
    return std::tuple{field("recording_started_at", &WorkflowsReply::recording_started_at),
                      field("workflows", &WorkflowsReply::workflows)};
}

// POST /workflows/record/start.
struct RecordingStartedReply {
    std::int64_t started_at = 0;
    bool operator==(const RecordingStartedReply&) const = default;
};
constexpr auto record_fields(const RecordingStartedReply*) {
    return std::tuple{field("started_at", &RecordingStartedReply::started_at)};
}

// POST /workflows/record/stop: the span recorded, or, when nothing was
// recording, ok false and why.
struct RecordingStoppedReply {
    std::optional<std::int64_t> duration_s;
    std::optional<std::int64_t> ended_at;
    bool ok = false;
    std::optional<std::string> reason;
    std::optional<std::int64_t> started_at;
    bool operator==(const RecordingStoppedReply&) const = default;
};
constexpr auto record_fields(const RecordingStoppedReply*) {
    using R = RecordingStoppedReply;
    return std::tuple{field_left_out_when_empty("duration_s", &R::duration_s),
                      field_left_out_when_empty("ended_at", &R::ended_at), field("ok", &R::ok),
                      field_left_out_when_empty("reason", &R::reason),
                      field_left_out_when_empty("started_at", &R::started_at)};
}

}  // namespace tarnwick::api
