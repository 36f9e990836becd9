// The bodies of the routes served only under an end-to-end test, which the
// harness writes and the daemon reads through one field list
// (core/api/typed_record.h); records::e2e_snapshots() and the others are
// their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// /e2e/snapshots: the captures of `app` since a time.
struct E2eSnapshotsRequest {
    std::string app;
    std::int64_t since = 0;
    std::optional<std::uint64_t> limit;
    bool operator==(const E2eSnapshotsRequest&) const = default;
};
constexpr auto record_fields(const E2eSnapshotsRequest*) {
    using R = E2eSnapshotsRequest;
    return std::tuple{field("app", &R::app), field("since", &R::since), field("limit", &R::limit)};
}

// /e2e/flush-sends: the sends of a surface looked for now.
struct FlushSendsRequest {
    std::string surface;
    std::optional<std::string> app;
    bool operator==(const FlushSendsRequest&) const = default;
};
constexpr auto record_fields(const FlushSendsRequest*) {
    using R = FlushSendsRequest;
    return std::tuple{field("surface", &R::surface), field("app", &R::app)};
}

// /e2e/forget-template-feedback: the instructions holding any of the texts.
struct ForgetTemplateFeedbackRequest {
    std::vector<std::string> contains;
    bool operator==(const ForgetTemplateFeedbackRequest&) const = default;
};
constexpr auto record_fields(const ForgetTemplateFeedbackRequest*) {
    return std::tuple{field("contains", &ForgetTemplateFeedbackRequest::contains)};
}

}  // namespace tarnwick::api
