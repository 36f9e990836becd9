// The bodies of the routes that state or forget a writing rule, keep or
// retire the user's example messages, replace a source's notes and save or
// delete a rule from the style editor, as C++ types the daemon reads through
// one field list (core/api/typed_record.h); records::style_stated() and
// the others are their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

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
    return std::tuple{field("action", &R::action).defaulted(),
                      field("surface", &R::surface).defaulted(),
                      field("bullet", &R::bullet),
                      field("kind", &R::kind).defaulted(),
                      field("check", &R::check).absent_as_null(),
                      field("arg", &R::arg).absent_as_null(),
                      field("origin_id", &R::origin_id).defaulted()};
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
    return std::tuple{field("action", &R::action).defaulted(), field("surface", &R::surface).defaulted(),
                      field("label", &R::label).defaulted(), field("examples", &R::examples).defaulted(),
                      field("example_id", &R::example_id).absent_as_null()};
}

// /style/replace: the notes of one source, replacing those it had (of one
// surface, when `surface` is given).
struct StyleNoteIn {
    std::string surface;
    std::string bullet;
    std::optional<std::int64_t> updated_at;
    bool operator==(const StyleNoteIn&) const = default;
};
constexpr auto record_fields(const StyleNoteIn*) {
    using R = StyleNoteIn;
    return std::tuple{field("surface", &R::surface), field("bullet", &R::bullet), field("updated_at", &R::updated_at)};
}
struct StyleReplaceRequest {
    std::string source;
    std::optional<std::string> surface;
    std::vector<StyleNoteIn> notes;
    bool operator==(const StyleReplaceRequest&) const = default;
};
constexpr auto record_fields(const StyleReplaceRequest*) {
    using R = StyleReplaceRequest;
    return std::tuple{field("source", &R::source), field("surface", &R::surface), field("notes", &R::notes)};
}

// /personalization/style: a rule the user edited, against the revision and
// the note (`expected`, the rule as the editor showed it) the edit started
// from; `promote` makes a learned rule the user's own.
struct StyleSaveRequest {
    std::int64_t note_id = 0;
    std::int64_t revision = 0;
    std::optional<nlohmann::json> expected;
    std::string bullet;
    std::string surface;
    bool enabled = false;
    bool promote = false;
    bool operator==(const StyleSaveRequest&) const = default;
};
constexpr auto record_fields(const StyleSaveRequest*) {
    using R = StyleSaveRequest;
    return std::tuple{field("note_id", &R::note_id), field("revision", &R::revision), field("expected", &R::expected),
                      field("bullet", &R::bullet),   field("surface", &R::surface),   field("enabled", &R::enabled),
                      field("promote", &R::promote).defaulted()};
}

// /personalization/style/delete: a rule deleted from the editor, against the
// revision and note it showed.
struct StyleDeleteRequest {
    std::int64_t note_id = 0;
    std::int64_t revision = 0;
    std::optional<nlohmann::json> expected;
    bool operator==(const StyleDeleteRequest&) const = default;
};
constexpr auto record_fields(const StyleDeleteRequest*) {
    using R = StyleDeleteRequest;
    return std::tuple{field("note_id", &R::note_id), field("revision", &R::revision), field("expected", &R::expected)};
}

}  // namespace tarnwick::api
