// Reply records of the wiki routes as C++ types the daemon writes through
// one field list (core/api/typed_record.h); replies::wiki_pages() and the
// others in read_replies.cpp and memory_replies.cpp are their wire forms.
// The pages and the model read these replies as they come.
#pragma once

#include <cstdint>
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

}  // namespace tarnwick::api
