// The bodies of the routes that state or forget a writing rule and keep or
// retire the user's example messages, as C++ types the daemon reads through
// one field list (core/api/typed_record.h); records::style_stated() and
// records::inline_examples() are their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// /style/stated: a rule the user stated ("remember"), or the rules holding
// `bullet` retired ("forget"); `check` and `arg` make it a checked rule.
struct StyleStatedRequest {
    std::string action;
    std::string surface;
    std::string bullet;
    std::string kind;
    std::optional<std::string> check;
    std::optional<std::string> arg;
    std::string origin_id;
    bool operator==(const StyleStatedRequest&) const = default;
};
constexpr auto record_fields(const StyleStatedRequest*) {
    using R = StyleStatedRequest;
    return std::tuple{field("action", &R::action), field("surface", &R::surface), field("bullet", &R::bullet),
                      field("kind", &R::kind),     field("check", &R::check),     field("arg", &R::arg),
                      field("origin_id", &R::origin_id)};
}

// /inline/examples: messages kept as examples of a surface ("remember"), or
// one example or a surface's examples retired ("forget").
struct InlineExamplesRequest {
    std::string action;
    std::string surface;
    std::string label;
    std::vector<std::string> examples;
    std::optional<std::int64_t> example_id;
    bool operator==(const InlineExamplesRequest&) const = default;
};
constexpr auto record_fields(const InlineExamplesRequest*) {
    using R = InlineExamplesRequest;
    return std::tuple{field("action", &R::action), field("surface", &R::surface), field("label", &R::label),
                      field("examples", &R::examples), field("example_id", &R::example_id)};
}

}  // namespace tarnwick::api
