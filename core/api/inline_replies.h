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

// A screen rectangle as the inline replies carry it: each coordinate null
// when it is not a finite number.
struct RectReply {
    std::optional<double> h, w, x, y;
    bool operator==(const RectReply&) const = default;
};
constexpr auto record_fields(const RectReply*) {
    using R = RectReply;
    return std::tuple{field("h", &R::h), field("w", &R::w), field("x", &R::x), field("y", &R::y)};
}

// What POST /inline/target-frame knows of a retained field: whether it is
// still there, where it and its caret are (none when unknown or without
// area), and whether it can be seen now.
struct TargetFrameReply {
    bool alive = false;
    std::optional<RectReply> caret_rect;
    std::optional<RectReply> elem_rect;
    bool visible = false;
    bool operator==(const TargetFrameReply&) const = default;
};
constexpr auto record_fields(const TargetFrameReply*) {
    using R = TargetFrameReply;
    return std::tuple{field("alive", &R::alive), field("caret_rect", &R::caret_rect), field("elem_rect", &R::elem_rect),
                      field("visible", &R::visible)};
}

}  // namespace tarnwick::api
