// Reply records of the wiki routes as C++ types the daemon writes through
// one field list (core/api/typed_record.h); replies::wiki_pages() and the
// others in read_replies.cpp and memory_replies.cpp are their wire forms.
// The pages and the model read these replies as they come.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// One wiki page whole, as GET /wiki/search lists them and GET /wiki/page
// answers (null there for no such page); times are local time texts.
struct WikiPageReply {
    std::vector<std::string> aliases;
    std::string body;
    std::string first_seen;
    std::string last_seen;
    std::vector<std::string> links;
    std::int64_t mention_count = 0;
    std::string slug;
    std::vector<std::string> snapshot_ids;
    std::string summary;
    std::string title;
    std::string type;
    bool operator==(const WikiPageReply&) const = default;
};
constexpr auto record_fields(const WikiPageReply*) {
    using R = WikiPageReply;
    return std::tuple{field("aliases", &R::aliases),     field("body", &R::body),
                      field("first_seen", &R::first_seen), field("last_seen", &R::last_seen),
                      field("links", &R::links),         field("mention_count", &R::mention_count),
                      field("slug", &R::slug),           field("snapshot_ids", &R::snapshot_ids),
                      field("summary", &R::summary),     field("title", &R::title),
                      field("type", &R::type)};
}

// A page without its body, as GET /wiki/list lists them.
struct WikiPageBriefReply {
    std::string last_seen;
    std::int64_t mention_count = 0;
    std::string slug;
    std::string summary;
    std::string title;
    std::string type;
    bool operator==(const WikiPageBriefReply&) const = default;
};
constexpr auto record_fields(const WikiPageBriefReply*) {
    using R = WikiPageBriefReply;
    return std::tuple{field("last_seen", &R::last_seen), field("mention_count", &R::mention_count),
                      field("slug", &R::slug),           field("summary", &R::summary),
                      field("title", &R::title),         field("type", &R::type)};
}

// GET /wiki/related: the pages nearest in meaning, once the page vectors
// are ready.
struct WikiRelatedReply {
    std::vector<WikiPageBriefReply> pages;
    bool ready = false;
    bool operator==(const WikiRelatedReply&) const = default;
};
constexpr auto record_fields(const WikiRelatedReply*) {
    return std::tuple{field("pages", &WikiRelatedReply::pages), field("ready", &WikiRelatedReply::ready)};
}

// POST /e2e/seed-wiki: the slugs of the pages written.
struct SeededWikiReply {
    bool ok = true;
    std::vector<std::string> slugs;
    bool operator==(const SeededWikiReply&) const = default;
};
constexpr auto record_fields(const SeededWikiReply*) {
    return std::tuple{field("ok", &SeededWikiReply::ok), field("slugs", &SeededWikiReply::slugs)};
}

// GET /wiki/graph: the memory map. Each page a node, placed in [-1, 1]^3
// once the page vectors are ready (a coordinate that is not a finite number
// is null; no place before); the links between pages; each page's nearest
// pages by meaning as [first node, second node, similarity, met from both
// pages]; and the state of the page vectors.
struct WikiGraphNodeReply {
    std::int64_t first_seen = 0;
    std::int64_t last_seen = 0;
    std::int64_t mention_count = 0;
    std::optional<std::vector<std::optional<double>>> pos;
    std::string slug;
    std::string summary;
    std::string title;
    std::string type;
    bool operator==(const WikiGraphNodeReply&) const = default;
};
constexpr auto record_fields(const WikiGraphNodeReply*) {
    using R = WikiGraphNodeReply;
    return std::tuple{field("first_seen", &R::first_seen), field("last_seen", &R::last_seen),
                      field("mention_count", &R::mention_count), field_left_out_when_empty("pos", &R::pos),
                      field("slug", &R::slug),             field("summary", &R::summary),
                      field("title", &R::title),           field("type", &R::type)};
}
struct WikiGraphEdgeReply {
    bool mutual = false;
    std::string source;
    std::string target;
    bool operator==(const WikiGraphEdgeReply&) const = default;
};
constexpr auto record_fields(const WikiGraphEdgeReply*) {
    using R = WikiGraphEdgeReply;
    return std::tuple{field("mutual", &R::mutual), field("source", &R::source), field("target", &R::target)};
}
struct WikiSimEdgeReply {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::optional<double> similarity;
    bool mutual = false;
    bool operator==(const WikiSimEdgeReply&) const = default;
};
constexpr bool record_positional(const WikiSimEdgeReply*) { return true; }
constexpr auto record_fields(const WikiSimEdgeReply*) {
    using R = WikiSimEdgeReply;
    return std::tuple{field("a", &R::a), field("b", &R::b), field("similarity", &R::similarity),
                      field("mutual", &R::mutual)};
}
// `off_reason`: why search by meaning is off for good in this run (none
// while it is on or still loading).
struct WikiSemanticReply {
    std::uint64_t embedded = 0;
    std::optional<std::string> off_reason;
    bool ready = false;
    bool operator==(const WikiSemanticReply&) const = default;
};
constexpr auto record_fields(const WikiSemanticReply*) {
    using R = WikiSemanticReply;
    return std::tuple{field("embedded", &R::embedded), field("off_reason", &R::off_reason), field("ready", &R::ready)};
}
struct WikiGraphReply {
    std::vector<WikiGraphEdgeReply> edges;
    std::int64_t generated_at = 0;
    std::vector<WikiGraphNodeReply> nodes;
    WikiSemanticReply semantic;
    std::vector<WikiSimEdgeReply> sim_edges;
    bool operator==(const WikiGraphReply&) const = default;
};
constexpr auto record_fields(const WikiGraphReply*) {
    using R = WikiGraphReply;
    return std::tuple{field("edges", &R::edges), field("generated_at", &R::generated_at), field("nodes", &R::nodes),
                      field("semantic", &R::semantic), field("sim_edges", &R::sim_edges)};
}

// GET /wiki/graph/query: the pages by their nearness in meaning to a
// question, each as [slug, score] (a score that is not a finite number is
// null), once the page vectors are ready.
struct WikiGraphHitReply {
    std::string slug;
    std::optional<double> score;
    bool operator==(const WikiGraphHitReply&) const = default;
};
constexpr bool record_positional(const WikiGraphHitReply*) { return true; }
constexpr auto record_fields(const WikiGraphHitReply*) {
    return std::tuple{field("slug", &WikiGraphHitReply::slug), field("score", &WikiGraphHitReply::score)};
}
struct WikiGraphHitsReply {
    std::vector<WikiGraphHitReply> hits;
    bool ready = false;
    bool operator==(const WikiGraphHitsReply&) const = default;
};
constexpr auto record_fields(const WikiGraphHitsReply*) {
    return std::tuple{field("hits", &WikiGraphHitsReply::hits), field("ready", &WikiGraphHitsReply::ready)};
}

}  // namespace tarnwick::api
