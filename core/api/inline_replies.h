// Reply records of the inline routes as C++ types the daemon writes and the
// program reads through one field list (core/api/typed_record.h);
// replies::delivered() and the others in inline_replies.cpp are their wire
// forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// What POST /inline/deliver did with the rewrite: how it went in
// ("range_paste", "not_attempted"...), the field's text read back after it
// when there was one, how long that read took, and why the daemon wrote
// nothing itself when it did not.
struct DeliverReply {
    std::optional<std::string> fallback_reason;
    std::optional<std::string> field_after;
    std::string method;
    bool ok = true;
    std::uint64_t readback_ms = 0;
    bool operator==(const DeliverReply&) const = default;
};
constexpr auto record_fields(const DeliverReply*) {
    using R = DeliverReply;
    return std::tuple{field_left_out_when_empty("fallback_reason", &R::fallback_reason),
                      field("field_after", &R::field_after), field("method", &R::method), field("ok", &R::ok),
                      field("readback_ms", &R::readback_ms)};
}

}  // namespace tarnwick::api
