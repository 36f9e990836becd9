// The trace of one inline rewrite as the user may share it with the hosted
// rewrite-feedback service: where the rewrite happened, what the field held,
// the model requests and replies, what was delivered and how long it took.
// The desktop program writes one at the end of each rewrite session and
// posts it to the daemon, which reads it from JSON text (a request body or
// an outbox file) and writes it back: both use this one declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tarnwick::api {

struct RewriteExample {
    std::uint32_t schema_version = 1;
    std::string rewrite_id;
    std::string owner;
    std::string app_version;
    std::int64_t started_at = 0;
    std::int64_t started_at_ms = 0;
    std::optional<std::int64_t> delivered_at;
    std::string app;
    std::string domain;
    std::string url;
    std::string window_title;
    std::string trigger;
    std::optional<std::string> original_draft;
    std::optional<std::string> edit_instruction;
    nlohmann::json memory_snapshot;
    bool memory_snapshot_truncated = false;
    std::vector<nlohmann::json> requests;
    bool capture_truncated = false;
    std::optional<std::string> raw_model_output;
    std::optional<std::string> generated_output;
    std::optional<std::string> delivered_output;
    std::string outcome;
    nlohmann::json metrics = nlohmann::json::object();

    bool operator==(const RewriteExample&) const = default;

    // schema 1, a canonical 36-character UUID text, an owner, at most 8
    // requests.
    bool is_valid() const;
    // Valid, with at least one request and an application.
    bool is_complete() const;
    // Drops the captured content (requests, the optional texts, address,
    // title, memory context, metrics); times and flags stay.
    void strip_capture();
};

// The 23 keys in record order.
const std::vector<std::string_view>& example_keys();

// Reads one record from a parsed value (object or array of the 23 values).
Result<RewriteExample> example_from_json(const nlohmann::json& v);
// The record's JSON text: compact, keys in record order, free values with
// their members in ascending key order.
std::string serialize_example(const RewriteExample& e);
// The record as a JSON value (its keys then come out in ascending order).
nlohmann::json example_to_json(const RewriteExample& e);

// Parses `text` as exactly one JSON value with only space, tab, line feed
// or carriage return around it. Nesting deeper than 127 levels fails with
// "recursion limit exceeded". A key of `top_keys` repeated in the outer
// object, or of `nested_keys` repeated in the object under `nested_key`,
// fails with "duplicate field `key`". Messages end with " at line L column
// C" of where reading stopped.
struct StrictParse {
    std::set<std::string, std::less<>> top_keys;
    std::string nested_key;
    std::set<std::string, std::less<>> nested_keys;
};
Result<nlohmann::json> parse_record_text(std::string_view text, const StrictParse& rules);

// Reads a request body or file text holding one record and nothing else.
Result<RewriteExample> deserialize_example(std::string_view text);

}  // namespace tarnwick::api
