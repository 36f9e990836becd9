// Reply records of the routes that share rewrite examples with the
// developers (record, status, configure, share) as C++ types the daemon
// writes through one field list (core/api/typed_record.h);
// replies::feedback_recorded() and the others in read_replies.cpp are their
// wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// POST /rewrite-feedback/record: held for sharing (ok), or not kept because
// its field is excluded (dropped "excluded").
struct FeedbackRecordedReply {
    std::optional<std::string> dropped;
    std::optional<bool> ok;
    bool operator==(const FeedbackRecordedReply&) const = default;
};
constexpr auto record_fields(const FeedbackRecordedReply*) {
    return std::tuple{field_left_out_when_empty("dropped", &FeedbackRecordedReply::dropped),
                      field_left_out_when_empty("ok", &FeedbackRecordedReply::ok)};
}

// POST /rewrite-feedback/status: whether an example can be shared, whether
// sharing is on, and how many wait to be sent.
struct FeedbackStatusReply {
    bool available = false;
    bool enabled = false;
    std::uint64_t queued = 0;
    bool operator==(const FeedbackStatusReply&) const = default;
};
constexpr auto record_fields(const FeedbackStatusReply*) {
    using R = FeedbackStatusReply;
    return std::tuple{field("available", &R::available), field("enabled", &R::enabled), field("queued", &R::queued)};
}

// POST /rewrite-feedback/configure.
struct FeedbackConfiguredReply {
    bool enabled = false;
    bool operator==(const FeedbackConfiguredReply&) const = default;
};
constexpr auto record_fields(const FeedbackConfiguredReply*) {
    return std::tuple{field("enabled", &FeedbackConfiguredReply::enabled)};
}

// POST /rewrite-feedback/share: the example shared, "sent" or "queued".
struct FeedbackSharedReply {
    std::string rewrite_id;
    std::string status;
    bool operator==(const FeedbackSharedReply&) const = default;
};
constexpr auto record_fields(const FeedbackSharedReply*) {
    return std::tuple{field("rewrite_id", &FeedbackSharedReply::rewrite_id),
                      field("status", &FeedbackSharedReply::status)};
}

}  // namespace tarnwick::api
