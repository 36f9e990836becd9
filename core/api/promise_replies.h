// Reply records of the promise routes (the promises listed and the user's
// action on one) as C++ types the daemon writes through one field list
// (core/api/typed_record.h); replies::promises() and
// replies::promise_updated() are their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// A promise. `state` is its stored document: in the current form a fixed
// set of keys, but a document of an earlier form is shown as stored, and
// that may be any JSON, so it is any JSON by design.
struct PromiseRow {
    std::optional<std::int64_t> due_at;
    std::optional<std::string> due_local;
    std::int64_t first_seen_at = 0;
    std::string loop_id;
    std::optional<std::string> person;
    nlohmann::json state = nlohmann::json::object();
    std::string status;
    std::string summary;
    std::optional<std::int64_t> todo_id;
    bool operator==(const PromiseRow&) const = default;
};
constexpr auto record_fields(const PromiseRow*) {
    using R = PromiseRow;
    return std::tuple{field("due_at", &R::due_at),
                      field_left_out_when_empty("due_local", &R::due_local),
                      field("first_seen_at", &R::first_seen_at),
                      field("loop_id", &R::loop_id),
                      field("person", &R::person),
                      field("state", &R::state),
                      field("status", &R::status),
                      field("summary", &R::summary),
                      field("todo_id", &R::todo_id)};
}

// GET /promises: what the user owes and what others owe the user.
struct PromisesReply {
    std::string coverage;
    std::vector<PromiseRow> promises;
    std::vector<PromiseRow> waiting_on;
    bool operator==(const PromisesReply&) const = default;
};
constexpr auto record_fields(const PromisesReply*) {
    using R = PromisesReply;
    return std::tuple{field("coverage", &R::coverage), field("promises", &R::promises),
                      field("waiting_on", &R::waiting_on)};
}

// POST /promises/update: either `ok` alone (whether the action applied), or
// `todo_id` alone after "add_todo", null when no to-do was made. The three
// forms of `todo_id` are told apart: left out, null, or the to-do's id.
struct PromiseUpdatedReply {
    std::optional<bool> ok;
    std::optional<std::optional<std::int64_t>> todo_id;
    bool operator==(const PromiseUpdatedReply&) const = default;
};
constexpr auto record_fields(const PromiseUpdatedReply*) {
    using R = PromiseUpdatedReply;
    return std::tuple{field_left_out_when_empty("ok", &R::ok), field_left_out_when_empty("todo_id", &R::todo_id)};
}

}  // namespace tarnwick::api
