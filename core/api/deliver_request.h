// The body of POST /inline/deliver: a rewrite to put into the field its
// target was read from, with what the daemon checks first and the keystroke
// plan of the fallback. The program writes it and the daemon reads it
// through this one type (core/api/typed_record.h); records::deliver() is its
// wire form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/api/typed_record.h"

namespace tarnwick::api {

struct DeliverRequest {
    std::uint64_t target_id = 0;
    std::string text;
    std::optional<std::uint64_t> range_start_utf16;
    std::optional<std::uint64_t> range_len_utf16;
    std::string original_slice;
    std::string full_slice;
    std::optional<std::uint64_t> slice_start_utf16;
    std::int32_t expected_pid = 0;
    std::int32_t frontmost_guard_pid = 0;
    bool skip_ax_write = false;
    std::string fallback_mode;
    std::string fallback_text;
    std::optional<std::string> fallback_html;
    std::optional<std::string> text_html;
    std::uint64_t cascade_left_arrows = 0;
    std::uint64_t cascade_backspaces = 0;
    std::uint64_t cascade_forward_deletes = 0;
    std::uint64_t cascade_caret_utf16 = 0;
    bool cascade_select_to_top = false;
    bool readback = false;
    bool operator==(const DeliverRequest&) const = default;
};

constexpr auto record_fields(const DeliverRequest*) {
    using R = DeliverRequest;
    return std::tuple{field("target_id", &R::target_id),
                      field("text", &R::text),
                      field("range_start_utf16", &R::range_start_utf16),
                      field("range_len_utf16", &R::range_len_utf16),
                      field("original_slice", &R::original_slice),
                      field("full_slice", &R::full_slice),
                      field("slice_start_utf16", &R::slice_start_utf16),
                      field("expected_pid", &R::expected_pid),
                      field("frontmost_guard_pid", &R::frontmost_guard_pid),
                      field("skip_ax_write", &R::skip_ax_write),
                      field("fallback_mode", &R::fallback_mode),
                      field("fallback_text", &R::fallback_text),
                      field("fallback_html", &R::fallback_html),
                      field("text_html", &R::text_html),
                      field("cascade_left_arrows", &R::cascade_left_arrows),
                      field("cascade_backspaces", &R::cascade_backspaces),
                      field("cascade_forward_deletes", &R::cascade_forward_deletes),
                      field("cascade_caret_utf16", &R::cascade_caret_utf16),
                      field("cascade_select_to_top", &R::cascade_select_to_top),
                      field("readback", &R::readback)};
}

}  // namespace tarnwick::api
