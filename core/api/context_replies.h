// The reply record of GET /context (what the assistant is given about the
// user's present) as a C++ type the daemon writes through one field list
// (core/api/typed_record.h); replies::context_layers() is its wire form.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "core/api/snapshot_replies.h"
#include "core/api/typed_record.h"
#include "core/api/wiki_replies.h"

namespace tarnwick::api {

// The identity with the user's corrections, the working memory as lines,
// and for a query the matching captures and wiki pages.
struct ContextReply {
    std::string layer0_identity;
    std::string layer1_working_memory;
    std::vector<SearchHitRow> layer3_search_results;
    std::vector<WikiPageBriefReply> wiki;
    bool operator==(const ContextReply&) const = default;
};
constexpr auto record_fields(const ContextReply*) {
    using R = ContextReply;
    return std::tuple{field("layer0_identity", &R::layer0_identity),
                      field("layer1_working_memory", &R::layer1_working_memory),
                      field("layer3_search_results", &R::layer3_search_results), field("wiki", &R::wiki)};
}

}  // namespace tarnwick::api
