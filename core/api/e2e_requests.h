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

#include <nlohmann/json.hpp>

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

// /e2e/seed-wiki: wiki pages merged in by title or alias, each with its
// facts (a page without a type is a person page).
struct SeedFact {
    std::string text;
    std::optional<std::string> as_of;
    bool operator==(const SeedFact&) const = default;
};
constexpr auto record_fields(const SeedFact*) {
    return std::tuple{field("text", &SeedFact::text), field("as_of", &SeedFact::as_of)};
}
struct SeedPage {
    std::string title;
    std::string page_type = "person";
    std::vector<std::string> aliases;
    std::string summary;
    std::string body;
    std::vector<SeedFact> facts;
    bool operator==(const SeedPage&) const = default;
};
constexpr auto record_fields(const SeedPage*) {
    using R = SeedPage;
    return std::tuple{field("title", &R::title), field("page_type", &R::page_type), field("aliases", &R::aliases),
                      field("summary", &R::summary), field("body", &R::body), field("facts", &R::facts)};
}
struct SeedWikiRequest {
    std::vector<SeedPage> pages;
    bool operator==(const SeedWikiRequest&) const = default;
};
constexpr auto record_fields(const SeedWikiRequest*) { return std::tuple{field("pages", &SeedWikiRequest::pages)}; }

// /e2e/desktop-scene: the scene the simulated desktop shows from now on, in
// the simulated desktop's own form.
struct DesktopSceneRequest {
    nlohmann::json scene;
    bool operator==(const DesktopSceneRequest&) const = default;
};
constexpr auto record_fields(const DesktopSceneRequest*) {
    return std::tuple{field("scene", &DesktopSceneRequest::scene)};
}

}  // namespace tarnwick::api
